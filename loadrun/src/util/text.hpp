// util/: helpers any stage may use (text, descriptors, starting a child such as gnuplot).
//
// Small helpers for the texts loadrun writes: printf-style formatting into a string, seconds
// between two moments, and a signal's name.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace loadrun {

// printf into a string of whatever length the text needs: a long server command or path must
// reach the report (and the plot script) whole. Declared as printf is, so that the compiler holds
// every call's arguments against its pattern.
__attribute__((format(printf, 1, 2))) inline std::string format(const char* pattern, ...) {
    std::va_list args;
    va_start(args, pattern);
    std::va_list again;
    va_copy(again, args);
    std::string text(256, '\0');
    int needed = std::vsnprintf(text.data(), text.size() + 1, pattern, args);
    va_end(args);
    if (needed >= 0 && static_cast<std::size_t>(needed) > text.size()) {
        text.assign(static_cast<std::size_t>(needed), '\0');
        needed = std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    }
    va_end(again);
    if (needed < 0) return {};
    text.resize(static_cast<std::size_t>(needed));
    return text;
}

// A text inside a double-quoted gnuplot string, as data: every byte but letters, digits and a few
// marks that mean nothing to gnuplot goes in as an octal escape, so that no backquote (a command
// gnuplot would run), macro, quote or line break of a server command or path reaches its parser.
inline std::string gnuplot_escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::strchr(" ,.:_-+=/()[]", c) != nullptr;
        if (plain && c != '\0')
            out += c;
        else
            out += format("\\%03o", static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
    return out;
}

// A share of 0 to 1 as whole percent: "37 %".
inline std::string percent_text(double share) { return format("%.0f %%", 100.0 * share); }

// Whether `c` may stand in a server's label (--label, NAME=FILE): letters, digits, '.', '_' and '-'.
inline bool label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// A count with thousands separators: "150,000".
inline std::string grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), 1, ',');
    return digits;
}

// What the server never read of a client's stream: "the server never read the last 150,000
// bytes of the store stream".
inline std::string unread_at_end_phrase(std::uint64_t bytes, const char* stream) {
    return "the server never read the last " + grouped(bytes) + " bytes of the " + stream + " stream";
}

template <typename Clock>
double seconds_between(std::chrono::time_point<Clock> from, std::chrono::time_point<Clock> to) {
    return std::chrono::duration<double>(to - from).count();
}

inline double seconds_of(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// "signal 13 (SIGPIPE)"
inline std::string signal_phrase(int signal) {
    const char* name = sigabbrev_np(signal);
    return format("signal %d (SIG%s)", signal, name != nullptr ? name : "?");
}

}  // namespace loadrun
