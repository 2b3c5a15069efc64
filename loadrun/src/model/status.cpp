/*
 * Turns the text a client printed and the way its process ended into percentages, times, an end
 * and phrases. percent_of is where a line becomes a percentage: the checks for completeness, the
 * times, the steps and the byte counts all go through it, so they agree on what a line means. The
 * functions keep nothing between calls; only error_log holds state, gathered line by line.
 */
#include "model/status.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace loadrun {

namespace {

constexpr int FULL_PERCENT = 100;

// The time at which each whole percent was reached, 0 to 100; 100 is the client's end.
std::array<std::optional<double>, FULL_PERCENT + 1> percent_times(const client_result& client) {
    std::array<std::optional<double>, FULL_PERCENT + 1> times{};
    const client_program& program = program_of(client.stream);
    for (const auto& line : client.lines) {
        const auto percent = percent_of(program, line.text);
        // The first line for a percent wins, so a repeated one cannot move its time. The index
        // stays inside the array because percent_of answers 0 to 100 or nothing.
        if (percent && !times[*percent]) times[*percent] = line.at_s;
    }
    // The end of a finished run replaces the summary line's time. The lookup client has no
    // summary, so without this it would have no step 100.
    if (client.end == client_end::finished) times[FULL_PERCENT] = client.finish_s;
    return times;
}

}  // namespace

const char* end_name(server_end_kind end) {
    switch (end) {
        case server_end_kind::running:
            return "running";
        case server_end_kind::exited:
            return "exited";
        case server_end_kind::killed:
            return "killed";
        case server_end_kind::external:
            return "external";
    }
    return "running";
}

const char* end_name(client_end end) {
    switch (end) {
        case client_end::finished:
            return "finished";
        case client_end::server_closed:
            return "server_closed";
        case client_end::stalled:
            return "stalled";
        case client_end::never_connected:
            return "never_connected";
        case client_end::failed:
            return "failed";
        case client_end::stopped:
            return "stopped";
    }
    return "failed";
}

const char* stream_name(stream_kind stream) { return stream == stream_kind::store ? "store" : "lookup"; }

const client_program& program_of(stream_kind stream) {
    return stream == stream_kind::store ? STORE_CLIENT : LOOKUP_CLIENT;
}

std::optional<int> percent_of(const client_program& program, std::string_view line) {
    if (line == program.announcement) return 0;
    if (program.summary != nullptr && line.starts_with(program.summary)) return FULL_PERCENT;
    if (line.size() < 3 || line[0] != program.progress_prefix || line[1] != ' ') return std::nullopt;
    int percent = 0;
    const auto digits = line.substr(2);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), percent);
    // The number must take up the whole rest of the line: "G 37" gives 37, "G 37x" nothing. 0 and
    // 100 are refused because they belong to the announcement and the summary line.
    if (error != std::errc() || end != digits.data() + digits.size() || percent < 1 ||
        percent >= FULL_PERCENT)
        return std::nullopt;
    return percent;
}

bool complete_lines(const client_program& program, const std::vector<status_line>& lines) {
    // With a summary the lines stand for 0 to 100, so 101 of them; without one they stop at 99, so
    // 100.
    const std::size_t expected = program.summary != nullptr ? FULL_PERCENT + 1 : FULL_PERCENT;
    if (lines.size() != expected) return false;
    // Position must equal percentage, so a repeated, swapped or unrecognised line fails; nullopt
    // compares unequal to any int.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (percent_of(program, lines[i].text) != static_cast<int>(i)) return false;
    return true;
}

std::optional<double> time_to(const client_program& program, const std::vector<status_line>& lines,
                              int percent) {
    for (const auto& line : lines) {
        const auto reached = percent_of(program, line.text);
        // A missing percent is covered by the next one: asked for 50 with lines for 49 and 51, the
        // answer is the time of 51.
        if (reached && *reached >= percent) return line.at_s;
    }
    return std::nullopt;
}

