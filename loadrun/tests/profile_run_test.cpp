// --profile over real processes: nap_server, a C server built `cc -O2 -g` that is slow in one
// named function on its reading path (it sleeps, burns CPU, or waits for a lock), run under
// loadrun with perf recording its tree. The stacks through that function hold most of the time
// while the clients waited, and the text, a hint and the folded stacks name it. Where perf cannot
// record here, the tests that need it skip with loadrun's own line on why; where perf is missing
// or fails, the run goes on as without --profile. The stacks off a processor need tracefs: those
// runs are made in a mount namespace of their own where it is mounted, and one where it is not
// shows the stacks on a processor still named, with the line that says how to get the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "browser.hpp"
#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

const std::string NAP_SERVER = NAP_SERVER_BIN;
const std::string LOG_SERVER = LOG_SERVER_BIN;

// Where tracefs stands for a run: as this machine has it, or in a mount namespace of the run's
// own where it is mounted (the stacks off a processor can be recorded) or is not (those on one
// alone).
enum class tracefs { as_is, mounted, unmounted };

const tracefs_namespace& namespace_for(tracefs where) {
    static const tracefs_namespace mounted = tracefs_namespace_for(true);
    static const tracefs_namespace unmounted = tracefs_namespace_for(false);
    return where == tracefs::mounted ? mounted : unmounted;
}

// With `kept`, the run directory stays (--keep), and only the processes are looked for after.
// Returns false, with the reason in `skip`, where the namespace asked for cannot be made here; a
// run that asks for tracefs mounted then runs as the machine is.
bool run_profiled(loadrun_case& run, std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> env = {}, bool kept = false,
                  tracefs where = tracefs::as_is, std::string* skip = nullptr) {
    run_setup how;
    how.limit = 240s;
    how.cycles = "20";
    how.env = std::move(env);
    if (where != tracefs::as_is) {
        const tracefs_namespace& made = namespace_for(where);
        if (made.wrap.empty() && where == tracefs::unmounted) {
            if (skip != nullptr) *skip = made.refusal;
            return false;
        }
        how.wrap = made.wrap;
    }
    // Whatever the run's namespace did, the machine's own mounts stay as they were.
    const std::string mounts_before = tracefs_mounts_here();
    if (!kept) {
        run.run_as(std::move(args), std::move(how));
    } else {
        how.json = run.json;
        static_cast<run_outcome&>(run) = run.run_with(std::move(args), how);
        EXPECT_EQ(processes_under(run.scratch.path()), std::vector<std::string>{});
    }
    EXPECT_EQ(tracefs_mounts_here(), mounts_before);
    EXPECT_EQ(run.err.find("the mounts changed"), std::string::npos) << run.err;
    return true;
}

bool recorded(const nlohmann::json& profile, const char* part) {
    for (const auto& p : profile.at("recorded"))
        if (p == part) return true;
    return false;
}

double share_through(const nlohmann::json& stacks, const std::string& function) {
    double share = 0;
    for (const auto& s : stacks)
        for (const auto& f : s.at("frames"))
            if (f.at("function") == function) {
                share += s.at("share").get<double>();
                break;
            }
    return share;
}

struct nap_case {
    const char* name;
    const char* args;
    const char* function;  // the slow function on the reading path
    const char* cause;     // the hint of what it does there: where it fires, it names the function
    tracefs where = tracefs::mounted;
};

constexpr const char* MOUNT_TRACEFS =
    "off-CPU stacks need the scheduler tracepoints: as root, `mount -t tracefs nodev /sys/kernel/tracing`";

void PrintTo(const nap_case& c, std::ostream* out) { *out << c.name; }

class ProfiledServer : public ::testing::TestWithParam<nap_case> {};

