/*
 * Decodes text as UTF-8 one sequence at a time and rebuilds it in a form fit to show. sequence_at
 * judges the bytes at one position; valid_utf8 and shown step through the text by the length it
 * returns, or by the broken piece's, so each turn moves on by at least one byte. valid_utf8 only
 * replaces broken pieces, while shown also escapes controls and reordering marks, and the
 * terminal, one-line, plot and writing functions all end up in it. cut_text works on byte counts
 * alone.
 */
#include "util/shown_text.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace loadrun {

namespace {

constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";  // U+FFFD

// The length of the well-formed sequence that starts at `at`, and its code point; 0 when the
// bytes there are not one, with `broken` set to how many bytes make up the broken piece (at
// least 1): a lead byte and whatever continuation bytes it would have accepted.
std::size_t sequence_at(std::string_view text, std::size_t at, std::uint32_t& code, std::size_t& broken) {
    // Plain char may be signed: without the cast, bytes from 0x80 up could compare as negative and
    // pass for ASCII.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    broken = 1;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    // 0xc0 and 0xc1 could only start overlong forms of ASCII, so they fall to the last branch with
    // stray continuation bytes.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // no overlong forms
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Keeps the lead's payload bits: for length 3 the mask is 0x0f, so e2 82 ac starts at 2 and
    // the loop makes it 0x82, then 0x20ac.
    code = lead & (0xff >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) return 0;
        const unsigned char next = byte(at + i);
        const unsigned char from = i == 1 ? low : 0x80, to = i == 1 ? high : 0xbf;
        // The refused byte is not counted in `broken`, so the caller reads it afresh: e2 41 gives
        // one U+FFFD, then "A".
        if (next < from || next > to) return 0;
        code = (code << 6) | (next & 0x3f);
        broken = i + 1;
    }
    return length;
}

bool reorders_or_breaks(std::uint32_t code) {
    return code == 0x061c || code == 0x200e || code == 0x200f || (code >= 0x2028 && code <= 0x202e) ||
           (code >= 0x2066 && code <= 0x2069);
}

std::string hex(const char* pattern, std::uint32_t code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, pattern, static_cast<unsigned>(code));
    return buffer;
}

std::string shown(std::string_view text, bool keep_line_breaks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t code = 0;
        std::size_t broken = 1;
        const std::size_t length = sequence_at(text, at, code, broken);
        if (length == 0) {
            out += REPLACEMENT;
            at += broken;
            continue;
        }
        // The named escapes must come before the range test below 0x20, which would otherwise
        // write them as hex.
        if (code == '\n' && keep_line_breaks)
            out += '\n';
        else if (code == '\n')
            out += "\\n";
        else if (code == '\r')
            out += "\\r";
        else if (code == '\t')
            out += "\\t";
        else if (code < 0x20 || code == 0x7f)
            out += hex("\\x%02x", code);
        else if ((code >= 0x80 && code < 0xa0) || reorders_or_breaks(code))
            out += hex("\\u%04x", code);
        else
            out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t code = 0;
        std::size_t broken = 1;
        const std::size_t length = sequence_at(text, at, code, broken);
        if (length == 0) {
            out += REPLACEMENT;
            at += broken;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string cut_text(std::string_view text, std::size_t most) {
    if (text.size() <= most) return std::string(text);
    const std::string note = "… (cut from " + grouped(text.size()) + " bytes)";
    // The note takes at most 47 bytes, even for a 20-digit size, so a `most` of 64 leaves room for
    // text.
    std::size_t keep = most > note.size() ? most - note.size() : 0;
    // Not inside a character: back to the byte that starts one.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0U) == 0x80U) --keep;
    return std::string(text.substr(0, keep)) + note;
}

std::string terminal_safe(std::string_view text) { return shown(text, true); }

std::string one_line_safe(std::string_view text) { return shown(text, false); }

std::string plot_words(std::string_view text) {
    // Blanked before escaping, since one_line_safe would turn these into visible "\n", "\r" and
    // "\t".
    std::string blank(text);
    for (char& c : blank)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    const std::string safe = one_line_safe(blank);
    std::string out;
    out.reserve(safe.size());
    for (std::size_t at = 0; at < safe.size(); ++at) {
        out += safe[at];
        // The second bracket is written here and skipped; the next turn adds the ">".
        if (safe.compare(at, 3, "]]>") == 0) {  // written "]] >"
            out += "] ";
            ++at;
        }
    }
    return out;
}

bool write_shown(std::FILE* to, std::string_view text) {
    const std::string safe = terminal_safe(text);
    // Compared with the escaped size, which can exceed that of `text`.
    return std::fwrite(safe.data(), 1, safe.size(), to) == safe.size();
}

void tell(std::string_view message) {
    std::string line = "loadrun: ";
    line += message;
    line += '\n';
    write_shown(stderr, line);
}

}  // namespace loadrun
