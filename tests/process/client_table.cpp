/*
 * Holds the figures expected of two client programs, builds the environment that traces a client,
 * condenses the trace into counters, and models batch contents. A test spawns the client with
 * interposer_env's result and, after the client ends, gives the same trace path to
 * summarize_trace, which reads the lines in order through a small state machine. For expected
 * bytes, a test starts from template_batch and feeds each rand() draw to apply_model_draw, so
 * changes pile up in the batch.
 */
#include "client_table.hpp"

#include <charconv>
#include <cstdlib>

#include "loadgen/records.hpp"

// Rows are filled by position, so they must follow client_kind's field order, and the two
// accessors below rely on the row order. The sizes are linked: 100 records of 33 bytes make a
// 3300-byte batch, and 200'000 such sends make 660'000'000 bytes.
const std::array<client_kind, 2> CLIENTS{{
    {"storeload", STORELOAD_BINARY, "server_put_socket", 1000, 33, 3300, true, true, "PUT CONNECTED.",
     660'000'000, "582d702f4592f16dd0a9038bbff9322fb69760801d89d67bfdb8348deb9c9f43", 200'000, 500, 67'821},
    {"fetchload", FETCHLOAD_BINARY, "server_get_socket", 100, 24, 2400, false, false, "WAITING ",
     1'351'296'000, "dcc854ab6d06497be265dc21054435cfea22dd58e74b30b58bee65100e1ae4bf", 563'040, 10'000,
     1'390},
}};

const client_kind& storeload_kind() { return CLIENTS[0]; }
const client_kind& fetchload_kind() { return CLIENTS[1]; }

std::string full_run_stdout(const client_kind& client) {
    std::string text = std::string(client.announcement) + "\n";
    const char letter = client.sends_every_cycle ? 'P' : 'G';
    // Stops at 99 because cycle * 100 / 200'000 is still 99 for the last cycle, 199'999.
    for (int n = 1; n <= 99; ++n) text += std::string(1, letter) + " " + std::to_string(n) + "\n";
    if (client.sends_every_cycle) text += "PUT ENVIADOS 20000000\n";
    return text;
}

std::vector<std::pair<std::string, std::string>> interposer_env(
    const std::filesystem::path& trace, std::vector<std::pair<std::string, std::string>> faults) {
    faults.emplace_back("LD_PRELOAD", INTERPOSE_LIBRARY);
    faults.emplace_back("LOADGEN_TRACE", trace.string());
#ifdef LOADGEN_TESTS_SANITIZED
    // The interposer is uninstrumented and loads ahead of the sanitizer runtime.
    faults.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
#endif
    return faults;
}

namespace {

// Accepts only text that parses to its end. std::from_chars does not take a 0x prefix, hence its
// removal. Bad text fails the test but lets the summary go on with -1.
long long number(std::string_view text, int base = 10) {
    if (base == 16 && text.starts_with("0x")) text.remove_prefix(2);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) {
        ADD_FAILURE() << "unreadable number in trace: " << text;
        return -1;
    }
    return value;
}

}  // namespace