TEST_P(ProfiledServer, NamesTheFunctionThatKeptTheClientsWaiting) {
    const nap_case& c = GetParam();
    loadrun_case run;
    const fs::path folded = run.scratch / "stacks.folded.log";
    std::string skip;
    if (!run_profiled(
            run, {"--server", NAP_SERVER + " " + c.args, "--profile", "--profile-folded", folded.string()},
            {}, false, c.where, &skip))
        GTEST_SKIP() << skip;
    ASSERT_FALSE(run.result.timed_out) << run.err;
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& profile = run.report.at("server").at("profile");
    if (!profile.at("available").get<bool>()) GTEST_SKIP() << profile.at("reason").get<std::string>();
    ASSERT_TRUE(recorded(profile, "on_cpu")) << profile.at("recorded");
    if (c.where == tracefs::unmounted) {
        // The stacks on a processor, and the one line on what is missing and how to get it.
        EXPECT_EQ(profile.at("recorded"), nlohmann::json::array({"on_cpu"}));
        EXPECT_EQ(profile.at("missing"), MOUNT_TRACEFS);
        EXPECT_NE(run.out.find(std::string("    (") + MOUNT_TRACEFS + ")\n"), std::string::npos) << run.out;
    } else if (!recorded(profile, "off_cpu")) {
        GTEST_SKIP() << "the stacks off a processor cannot be recorded here: "
                     << profile.at("missing").get<std::string>();
    } else {
        EXPECT_TRUE(profile.at("missing").is_null()) << profile;
        EXPECT_EQ(run.out.find("off-CPU stacks need"), std::string::npos) << run.out;
    }
    EXPECT_TRUE(profile.at("gated").get<bool>());
    EXPECT_TRUE(profile.at("whole_run").is_null());
    // nap_server is slow whatever the machine: its clients waited, and perf recorded then.
    ASSERT_GT(profile.at("recorded_s").get<double>(), 0) << profile;
    EXPECT_GT(profile.at("samples").get<int>(), 0);
    const auto& stacks = profile.at("while_waiting");
    ASSERT_FALSE(stacks.empty()) << profile;
    EXPECT_GE(share_through(stacks, c.function), 0.3) << stacks.dump(1).substr(0, 4000);
    // Its own frame carries its file and line, from the debug information.
    bool located = false;
    for (const auto& s : stacks)
        for (const auto& f : s.at("frames"))
            if (f.at("function") == c.function && f.at("file") == "nap_server.c" && f.at("line").is_number())
                located = true;
    EXPECT_TRUE(located) << stacks.dump(1).substr(0, 4000);
    // The text and a hint name it.
    EXPECT_NE(run.out.find("while its clients waited: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::string(c.function) + " (nap_server.c:"), std::string::npos) << run.out;
    bool hinted = false;
    for (const auto& h : run.report.at("hints"))
        if (h.at("text").get<std::string>().find(c.function) != std::string::npos) hinted = true;
    EXPECT_TRUE(hinted) << run.report.at("hints");
    // Not on whichever hint comes first: on the one whose cause the stack is, when that fired.
    for (const auto& h : run.report.at("hints")) {
        if (h.at("id") == c.cause) {
            EXPECT_NE(h.at("text").get<std::string>().find(c.function), std::string::npos) << h;
        }
    }
    // The folded stacks: "outermost;...;innermost microseconds", one a line.
    std::ifstream in(folded);
    std::string line;
    bool through = false;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        const auto space = line.rfind(' ');
        ASSERT_NE(space, std::string::npos) << line;
        EXPECT_GT(std::stoll(line.substr(space + 1)), 0) << line;
        if (line.find(c.function) != std::string::npos) through = true;
    }
    EXPECT_GT(lines, 0);
    EXPECT_TRUE(through);

    // A saved report read back gives the same profile, its text, and the same folded stacks.
    const fs::path again = run.scratch / "again.json", folded_again = run.scratch / "again.folded.log";
    const auto from = render_from(run, {"--from", run.json.string(), "--json", again.string(),
                                        "--profile-folded", folded_again.string()});
    ASSERT_EQ(from.result.status, 0) << from.out << from.err;
    EXPECT_EQ(read_json(again).at("server").at("profile"), profile);
    EXPECT_EQ(testsupport::read_file(folded_again), testsupport::read_file(folded));
    EXPECT_NE(from.out.find(std::string(c.function) + " (nap_server.c:"), std::string::npos) << from.out;
}

INSTANTIATE_TEST_SUITE_P(
    Loadrun, ProfiledServer,
    ::testing::Values(nap_case{"sleeps", "sleep 4 8192", "nap_between_reads", "sleeps_while_data_waits"},
                      nap_case{"burns_cpu", "burn 5 8192", "checksum_chunk", "cpu_bound"},
                      nap_case{"waits_for_a_lock", "lock 5", "record_under_lock",
                               "threads_wait_on_each_other"},
                      // Without tracefs: the CPU it burns is still named.
                      nap_case{"burns_cpu_without_tracefs", "burn 5 8192", "checksum_chunk", "cpu_bound",
                               tracefs::unmounted}),
    [](const auto& info) { return std::string(info.param.name); });

// log_server writes a log line a record from one thread, unbuffered: the writes lead its hints,
// the CPU hints (if any) come after them, and each hint says what share of the waiting it
// explains. Profiled, the hint on the writes names the function that writes, and the two
// branches of main that call it (the store's and the lookup's) are lines of their own.
class WriteBoundServer : public ::testing::TestWithParam<bool> {};

TEST_P(WriteBoundServer, LeadsWithItsWriteCalls) {
    const bool profiled = GetParam();
    loadrun_case run;
    run_setup how;
    how.limit = 240s;
    how.pause_us = "0";
    how.cycles = "100";
    if (profiled) how.wrap = namespace_for(tracefs::mounted).wrap;
    std::vector<std::string> args{"--server", LOG_SERVER};
    if (profiled) args.emplace_back("--profile");
    run.run_as(args, how);
    ASSERT_FALSE(run.result.timed_out) << run.err;
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& hints = run.report.at("hints");
    ASSERT_FALSE(hints.empty()) << run.out;
    const auto& lead = hints[0];
    EXPECT_EQ(lead.at("id"), "many_syscalls") << hints.dump(1);
    EXPECT_NE(lead.at("text").get<std::string>().find("write calls per MB read"), std::string::npos) << lead;
    double before = 1;
    for (const auto& h : hints) {
        ASSERT_TRUE(h.contains("explains")) << h;
        const double share = h.at("explains").get<double>();
        EXPECT_GE(share, 0) << h;
        EXPECT_LE(share, before) << hints.dump(1);  // largest first
        before = share;
        EXPECT_FALSE(h.at("explains_from").get<std::string>().empty()) << h;
    }
    if (!profiled) return;
    const auto& profile = run.report.at("server").at("profile");
    if (!profile.at("available").get<bool>()) GTEST_SKIP() << profile.at("reason").get<std::string>();
    const int waiting = run.report.at("server").at("activity").at("waiting_samples").get<int>();
    if (profile.at("while_waiting").empty() || waiting < 3)
        GTEST_SKIP() << "log_server kept up with the stand-ins here: its clients waited in " << waiting
                     << " samples";
    EXPECT_NE(lead.at("text").get<std::string>().find("log_line (log_server.c:"), std::string::npos) << lead;
    EXPECT_TRUE(lead.at("explains_from").get<std::string>().starts_with("profile: ")) << lead;
    std::set<int> branches;
    for (const auto& s : profile.at("while_waiting")) {
        const auto& frames = s.at("frames");
        for (std::size_t i = 1; i < frames.size(); ++i)
            if (frames[i].at("function") == "main" && frames[i - 1].at("function") == "log_line" &&
                frames[i].at("line").is_number())
                branches.insert(frames[i].at("line").get<int>());
    }
    EXPECT_GE(branches.size(), 2U) << profile.at("while_waiting").dump(1).substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Loadrun, WriteBoundServer, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "profiled" : "plain"); });

