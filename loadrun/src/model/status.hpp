// The clients' status lines and what follows from them: which percentage a line stands for,
// when the client connected, reached half way and finished, how its run ended, and where it
// lost time against another run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"

namespace loadrun {

struct client_program {
    const char* program;
    stream_kind stream;
    const char* socket_file;
    const char* announcement;    // the first line, once connected
    char progress_prefix;        // 'P' or 'G'
    const char* summary;         // the store client's last line starts with it; nullptr for none
    std::uint64_t stream_bytes;  // what a whole run writes to the server
};

inline constexpr client_program STORE_CLIENT{
    "storeload", stream_kind::store, "server_put_socket", "PUT CONNECTED.",
    'P',         "PUT ENVIADOS ",    660'000'000};
inline constexpr client_program LOOKUP_CLIENT{
    "fetchload", stream_kind::lookup, "server_get_socket", "WAITING ", 'G', nullptr, 1'351'296'000};

const client_program& program_of(stream_kind stream);
const char* stream_name(stream_kind stream);

// The whole percentage a line stands for: 0 for the announcement, n for a progress line, 100
// for the summary line; nullopt for anything else.
std::optional<int> percent_of(const client_program& program, std::string_view line);

// Whether the lines are the complete set of a run: the announcement, every percent 1 to 99 in
// order, and the summary line where there is one.
bool complete_lines(const client_program& program, const std::vector<status_line>& lines);

// The time of the first line standing for `percent` or more.
std::optional<double> time_to(const client_program& program, const std::vector<status_line>& lines,
                              int percent);

// The end a client's run had, from how it ended and what it wrote, when loadrun did not stop it.
client_end classify_end(const client_program& program, bool exited, int exit_status, int signal,
                        const std::vector<status_line>& lines, const std::string& stderr_text);

// A client's standard error as it arrives, kept small: failed connection attempts are only
// counted, since a client without a server reports thousands of them a second; every other
// line is kept, up to a limit.
struct error_log {
    static constexpr std::size_t KEEP_BYTES = std::size_t{64} * 1024;
    int connect_failures = 0;
    std::string last_connect;  // the last failed attempt's report
    std::string text;          // every other line, each with its line end

    void add_line(std::string_view line);
};

// A step is the time from one whole percent to the next (step n ends at n %; step 100 at the
// client's end). The steps of `run` that took longest against the same steps of `baseline`.
struct slow_step {
    int percent = 0;
    double seconds = 0;
    double baseline_seconds = 0;
};
std::vector<slow_step> slowest_steps(const client_result& run, const client_result& baseline,
                                     std::size_t count);

// A client may say how many bytes its whole stream is, in a line of its own before any status
// line: "STREAM BYTES 66000" (the short stand-ins of the tests do; the real clients write the
// streams of the program table and do not). The number, or nullopt for any other line.
std::optional<std::uint64_t> declared_stream_bytes(std::string_view line);

// What a client wrote to the server: the whole stream once it finished (the one it declared, else
// its program's); short of that, the
// share its last whole percent stands for (for the lookup stream an estimate, since its sends
// are not spread evenly). A flood sender counts its own bytes.
std::optional<std::uint64_t> bytes_sent_by(const client_program& program, const client_result& client);

// 'its last status line "G 37" (at 12.3 s)', or that there was none.
std::string last_line_phrase(const client_result& client);

}  // namespace loadrun
