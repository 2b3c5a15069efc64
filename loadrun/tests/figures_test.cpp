// The figures derived from a run's measurements, from hand-made results: cores busy and CPU per
// GB over the span of the samples with the start-up CPU apart, the plot's per-interval cores by
// the same formula, the units, the spread and the longest wait of a stream, and what the options'
// values become.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cli/option_values.hpp"
#include "figures/figure_list.hpp"
#include "figures/figures.hpp"

namespace {

using namespace loadrun;
using namespace std::chrono_literals;

// A server that used 3 s of CPU starting up, then 0.5 cores for 10 s; 2 GB received.
run_result measured_run() {
    run_result run;
    run.set_up = true;
    server_resources& r = run.server.resources.emplace();
    for (int i = 0; i <= 100; ++i) {
        const double t = 0.1 * i;
        r.samples.push_back({t, 3.0 + 0.5 * t, 2048L * (i + 1), 4, 1});
    }
    r.user_s = 7.0;
    r.sys_s = 1.0;
    for (const stream_kind stream : {stream_kind::store, stream_kind::lookup}) {
        client_result c;
        c.stream = stream;
        c.end = client_end::finished;
        c.bytes_sent = 1'000'000'000;
        run.clients.push_back(c);
    }
    return run;
}

TEST(Figures, CoresAndCpuPerGbLeaveTheStartUpOut) {
    const run_result run = measured_run();
    const std::optional<server_figures> measured = server_figures_of(run);
    ASSERT_TRUE(measured);
    const server_figures& f = *measured;
    EXPECT_DOUBLE_EQ(f.cpu_s, 8.0);
    EXPECT_DOUBLE_EQ(f.startup_cpu_s, 3.0);
    EXPECT_NEAR(f.span_s, 10.0, 1e-9);
    EXPECT_NEAR(f.span_cpu_s, 5.0, 1e-9);
    ASSERT_TRUE(f.cores_busy);
    EXPECT_NEAR(*f.cores_busy, 0.5, 1e-9);  // not 8 / 10: the start-up is not in it
    const std::optional<double> per_gb = run_figure(run, f, "cpu_s_per_gb");
    ASSERT_TRUE(per_gb);
    EXPECT_NEAR(*per_gb, 2.5, 1e-9);  // 5 s over 2 GB of 10^9 bytes
    EXPECT_EQ(f.bytes_received, 2'000'000'000U);
    EXPECT_NEAR(run_figure(run, f, "max_rss_mib").value_or(0), 202.0, 1e-9);  // 2048 KiB a step, 101 steps
    EXPECT_THROW((void)run_figure(run, f, "max_rss_mb"), std::logic_error)
        << "no row's key: the caller's mistake";
}

// The server's minor page faults per MB: from the first sample to the last over the bytes received,
// and not measured (never 0) where a sample of the span lacks them, as in a report saved before
// they were counted, or where nothing was received.
TEST(Figures, MinorFaultsPerMbOverTheSpanOfTheSamples) {
    const figure_row* row = nullptr;
    for (const figure_row& r : figure_rows())
        if (std::string_view(r.key) == "minor_faults_per_mb") row = &r;
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->of_run, nullptr);
    const auto per_mb = [&](const run_result& run) {
        const auto f = server_figures_of(run);
        return f ? row->of_run(run, *f) : std::nullopt;
    };
    const auto with_faults = [](std::optional<std::uint64_t> first, std::optional<std::uint64_t> last) {
        run_result run = measured_run();
        auto& samples = run.server.resources->samples;
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i].minor_faults = 1000 + 30 * i;
        samples.front().minor_faults = first;
        samples.back().minor_faults = last;
        return run;
    };
    const auto value = per_mb(with_faults(500, 4500));
    ASSERT_TRUE(value);
    EXPECT_NEAR(*value, 4000.0 / 2000.0, 1e-12);  // 2 GB received; the start-up's 500 left out
    EXPECT_FALSE(per_mb(measured_run())) << "samples without the count: not measured";
    EXPECT_FALSE(per_mb(with_faults(std::nullopt, 4500)));
    EXPECT_FALSE(per_mb(with_faults(500, std::nullopt)));
    run_result nothing_received = with_faults(500, 4500);
    for (auto& c : nothing_received.clients) c.bytes_sent = 0;
    EXPECT_FALSE(per_mb(nothing_received));
    run_result one_sample = with_faults(500, 4500);
    one_sample.server.resources->samples.resize(1);
    EXPECT_FALSE(per_mb(one_sample));
    EXPECT_FALSE(per_mb(run_result{}));
}

