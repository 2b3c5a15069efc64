// The figures that used to be worked out where they were shown, now derived once from what the
// samplers counted: per-sample cores by one rule, the most unread over each second, a client's
// wait, the unread bytes' peak and mean, the share of samples a client was found blocked, peak
// memory, threads and growth, the busiest thread's cores, the busy threads' activities, a stream's
// spread, and a figure against the baseline.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "figures/figure_list.hpp"
#include "figures/figures.hpp"

namespace {

using namespace loadrun;

TEST(DerivedFigures, PerSampleCoresFollowOneRuleForEveryOutput) {
    server_resources r;
    // (t, cpu): an interval of 0.5 cores, two samples at one moment, then 2 cores.
    r.samples = {{0.0, 1.0, 100, 1, 1}, {1.0, 1.5, 100, 1, 1}, {1.0, 1.5, 100, 1, 1}, {1.5, 2.5, 100, 1, 1}};
    const auto cores = cores_per_sample(r);
    ASSERT_EQ(cores.size(), 4U);
    EXPECT_FALSE(cores[0]) << "the first sample ends no interval";
    EXPECT_DOUBLE_EQ(*cores[1], 0.5);
    EXPECT_FALSE(cores[2]) << "no time passed since the sample before";
    EXPECT_DOUBLE_EQ(*cores[3], 2.0);
    // The plot draws the same figures, and leaves out the samples that end no interval but the first.
    const auto points = server_over_time(r);
    ASSERT_EQ(points.size(), 3U);
    EXPECT_FALSE(points[0].cores_busy);
    EXPECT_DOUBLE_EQ(*points[1].cores_busy, 0.5);
    EXPECT_DOUBLE_EQ(*points[2].cores_busy, 2.0);
}

TEST(DerivedFigures, TheMostUnreadOverEachLastSecond) {
    client_result c;
    for (const auto& [t, bytes] : std::vector<std::pair<double, std::uint64_t>>{
             {0.1, 500}, {0.5, 100}, {1.0, 300}, {1.2, 50}, {1.6, 40}, {2.7, 10}, {2.8, 20}})
        c.sampled.samples.push_back({t, true, bytes, false});
    c.sampled.samples.insert(c.sampled.samples.begin() + 2, {0.7, false, 0, false});  // not connected: no row
    const std::vector<std::pair<double, std::uint64_t>> expected = {
        {0.1, 500}, {0.5, 500}, {1.0, 500},  // 0.1 lies within the second before 1.0
        {1.2, 300}, {1.6, 300}, {2.7, 10},  {2.8, 20}};
    EXPECT_EQ(unread_most_per_second(c), expected);
    EXPECT_TRUE(unread_most_per_second(client_result{}).empty());
}

TEST(DerivedFigures, UnreadPeakMeanAndBlockedShareFromTheSamples) {
    client_result c;
    c.wall_s = 10;
    // Blocked at the second sample, over the 4 s since the first.
    c.sampled.samples = {
        {1, true, 0, false}, {5, true, 300'000, true}, {6, true, 100'000, false}, {7, true, 200'000, false}};
    const wait_figures w = wait_figures_of(c);
    EXPECT_EQ(w.unread_max_bytes, 300'000U);
    EXPECT_DOUBLE_EQ(w.unread_mean_bytes, 150'000.0);
    // Found blocked in one sample of four, though it waited 40 % of its wall time.
    EXPECT_DOUBLE_EQ(*w.blocked_sample_share, 0.25);
    EXPECT_DOUBLE_EQ(*w.waited_share, 0.4);
    EXPECT_FALSE(wait_figures_of(client_result{}).blocked_sample_share) << "never sampled";
}

// Each sample that found the client blocked counts the interval since the sample before, whether
// that one found it connected or not, and the first sample's interval since the client started.
TEST(DerivedFigures, TheWaitIsTheIntervalsOfTheSamplesThatFoundTheClientBlocked) {
    struct row {
        const char* what;
        connection_samples sampled;
        std::optional<double> waited_s;
    };
    const std::vector<row> rows = {
        {"the first interval from the client's start",
         {0.25, {{1.0, true, 200'000, true}, {1.5, true, 0, false}}, false},
         0.75},
        {"the interval after a sample not connected",
         {0,
          {{1.0, true, 0, false},
           {2.0, false, 0, false},
           {2.5, true, 200'000, true},
           {3.5, true, 200'000, true}},
          false},
         1.5},
        {"never blocked", {0, {{1.0, false, 0, false}, {2.0, true, 100, false}}, false}, 0.0},
        {"never sampled", {}, 0.0},
        {"a system call not read", {0, {{1.0, true, 200'000, true}}, true}, std::nullopt},
    };
    for (const row& r : rows) {
        EXPECT_EQ(waited_s_of(r.sampled), r.waited_s) << r.what;
        client_result c;
        c.wall_s = 10;
        c.sampled = r.sampled;
        const wait_figures w = wait_figures_of(c);
        EXPECT_EQ(w.waited_s, r.waited_s) << r.what;
        EXPECT_EQ(w.waited_share.has_value(), r.waited_s.has_value()) << r.what;
    }
    // Counted while connected only.
    client_result c;
    c.sampled = rows[1].sampled;
    EXPECT_EQ(wait_figures_of(c).samples, 3);
    EXPECT_EQ(wait_figures_of(c).blocked_samples, 2);
}

// A saved report holds the wait's figures but not the samples they came from: they are shown as
// saved, not made again from the unread rows it has.
TEST(DerivedFigures, ASavedWaitIsShownAsSaved) {
    client_result c;
    c.wall_s = 10;
    c.sampled.samples = {{1.0, true, 200'000, false}, {2.0, true, 0, false}};
    c.saved = saved_wait{90, 50, 4.5};
    const wait_figures w = wait_figures_of(c);
    EXPECT_EQ(w.samples, 90);
    EXPECT_EQ(w.blocked_samples, 50);
    EXPECT_EQ(w.waited_s, 4.5);
    EXPECT_DOUBLE_EQ(*w.waited_share, 0.45);
    EXPECT_EQ(w.unread_max_bytes, 200'000U);
    c.saved = saved_wait{90, 50, std::nullopt};
    EXPECT_FALSE(wait_figures_of(c).waited_s) << "saved as unknown";
}

TEST(DerivedFigures, PeakMemoryThreadsProcessesAndGrowthFromTheSamples) {
    run_result run;
    run.set_up = true;
    server_resources& r = run.server.resources.emplace();
    r.user_s = 1;
    // KiB: 10 MiB at the first sample, 74 MiB at the peak; the tree gone at the last.
    r.samples = {{0.0, 0.1, 10L * 1024, 2, 1},
                 {1.0, 0.5, 74L * 1024, 5, 2},
                 {2.0, 0.9, 30L * 1024, 3, 1},
                 {3.0, 1.0, 0, 0, 0}};
    const server_figures f = *server_figures_of(run);
    EXPECT_DOUBLE_EQ(run_figure(run, f, "max_rss_mib").value_or(0), 74.0);
    EXPECT_EQ(f.max_threads, 5);
    EXPECT_EQ(f.max_processes, 2);
    EXPECT_DOUBLE_EQ(f.rss_growth_mib, 64.0);
}

TEST(DerivedFigures, TheBusiestThreadInCoresOverTheTimeClientsWaited) {
    server_activity a;
    a.measured = true;
    a.waiting_span_s = 4.0;
    a.busiest_thread_cpu_s = 3.6;
    a.other_threads_cpu_s = 0.4;
    const thread_cores t = thread_cores_of(a);
    ASSERT_TRUE(t.busiest);
    EXPECT_DOUBLE_EQ(*t.busiest, 0.9);
    EXPECT_DOUBLE_EQ(*t.others, 0.1);
    a.waiting_span_s = 0;
    EXPECT_FALSE(thread_cores_of(a).busiest) << "no interval in which clients waited";
}

TEST(DerivedFigures, BusySharesLeaveTheIdleThreadsOut) {
    server_activity a;
    a.measured = true;
    a.thread_samples = 20;
    a.while_waiting = {{"idle", "", 10},   {"clock_nanosleep", "", 4}, {"nanosleep", "", 2},
                       {"running", "", 2}, {"fsync", "", 1},           {"futex", "", 1}};
    const busy_shares b = busy_shares_of(a);
    EXPECT_EQ(b.busy_thread_samples, 10);
    EXPECT_DOUBLE_EQ(b.sleeping, 0.6);
    EXPECT_DOUBLE_EQ(b.running, 0.2);
    EXPECT_DOUBLE_EQ(b.disk, 0.1);
    EXPECT_DOUBLE_EQ(b.futex, 0.1);
    EXPECT_EQ(b.sleep_call, "clock_nanosleep");
    EXPECT_EQ(b.disk_call, "fsync");
}

TEST(DerivedFigures, AgainstTheBaselineTheRatioAndTheExtraSeconds) {
    struct row {
        std::optional<double> mine, theirs, ratio, extra;
    };
    const row rows[] = {
        {12.0, 8.0, 1.5, 4.0},
        {6.0, 8.0, 0.75, -2.0},
        {6.0, 0.0, std::nullopt, 6.0},  // no ratio to nothing, but the seconds still add up
        {std::nullopt, 8.0, std::nullopt, std::nullopt},
    };
    for (const row& r : rows) {
        const against_baseline a = against(r.mine, r.theirs);
        EXPECT_EQ(a.ratio, r.ratio) << r.mine.value_or(-1);
        EXPECT_EQ(a.extra_s, r.extra) << r.mine.value_or(-1);
    }
}

TEST(DerivedFigures, AStreamsSpreadIsItsSlowestLessItsFastest) {
    run_result run;
    run.set_up = true;
    for (const double wall : {10.0, 14.5, 11.0}) {
        client_result c;
        c.stream = stream_kind::store;
        c.end = client_end::finished;
        c.wall_s = wall;
        run.clients.push_back(c);
    }
    EXPECT_DOUBLE_EQ(*stream_figures_of(run, stream_kind::store).spread_wall_s, 4.5);
    EXPECT_FALSE(stream_figures_of(run, stream_kind::lookup).spread_wall_s);
}

}  // namespace
