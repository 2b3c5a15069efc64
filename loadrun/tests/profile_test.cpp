// --profile's arithmetic without perf: perf script's text (a recording of nap_server in its lock
// mode, fixtures/perf_script_lock.txt) parsed into stacks, the spans weighed against loadrun's
// waiting intervals and threads' classifications, and the stacks said in words.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "figures/hints.hpp"
#include "figures/profile_figures.hpp"
#include "measure/profile.hpp"
#include "report/profile_report.hpp"
#include "util/shown_text.hpp"
#include "util/text.hpp"

namespace {

using namespace loadrun;

constexpr std::int64_t MS = 1'000'000;

perf_trace fixture() {
    std::ifstream in(PROFILE_FIXTURE);
    return parse_perf_script(in);
}

bool through(const profile_stack& s, const std::string& function) {
    for (const auto& f : s.frames)
        if (f.function == function) return true;
    return false;
}

// The path of a program along PATH.
std::string program_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const auto end = std::min(dirs.find(':', at), dirs.size());
        std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return {};
}

// A directory of the test's own, removed after it.
struct temp_dir_for_test {
    std::string path;
    temp_dir_for_test() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "loadrun-profile-test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~temp_dir_for_test() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    temp_dir_for_test(const temp_dir_for_test&) = delete;
    temp_dir_for_test& operator=(const temp_dir_for_test&) = delete;
};

// A stack of one frame of the server's own, on a processor for `on_s`.
profile_stack stack_of_one(const char* function, double on_s) {
    profile_stack s;
    s.frames = {{function, "server.c", 31, true, "/srv/server", 1}};
    s.on_cpu_s = on_s;
    return s;
}

// The recording's first and last moments, for a timeline that waits all along.
std::pair<std::int64_t, std::int64_t> span_of(const perf_trace& t) {
    std::int64_t first = INT64_MAX, last = 0;
    for (const auto& s : t.samples) first = std::min(first, s.t_ns), last = std::max(last, s.t_ns);
    for (const auto& s : t.switches) first = std::min(first, s.t_ns), last = std::max(last, s.t_ns);
    return {first, last + 1};
}

TEST(Profile, ParsesPerfScriptIntoUserStacksAndSwitches) {
    const perf_trace t = fixture();
    std::size_t on = 0, off = 0;
    std::set<pid_t> threads;
    for (const auto& s : t.samples) {
        (s.type == perf_sample::kind::on_cpu ? on : off) += 1;
        threads.insert(s.tid);
        ASSERT_FALSE(s.frames.empty());
        for (const auto& f : s.frames) {
            EXPECT_LT(f.address, 0xffff800000000000ULL) << f.function;         // no kernel frame is kept
            EXPECT_EQ(f.function.find('@'), std::string::npos) << f.function;  // no symbol version
            EXPECT_FALSE(f.dso.empty()) << f.function;
        }
        if (s.type == perf_sample::kind::on_cpu) {
            EXPECT_EQ(s.period, static_cast<std::uint64_t>(ON_CPU_PERIOD_NS));
        }
    }
    // As counted in the file: 49 cpu-clock samples, 18 sampled switches, 465 switch records.
    EXPECT_EQ(on, 49U);
    EXPECT_EQ(off, 18U);
    EXPECT_EQ(t.switches.size(), 465U);
    EXPECT_EQ(threads.size(), 3U);  // two readers and the bookkeeper; main sat in its join
    // A reader waiting for the lock: innermost first, libc's lock wait, then the server's frames.
    bool lock_wait = false;
    for (const auto& s : t.samples)
        if (s.type == perf_sample::kind::switch_out && s.frames.size() >= 3 &&
            s.frames[1].function == "pthread_mutex_lock") {
            lock_wait = true;
            EXPECT_EQ(s.frames[0].function, "__GI___lll_lock_wait");
            EXPECT_EQ(s.frames[2].function, "record_under_lock");
            EXPECT_EQ(s.frames[2].dso, "/srv/nap/nap_server");
            EXPECT_EQ(s.prev_state, 'S');
        }
    EXPECT_TRUE(lock_wait);
}

// perf is looked for as execvp would start it: an empty entry of PATH, the last one too, is the
// working directory.
TEST(Profile, PerfIsFoundInTheWorkingDirectoryThatAnEmptyLastPathEntryNames) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("loadrun-perf-path-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        std::ofstream perf(dir / "perf");
        perf << "#!/bin/sh\nexit 0\n";
    }
    fs::permissions(dir / "perf", fs::perms::owner_all);
    const fs::path before = fs::current_path();
    const char* given = std::getenv("PATH");
    const std::string path = given != nullptr ? given : "";
    fs::current_path(dir);
    ::setenv("PATH", (dir / "none").string().append(":").c_str(), 1);
    const auto refusal = perf_refusal();
    ::setenv("PATH", (dir / "none").c_str(), 1);
    const auto missing = perf_refusal();
    ::setenv("PATH", path.c_str(), 1);
    fs::current_path(before);
    fs::remove_all(dir);
    EXPECT_FALSE(refusal.value_or("").starts_with("perf is not installed")) << refusal.value_or("");
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->starts_with("perf is not installed")) << *missing;
}

// Where tracefs is mounted is read from the mount table alone: looking a path up under a debugfs
// would mount it.
TEST(Profile, TracefsIsFoundInTheMountTableWhereverItIsMounted) {
    std::istringstream table(
        "22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n"
        "36 22 0:12 / /sys/kernel/tracing rw,nosuid shared:14 - tracefs tracefs rw\n"
        "37 22 0:7 / /sys/kernel/debug rw,nosuid - debugfs debugfs rw\n"
        "38 1 0:40 / /mnt/my\\040trace rw master:3 shared:9 - tracefs nodev rw\n"
        "39 1 0:41 / /mnt/tracefs rw - tmpfs tracefs rw\n"
        "garbage\n");
    EXPECT_EQ(tracefs_mounts(table), (std::vector<std::string>{"/sys/kernel/tracing", "/mnt/my trace"}));
    std::istringstream none("22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n");
    EXPECT_EQ(tracefs_mounts(none), std::vector<std::string>{});
}

// Without the scheduler tracepoints a profile holds the stacks on a processor, and the text says
// what is missing and how to get it; the time off a processor is in the busy time, without stacks.
TEST(Profile, AProfileOfTheStacksOnAProcessorAloneSaysWhatIsMissing) {
    server_profile p;
    p.requested = p.available = p.on_cpu_recorded = true;
    p.missing =
        "off-CPU stacks need the scheduler tracepoints: as root, `mount -t tracefs nodev "
        "/sys/kernel/tracing`";
    p.samples = 40;
    p.recorded_s = 2;
    p.unattributed_s = 0.6;
    p.while_waiting = {stack_of_one("checksum", 0.4)};
    const std::string text = profile_text(p);
    EXPECT_NE(text.find("    (" + p.missing + ")\n"), std::string::npos) << text;
    EXPECT_NE(text.find("40 % running in checksum (server.c:31)"), std::string::npos) << text;
    EXPECT_NE(text.find("(60 % of the busy thread time was off a processor, where no stack was recorded)"),
              std::string::npos)
        << text;
    p.off_cpu_recorded = true;
    p.missing.clear();
    const std::string both = profile_text(p);
    EXPECT_EQ(both.find("off-CPU stacks need"), std::string::npos) << both;
    EXPECT_NE(both.find("(60 % of the time off a processor fell on switches that carried no stack)"),
              std::string::npos)
        << both;
}

// A name of the server's binary may be a megabyte long: the reader keeps at most NAME_BYTES of
// it, marked cut, and still finds the object at the end of its line, however the text arrives.
TEST(Profile, ANameLongerThanTheBoundIsCutAsItIsRead) {
    const std::string huge = "checksum_" + std::string(1 << 20, 'x');
    const std::string text = " 7  1.000000001: cpu-clock/period=10101010/: \n\t  40 " + huge +
                             " (/srv/huge)\n\t  41 serve (/srv/huge)\n\n";
    for (const std::size_t piece : {std::size_t{1} << 12, std::size_t{7}, text.size()}) {
        perf_script_reader reader;
        for (std::size_t at = 0; at < text.size(); at += piece)
            reader.feed(std::string_view(text).substr(at, piece));
        const perf_trace t = reader.finish();
        ASSERT_EQ(t.samples.size(), 1U) << piece;
        ASSERT_EQ(t.samples[0].frames.size(), 2U) << piece;
        const perf_frame& cut = t.samples[0].frames[0];
        EXPECT_LE(cut.function.size(), NAME_BYTES);
        EXPECT_TRUE(cut.function.starts_with("checksum_xxx")) << cut.function.substr(0, 40);
        EXPECT_TRUE(cut.function.ends_with("…"));
        EXPECT_EQ(cut.dso, "/srv/huge");
        EXPECT_EQ(cut.address, 0x40U);
        EXPECT_EQ(t.samples[0].frames[1].function, "serve");
        EXPECT_EQ(t.names_cut, 1U);
    }
}

