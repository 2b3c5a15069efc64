// The two clients side by side, with what the process tests expect of each, and the helpers the
// tests share: the interposer's environment and a summary of its trace.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/fixture.hpp"

struct client_kind {
    std::string_view name;
    const char* binary;
    const char* socket_file;
    unsigned retry_pause_us;
    std::size_t record_bytes;
    std::size_t batch_bytes;
    bool has_phone;
    bool sends_every_cycle;  // the store client; the lookup client skips and repeats
    std::string_view announcement;
    // A whole run.
    std::uint64_t run_bytes;
    std::string_view run_sha256;
    std::uint64_t run_sends;
    unsigned cycle_pause_us;  // the driver's own pause
    std::uint64_t cycle_pauses;
};

inline void PrintTo(const client_kind& client, std::ostream* out) { *out << client.name; }

extern const std::array<client_kind, 2> CLIENTS;
const client_kind& storeload_kind();
const client_kind& fetchload_kind();

// Standard output of a complete run, byte for byte.
std::string full_run_stdout(const client_kind& client);

// For INSTANTIATE_TEST_SUITE_P: names the instances after the programs.
struct client_name {
    std::string operator()(const testing::TestParamInfo<client_kind>& info) const {
        return std::string(info.param.name);
    }
};

// How long a test waits for a client that should end soon, and for a complete run.
inline constexpr std::chrono::seconds SHORT_RUN_LIMIT{60};
inline constexpr std::chrono::seconds FULL_RUN_LIMIT{840};

// Environment that preloads the interposer with a trace at `trace`, plus `faults`.
std::vector<std::pair<std::string, std::string>> interposer_env(
    const std::filesystem::path& trace, std::vector<std::pair<std::string, std::string>> faults = {});

// What the interposer saw one client do, condensed to what the tests check.
struct trace_summary {
    int socket_calls = 0;
    bool socket_arguments_ok = true;  // AF_UNIX, SOCK_STREAM, protocol 0
    int socket_fd = -1;
    int socket_errno = 0;

    std::uint64_t failed_connects = 0;
    std::uint64_t connects = 0;      // successful ones
    std::uint64_t bad_connects = 0;  // other descriptor, length or path
    std::uint64_t retry_pauses = 0;  // the retry pause between attempts
    bool retries_alternate = true;   // failed attempt, pause, next attempt, nothing between
    std::map<unsigned, std::uint64_t> pauses_after_connect;

    std::uint64_t sends = 0;
    std::uint64_t bytes_accepted = 0;
    std::uint64_t bad_sends = 0;     // other descriptor or nonzero flags
    std::uint64_t moved_buffer = 0;  // a send not from the batch buffer's next unsent byte
    std::uint64_t failed_sends = 0;
    std::uint64_t sends_after_failure = 0;

    int socket_closes = 0;
    bool close_is_last = true;  // nothing sent after the close

    std::vector<std::string> forbidden;  // socket options, descriptor flags, signal handling
    std::uint64_t allocations_after_first_send = 0;
};
trace_summary summarize_trace(const std::filesystem::path& trace, const client_kind& client);

// The batches a client sends, as the tests model them from their own rand() draws.
std::vector<unsigned char> template_batch(const client_kind& client);
void apply_model_draw(const client_kind& client, unsigned char* record, int r);
