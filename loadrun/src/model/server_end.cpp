#include "model/server_end.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "model/status.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

constexpr std::size_t LONGEST_ERROR_LINE = 200;  // of the line quoted in the result

// Whether a line of a program's standard error reads like the one that says what went wrong: it
// holds a word that runtimes and programs put there.
bool reads_like_error(std::string_view line) {
    static constexpr std::array<std::string_view, 23> WORDS{
        "rror",   "RROR",      "xception",  "panic",  "fatal",   "Fatal",  "FATAL",  "Segmentation",
        "abort",  "Abort",     "Killed",    "killed", "what():", "cannot", "Cannot", "failed",
        "Failed", "terminate", "Traceback", "denied", "refused", "assert", "Assert"};
    return std::any_of(WORDS.begin(), WORDS.end(),
                       [&](std::string_view word) { return line.find(word) != std::string_view::npos; });
}

}  // namespace

std::string error_line_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line != "…") lines.push_back(std::move(line));
        at = end + 1;
    }
    if (lines.empty()) return {};
    std::string found = lines.back();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        // A frame of a stack ("    at f (x.js:3)", "  File ...") is indented; the error is not.
        if (reads_like_error(*line) && (*line)[0] != ' ' && (*line)[0] != '\t') {
            found = *line;
            break;
        }
    if (found.size() > LONGEST_ERROR_LINE) found = found.substr(0, LONGEST_ERROR_LINE) + "…";
    return found;
}

std::string server_end_phrase(const run_result& run) {
    const server_result& s = run.server;
    if (!s.ended_during_run || !s.ended_s) return {};
    std::string text = s.exited ? format("the server exited with status %d", s.exit_status)
                                : "the server was killed by " + signal_phrase(s.signal);
    text += format(" %.1f s into the run", std::max(0.0, *s.ended_s - run.setup_s));
    if (const std::string said = error_line_of(s.stderr_tail); !said.empty()) text += " (" + said + ")";
    return text;
}

void lead_with_server_end(run_result& run) {
    const std::string lead = server_end_phrase(run);
    if (lead.empty()) return;
    for (auto& c : run.clients)
        if (c.end != client_end::finished && c.end != client_end::stopped)
            c.diagnosis =
                lead + "; " + (c.diagnosis.empty() ? std::string("so it did not finish") : c.diagnosis);
}

std::string stderr_excerpt(const std::string& text) {
    constexpr std::size_t WHOLE_LINES = 16;  // up to this many, everything is shown
    constexpr std::size_t ERROR_LINES = 3;   // the first lines that read like an error
    constexpr std::size_t TAIL_LINES = 8;
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() <= WHOLE_LINES) return text;
    std::vector<bool> shown(lines.size(), false);
    std::size_t found = 0;
    for (std::size_t i = 0; i < lines.size() - TAIL_LINES && found < ERROR_LINES; ++i)
        if (reads_like_error(lines[i])) {
            shown[i] = true;
            ++found;
        }
    if (found == 0) shown[0] = true;  // no line says it: the start sets the scene
    for (std::size_t i = lines.size() - TAIL_LINES; i < lines.size(); ++i) shown[i] = true;
    std::string out;
    bool gap = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!shown[i]) {
            gap = true;
            continue;
        }
        if (gap) out += "…\n";
        gap = false;
        out += lines[i] + "\n";
    }
    return out;
}

}  // namespace loadrun
