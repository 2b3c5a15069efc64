// What the clients put on the wire: the first batch byte for byte against the tests' own model,
// and whole runs of both clients at once against one server that checks the streams, the
// output, the calls made, and that every lookup carries the name stored under its key.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "client_table.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr int CYCLES = 200'000;

// The key of record `i`, or -1 if its key field is not eight upper-case hex digits.
long long record_key(const client_kind& client, const unsigned char* batch, int i) {
    const auto* field =
        reinterpret_cast<const char*>(batch + static_cast<std::size_t>(i) * client.record_bytes);
    for (int n = 0; n < 8; ++n)
        if (!((field[n] >= '0' && field[n] <= '9') || (field[n] >= 'A' && field[n] <= 'F'))) return -1;
    long long key = 0;
    std::from_chars(field, field + 8, key, 16);
    return key;
}

// The cycle whose keys a batch carries, or -1 if its keys are not the hundred of one cycle.
int batch_cycle(const client_kind& client, std::span<const unsigned char> batch) {
    const long long first = record_key(client, batch.data(), 0);
    if (first < 100 || (first - 100) % 100 != 0 || first >= 100 + 100LL * CYCLES) return -1;
    for (int i = 0; i < 100; ++i) {
        if (record_key(client, batch.data(), i) != first + i) return -1;
        if (batch[static_cast<std::size_t>(i) * client.record_bytes + 8] != ' ') return -1;
    }
    return static_cast<int>((first - 100) / 100);
}

struct first_send {
    int cycle;
    std::vector<unsigned char> batch;
};

// The first batch a client sends, from draws of our own: the clients never seed rand(), and an
// unseeded glibc generator gives the sequence of seed 1.
first_send model_first_send(const client_kind& client) {
    std::srand(1);
    std::vector<unsigned char> batch = template_batch(client);
    for (int cycle = 0;; ++cycle) {
        int r = 0;
        for (int pass = 0; pass < 10; ++pass)
            for (std::size_t i = 0; i < 100; ++i) {
                r = std::rand();
                apply_model_draw(client, batch.data() + i * client.record_bytes, r);
            }
        // At the start the lookup client sends only the cycles whose last draw is a multiple of 5.
        if (client.sends_every_cycle || r % 5 == 0) {
            for (int i = 0; i < 100; ++i) {
                char key[9];
                std::snprintf(key, sizeof key, "%08X", static_cast<unsigned>(cycle * 100 + 100 + i));
                std::memcpy(batch.data() + static_cast<std::size_t>(i) * client.record_bytes, key, 8);
            }
            return {cycle, std::move(batch)};
        }
    }
}

class FirstBatch : public testing::TestWithParam<client_kind> {};

TEST_P(FirstBatch, MatchesModelFieldByField) {
    const client_kind& client = GetParam();
    const first_send expected = model_first_send(client);

    temp_dir dir;
    unix_listener server(dir / client.socket_file);
    process child(client.binary, dir.path(), std::string(client.name));
    const unique_fd conn = server.accept(10s);
    ASSERT_TRUE(conn) << "no connection; stderr: " << child.stderr_text();

    std::vector<unsigned char> got;
    drain_options options;
    options.batch_bytes = client.batch_bytes;
    options.on_batch = [&](std::span<const unsigned char> batch) { got.assign(batch.begin(), batch.end()); };
    options.stop_after = client.batch_bytes;
    const drain_result read = drain(conn.get(), options);
    child.kill_now();
    ASSERT_EQ(read.bytes, client.batch_bytes);
    ASSERT_EQ(got.size(), client.batch_bytes);

    auto field = [&](const std::vector<unsigned char>& batch, std::size_t i, std::size_t at,
                     std::size_t width) {
        return std::string(reinterpret_cast<const char*>(batch.data()) + i * client.record_bytes + at, width);
    };
    for (std::size_t i = 0; i < 100; ++i) {
        SCOPED_TRACE("record " + std::to_string(i) + " of the batch of cycle " +
                     std::to_string(expected.cycle));
        EXPECT_EQ(field(got, i, 0, 8), field(expected.batch, i, 0, 8)) << "key field";
        EXPECT_EQ(field(got, i, 8, 1), " ") << "separator";
        EXPECT_EQ(field(got, i, 9, 15), field(expected.batch, i, 9, 15)) << "name field";
        if (client.has_phone) {
            EXPECT_EQ(field(got, i, 24, 9), field(expected.batch, i, 24, 9)) << "phone field";
        }
    }
    EXPECT_EQ(got, expected.batch);
}