// Two locks held by two functions of two threads (nap_server locks): each reader's wait is
// joined to the wakings that ended it, so each is woken by its own lock's holder for most of its
// blocked time, never by the other's, although the index's holder unlocks twice as often; the
// text says it after the line of the wait.
TEST(Loadrun, EachLockWaitIsJoinedToItsOwnHolder) {
    loadrun_case run;
    std::string skip;
    if (!run_profiled(run, {"--server", NAP_SERVER + " locks 4", "--profile"}, {}, false, tracefs::mounted,
                      &skip))
        GTEST_SKIP() << skip;
    ASSERT_FALSE(run.result.timed_out) << run.err;
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& profile = run.report.at("server").at("profile");
    if (!profile.at("available").get<bool>()) GTEST_SKIP() << profile.at("reason").get<std::string>();
    if (!recorded(profile, "off_cpu")) GTEST_SKIP() << profile.at("missing").get<std::string>();
    ASSERT_TRUE(recorded(profile, "wakeups")) << profile.at("recorded");
    const auto through = [](const nlohmann::json& frames, const char* function) {
        for (const auto& f : frames)
            if (f.at("function") == function) return true;
        return false;
    };
    for (const auto& [waiter, holder, other] :
         {std::tuple{"record_under_table", "update_table", "refresh_index"},
          std::tuple{"record_under_index", "refresh_index", "update_table"}}) {
        double blocked = 0, by_holder = 0, by_other = 0;
        for (const auto& s : profile.at("while_waiting")) {
            if (!through(s.at("frames"), waiter) || s.at("doing") != "blocked") continue;
            const double off = s.at("off_cpu_s").get<double>();
            blocked += off;
            for (const auto& w : s.at("woken_by")) {
                const double share = w.at("share").get<double>();
                if (through(w.at("frames"), holder)) {
                    by_holder += share * off;
                    EXPECT_TRUE(w.at("thread").is_number()) << w;
                    EXPECT_TRUE(w.at("outside").is_null()) << w;
                }
                if (through(w.at("frames"), other)) by_other += share * off;
            }
        }
        ASSERT_GT(blocked, 0) << waiter << profile.at("while_waiting").dump(1).substr(0, 4000);
        EXPECT_GE(by_holder / blocked, 0.5) << waiter << profile.at("while_waiting").dump(1).substr(0, 6000);
        EXPECT_LE(by_other / blocked, 0.05) << waiter;
        // The text shows the largest lines only: on a busy machine, or on two processors, the
        // holders' waits for a processor may fill them. Where the wait's line is shown, its holder is.
        std::istringstream text(run.out);
        for (std::string line; std::getline(text, line);)
            if (line.find("blocked in pthread_cond_wait ←") != std::string::npos &&
                line.find(std::string(waiter) + " (nap_server.c:") != std::string::npos) {
                EXPECT_NE(line.find(std::string(", woken by pthread_cond_broadcast ← ") + holder +
                                    " (nap_server.c:"),
                          std::string::npos)
                    << run.out;
            }
    }
    // A hint that names a wait names who woke it too.
    for (const auto& h : run.report.at("hints")) {
        const std::string text = h.at("text").get<std::string>();
        if (text.find("blocked in pthread_cond_wait called from record_under_") != std::string::npos) {
            EXPECT_NE(text.find(", woken by pthread_cond_broadcast ← "), std::string::npos) << text;
        }
    }
}