TEST(Profile, ANameIsCutWithinItsBoundAndStaysValidUtf8) {
    EXPECT_EQ(cut_name("short"), "short");
    EXPECT_EQ(cut_name(std::string(NAME_BYTES, 'a')), std::string(NAME_BYTES, 'a'));
    const std::string long_name = std::string(NAME_BYTES - 4, 'a') + "\u00e9\u00e9\u00e9";
    const std::string cut = cut_name(long_name);
    EXPECT_LE(cut.size(), NAME_BYTES);
    EXPECT_TRUE(cut.ends_with("…"));
    EXPECT_EQ(valid_utf8(cut), cut);
}

// "_Z1f1AIiiES_IS0_S0_E...": each level a template of two of the one before, so that the name
// grows by 10 bytes a level and what it demangles to doubles (20 levels: 35 MB).
std::string demangling_bomb(int levels) {
    std::string name = "_Z1f1AIiiE";
    const std::string digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int k = 0; k < levels; ++k) {
        std::string id;
        for (int v = k; id.empty() || v > 0; v /= 36)
            id.insert(id.begin(), digits[static_cast<std::size_t>(v % 36)]);
        const std::string back = "S" + id + "_";
        name.append("S_I").append(back).append(back).append("E");
    }
    return name;
}

// Without c++filt every mangled name stays as it was and is counted, so that the note can say why
// the profile's names read so; a name that is not mangled is not counted.
TEST(Profile, WithoutCxxfiltEveryMangledNameIsCountedAsLeftMangled) {
    temp_dir_for_test dir;
    const char* given = std::getenv("PATH");
    const std::string path = given != nullptr ? given : "";
    ::setenv("PATH", (dir.path + "/none").c_str(), 1);
    std::size_t left = 0;
    const auto found = demangled_names({"_Z3fooi", "_ZN2ns3barEv", "plain_c_name", "_Z3fooi"}, dir.path,
                                       std::chrono::steady_clock::now() + DEMANGLE_TIME, {}, left);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(left, 2U) << "two mangled names, one of them twice";
}