INSTANTIATE_TEST_SUITE_P(Clients, FirstBatch, testing::ValuesIn(CLIENTS), client_name());

// What one stream showed, batch by batch.
struct stream_stats {
    std::uint64_t batches = 0;
    std::uint64_t malformed = 0;     // keys not those of one cycle, or a separator missing
    std::uint64_t out_of_order = 0;  // a cycle after a later one
    std::uint64_t changed_repeats = 0;
    std::uint64_t missing_cycles = 0;
    std::map<int, std::uint64_t> cycles_by_sends;  // sends in a row of one cycle -> cycles
    int last_cycle = -1;
    int run = 0;
    std::vector<unsigned char> previous;

    // Returns the batch's cycle if it is the first of its run, else -1.
    int add(const client_kind& client, std::span<const unsigned char> batch) {
        ++batches;
        const int cycle = batch_cycle(client, batch);
        if (cycle < 0) {
            ++malformed;
            return -1;
        }
        if (cycle == last_cycle) {
            ++run;
            if (!std::equal(batch.begin(), batch.end(), previous.begin())) ++changed_repeats;
            return -1;
        }
        if (cycle < last_cycle) ++out_of_order;
        finish_run();
        missing_cycles += static_cast<std::uint64_t>(cycle > last_cycle ? cycle - last_cycle - 1 : 0);
        last_cycle = cycle;
        run = 1;
        previous.assign(batch.begin(), batch.end());
        return cycle;
    }
    void finish_run() {
        if (run > 0) ++cycles_by_sends[run];
        run = 0;
    }
    void finish() {
        finish_run();
        missing_cycles += static_cast<std::uint64_t>(CYCLES - 1 - last_cycle);
    }
};

// Per cycle, a digest of the hundred names whichever client's batch brought them first; the
// other client's batch for that cycle must bring the same. A 64-bit digest per cycle keeps the
// server small where a copy of every name would take 300 MB.
class name_ledger {
  public:
    enum class side : unsigned char { none, store, lookup };

    void record(int cycle, side from, std::uint64_t digest) {
        const std::scoped_lock lock(mutex_);
        const auto c = static_cast<std::size_t>(cycle);
        if (first_[c] == side::none) {
            first_[c] = from;
            digest_[c] = digest;
            if (from == side::lookup) ++lookup_first_;
            return;
        }
        if (first_[c] == from) return;
        ++compared_;
        if (digest_[c] != digest) {
            ++mismatches_;
            if (first_mismatch_ < 0) first_mismatch_ = cycle;
        }
    }

    std::uint64_t compared() const { return compared_; }
    std::uint64_t mismatches() const { return mismatches_; }
    int first_mismatch() const { return first_mismatch_; }
    std::uint64_t lookup_first() const { return lookup_first_; }

  private:
    std::mutex mutex_;
    std::vector<std::uint64_t> digest_ = std::vector<std::uint64_t>(CYCLES);
    std::vector<side> first_ = std::vector<side>(CYCLES, side::none);
    std::uint64_t compared_ = 0;
    std::uint64_t mismatches_ = 0;
    std::uint64_t lookup_first_ = 0;
    int first_mismatch_ = -1;
};

// FNV-1a over the name fields of a batch, in record order.
std::uint64_t names_digest(const client_kind& client, std::span<const unsigned char> batch) {
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t i = 0; i < 100; ++i)
        for (std::size_t at = 9; at < 24; ++at)
            h = (h ^ batch[i * client.record_bytes + at]) * 1099511628211ULL;
    return h;
}

struct served_stream {
    drain_result read;
    stream_stats stats;
    std::string error;
};