TEST(Figures, ThePlotsCoresPerIntervalAddUpToTheRunsAverage) {
    run_result run = measured_run();
    // Uneven intervals and a burst: the time-weighted mean of the intervals is still the average.
    auto& samples = run.server.resources->samples;
    samples[40].cpu_s += 0.7;
    for (std::size_t i = 41; i < samples.size(); ++i) samples[i].cpu_s += 0.7;
    samples[60].t_s += 0.05;
    samples.push_back(samples.back());  // two samples at one moment add no interval
    const auto points = server_over_time(*run.server.resources);
    ASSERT_EQ(points.size(), 101U);
    EXPECT_FALSE(points.front().cores_busy);
    double weighted = 0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        ASSERT_TRUE(points[i].cores_busy) << i;
        weighted += *points[i].cores_busy * (points[i].t_s - points[i - 1].t_s);
    }
    const server_figures f = *server_figures_of(run);
    EXPECT_NEAR(weighted / f.span_s, *f.cores_busy, 1e-9);
    EXPECT_NEAR(*points[1].rss_mib, 4.0, 1e-9);
    // Once the server has gone it has no memory to show.
    run.server.resources->samples.push_back({20.0, samples.back().cpu_s, 0, 0, 0});
    const auto after = server_over_time(*run.server.resources);
    ASSERT_EQ(after.size(), 102U);
    EXPECT_FALSE(after.back().rss_mib);
    EXPECT_NEAR(*after.back().cores_busy, 0.0, 1e-9);
}

TEST(Figures, NothingMeasuredIsNoFigure) {
    run_result run;
    EXPECT_FALSE(server_figures_of(run)) << "no sample: no figure, not zeros";
    run.server.resources.emplace();
    EXPECT_FALSE(server_figures_of(run)) << "a saved block without samples";
    EXPECT_FALSE(seconds_per_gb(1.0, 0));
    EXPECT_FALSE(mb_per_s(flood_figures{}));
    EXPECT_FALSE(median_of({}));
    EXPECT_FALSE(range_of({}));
}

TEST(Figures, MediansRangesAndRatios) {
    EXPECT_EQ(median_of({3, 1, 2}), 2.0);
    EXPECT_EQ(median_of({4, 1, 3, 2}), 2.5);
    const auto r = range_of({5, 1, 4, 2});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->median, 3.0);
    EXPECT_EQ(r->min, 1.0);
    EXPECT_EQ(r->max, 5.0);
    EXPECT_EQ(r->count, 4);
    EXPECT_EQ(ratio_of(3.0, 2.0), 1.5);
    EXPECT_FALSE(ratio_of(3.0, 0.0));
    EXPECT_FALSE(ratio_of(std::nullopt, 2.0));
    EXPECT_FALSE(ratio_of(3.0, std::nullopt));
}