// Demangling is loadrun's, with bounds: a name that would demangle past them stays mangled, is
// counted, and the names after it are demangled all the same.
TEST(Profile, DemanglingIsBoundedAndABombStaysMangled) {
    if (system("command -v c++filt >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "c++filt (Debian's binutils) is missing";
    temp_dir_for_test dir;
    const std::string bomb = demangling_bomb(40);
    std::size_t left = 0;
    const auto found =
        demangled_names({"_Z3fooi", bomb, "_ZN2ns3barEv", "plain_c_name", "_Z3foo\ni", "_Z3fooi"}, dir.path,
                        std::chrono::steady_clock::now() + DEMANGLE_TIME, {}, left);
    EXPECT_EQ(found.at("_Z3fooi"), "foo(int)");
    EXPECT_EQ(found.at("_ZN2ns3barEv"), "ns::bar()");
    EXPECT_EQ(found.count(bomb), 0U);
    EXPECT_EQ(found.count("plain_c_name"), 0U);
    EXPECT_EQ(found.count("_Z3foo\ni"), 0U);  // not of a mangled name's characters: never handed over
    EXPECT_EQ(left, 1U);
    // One that demangles to more than the bound is cut there.
    std::size_t none = 0;
    const std::string big = demangling_bomb(8);
    const auto cut =
        demangled_names({big}, dir.path, std::chrono::steady_clock::now() + DEMANGLE_TIME, {}, none);
    ASSERT_EQ(cut.count(big), 1U);
    EXPECT_LE(cut.at(big).size(), NAME_BYTES);
    EXPECT_TRUE(cut.at(big).starts_with("f(A<int, int>, A<A<int, int>, A<int, int> >"))
        << cut.at(big).substr(0, 80);
    EXPECT_TRUE(cut.at(big).ends_with("…"));
    EXPECT_EQ(none, 0U);
}

// Reads the records (fields tid,time,event,ip: numbers only), then names them from the text with
// names, as perf_recorder does.
perf_trace read_twice(const std::string& records, const std::string& named) {
    std::istringstream first(records);
    perf_trace trace = parse_perf_script(first);
    perf_script_reader reader(trace);
    reader.feed(named);
    reader.finish();
    return trace;
}

perf_trace read_fixture_pair(const char* records, const char* named) {
    std::ifstream a(records), b(named);
    std::stringstream ra, rb;
    ra << a.rdbuf();
    rb << b.rdbuf();
    return read_twice(ra.str(), rb.str());
}

// A recording of a program whose busy function's name holds line breaks that read as a frame of
// a fake caller, a record of its own on thread 1 with a period of 478 s, a frame of that record,
// a control sequence and bytes that are not UTF-8 (fixtures/perf_script_forged*.txt, recorded
// from one perf.data). None of it is taken: every record is the first form's, at its period, and
// the records the name broke keep their frames' addresses alone.
TEST(Profile, ANameWithLineBreaksMakesNoFrameRecordOrFigureOfItsOwn) {
    const perf_trace t = read_fixture_pair(FORGED_RECORDS_FIXTURE, FORGED_NAMED_FIXTURE);
    ASSERT_EQ(t.samples.size(), 13U);  // as counted in the first form
    EXPECT_EQ(t.unnamed, 13U);         // every sample was in the function with the name
    for (const auto& sample : t.samples) {
        EXPECT_EQ(sample.tid, 13047);
        EXPECT_EQ(sample.period, static_cast<std::uint64_t>(ON_CPU_PERIOD_NS));
        EXPECT_EQ(sample.frames.size(), 5U);
        for (const auto& f : sample.frames) {
            EXPECT_EQ(f.function, "[unknown]");
            EXPECT_NE(f.address, 0x4242U);
            EXPECT_NE(f.address, 0x4243U);
        }
    }
    profile_timeline timeline;
    timeline.waiting = {span_of(t)};
    timeline.recorded = {span_of(t)};
    const server_profile p = weigh_profile(t, timeline);
    // The time on a processor is the 13 samples' at their period, no more; the rest of the busy
    // time is the two switches' (microseconds), not the forged record's 478 s.
    double on_cpu = 0;
    for (const auto& stack : p.while_waiting) on_cpu += stack.on_cpu_s;
    EXPECT_NEAR(on_cpu, 13 * static_cast<double>(ON_CPU_PERIOD_NS) / 1e9, 1e-9);
    EXPECT_LT(profile_busy_s(p), 0.2);

    // Read alone, as lines, the same text forges all of that.
    std::ifstream alone(FORGED_NAMED_FIXTURE);
    const perf_trace forged = parse_perf_script(alone);
    bool fake = false;
    for (const auto& sample : forged.samples)
        for (const auto& f : sample.frames)
            fake = fake || f.function == "fake_caller" || f.function == "forged_frame";
    EXPECT_TRUE(fake);
}

// A record names its frames only where it reads the same as the first form's, frame for frame: a
// clean one is named, one with a line break in a name is not, and what the break made is nowhere.
TEST(Profile, OnlyARecordThatReadsTheSameFrameForFrameNamesItsFrames) {
    const std::string records =
        " 7  1.000000001: cpu-clock/period=10101010/: \n\t  40\n\t  41\n\n"
        " 7  1.010000001: cpu-clock/period=10101010/: \n\t  50\n\t  41\n\n"
        " 7  1.020000001: sched:sched_switch: \n\t  60\n\n"
        " 7  1.020000002: PERF_RECORD_SWITCH OUT\n";
    const std::string named =
        " 7  1.000000001: cpu-clock/period=10101010/: \n\t  40 parse (/srv/s)\n\t  41 serve (/srv/s)\n\n"
        " 7  1.010000001: cpu-clock/period=10101010/: \n\t  50 evil\n\t  41 forged (/srv/s)\n\t  41 serve "
        "(/srv/s)\n\n"
        " 9  1.015000000: cpu-clock/period=999999999999/: \n\t  41 forged (/srv/s)\n\t  41 serve (/srv/s)\n\n"
        " 7  1.015000001: PERF_RECORD_SWITCH IN\n"
        " 7  1.020000001: sched:sched_switch: prev_comm=x prev_state=R prev_pid=7 prev_prio=120 prev_state=D "
        "==> next_comm=y next_pid=0 next_prio=120\n\t  60 flush (/srv/s)\n\n";
    const perf_trace t = read_twice(records, named);
    ASSERT_EQ(t.samples.size(), 3U);
    EXPECT_EQ(t.samples[0].frames.at(0).function, "parse");
    EXPECT_EQ(t.samples[0].frames.at(1).dso, "/srv/s");
    EXPECT_EQ(t.samples[1].frames.at(0).function, "[unknown]");
    EXPECT_EQ(t.samples[1].frames.at(1).function, "[unknown]");
    // The state is the one perf wrote, not the one a thread's name holds.
    EXPECT_EQ(t.samples[2].frames.at(0).function, "flush");
    EXPECT_EQ(t.samples[2].prev_state, 'D');
    EXPECT_EQ(t.unnamed, 1U);
    ASSERT_EQ(t.switches.size(), 1U);  // the first form's switches only
    EXPECT_FALSE(t.switches[0].in);
}

// Numbers perf cannot have written (a time before the clock's start or past what nanoseconds
// hold, a thread id out of range) make no record, and no arithmetic on them overflows.
TEST(Profile, NumbersPerfCannotHaveWrittenMakeNoRecord) {
    std::istringstream in(
        " 7  99999999999999999999.5: cpu-clock/period=10101010/: \n\t  40 f (/x)\n\n"
        " 7  9223372036.854775807: cpu-clock/period=10101010/: \n\t  40 f (/x)\n\n"
        " 7  -5.000000000: cpu-clock/period=10101010/: \n\t  40 f (/x)\n\n"
        " 99999999999  1.0: cpu-clock/period=10101010/: \n\t  40 f (/x)\n\n"
        " 7  1.0: cpu-clock/period=99999999999999999999999/: \n\t  40 f (/x)\n\n"
        " 7  9223372035.000000000: PERF_RECORD_SWITCH OUT\n"
        " 7  2.5: cpu-clock/period=10101010/: \n\t  ffffffffffffffffffff f (/x)\n\t  41 g (/x)\n\n");
    const perf_trace t = parse_perf_script(in);
    ASSERT_EQ(t.samples.size(), 2U);
    // A period past what perf could write is the event's own: none read, the default kept.
    EXPECT_EQ(t.samples[0].t_ns, 1'000'000'000);
    EXPECT_EQ(t.samples[1].t_ns, 2'500'000'000);
    ASSERT_EQ(t.samples[1].frames.size(), 1U);
    EXPECT_EQ(t.samples[1].frames[0].function, "g");
    ASSERT_EQ(t.switches.size(), 1U);
    profile_timeline timeline;
    timeline.waiting = {{0, INT64_MAX}};
    timeline.gated = false;
    const server_profile p = weigh_profile(t, timeline);
    EXPECT_TRUE(p.available);
}

// Go's stacks are taken by frame pointers: a Go executable is told by its build-id note, its build
// information or runtime.buildVersion; a C one, a script or a missing file is not one.
TEST(Profile, AGoExecutableIsToldApartByItsOwnMarks) {
    EXPECT_FALSE(go_executable(NAP_SERVER_BIN));
    EXPECT_FALSE(go_executable(PROFILE_FIXTURE));
    EXPECT_FALSE(go_executable("/nonexistent/server"));
    const std::string go = GO_SERVER_BIN;
    if (go.empty()) GTEST_SKIP() << "go is not installed: go_server was not built";
    EXPECT_TRUE(go_executable(go));
}

// The symbolizer's answer (llvm-symbolizer's, recorded for go_server, whose checksum() Go inlines
// into storeBatch): each address's functions innermost first, each with its own file and line; an
// answer that does not give the addresses asked, each once and in order, gives nothing.
TEST(Profile, TheFunctionsInlinedAtAnAddressAreReadInnermostFirst) {
    const std::set<std::uint64_t> asked{0x4cfbe0, 0x4cfc00, 0x4cfc20};
    std::ifstream in(SYMBOLIZER_FIXTURE);
    const auto found = parse_source_levels(in, asked);
    ASSERT_EQ(found.size(), 3U);
    ASSERT_EQ(found.at(0x4cfbe0).size(), 1U);
    EXPECT_EQ(found.at(0x4cfbe0)[0].function, "main.(*table).storeBatch");
    const auto& levels = found.at(0x4cfc00);
    ASSERT_EQ(levels.size(), 2U);
    EXPECT_EQ(levels[0].function, "main.checksum");
    EXPECT_EQ(levels[0].file, "/srv/go/go_server.go");
    EXPECT_EQ(levels[0].line, 92);
    EXPECT_EQ(levels[1].function, "main.(*table).storeBatch");
    EXPECT_EQ(levels[1].line, 102);
    EXPECT_EQ(found.at(0x4cfc20)[0].function, "sync.(*Mutex).Lock");

    for (const std::set<std::uint64_t>& other :
         {std::set<std::uint64_t>{0x4cfbe0, 0x4cfc00}, std::set<std::uint64_t>{0x4cfbe0, 0x4cfc00, 0x4cfc24},
          std::set<std::uint64_t>{0x4cfbe0, 0x4cfc00, 0x4cfc20, 0x4cfc30}}) {
        std::ifstream again(SYMBOLIZER_FIXTURE);
        EXPECT_TRUE(parse_source_levels(again, other).empty()) << other.size();
    }
}

// Of the real go_server: every address of storeBatch resolved (as perf gives them, offsets in the
// file), the inlined checksum() is a frame of its own, named rightly, marked inlined, the server's
// own, with its own line, before the storeBatch it was inlined into; the standard library's
// Mutex.Lock inlined there is not the server's. The stack's words name checksum first.
TEST(Profile, AnInlinedGoFunctionIsAFrameOfItsOwnWithItsName) {
    const std::string go = GO_SERVER_BIN;
    if (go.empty()) GTEST_SKIP() << "go is not installed: go_server was not built";
    const std::string symbolizer = source_symbolizer();
    if (!symbolizer.starts_with("llvm-symbolizer"))
        GTEST_SKIP() << "llvm-symbolizer (Debian's llvm) is missing";
    // storeBatch's first address and size, from the symbol table.
    std::uint64_t start = 0, size = 0;
    {
        const std::string command = "nm -S --defined-only '" + go + "'";
        FILE* nm = ::popen(command.c_str(), "r");
        ASSERT_NE(nm, nullptr);
        char line[4096];
        while (std::fgets(line, sizeof line, nm) != nullptr) {
            std::istringstream words(line);
            std::string at, bytes, type, name;
            if (words >> at >> bytes >> type >> name && name == "main.(*table).storeBatch") {
                start = std::stoull(at, nullptr, 16);
                size = std::stoull(bytes, nullptr, 16);
            }
        }
        ::pclose(nm);
    }
    ASSERT_GT(size, 0U) << "no main.(*table).storeBatch in " << go;
    // perf gives a frame as its offset in the file: Go links its executables at a fixed address,
    // so the offset is the address less the loadable segment's start (readelf's program headers).
    std::uint64_t shift = 0;
    {
        const std::string command = "readelf -lW '" + go + "'";
        FILE* readelf = ::popen(command.c_str(), "r");
        ASSERT_NE(readelf, nullptr);
        char line[4096];
        while (std::fgets(line, sizeof line, readelf) != nullptr) {
            std::istringstream words(line);
            std::string type, offset, address, physical, file_size;
            if (words >> type >> offset >> address >> physical >> file_size && type == "LOAD") {
                const std::uint64_t o = std::stoull(offset, nullptr, 16),
                                    a = std::stoull(address, nullptr, 16);
                if (start >= a && start - a < std::stoull(file_size, nullptr, 16)) shift = a - o;
            }
        }
        ::pclose(readelf);
    }
    server_profile profile;
    profile.requested = profile.available = true;
    for (std::uint64_t a = start; a < start + size; ++a) {
        profile_stack s;
        s.frames = {{"main.(*table).storeBatch", {}, std::nullopt, true, go, a - shift}};
        s.on_cpu_s = 0.01;
        profile.while_waiting.push_back(std::move(s));
    }
    temp_dir_for_test dir;
    resolve_source_lines(profile, dir.path, profile.while_waiting.size(), {}, symbolizer);
    const profile_stack* inlined = nullptr;
    bool library_inlined = false;
    for (const auto& s : profile.while_waiting) {
        ASSERT_FALSE(s.frames.empty());
        // The outermost level is the function that holds the address, never marked inlined.
        EXPECT_FALSE(s.frames.back().inlined);
        EXPECT_EQ(s.frames.back().function, "main.(*table).storeBatch");
        if (s.frames.front().function == "main.checksum") inlined = &s;
        for (const auto& f : s.frames)
            if (f.function == "sync.(*Mutex).Lock") {
                EXPECT_TRUE(f.inlined);
                EXPECT_FALSE(f.own);
                library_inlined = true;
            }
    }
    EXPECT_TRUE(library_inlined);
    ASSERT_NE(inlined, nullptr);
    ASSERT_EQ(inlined->frames.size(), 2U);
    const profile_frame& checksum = inlined->frames[0];
    EXPECT_TRUE(checksum.inlined);
    EXPECT_TRUE(checksum.own);
    EXPECT_EQ(checksum.file, "go_server.go");
    ASSERT_TRUE(checksum.line.has_value());
    EXPECT_EQ(inlined->frames[1].file, "go_server.go");
    ASSERT_TRUE(inlined->frames[1].line.has_value());
    EXPECT_NE(*checksum.line, *inlined->frames[1].line);
    const std::string phrase = describe_stack(*inlined, 1).phrase;
    EXPECT_TRUE(phrase.starts_with("running in main.checksum (go_server.go:")) << phrase;
    EXPECT_NE(phrase.find(" ← main.(*table).storeBatch (go_server.go:"), std::string::npos) << phrase;
}

// One recording unwinds the tree one way: of a tree of both, a Go server and a C helper it runs,
// the part unwound the way that does not suit it is said, with its share of the samples; a tree
// of one kind says nothing.
TEST(Profile, ATreeOfBothSaysWhichPartIsUnwoundTheWayThatDoesNotSuitIt) {
    const std::string go = GO_SERVER_BIN;
    if (go.empty()) GTEST_SKIP() << "go is not installed: go_server was not built";
    const auto sample_in = [](const std::string& dso) {
        perf_sample s;
        s.frames = {{0x10, "work", dso}, {0x20, "start_thread", "/usr/lib/x86_64-linux-gnu/libc.so.6"}};
        return s;
    };
    perf_trace tree;
    tree.samples = {sample_in(go), sample_in(go), sample_in(go), sample_in(NAP_SERVER_BIN)};
    const auto by_fp = unwound_otherwise(tree, true);
    ASSERT_TRUE(by_fp.has_value());
    EXPECT_NE(by_fp->find("nap_server in its tree is not: its stacks (25 % of the samples)"),
              std::string::npos)
        << *by_fp;
    const auto by_dwarf = unwound_otherwise(tree, false);
    ASSERT_TRUE(by_dwarf.has_value());
    EXPECT_NE(by_dwarf->find("go_server in its tree is: its stacks (75 % of the samples)"), std::string::npos)
        << *by_dwarf;
    perf_trace go_alone, c_alone;
    go_alone.samples = {sample_in(go)};
    c_alone.samples = {sample_in(NAP_SERVER_BIN)};
    EXPECT_FALSE(unwound_otherwise(go_alone, true).has_value());
    EXPECT_FALSE(unwound_otherwise(c_alone, false).has_value());
}

// The executable a command starts: its program, or the first word a shell is given.
TEST(Profile, TheServersExecutableIsTheProgramItsCommandStarts) {
    const std::string nap = NAP_SERVER_BIN;
    EXPECT_EQ(server_executable({nap, "sleep", "1"}), nap);
    EXPECT_EQ(server_executable({"/bin/sh", "-c", nap + " sleep 1 | cat"}), nap);
    EXPECT_EQ(server_executable({"/bin/sh", "-c", "exec " + nap + " sleep 1"}), nap);
    EXPECT_EQ(server_executable({"/bin/sh", "-c", "PORT=1 A=b exec " + nap}), nap);
    EXPECT_EQ(server_executable({"/bin/sh", "-c", "  sh -c true"}), program_path("sh"));
    EXPECT_EQ(server_executable({"/nonexistent/server"}), "");
    EXPECT_EQ(server_executable({}), "");
}

TEST(Profile, TextThatIsNotPerfsIsSkipped) {
    std::istringstream in(
        "garbage\n\t  zz not a frame\n 12  bad-time: cpu-clock/period=5/:\n"
        " 12  1.5: PERF_RECORD_SWITCH SIDEWAYS\n"
        " 12  2.000000001: cpu-clock/period=5/: \n\t  40 f (/x/y)\n\tnot-hex g (/x/y)\n\n"
        " 12  2.5: PERF_RECORD_SWITCH OUT\n"
        " 12  3.0: cpu-clock/period=5/: \n\t  41 bad\xff\xfename (/x/y)\n");
    const perf_trace t = parse_perf_script(in);
    ASSERT_EQ(t.samples.size(), 2U);
    // A name of the server's binary that is not UTF-8 comes out as valid UTF-8.
    EXPECT_EQ(t.samples[1].frames.at(0).function, "bad\uFFFD\uFFFDname");
    EXPECT_EQ(t.samples[0].t_ns, 2'000'000'001);
    EXPECT_EQ(t.samples[0].period, 5U);
    ASSERT_EQ(t.samples[0].frames.size(), 1U);
    EXPECT_EQ(t.samples[0].frames[0].function, "f");
    ASSERT_EQ(t.switches.size(), 1U);
    EXPECT_FALSE(t.switches[0].in);
}

TEST(Profile, TheFixturesLockHoldsTheWaitAndTheBookkeeperTheCpu) {
    const perf_trace t = fixture();
    profile_timeline timeline;
    timeline.waiting = {span_of(t)};
    timeline.recorded = {span_of(t)};
    const server_profile p = weigh_profile(t, timeline);
    ASSERT_TRUE(p.available);
    ASSERT_FALSE(p.while_waiting.empty());
    EXPECT_FALSE(p.whole_run.has_value());  // gated
    double busy = profile_busy_s(p), locked = 0, on_cpu = 0, total_on = 0;
    for (const auto& s : p.while_waiting) {
        if (through(s, "record_under_lock")) locked += s.total_s();
        if (through(s, "tidy_ledger")) on_cpu += s.on_cpu_s;
        total_on += s.on_cpu_s;
    }
    // Every on-CPU sample of the recording counts once, at its period.
    EXPECT_NEAR(total_on, 49 * static_cast<double>(ON_CPU_PERIOD_NS) / 1e9, 1e-9);
    EXPECT_GT(on_cpu, 0.5 * total_on);  // the bookkeeper burns under the lock
    EXPECT_GT(locked, 0);
    // Largest first; the shares of the lines add up to the stacks' part of the busy time.
    for (std::size_t i = 1; i < p.while_waiting.size(); ++i)
        EXPECT_GE(p.while_waiting[i - 1].total_s(), p.while_waiting[i].total_s());
    double shares = 0;
    for (const auto& line : top_profile_lines(p, 1000)) shares += line.share;
    EXPECT_NEAR(shares + p.unattributed_s / busy, 1.0, 1e-9);
}

// nap_server in its two-lock mode (fixtures/perf_script_locks.txt): the store reader waits for
// update_table's round, the lookup reader for refresh_index's, which unlocks twice as often. Each
// waiter's blocked time is joined to the waking that ended it, so each is woken by its own
// holder, not by the commonest unlock.
TEST(Profile, EachBlockedSpanIsJoinedToTheWakingThatEndedIt) {
    std::ifstream in(LOCKS_FIXTURE);
    const perf_trace t = parse_perf_script(in);
    ASSERT_TRUE(t.wakings_recorded);
    std::map<std::string, int> holders;  // the wakings of the readers, by the holder's function
    for (const auto& s : t.samples)
        if (s.type == perf_sample::kind::waking && (s.woke == 988 || s.woke == 989))
            for (const char* holder : {"update_table", "refresh_index"})
                for (const auto& f : s.frames)
                    if (f.function == holder) ++holders[holder];
    // The index's holder wakes a reader more often: it is the commonest unlock.
    ASSERT_GT(holders["refresh_index"], holders["update_table"]);
    profile_timeline timeline;
    timeline.waiting = {span_of(t)};
    timeline.recorded = {span_of(t)};
    const server_profile p = weigh_profile(t, timeline);
    EXPECT_TRUE(p.wakeups_recorded);
    const auto waker_through = [](const profile_waker& w, const char* function) {
        return std::any_of(w.frames.begin(), w.frames.end(),
                           [&](const profile_frame& f) { return f.function == function; });
    };
    for (const auto& [waiter, holder, other] :
         {std::tuple{"record_under_table", "update_table", "refresh_index"},
          std::tuple{"record_under_index", "refresh_index", "update_table"}}) {
        double blocked = 0, by_holder = 0, by_other = 0;
        for (const auto& s : p.while_waiting) {
            if (!through(s, waiter) || s.on_cpu_s >= s.off_cpu_s) continue;
            blocked += s.off_cpu_s;
            for (const auto& w : s.woken_by) {
                EXPECT_GE(waker_share(s, w), 0);
                if (waker_through(w, holder)) {
                    by_holder += w.off_cpu_s;
                    EXPECT_TRUE(w.outside.empty());
                    EXPECT_NE(w.thread, 988);
                    EXPECT_NE(w.thread, 989);
                }
                if (waker_through(w, other)) by_other += w.off_cpu_s;
            }
            // Largest first.
            for (std::size_t i = 1; i < s.woken_by.size(); ++i)
                EXPECT_GE(s.woken_by[i - 1].off_cpu_s, s.woken_by[i].off_cpu_s);
        }
        ASSERT_GT(blocked, 0) << waiter;
        EXPECT_GE(by_holder / blocked, 0.5) << waiter;
        EXPECT_EQ(by_other, 0) << waiter;
    }
    // And in words: the line of each waiter names its holder.
    bool table = false, index = false;
    for (const auto& line : top_profile_lines(p, 1000)) {
        if (line.phrase.find("record_under_table") != std::string::npos && line.doing == "blocked") {
            EXPECT_NE(line.woken.find(", woken by pthread_cond_broadcast ← update_table"), std::string::npos)
                << line.phrase << line.woken;
            table = true;
        }
        if (line.phrase.find("record_under_index") != std::string::npos && line.doing == "blocked") {
            EXPECT_NE(line.woken.find(", woken by pthread_cond_broadcast ← refresh_index"), std::string::npos)
                << line.phrase << line.woken;
            index = true;
        }
    }
    EXPECT_TRUE(table && index);
}

// A waking's trace names the woken thread after a name of the server's, which may read like the
// fields that follow it; a waking done from an interrupt (a timer's expiry, while some thread ran)
// is no thread's; a span no waking of the tree ended was ended from outside it, said by what the
// thread waited in: a read by a client's write, a sleep by a timer.
TEST(Profile, WhatEndedASpanFromOutsideTheTreeIsSaidAsSuch) {
    const std::string text =
        "  7  1.000000000: PERF_RECORD_SWITCH OUT\n"
        "  8  1.000000000: PERF_RECORD_SWITCH OUT\n"
        "  9  1.000000000: PERF_RECORD_SWITCH OUT\n"
        "  7  1.000000001: sched:sched_switch: prev_comm=s prev_pid=7 prev_prio=120 prev_state=S ==> "
        "next_comm=x\n"
        "\t  10 read (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
        "\t  20 serve (/srv/server)\n\n"
        "  8  1.000000001: sched:sched_switch: prev_comm=s prev_pid=8 prev_prio=120 prev_state=S ==> "
        "next_comm=x\n"
        "\t  30 clock_nanosleep (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
        "\t  40 nap (/srv/server)\n\n"
        "  9  1.000000001: sched:sched_switch: prev_comm=s prev_pid=9 prev_prio=120 prev_state=S ==> "
        "next_comm=x\n"
        "\t  50 pthread_mutex_lock (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
        "\t  60 take (/srv/server)\n\n"
        // A thread named to read as the fields: the id is the one before the last prio.
        "  6  1.004000000: sched:sched_waking: comm=a pid=7 prio=1 pid=9 prio=120 target_cpu=003\n"
        "\t  70 pthread_mutex_unlock (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
        "\t  80 give (/srv/server)\n\n"
        // A timer's expiry in an interrupt while thread 6 ran: not thread 6's doing.
        "  6  1.005000000: sched:sched_waking: comm=s pid=8 prio=120 target_cpu=001\n"
        "\tffffffff81454eee hrtimer_wakeup ([kernel.kallsyms])\n"
        "\tffffffff81000e46 asm_sysvec_apic_timer_interrupt ([kernel.kallsyms])\n"
        "\t  90 spin (/srv/server)\n\n"
        "  9  1.006000000: PERF_RECORD_SWITCH IN\n"
        "  8  1.007000000: PERF_RECORD_SWITCH IN\n"
        "  7  1.008000000: PERF_RECORD_SWITCH IN\n";
    std::istringstream in(text);
    const perf_trace t = parse_perf_script(in);
    ASSERT_TRUE(t.wakings_recorded);
    profile_timeline timeline;
    timeline.waiting = {{1'000'000'000, 1'010'000'000}};
    timeline.recorded = timeline.waiting;
    const server_profile p = weigh_profile(t, timeline);
    std::map<std::string, std::string> woken;  // the server's function it waited in: its waker
    for (const auto& s : p.while_waiting) {
        ASSERT_EQ(s.woken_by.size(), 1U) << s.frames.front().function;
        EXPECT_DOUBLE_EQ(waker_share(s, s.woken_by[0]), 1.0);
        woken[s.frames.at(1).function] = waker_words(s.woken_by[0]);
    }
    EXPECT_EQ(woken["serve"], "a client's write");
    EXPECT_EQ(woken["nap"], "a timer");
    EXPECT_EQ(woken["take"], "pthread_mutex_unlock ← give in thread 6");
    // Without the wakings recorded, nothing is said of who woke.
    std::istringstream without(text.substr(0, text.find("  6  1.004")) +
                               text.substr(text.find("  9  1.006")));
    const server_profile q = weigh_profile(parse_perf_script(without), timeline);
    EXPECT_FALSE(q.wakeups_recorded);
    for (const auto& s : q.while_waiting) EXPECT_TRUE(s.woken_by.empty());
}

TEST(Profile, AThreadTheActivityCallsIdleIsBesideTheShares) {
    const perf_trace t = fixture();
    const auto [first, last] = span_of(t);
    profile_timeline timeline;
    timeline.waiting = {{first, last}};
    timeline.recorded = {{first, last}};
    // The readers blocked in read with nothing there, all along: idle, as the activity says.
    std::map<pid_t, std::size_t> per_thread;
    for (const auto& s : t.samples) ++per_thread[s.tid];
    pid_t bookkeeper = 0;
    for (const auto& s : t.samples)
        for (const auto& f : s.frames)
            if (f.function == "bookkeeper") bookkeeper = s.tid;
    ASSERT_NE(bookkeeper, 0);
    for (const auto& [tid, n] : per_thread)
        if (tid != bookkeeper) timeline.threads[tid] = {{first, true}, {last, true}};
    const server_profile p = weigh_profile(t, timeline);
    EXPECT_GT(p.idle_s, 0);
    for (const auto& s : p.while_waiting) EXPECT_TRUE(through(s, "bookkeeper")) << s.frames.front().function;
}

// Hand-made spans, to hold the weighing to exact figures: one thread switches out four times;
// the first and third carry a stack.
TEST(Profile, SampledSwitchesShareTheirBucketsWholeOffTime) {
    perf_trace t;
    const auto frame = [](const char* f) { return perf_frame{0x10, f, "/srv/s", false}; };
    const auto out = [&](std::int64_t at, const char* f, char state) {
        perf_sample s;
        s.type = perf_sample::kind::switch_out;
        s.tid = 7;
        s.t_ns = at;
        s.prev_state = state;
        s.frames = {frame(f), frame("serve")};
        t.samples.push_back(s);
    };
    // Off: [0, 100), [200, 300), [400, 450), [600, 700) ms.
    for (const auto& [o, i] :
         std::vector<std::pair<int, int>>{{0, 100}, {200, 300}, {400, 450}, {600, 700}}) {
        t.switches.push_back({7, o * MS, false});
        t.switches.push_back({7, i * MS, true});
    }
    out(0, "nap", 'S');
    out(400 * MS, "flush", 'D');
    // On a processor at 150 ms (waiting) and 800 ms (not).
    for (const std::int64_t at : {150 * MS, 800 * MS}) {
        perf_sample s;
        s.tid = 7;
        s.t_ns = at;
        s.period = 10 * MS;
        s.frames = {frame("parse"), frame("serve")};
        t.samples.push_back(s);
    }
    profile_timeline timeline;
    timeline.waiting = {{0, 500 * MS}};
    timeline.recorded = {{0, 1000 * MS}};
    timeline.gated = false;
    const server_profile p = weigh_profile(t, timeline);
    std::map<std::string, const profile_stack*> by;
    for (const auto& s : p.while_waiting) by[s.frames.front().function] = &s;
    ASSERT_EQ(by.size(), 3U);
    // While waiting, the thread was off 100 + 100 + 50 ms; the samples cover 100 and 50 of it,
    // so each stands for 250 / 150 of its own span.
    EXPECT_NEAR(by["nap"]->off_cpu_s, 0.100 * 250 / 150, 1e-9);
    EXPECT_NEAR(by["nap"]->asleep_s, by["nap"]->off_cpu_s, 1e-12);
    EXPECT_NEAR(by["flush"]->off_cpu_s, 0.050 * 250 / 150, 1e-9);
    EXPECT_NEAR(by["flush"]->disk_s, by["flush"]->off_cpu_s, 1e-12);
    EXPECT_NEAR(by["parse"]->on_cpu_s, 0.010, 1e-12);
    // Over the whole run (not gated) the sample at 800 ms counts too, and the 600 ms span, in a
    // bucket no sampled switch fell in, takes the mix of the thread's sampled switches: the
    // thread's whole off time is there, 350 ms.
    ASSERT_TRUE(p.whole_run.has_value());
    double run_on = 0, run_off = 0;
    for (const auto& s : *p.whole_run) run_on += s.on_cpu_s, run_off += s.off_cpu_s;
    EXPECT_NEAR(run_on, 0.020, 1e-12);
    EXPECT_NEAR(run_off, 0.350, 1e-9);
    EXPECT_NEAR(p.unattributed_s, 0, 1e-12);
}

// The waiting timeline follows the gate: perf is on from the sample that finds a client blocked
// to the next sample, and that is the interval a blocked sample counts.
TEST(Profile, ABlockedSampleCountsForwardToTheNextAsTheGateRecords) {
    const auto samples = [](const std::vector<std::pair<double, bool>>& list) {
        std::vector<connection_sample> out;
        out.reserve(list.size());
        for (const auto& [t, blocked] : list) out.push_back({t, true, blocked ? 1U << 20 : 0U, blocked});
        return out;
    };
    const std::int64_t origin = 5000 * MS;
    // One client seen blocked at one sample only; another blocked at its last two, then ending;
    // a third blocked at its last sample, ending at that very moment.
    const auto a = samples(
        {{0.1, false}, {0.2, true}, {0.3, false}, {0.4, false}, {0.5, false}, {0.6, true}, {0.7, false}});
    const auto b = samples({{0.1, false}, {0.2, false}, {0.3, true}, {0.4, true}});
    const auto c = samples({{0.1, true}});
    const std::vector<client_waits> clients{{a, 0.7}, {b, 0.45}, {c, 0.1}};
    const auto waiting = waiting_timeline(clients, origin);
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected{{origin + 200 * MS, origin + 450 * MS},
                                                                      {origin + 600 * MS, origin + 700 * MS}};
    EXPECT_EQ(waiting, expected);

    // perf on over [0.2, 0.3) s of client a's wait alone: what it recorded there is while waiting.
    perf_trace t;
    perf_sample on;
    on.tid = 9;
    on.t_ns = origin + 250 * MS;
    on.period = 10 * MS;
    on.frames = {{0x10, "apply", "/srv/s", false}};
    t.samples.push_back(on);
    profile_timeline timeline;
    timeline.waiting = waiting_timeline({{a, 0.7}}, origin);
    timeline.recorded = {{origin + 200 * MS, origin + 300 * MS}};
    const server_profile p = weigh_profile(t, timeline);
    ASSERT_EQ(p.while_waiting.size(), 1U);
    EXPECT_NEAR(p.while_waiting.front().on_cpu_s, 0.010, 1e-12);
    EXPECT_NEAR(p.recorded_s, 0.100, 1e-12);
}

struct own_case {
    const char* function;
    const char* dso;
    bool own;
};

TEST(Profile, OwnFramesAreTheServersNotTheLibrariesOrTheRuntimes) {
    const std::vector<own_case> cases{
        {"nap_between_reads", "/home/u/srv/server", true},
        {"checksum.isra.0", "/home/u/srv/server", true},
        {"usleep", "/usr/lib/x86_64-linux-gnu/libc.so.6", false},
        {"start_thread", "/home/u/srv/server", false},  // statically linked, still libc's
        {"[unknown]", "[unknown]", false},
        {"__vdso_clock_gettime", "[vdso]", false},
        {"main.serve", "/home/u/srv/gosrv", true},
        {"main.(*store).put", "/home/u/srv/gosrv", true},
        {"runtime.gopark", "/home/u/srv/gosrv", false},
        {"internal/poll.(*FD).Read", "/home/u/srv/gosrv", false},
        {"github.com/u/kv.(*Table).Put", "/home/u/srv/gosrv", true},
        // A module named without a dot (`go mod init myserver`) is the server's all the same.
        {"myserver/store.(*T).Put", "/home/u/srv/gosrv", true},
        {"myserver.handle", "/home/u/srv/gosrv", true},
        {"sync.(*Mutex).Lock", "/home/u/srv/gosrv", false},
        {"net/http.(*conn).serve", "/home/u/srv/gosrv", false},
        {"crypto/sha256.block", "/home/u/srv/gosrv", false},
        {"vendor/golang.org/x/net/http2/hpack.(*Decoder).Write", "/home/u/srv/gosrv", false},
        {"slices.SortFunc[go.shape.[]net/netip.Addr]", "/home/u/srv/gosrv", false},
        {"sync/atomic.(*Pointer[go.shape.struct { myserver/store.k int }]).Load", "/home/u/srv/gosrv", false},
        {"type:.eq.myserver/store.entry", "/home/u/srv/gosrv", false},
        {"myserver/store.Map[go.shape.string].Get", "/home/u/srv/gosrv", true},
        {"_PyEval_EvalFrameDefault", "/usr/bin/python3.11", false},
        {"LazyCompile:*serve /home/u/srv/server.js:10", "/tmp/perf-4242.map", true},
        {"Builtin:ArgumentsAdaptorTrampoline", "/tmp/perf-4242.map", false},
        // C++ and Rust: the standard libraries' and the runtimes' namespaces are not the server's.
        {"std::vector<int>::push_back(int const&)", "/home/u/srv/server", false},
        {"__gnu_cxx::__exchange_and_add(int volatile*, int)", "/home/u/srv/server", false},
        {"myserver::Table::put(int)", "/home/u/srv/server", true},
        {"std::io::Write::write_all", "/home/u/srv/rustsrv", false},
        {"core::ptr::drop_in_place<alloc::vec::Vec<u8>>", "/home/u/srv/rustsrv", false},
        {"<alloc::vec::Vec<T> as core::ops::drop::Drop>::drop", "/home/u/srv/rustsrv", false},
        {"tokio::runtime::park::Inner::park", "/home/u/srv/rustsrv", false},
        {"rustsrv::store::Table::put", "/home/u/srv/rustsrv", true},
        {"<rustsrv::Store as core::ops::drop::Drop>::drop", "/home/u/srv/rustsrv", true},
        // The C library linked in statically.
        {"__GI___pthread_mutex_lock", "/home/u/srv/static-server", false},
        {"pthread_cond_wait", "/home/u/srv/static-server", false},
        {"__lll_lock_wait", "/home/u/srv/static-server", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(own_frame(c.function, c.dso), c.own) << c.function << " in " << c.dso;
}

profile_stack stack_of(std::vector<profile_frame> frames, double on, double asleep, double preempted = 0) {
    profile_stack s;
    s.frames = std::move(frames);
    s.on_cpu_s = on;
    s.asleep_s = asleep;
    s.preempted_s = preempted;
    s.off_cpu_s = asleep + preempted;
    return s;
}

TEST(Profile, AStackIsSaidFromTheCallTheServerMadeOutward) {
    const profile_frame nanosleep{
        "__GI___clock_nanosleep", "libc.so.6", std::nullopt, false, "/usr/lib/libc.so.6", 1};
    const profile_frame usleep{"usleep", "libc.so.6", std::nullopt, false, "/usr/lib/libc.so.6", 2};
    const profile_frame nap{"nap_between_reads", "server.c", 23, true, "/srv/server", 3};
    const profile_frame serve{"serve", "server.c", 47, true, "/srv/server", 4};
    const profile_frame thread{"start_thread", "libc.so.6", std::nullopt, false, "/usr/lib/libc.so.6", 5};
    const auto asleep = stack_of({nanosleep, usleep, nap, serve, thread}, 0, 0.61);
    const auto line = describe_stack(asleep, 1.0);
    EXPECT_NEAR(line.share, 0.61, 1e-12);
    EXPECT_EQ(line.phrase, "asleep in usleep ← nap_between_reads (server.c:23) ← serve (server.c:47)");
    EXPECT_EQ(line.called_from,
              "asleep in usleep called from nap_between_reads (server.c:23) ← serve (server.c:47)");
    ASSERT_TRUE(line.own);
    EXPECT_EQ(line.own->function, "nap_between_reads");

    const profile_frame burn{"checksum", "server.c", 31, true, "/srv/server", 6};
    EXPECT_EQ(describe_stack(stack_of({burn, serve, thread}, 0.2, 0.1), 1.0).phrase,
              "running in checksum (server.c:31) ← serve (server.c:47)");
    // The innermost frame is the server's own: its caller says which use of it this is.
    EXPECT_EQ(describe_stack(stack_of({burn, serve, thread}, 0.2, 0.1), 1.0).called_from,
              "running in checksum (server.c:31) called from serve (server.c:47)");
    EXPECT_EQ(describe_stack(stack_of({burn, serve}, 0.1, 0, 0.3), 1.0).doing, "waiting for a processor");
    const profile_frame lock{"pthread_mutex_lock", "libc.so.6", std::nullopt, false, "/usr/lib/libc.so.6", 7};
    EXPECT_EQ(describe_stack(stack_of({lock, burn}, 0, 0.3), 1.0).doing, "blocked");
    // No frame of its own (an interpreter's): the innermost frames, with their objects.
    const auto python = describe_stack(
        stack_of({{"_PyEval_EvalFrameDefault", "python3.11", std::nullopt, false, "/usr/bin/python3.11", 8}},
                 0.5, 0),
        1.0);
    EXPECT_EQ(python.phrase, "running in _PyEval_EvalFrameDefault (python3.11)");
    EXPECT_FALSE(python.own);
}

TEST(Profile, StacksThatReadTheSameAreOneLine) {
    server_profile p;
    p.available = true;
    const profile_frame gettime{"clock_gettime", "libc.so.6", std::nullopt, false, "/usr/lib/libc.so.6", 1};
    const profile_frame vdso{"__vdso_clock_gettime", "[vdso]", std::nullopt, false, "[vdso]", 2};
    const profile_frame own{"thread_cpu_ms", "server.c", 38, true, "/srv/server", 3};
    const profile_frame other{"parse", "server.c", 40, true, "/srv/server", 4};
    p.while_waiting = {stack_of({other}, 0.4, 0), stack_of({gettime, own}, 0.3, 0),
                       stack_of({vdso, gettime, own}, 0.2, 0)};
    const auto lines = top_profile_lines(p);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].phrase, "running in clock_gettime ← thread_cpu_ms (server.c:38)");
    EXPECT_NEAR(lines[0].share, 0.5 / 0.9, 1e-12);
    EXPECT_EQ(lines[1].phrase, "running in parse (server.c:40)");
}

// A saved report may hold any number of stacks: the same words far apart in the list are still
// one line, the lines in the order of their first stack where their shares are equal.
TEST(Profile, StacksOfTheSameWordsFarApartInALongListAreOneLine) {
    server_profile p;
    p.available = true;
    constexpr int NAMES = 500, TIMES = 4;
    for (int time = 0; time < TIMES; ++time)
        for (int n = 0; n < NAMES; ++n) {
            const profile_frame own{
                "handler_" + std::to_string(n), "server.c", n + 1, true, "/srv/server", 1};
            p.while_waiting.push_back(stack_of({own}, 0.001, 0));
        }
    const auto lines = top_profile_lines(p, NAMES + 1);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(NAMES));
    for (int n = 0; n < NAMES; ++n) {
        EXPECT_EQ(lines[n].phrase, format("running in handler_%d (server.c:%d)", n, n + 1));
        EXPECT_NEAR(lines[n].share, 1.0 / NAMES, 1e-9);
        // The line's stack is its first.
        EXPECT_EQ(lines[n].stack, &p.while_waiting[static_cast<std::size_t>(n)]);
    }
}

// One thread writing a log line from two branches of main (two call sites of log_line): the
// two are two stacks, while the samples that fell at different places in the innermost frame
// stay one stack.
TEST(Profile, TheServersOwnCallersKeepTheirCallSite) {
    std::istringstream in(
        " 9  1.000000000: cpu-clock/period=10/: \n"
        "\t  11e4c1 __GI___libc_write (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
        "\t  1290 log_line (/srv/log_server)\n"
        "\t  1a08 main (/srv/log_server)\n"
        "\n"
        " 9  1.000000010: cpu-clock/period=10/: \n"
        "\t  11e4c7 __GI___libc_write (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
        "\t  1290 log_line (/srv/log_server)\n"
        "\t  1a08 main (/srv/log_server)\n"
        "\n"
        " 9  1.000000020: cpu-clock/period=10/: \n"
        "\t  11e4c1 __GI___libc_write (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
        "\t  1290 log_line (/srv/log_server)\n"
        "\t  1b30 main (/srv/log_server)\n"
        "\n"
        " 9  1.000000030: cpu-clock/period=10/: \n"
        "\t  1400 key_of (/srv/log_server)\n"
        "\t  1a10 main (/srv/log_server)\n"
        "\n"
        " 9  1.000000040: cpu-clock/period=10/: \n"
        "\t  1404 key_of (/srv/log_server)\n"
        "\t  1a10 main (/srv/log_server)\n"
        "\n");
    const perf_trace t = parse_perf_script(in);
    ASSERT_EQ(t.samples.size(), 5U);
    profile_timeline timeline;
    timeline.waiting = {{0, 2'000'000'000}};
    timeline.recorded = timeline.waiting;
    const server_profile p = weigh_profile(t, timeline);
    ASSERT_EQ(p.while_waiting.size(), 3U);
    std::map<std::uint64_t, double> by_call_site;
    for (const auto& s : p.while_waiting) by_call_site[s.frames.back().address] += s.on_cpu_s;
    EXPECT_NEAR(by_call_site[0x1a08], 20e-9, 1e-15);  // both samples, wherever write was
    EXPECT_NEAR(by_call_site[0x1b30], 10e-9, 1e-15);
    EXPECT_NEAR(by_call_site[0x1a10], 20e-9, 1e-15);  // key_of itself, at two places in it
}

// Resolved to their lines, the two branches read apart: two lines of the profile, each its share.
TEST(Profile, TwoBranchesOfOneFunctionAreTwoLines) {
    server_profile p;
    p.available = true;
    const profile_frame write{"__GI___libc_write", "libc.so.6", std::nullopt, false, "/usr/lib/libc.so.6", 1};
    const profile_frame log_line{"log_line", "server.c", 51, true, "/srv/server", 2};
    const profile_frame stores{"main", "server.c", 104, true, "/srv/server", 3};
    const profile_frame lookups{"main", "server.c", 108, true, "/srv/server", 4};
    p.while_waiting = {stack_of({write, log_line, lookups}, 0.74, 0),
                       stack_of({write, log_line, stores}, 0.26, 0)};
    const auto lines = top_profile_lines(p);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].phrase, "running in __GI___libc_write ← log_line (server.c:51) ← main (server.c:108)");
    EXPECT_NEAR(lines[0].share, 0.74, 1e-12);
    EXPECT_EQ(lines[1].phrase, "running in __GI___libc_write ← log_line (server.c:51) ← main (server.c:104)");
}

TEST(Profile, FoldedStacksGoOutermostFirstInMicroseconds) {
    server_profile p;
    p.available = true;
    p.while_waiting.push_back(stack_of({{"usleep", "", std::nullopt, false, "", 0},
                                        {"nap between;reads", "", std::nullopt, true, "", 0},
                                        {"serve", "", std::nullopt, true, "", 0}},
                                       0, 0.25));
    p.while_waiting.push_back(stack_of({{"tiny", "", std::nullopt, true, "", 0}}, 0, 0));
    EXPECT_EQ(folded_stacks(p), "serve;nap_between:reads;usleep 250000\n");
}

// The folded file is valid UTF-8 without a control byte, whatever the names hold (they are the
// server binary's, or a saved report's): each is written out as the text report writes it.
TEST(Profile, FoldedStacksHoldOnlyValidUtf8WithoutControlBytes) {
    server_profile p;
    p.available = true;
    p.while_waiting.push_back(
        stack_of({{"evil\x1b]0;owned\x07\tname\r\n\xff\xfe", "", std::nullopt, true, "", 0},
                  {"bidi\u202e;x \x7f\u009b", "", std::nullopt, true, "", 0}},
                 0.5, 0));
    const std::string folded = folded_stacks(p);
    EXPECT_EQ(folded, "bidi\\u202e:x_\\x7f\\u009b;evil\\x1b]0:owned\\x07\\tname\\r\\n\uFFFD\uFFFD 500000\n");
    EXPECT_EQ(valid_utf8(folded), folded);
    for (std::size_t i = 0; i + 1 < folded.size(); ++i)
        EXPECT_FALSE(static_cast<unsigned char>(folded[i]) < 0x20 || folded[i] == 0x7f) << i;
}

TEST(Profile, HintsNameTheProfiledFunction) {
    server_profile p;
    p.available = true;
    const profile_frame usleep{"usleep", "libc.so.6", std::nullopt, false, "/usr/lib/libc.so.6", 2};
    const profile_frame nap{"nap_between_reads", "server.c", 23, true, "/srv/server", 3};
    const profile_frame parse{"parse", "server.c", 40, true, "/srv/server", 3};
    p.while_waiting = {stack_of({usleep, nap}, 0, 0.6), stack_of({parse}, 0.4, 0)};
    hint_figures f;
    f.blocked_sample_share = 0.5;
    f.waiting_samples = WAITING_SAMPLES_MIN;
    // A hint about sleeping gets the sleeping stack, not the largest of any kind.
    std::vector<hint> hints{{"sleeps_while_data_waits", "the server sleeps", {}}};
    name_profiled_functions(hints, p, f);
    ASSERT_EQ(hints.size(), 1U);
    EXPECT_NE(hints[0].text.find("60 % of the busy thread time there: asleep in usleep called from "
                                 "nap_between_reads (server.c:23)"),
              std::string::npos)
        << hints[0].text;
    // No hint about it: one of the profile's own, when the stack holds enough of the time.
    std::vector<hint> none;
    name_profiled_functions(none, p, f);
    ASSERT_EQ(none.size(), 1U);
    EXPECT_EQ(none[0].id, "profile_hot_stack");
    EXPECT_NE(none[0].text.find("nap_between_reads (server.c:23)"), std::string::npos);
    // A stack of the runtime's frames alone, however large, is never where to look first.
    server_profile runtime = p;
    runtime.while_waiting = {stack_of({{"runtime.futex.abi0", "gosrv", std::nullopt, false, "/srv/gosrv", 4},
                                       {"runtime.mPark", "gosrv", std::nullopt, false, "/srv/gosrv", 5}},
                                      0, 0.7),
                             stack_of({parse}, 0.3, 0)};
    std::vector<hint> runtime_hints;
    name_profiled_functions(runtime_hints, runtime, f);
    EXPECT_TRUE(runtime_hints.empty()) << runtime_hints.front().text;
    // Clients that did not wait get none, nor do clients that waited in too few samples to judge.
    hint_figures quiet_figures = f;
    quiet_figures.blocked_sample_share = 0;
    hint_figures few = f;
    few.waiting_samples = WAITING_SAMPLES_MIN - 1;
    for (const hint_figures& figures : {quiet_figures, few}) {
        std::vector<hint> quiet;
        name_profiled_functions(quiet, p, figures);
        EXPECT_TRUE(quiet.empty()) << figures.waiting_samples;
    }
}

// Each hint gets the line of its own cause, whatever hint comes first: the writes on the system
// call hint (though a write runs on a processor), a sleep on the sleep's, a lock on the lock's,
// and the CPU hint only what ran outside the writes.
TEST(Profile, EachHintGetsTheLineOfItsCause) {
    server_profile p;
    p.available = true;
    const auto libc = [](const char* function, std::uint64_t at) {
        return profile_frame{function, "libc.so.6", std::nullopt, false, "/usr/lib/libc.so.6", at};
    };
    const auto own = [](const char* function, int line, std::uint64_t at) {
        return profile_frame{function, "server.c", line, true, "/srv/server", at};
    };
    p.while_waiting = {
        stack_of({libc("__GI___libc_write", 1), own("log_line", 51, 2), own("main", 108, 3)}, 0.35, 0),
        stack_of({libc("__GI___libc_write", 1), own("log_line", 51, 2), own("main", 104, 4)}, 0.15, 0),
        stack_of({libc("__lll_lock_wait", 5), libc("pthread_mutex_lock", 6), own("lookup", 70, 7)}, 0, 0.2),
        stack_of({libc("usleep", 8), own("nap_between_reads", 23, 9)}, 0, 0.12),
        stack_of({own("checksum", 31, 10), own("store", 40, 11)}, 0.1, 0),
        stack_of({libc("__snprintf", 12), own("log_line", 50, 13), own("main", 108, 3)}, 0.08, 0)};
    hint_figures f;
    f.blocked_sample_share = 0.5;
    f.waiting_samples = 40;
    f.read_calls_per_mb = 20;
    f.write_calls_per_mb = 30'000;
    // In the order the table gives them, cpu_bound first.
    std::vector<hint> hints{{"cpu_bound", "CPU-bound", {}, 0.9},
                            {"threads_wait_on_each_other", "locks", {}, 0.1},
                            {"sleeps_while_data_waits", "sleeps", {}, 0.1},
                            {"many_syscalls", "many system calls", {}, 0.1},
                            {"system_time", "system CPU", {}, 0.95}};
    name_profiled_functions(hints, p, f);
    struct expected {
        const char* id;
        const char* names;  // the line its text ends with
        double explains;
    };
    const expected cases[] = {
        {"many_syscalls",
         "50 % of the busy thread time in its write calls, the largest part (35 %) running in "
         "__GI___libc_write called from log_line (server.c:51) ← main (server.c:108)",
         0.5},
        // The same call's: as much explained, its line named once, on the hint before it.
        {"system_time", "system CPU", 0.5},
        {"threads_wait_on_each_other",
         "20 % of the busy thread time there: blocked in pthread_mutex_lock called from "
         "lookup (server.c:70)",
         0.2},
        {"cpu_bound",
         "10 % of the busy thread time there: running in checksum (server.c:31) called from store "
         "(server.c:40)",
         0.18},
        {"sleeps_while_data_waits",
         "12 % of the busy thread time there: asleep in usleep called from "
         "nap_between_reads (server.c:23)",
         0.12},
    };
    ASSERT_EQ(hints.size(), std::size(cases));
    for (std::size_t i = 0; i < hints.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(hints[i].id, cases[i].id);  // ranked by what the profile says they explain
        EXPECT_TRUE(hints[i].text.ends_with(cases[i].names)) << hints[i].text;
        ASSERT_TRUE(hints[i].explains);
        EXPECT_NEAR(*hints[i].explains, cases[i].explains, 1e-9);
        EXPECT_TRUE(hints[i].explains_from.starts_with("profile: ")) << hints[i].explains_from;
    }
    EXPECT_NE(hints[3].explains_from.find("outside its write calls"), std::string::npos)
        << hints[2].explains_from;
}

TEST(Profile, AFunctionNamesTheCallItMakes) {
    for (const char* function : {"write", "__GI___libc_write", "__write_nocancel", "__libc_write",
                                 "syscall.write", "internal/poll.(*FD).Write", "uv__fs_write"})
        EXPECT_TRUE(names_call(function, "write")) << function;
    for (const char* function : {"fwrite_unlocked", "writev", "rewrite", "pthread", "thread"})
        EXPECT_FALSE(names_call(function, function[0] == 'p' || function[0] == 't' ? "read" : "write"))
            << function;
    EXPECT_TRUE(names_call("__GI___libc_read", "read"));
}

}  // namespace