trace_summary summarize_trace(const std::filesystem::path& trace, const client_kind& client) {
    trace_summary s;
    bool connected = false;
    bool after_failure = false;
    bool closed = false;
    bool expect_retry_pause = false;  // a failed attempt was the last thing seen
    bool expect_attempt = false;      // the pause came; the next thing must be an attempt
    long long buffer = -1;
    std::size_t offset = 0;  // bytes of the current batch accepted so far

    auto out_of_order = [&] {
        if (expect_retry_pause || expect_attempt) s.retries_alternate = false;
        expect_retry_pause = expect_attempt = false;
    };

    testsupport::for_each_trace_line(
        trace, [&](std::string_view name, const std::vector<std::string_view>& f) {
            // A known call with an unexpected field count falls through to the last branch and
            // lands in forbidden.
            if (name == "socket" && f.size() == 6) {
                ++s.socket_calls;
                s.socket_arguments_ok = s.socket_arguments_ok && f[0] == "1" && f[1] == "1" && f[2] == "0";
                s.socket_fd = static_cast<int>(number(f[4]));
                s.socket_errno = static_cast<int>(number(f[5]));
            } else if (name == "connect" && f.size() == 6) {
                // A retry pause still awaited here means two attempts ran back to back.
                if (expect_retry_pause) s.retries_alternate = false;
                expect_retry_pause = expect_attempt = false;
                if (number(f[0]) != s.socket_fd || f[1] != "19" || f[2] != client.socket_file)
                    ++s.bad_connects;
                if (f[4] == "0") {
                    ++s.connects;
                    connected = true;
                } else {
                    ++s.failed_connects;
                    expect_retry_pause = true;
                }
            } else if (name == "usleep" && f.size() == 1) {
                const auto pause = static_cast<unsigned>(number(f[0]));
                // Before the connection, only a pause of exactly the client's retry length right
                // after a failed attempt counts; a second pause, or one of another length, breaks
                // the alternation.
                if (connected) {
                    ++s.pauses_after_connect[pause];
                } else if (expect_retry_pause && pause == client.retry_pause_us) {
                    ++s.retry_pauses;
                    expect_retry_pause = false;
                    expect_attempt = true;
                } else {
                    out_of_order();
                }
            } else if (name == "send" && f.size() == 7) {
                out_of_order();
                ++s.sends;
                if (after_failure) ++s.sends_after_failure;
                if (closed) s.close_is_last = false;
                if (number(f[0]) != s.socket_fd || f[3] != "0") ++s.bad_sends;
                const long long pointer = number(f[1], 16);
                // The first send fixes the base address against which later ones are checked.
                if (buffer < 0) buffer = pointer;
                if (pointer != buffer + static_cast<long long>(offset) ||
                    number(f[2]) != static_cast<long long>(client.batch_bytes - offset))
                    ++s.moved_buffer;
                const long long result = number(f[5]);
                // Zero counts as failure too, and offset stays put.
                if (result <= 0) {
                    ++s.failed_sends;
                    after_failure = true;
                } else {
                    s.bytes_accepted += static_cast<std::uint64_t>(result);
                    // After 1000 of 3300 bytes, the next send must start at buffer + 1000 with
                    // length 2300; accepting those wraps offset to 0.
                    offset = (offset + static_cast<std::size_t>(result)) % client.batch_bytes;
                }
            } else if (name == "close" && f.size() == 1) {
                if (number(f[0]) == s.socket_fd) {
                    ++s.socket_closes;
                    closed = true;
                }
            } else if (name == "malloc" || name == "calloc" || name == "realloc") {
                ++s.allocations_after_first_send;
            } else {
                s.forbidden.emplace_back(std::string(name) + (f.empty() ? "" : " " + std::string(f[0])));
            }
        });
    return s;
}

std::vector<unsigned char> template_batch(const client_kind& client) {
    static constexpr std::string_view names[] = {"Aldo Vantregor ", "Tessa Quorn    ", "Odilia Brannok ",
                                                 "Rosalind Ebbet "};
    static constexpr std::string_view phones[] = {"555010101", "555010202", "555010303", "555010404"};
    // Key bytes stay '?' until the caller writes them.
    std::vector<unsigned char> batch(client.batch_bytes, '?');
    for (std::size_t i = 0; i < 100; ++i) {
        unsigned char* record = batch.data() + i * client.record_bytes;
        record[8] = ' ';
        std::copy(names[i % 4].begin(), names[i % 4].end(), record + 9);
        // Without a phone, offset 24 is already the next record.
        if (client.has_phone) std::copy(phones[i % 4].begin(), phones[i % 4].end(), record + 24);
    }
    return batch;
}

// One non-negative draw picks everything. For r = 1234567 the character is charset[1437], put at
// 16, or at 14 if it is a space; the phone gets '7' at 25.
void apply_model_draw(const client_kind& client, unsigned char* record, int r) {
    const char ch = charset[static_cast<std::size_t>(r % 1945)];
    record[ch == ' ' ? 12 + r % 5 : 9 + r % 15] = static_cast<unsigned char>(ch);
    if (client.has_phone) record[24 + r % 9] = static_cast<unsigned char>('0' + r % 10);
}