TEST(FullRun, BothClientsInLockstep) {
    temp_dir dir;
    std::vector<std::unique_ptr<unix_listener>> servers;
    servers.reserve(CLIENTS.size());
    for (const client_kind& client : CLIENTS)
        servers.push_back(std::make_unique<unix_listener>(dir / client.socket_file));

    name_ledger ledger;
    std::array<served_stream, 2> served;
    std::vector<std::unique_ptr<process>> processes;
    for (const client_kind& client : CLIENTS) {
        // Arguments are ignored, whatever they look like.
        spawn_options options;
        options.args = {"--records", "10", "-v", "server_get_socket", ""};
        options.env = interposer_env(dir / (std::string(client.name) + ".trace"));
        processes.push_back(
            std::make_unique<process>(client.binary, dir.path(), std::string(client.name), options));
    }

    std::vector<std::thread> readers;
    for (std::size_t k = 0; k < CLIENTS.size(); ++k) {
        readers.emplace_back([&, k] {
            const client_kind& client = CLIENTS[k];
            served_stream& out = served[k];
            const auto from = client.sends_every_cycle ? name_ledger::side::store : name_ledger::side::lookup;
            try {
                const unique_fd conn = servers[k]->accept(60s);
                if (!conn) {
                    out.error = "no connection within 60 s";
                    return;
                }
                drain_options options;
                options.batch_bytes = client.batch_bytes;
                options.on_batch = [&](std::span<const unsigned char> batch) {
                    const int cycle = out.stats.add(client, batch);
                    if (cycle >= 0) ledger.record(cycle, from, names_digest(client, batch));
                };
                out.read = drain(conn.get(), options);
                out.stats.finish();
            } catch (const std::exception& e) {
                out.error = e.what();
            }
        });
    }
    for (auto& reader : readers) reader.join();

    for (std::size_t k = 0; k < CLIENTS.size(); ++k) {
        const client_kind& client = CLIENTS[k];
        SCOPED_TRACE(std::string(client.name));
        const exit_result end = processes[k]->wait(FULL_RUN_LIMIT);
        const served_stream& out = served[k];
        ASSERT_EQ(out.error, "");

        // The stream.
        EXPECT_TRUE(out.read.end_of_stream);
        EXPECT_EQ(out.read.bytes, client.run_bytes);
        EXPECT_EQ(out.read.sha256, client.run_sha256);
        EXPECT_EQ(out.stats.batches, client.run_sends);
        EXPECT_EQ(out.stats.malformed, 0u);
        EXPECT_EQ(out.stats.out_of_order, 0u);
        EXPECT_EQ(out.stats.changed_repeats, 0u);
        if (client.sends_every_cycle) {
            EXPECT_EQ(out.stats.missing_cycles, 0u);
            EXPECT_EQ(out.stats.cycles_by_sends, (std::map<int, std::uint64_t>{{1, 200'000}}));
        } else {
            EXPECT_EQ(out.stats.missing_cycles, 17'549u);
            EXPECT_EQ(out.stats.cycles_by_sends, (std::map<int, std::uint64_t>{{1, 162'420}, {20, 20'031}}));
        }

        // The process.
        EXPECT_TRUE(end.exited && end.status == 0) << describe(end);
        EXPECT_EQ(processes[k]->stdout_text(), full_run_stdout(client));
        EXPECT_EQ(processes[k]->stderr_text(), "");

        // Its calls.
        const trace_summary calls = summarize_trace(dir / (std::string(client.name) + ".trace"), client);
        EXPECT_EQ(calls.socket_calls, 1);
        EXPECT_TRUE(calls.socket_arguments_ok);
        EXPECT_EQ(calls.connects, 1u);
        EXPECT_EQ(calls.bad_connects, 0u);
        EXPECT_EQ(calls.sends, client.run_sends);
        EXPECT_EQ(calls.bytes_accepted, client.run_bytes);
        EXPECT_EQ(calls.bad_sends, 0u) << "a send on another descriptor or with flags";
        EXPECT_EQ(calls.moved_buffer, 0u) << "a send not straight from the one batch buffer";
        EXPECT_EQ(calls.pauses_after_connect,
                  (std::map<unsigned, std::uint64_t>{{client.cycle_pause_us, client.cycle_pauses}}));
        EXPECT_EQ(calls.socket_closes, 1);
        EXPECT_TRUE(calls.close_is_last);
        EXPECT_EQ(calls.forbidden, std::vector<std::string>{});
        EXPECT_EQ(calls.allocations_after_first_send, 0u);
    }

    // Lockstep: every cycle the lookup client sent was compared with the store client's batch.
    EXPECT_EQ(ledger.compared(), 200'000u - 17'549u);
    EXPECT_EQ(ledger.mismatches(), 0u) << "first cycle whose names differ: " << ledger.first_mismatch();
    testing::Test::RecordProperty("lookup_cycles_seen_before_store", std::to_string(ledger.lookup_first()));
}

}  // namespace