// The page draws the stacks as a flame graph, who woke the waiting threads beside it: a frame for every
// function of the stacks, the server's own marked, in a real browser that logs nothing.
TEST(Loadrun, ThePageDrawsTheProfileAsAFlameGraph) {
    const std::string chromium = find_chromium();
    if (chromium.empty())
        GTEST_SKIP()
            << "no browser: install Debian's chromium (scripts/bootstrap.sh) or set LOADGEN_CHROMIUM";
    loadrun_case run;
    const fs::path html = run.scratch / "run.html";
    run_profiled(run, {"--server", NAP_SERVER + " sleep 4 8192", "--profile", "--html", html.string()}, {},
                 false, tracefs::mounted);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& profile = run.report.at("server").at("profile");
    if (!profile.at("available").get<bool>()) GTEST_SKIP() << profile.at("reason").get<std::string>();
    if (!recorded(profile, "off_cpu")) GTEST_SKIP() << profile.at("missing").get<std::string>();
    temp_dir browser_dir;
    const auto page = render_page(chromium, html, browser_dir.path());
    EXPECT_EQ(page.console, std::vector<std::string>{});
    EXPECT_NE(page.dom.find("data-rendered=\"yes\""), std::string::npos);
    EXPECT_NE(page.dom.find("class=\"flame\""), std::string::npos);
    EXPECT_NE(page.dom.find("<div class=\"flame-frame own\" title=\"nap_between_reads (nap_server.c:"),
              std::string::npos);
    EXPECT_NE(page.dom.find(">usleep</div>"), std::string::npos);
    // Beside it, who woke the waiting threads: a sleep ends by a timer.
    if (recorded(profile, "wakeups")) {
        EXPECT_NE(page.dom.find("class=\"flame-wakers\""), std::string::npos);
        EXPECT_NE(page.dom.find("woken by a timer ("), std::string::npos) << run.out;
    }
}

// Kept with --keep, what perf said while it recorded (events it lost, say) is in files of its own,
// beside the recording and what `perf script`, run after it in the same directory, said on its
// standard error. perf script's output itself comes through a pipe and is never written there.
TEST(Loadrun, AKeptProfileHoldsWhatPerfRecordSaidBesideItsRecording) {
    loadrun_case run;
    run_profiled(run, {"--server", NAP_SERVER + " sleep 4 8192", "--profile", "--keep"}, {}, true);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& profile = run.report.at("server").at("profile");
    if (!profile.at("available").get<bool>()) GTEST_SKIP() << profile.at("reason").get<std::string>();
    std::vector<fs::path> kept;
    for (const auto& entry : fs::recursive_directory_iterator(run.scratch.path()))
        if (entry.is_directory() && entry.path().filename().string().starts_with("loadrun.profile."))
            kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1U);
    for (const char* name : {"perf.data", "perf-record.stdout", "perf-record.stderr", "perf.stderr"})
        EXPECT_TRUE(fs::is_regular_file(kept.front() / name)) << name;
    EXPECT_GT(fs::file_size(kept.front() / "perf.data"), 0U);
    EXPECT_FALSE(fs::exists(kept.front() / "perf.stdout"));
}