TEST(Figures, BytesAndRatesInDecimalMegabytesMemoryInMebibytes) {
    EXPECT_DOUBLE_EQ(mb_of(std::uint64_t{150'000}), 0.15);
    EXPECT_DOUBLE_EQ(mib_of_kib(1536), 1.5);
    const flood_figures f{660'000'000, 20'000'000, 2.0, std::nullopt, std::nullopt};
    EXPECT_DOUBLE_EQ(*mb_per_s(f), 330.0);
    EXPECT_DOUBLE_EQ(*records_per_s(f), 10'000'000.0);
}

client_result sampled(stream_kind stream, double wall, std::optional<double> waited, std::uint64_t unread) {
    client_result c;
    c.stream = stream;
    c.end = client_end::finished;
    c.wall_s = wall;
    c.user_s = wall / 10;
    // Ten samples while connected; when it waited, the first five found it blocked, over
    // intervals that add up to `waited`.
    c.sampled.wait_unknown = !waited;
    double t = 0;
    for (int i = 0; i < 10; ++i) {
        const bool blocked = waited && *waited > 0 && i < 5;
        t += blocked ? *waited / 5 : 1.0;
        c.sampled.samples.push_back({t, true, unread, blocked});
    }
    return c;
}

TEST(Figures, AStreamsSpreadLongestWaitAndMostUnread) {
    run_result run;
    run.set_up = true;
    run.clients = {sampled(stream_kind::store, 10, 2.0, 1000), sampled(stream_kind::store, 14, 5.0, 300),
                   sampled(stream_kind::store, 11, 1.0, 7000), sampled(stream_kind::lookup, 30, 0.0, 0)};
    const stream_figures s = stream_figures_of(run, stream_kind::store);
    EXPECT_EQ(s.clients, 3);
    EXPECT_EQ(s.finished, 3);
    EXPECT_EQ(s.slowest_wall_s, 14.0);
    EXPECT_EQ(s.median_wall_s, 11.0);
    EXPECT_EQ(s.fastest_wall_s, 10.0);
    EXPECT_NEAR(*s.median_cpu_s, 1.1, 1e-9);
    EXPECT_EQ(s.most_waited_s, 5.0);
    ASSERT_NE(s.most_waited, nullptr);
    EXPECT_EQ(s.most_waited->wall_s, 14.0);
    EXPECT_EQ(s.most_unread_bytes, 7000.0);
    EXPECT_FALSE(s.wait_unknown);
    EXPECT_FALSE(s.flood);
}

TEST(Figures, OneClientsUnknownWaitMakesTheStreamsWaitUnknown) {
    run_result run;
    run.set_up = true;
    run.clients = {sampled(stream_kind::store, 10, 2.0, 1000),
                   sampled(stream_kind::store, 14, std::nullopt, 300)};
    const stream_figures s = stream_figures_of(run, stream_kind::store);
    EXPECT_TRUE(s.wait_unknown);
    EXPECT_FALSE(s.most_waited_s);  // the slowest could be the one not known
    const wait_figures w = wait_figures_of(run.clients[1]);
    EXPECT_FALSE(w.waited_s);
    EXPECT_FALSE(w.waited_share);
    EXPECT_NEAR(*wait_figures_of(run.clients[0]).waited_share, 0.2, 1e-9);
}

// Three senders of 400 MB each over different intervals of one clock: A from 0 s to 1 s, B from
// 0.5 s to 2.5 s, C (which stalled) from 1 s to 5 s. Together they moved 1200 MB in 5 s.
run_result three_senders() {
    run_result run;
    run.set_up = true;
    constexpr std::int64_t NS = 1'000'000'000;
    const struct {
        std::int64_t start_ns, end_ns;
        client_end end;
    } senders[] = {{0, NS, client_end::finished},
                   {NS / 2, 5 * NS / 2, client_end::finished},
                   {NS, 5 * NS, client_end::stalled}};
    for (const auto& sender : senders) {
        client_result c;
        c.stream = stream_kind::lookup;
        c.end = sender.end;
        c.flood = flood_figures{400'000'000, 1000, static_cast<double>(sender.end_ns - sender.start_ns) / NS,
                                sender.start_ns, sender.end_ns};
        run.clients.push_back(c);
    }
    return run;
}

TEST(Figures, FloodTogetherIsAllTheBytesOverTheSpanOfEverySender) {
    const stream_figures s = stream_figures_of(three_senders(), stream_kind::lookup);
    EXPECT_TRUE(s.flood);
    EXPECT_EQ(s.flood_bytes, 1'200'000'000U);
    ASSERT_TRUE(s.flood_seconds);
    EXPECT_DOUBLE_EQ(*s.flood_seconds, 5.0);  // from the first write's start to the last one's return
    EXPECT_DOUBLE_EQ(*s.flood_mb_per_s, 1200 / 5.0);
    EXPECT_DOUBLE_EQ(*s.flood_records_per_s, 3000 / 5.0);
    // The senders' own rates added up, as older reports gave "together": more than the stream
    // moved at, since the senders did not run over the same interval.
    EXPECT_DOUBLE_EQ(*s.flood_sum_mb_per_s, 400 + 200 + 100);
    // The finished ones, A and B, together: 800 MB from 0 s to 2.5 s.
    EXPECT_DOUBLE_EQ(*s.flood_finished_mb_per_s, 800 / 2.5);
    EXPECT_DOUBLE_EQ(*s.slowest_mb_per_s, 100);
}

TEST(Figures, FloodTogetherIsUnknownWhenASendersClockIsNotKnown) {
    run_result run = three_senders();
    run.clients[1].flood->first_start_ns.reset();  // a report of a loadflood that did not give it
    const stream_figures s = stream_figures_of(run, stream_kind::lookup);
    EXPECT_FALSE(s.flood_mb_per_s);
    EXPECT_FALSE(s.flood_seconds);
    EXPECT_FALSE(s.flood_records_per_s);
    EXPECT_FALSE(s.flood_finished_mb_per_s);
    EXPECT_DOUBLE_EQ(*s.flood_sum_mb_per_s, 700);
    EXPECT_DOUBLE_EQ(*s.slowest_mb_per_s, 100);
}

TEST(OptionValues, TimesBelowAMillisecondDoNotBecomeZero) {
    struct row {
        double seconds;
        std::chrono::milliseconds taken;
    };
    const row rows[] = {{0.0001, 1ms}, {0.0009, 1ms}, {0.001, 1ms},           {0.0015, 2ms},
                        {0.1, 100ms},  {2, 2000ms},   {604800, 604'800'000ms}};
    for (const auto& r : rows) EXPECT_EQ(milliseconds_of(r.seconds), r.taken) << r.seconds;
}

TEST(OptionValues, WriteSizesFromOneByteToOneGibibyte) {
    struct row {
        const char* text;
        std::optional<unsigned long long> bytes;
    };
    const row rows[] = {
        {"1", 1},
        {"4096", 4096},
        {"64K", 65536},
        {"1m", 1048576},
        {"1024M", 1ULL << 30},
        {"1G", 1ULL << 30},
        {"1g", 1ULL << 30},
        {"1073741824", 1ULL << 30},
        {"2G", std::nullopt},
        {"1025M", std::nullopt},
        {"1073741825", std::nullopt},
        {"0", std::nullopt},
        {"0K", std::nullopt},
        {"", std::nullopt},
        {"K", std::nullopt},
        {"1T", std::nullopt},
        {"1KB", std::nullopt},
        {"-1", std::nullopt},
        {"17592186044417M", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(write_size_bytes(r.text), r.bytes) << r.text;
}

}  // namespace