client_end classify_end(const client_program& program, bool exited, int exit_status, int signal,
                        const std::vector<status_line>& lines, const std::string& stderr_text) {
    constexpr int SIGPIPE_NUMBER = 13;
    // The kernel sends SIGPIPE to a process that writes to a socket whose other end is closed, so
    // this death points at the server.
    if (!exited) return signal == SIGPIPE_NUMBER ? client_end::server_closed : client_end::failed;
    if (exit_status == 0) return complete_lines(program, lines) ? client_end::finished : client_end::failed;
    // A client blocked in a write when the server closes is told so by the write, not the signal.
    if (exit_status == 1 && (stderr_text.find("send: Broken pipe") != std::string::npos ||
                             stderr_text.find("send: Connection reset by peer") != std::string::npos))
        return client_end::server_closed;
    return client_end::failed;
}

void error_log::add_line(std::string_view line) {
    if (line.starts_with("connect: ")) {
        ++connect_failures;
        last_connect = line;
        return;
    }
    // The >= leaves room for the line end, so text never passes KEEP_BYTES. A line that does not
    // fit is dropped whole, and a shorter one after it may still be kept.
    if (text.size() + line.size() >= KEEP_BYTES) return;
    text += line;
    text += '\n';
}

std::vector<slow_step> slowest_steps(const client_result& run, const client_result& baseline,
                                     std::size_t count) {
    const auto mine = percent_times(run);
    const auto theirs = percent_times(baseline);
    std::vector<slow_step> steps;
    for (int percent = 1; percent <= FULL_PERCENT; ++percent) {
        if (!mine[percent] || !mine[percent - 1] || !theirs[percent] || !theirs[percent - 1]) continue;
        steps.push_back(
            {percent, *mine[percent] - *mine[percent - 1], *theirs[percent] - *theirs[percent - 1]});
    }
    // Ordered by the time lost against the baseline, not by length: 3.0 s against 1.0 s comes
    // before 5.0 s against 4.5 s. Ties stay in percent order.
    std::stable_sort(steps.begin(), steps.end(), [](const slow_step& a, const slow_step& b) {
        return a.seconds - a.baseline_seconds > b.seconds - b.baseline_seconds;
    });
    if (steps.size() > count) steps.resize(count);
    return steps;
}

std::string last_line_phrase(const client_result& client) {
    if (client.lines.empty()) return "before any status line";
    char text[160];
    std::snprintf(text, sizeof text, "its last status line \"%s\" (at %.1f s)",
                  client.lines.back().text.c_str(), client.lines.back().at_s);
    return text;
}

}  // namespace loadrun

namespace loadrun {

std::optional<std::uint64_t> declared_stream_bytes(std::string_view line) {
    constexpr std::string_view lead = "STREAM BYTES ";
    if (!line.starts_with(lead)) return std::nullopt;
    line.remove_prefix(lead.size());
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), bytes);
    // from_chars must consume everything after the lead, so trailing text is refused, as is a
    // number too large for 64 bits.
    if (error != std::errc() || end != line.data() + line.size() || line.empty() || line.front() == '+')
        return std::nullopt;
    return bytes;
}

std::optional<std::uint64_t> bytes_sent_by(const client_program& program, const client_result& client) {
    if (client.flood) return client.flood->bytes;
    const std::uint64_t stream_bytes = client.stream_bytes.value_or(program.stream_bytes);
    if (client.end == client_end::finished) return stream_bytes;
    std::optional<int> reached;
    for (const auto& line : client.lines)
        if (const auto percent = percent_of(program, line.text)) reached = *percent;
    if (!reached) return std::nullopt;
    // Dividing first keeps the product within stream_bytes, so it cannot overflow; the remainder
    // of the division is lost. For the store client at 37: 6,600,000 * 37 = 244,200,000.
    return stream_bytes / FULL_PERCENT * static_cast<std::uint64_t>(*reached);
}

}  // namespace loadrun