// perf script is bounded: one that never ends is stopped at a bound (the bytes read, or a second
// once --timeout has stopped the invocation), what it wrote by then is weighed, and a note says
// so; the name it was writing, a line without end, is held to its bound meanwhile.
TEST(Loadrun, APerfScriptThatNeverEndsIsStoppedAtItsBound) {
    loadrun_case run;
    const fs::path bin = run.scratch / "given";
    fs::create_directories(bin);
    {
        // perf record answers on its control pipe until it is stopped; perf script writes one
        // sample, then a name that never ends.
        std::ofstream script(bin / "perf");
        script
            << "#!/bin/sh\n"
               "case \"$1\" in\n"
               "record) echo recorded > perf.data; while read -r command <&3; do echo ack >&4; done ;;\n"
               "script) printf ' 7  1.000000001: cpu-clock/period=10101010/: \\n\\t  40 spin (/srv/x)\\n'\n"
               "        printf '\\t  41 '; exec cat /dev/zero ;;\n"
               "esac\n";
    }
    fs::permissions(bin / "perf", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    run_profiled(run, {"--server", NAP_SERVER + " sleep 4 8192", "--profile", "--timeout", "3"},
                 {{"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    const auto& profile = run.report.at("server").at("profile");
    if (!profile.at("available").get<bool>()) GTEST_SKIP() << profile.at("reason").get<std::string>();
    const std::string note = profile.at("note").get<std::string>();
    // At whichever bound it reached first: a second's grace once the invocation stops, or the
    // bytes of output read.
    EXPECT_TRUE(note.find("perf script took longer than 1 s: it was stopped there, and what it wrote by then "
                          "was read") != std::string::npos ||
                note.find("perf script wrote more than 1000 MB: it was stopped there") != std::string::npos)
        << note;
    EXPECT_NE(note.find("of perf's frames had a name longer than 1024 bytes, cut there"), std::string::npos)
        << note;
}

struct refusal_case {
    const char* name;
    const char* fake_perf;  // the script a fake perf runs, or null for none at all
    const char* reason;     // what the one line says
};

void PrintTo(const refusal_case& c, std::ostream* out) { *out << c.name; }

class ProfileRefused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(ProfileRefused, SaysWhyInOneLineAndRunsAsWithout) {
    const refusal_case& c = GetParam();
    loadrun_case run;
    const fs::path bin = run.scratch / "given";
    fs::create_directories(bin);
    if (c.fake_perf) {
        std::ofstream script(bin / "perf");
        script << "#!/bin/sh\n" << c.fake_perf << "\n";
        script.close();
        fs::permissions(bin / "perf", fs::perms::owner_all);
    }
    run_profiled(run, {"--server", NAP_SERVER + " sleep 1", "--profile"}, {{"PATH", bin.string()}});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    EXPECT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& profile = run.report.at("server").at("profile");
    EXPECT_FALSE(profile.at("available").get<bool>());
    const std::string reason = profile.at("reason");
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_NE(run.out.find("profile: none taken: " + reason), std::string::npos) << run.out;
    // Everything else was measured as ever.
    EXPECT_GT(run.report.at("server").at("activity").at("samples").get<int>(), 0);
    for (const char* program : {"storeload", "fetchload"})
        EXPECT_EQ(run.client(program).at("end"), "finished");
}

INSTANTIATE_TEST_SUITE_P(
    Loadrun, ProfileRefused,
    ::testing::Values(refusal_case{"not_installed", nullptr, "perf is not installed"},
                      refusal_case{"fails_to_start", "echo 'perf: not allowed to attach here' >&2; exit 1",
                                   "perf: not allowed to attach here"},
                      // perf record answers on its control pipe until it is stopped, and then
                      // left no recording, or perf script fails to read it or to name its frames.
                      refusal_case{"records_nothing",
                                   "echo 'perf: no room for the recording' >&2\n"
                                   "while read -r command <&3; do echo ack >&4; done",
                                   "perf recorded nothing: perf: no room for the "
                                   "recording"},
                      refusal_case{"script_cannot_read",
                                   "case \"$1\" in\n"
                                   "record) echo recorded > perf.data\n"
                                   "  while read -r command <&3; do echo ack >&4; done ;;\n"
                                   "script) echo 'not a recording' >&2; exit 3 ;;\n"
                                   "esac",
                                   "perf script could not read the recording: perf "
                                   "exited with status 3"},
                      refusal_case{"script_cannot_name",
                                   "case \"$1\" in\n"
                                   "record) echo recorded > perf.data\n"
                                   "  while read -r command <&3; do echo ack >&4; done ;;\n"
                                   "script) case \"$*\" in *sym*) exit 4 ;; esac ;;\n"
                                   "esac",
                                   "perf script could not name the recording's frames: "
                                   "perf exited with status 4"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
