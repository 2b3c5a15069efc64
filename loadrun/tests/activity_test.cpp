// What a thread is doing, from its syscall line and state: the parser on real lines (one read
// from a thread of this test blocked in a read), the names of the system calls, the classification
// of idle and busy waits, and the hints' rules on figures of their own.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "figures/activity_shares.hpp"
#include "figures/checks.hpp"
#include "figures/hints.hpp"
#include "measure/activity.hpp"
#include "report/activity_text.hpp"
#include "report/hints_text.hpp"
#include "report/schema.hpp"

namespace {

using namespace loadrun;
using namespace std::chrono_literals;

// One row of the parser's table: the text as the syscall file gives it, and what
// parse_syscall_line must make of it. A row that is not blocked expects number -1 and first
// argument 0, so a half-read line may not leave a call or descriptor behind.
struct line_case {
    const char* name;
    std::string text;
    // The kind decides whether number and args mean anything: in these rows a call number of 0 or
    // more comes with blocked and with no other kind.
    syscall_line::kind state;
    // Zero is a real call number here (the row blocked_in_read expects it), so -1 and not 0 stands
    // for no call.
    long number;
    // Unsigned and 64 bits wide because it may be an address as well as a descriptor: the futex
    // row expects the whole of 0x7f50ac000b70 back.
    std::uint64_t first_arg;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row by its name. It has
// to stay in the namespace of line_case, or the row would be printed as raw bytes.
void PrintTo(const line_case& c, std::ostream* out) { *out << c.name; }

// The fixture holds no state; it exists to tie the rows to the TEST_P below.
class SyscallLine : public ::testing::TestWithParam<line_case> {};

// Compares the kind, the number and the first argument of each row. The later arguments are left
// to the live thread below, which also checks its third.
TEST_P(SyscallLine, Parses) {
    const line_case& c = GetParam();
    const syscall_line line = parse_syscall_line(c.text);
    EXPECT_EQ(line.state, c.state);
    EXPECT_EQ(line.number, c.number);
    EXPECT_EQ(line.args[0], c.first_arg);
}

// The call number is decimal and the arguments are hexadecimal with 0x, so "230 0x0 ..." gives 230
// while "0 3 4 ..." is refused. A line starting with -1 is whole with two more fields, but one
// that names a call and stops after two arguments is unreadable, as is a number below -1. The
// trailing newline may be absent. The lambda at the end makes the test names, which must be unique
// and hold nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Activity, SyscallLine,
    ::testing::Values(
        line_case{"running", "running\n", syscall_line::kind::running, -1, 0},
        line_case{
            "blocked_in_read",
            "0 0x3 0x7f1be0cbf000 0x20000 0x7f1be0d50b60 0xffffffff 0x0 0x7ffcae64dc48 0x7f1be0e392ad\n",
            syscall_line::kind::blocked, 0, 3},
        line_case{"asleep",
                  "230 0x0 0x0 0x7ffc8b6910c0 0x7ffc8b691100 0x0 0x0 0x7ffc8b6910a8 0x7fc3d9fd4503\n",
                  syscall_line::kind::blocked, 230, 0},
        line_case{"futex_without_newline",
                  "202 0x7f50ac000b70 0x189 0x0 0x0 0x0 0xffffffff 0x7ffd4fea8710 0x7f50b24a3f16",
                  syscall_line::kind::blocked, 202, 0x7f50ac000b70},
        line_case{"kernel_thread", "-1 0x0 0x0\n", syscall_line::kind::outside, -1, 0},
        line_case{"outside_a_call", "-1 0x7ffd2b1b0c58 0x7f2a4e8d1a2b\n", syscall_line::kind::outside, -1, 0},
        line_case{"unreadable_file", "", syscall_line::kind::unreadable, -1, 0},
        line_case{"cut_short", "0 0x3 0x7f1be0cbf000", syscall_line::kind::unreadable, -1, 0},
        line_case{"not_hexadecimal", "0 3 4 5 6 7 8 9 10\n", syscall_line::kind::unreadable, -1, 0},
        line_case{"below_minus_one", "-2 0x0 0x0\n", syscall_line::kind::unreadable, -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads the syscall file of a second thread of this process while that thread sits in a read of an
// empty pipe, so the parser meets a line the running kernel wrote. The kernel may refuse this file
// to a process without the right to trace the thread; a process may look at its own threads.
TEST(Activity, ALiveThreadBlockedInAReadShowsTheCallAndItsDescriptor) {
    std::array<int, 2> pipe_ends{};
    ASSERT_EQ(::pipe(pipe_ends.data()), 0);
    // Zero means that the reader has not started yet; no thread has that id. It is atomic because
    // the main thread spins on it while the reader stores it.
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
        // The file is named by the kernel's thread id, which std::thread does not give, so the
        // reader asks for it itself. It is stored before the read begins, and the main thread may
        // therefore look too early; the loop below allows for that.
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        char byte = 0;
        (void)::read(pipe_ends[0], &byte, 1);
    });
    while (tid == 0) std::this_thread::yield();
    // Built after the spin above has seen a nonzero id; with 0 the path would name no thread.
    const std::string path = "/proc/self/task/" + std::to_string(tid.load()) + "/syscall";
    syscall_line line;
    // Until the thread is in its read, the file says it runs.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        // Opened afresh on each attempt, since the kernel writes the text when it is read and a
        // stream that has reached its end would give nothing new.
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        line = parse_syscall_line(text.str());
        if (line.state == syscall_line::kind::blocked) break;
        // With 2000 attempts of at least 1 ms, the reader gets two seconds or more to reach its
        // read before the checks below fail, and the test cannot hang here.
        std::this_thread::sleep_for(1ms);
    }
    // The checks up to the write do not end the test when they fail, so the reader is still
    // released and joined. Destroying a std::thread that is still joinable would end the whole
    // process.
    EXPECT_EQ(line.state, syscall_line::kind::blocked);
    EXPECT_EQ(syscall_name(line.number), "read");
    // The first argument of read is the descriptor; this is the value that classification uses to
    // look up what a thread waits on.
    EXPECT_EQ(line.args[0], static_cast<std::uint64_t>(pipe_ends[0]));
    // The third argument is the byte count asked for, 1 above. It shows that the arguments keep
    // their places and are not just right in the first one.
    EXPECT_EQ(line.args[2], 1U);
    // This byte ends the reader's blocking read. It has to come before the join, which would
    // otherwise wait for ever.
    ASSERT_EQ(::write(pipe_ends[1], "x", 1), 1);
    reader.join();
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    // A file that is not there reads as nothing.
    EXPECT_EQ(parse_syscall_line({}).state, syscall_line::kind::unreadable);
}

// The literal numbers 0 and 335 belong to the x86-64 table; the other names go through the SYS_
// constants of the headers. A number without a name gives an empty string, so a caller can tell it
// from a call.
TEST(Activity, SystemCallNames) {
    EXPECT_EQ(syscall_name(0), "read");
    EXPECT_EQ(syscall_name(SYS_futex), "futex");
    EXPECT_EQ(syscall_name(SYS_clock_nanosleep), "clock_nanosleep");
    EXPECT_EQ(syscall_name(SYS_fsync), "fsync");
    EXPECT_EQ(syscall_name(SYS_epoll_wait), "epoll_wait");
    // The numbers jump after 334 and go on at 424, so this call lies beyond the gap tested next: a
    // table that stopped at the gap would miss it.
    EXPECT_EQ(syscall_name(SYS_futex_waitv), "futex_waitv");
    EXPECT_EQ(syscall_name(335), "");  // a gap in the table
    // The parser gives -1 where a thread is in no call, so this value does reach the lookup and
    // must not be used as an index.
    EXPECT_EQ(syscall_name(-1), "");
    // Far beyond the table's end; it has to yield the empty name like the gap does.
    EXPECT_EQ(syscall_name(100000), "");
}

// Makes a blocked line without going through the parser. Arguments that are not given are zero:
// blocked(SYS_read, {5}) has descriptor 5 in args[0] and 0 in the other five.
syscall_line blocked(long number, std::array<std::uint64_t, 6> args = {}) {
    syscall_line line;
    line.state = syscall_line::kind::blocked;
    line.number = number;
    line.args = args;
    return line;
}

// One moment of a thread as the sampler would see it, and the activity it must be given. The
// fields up to sibling_running go in; what and on are expected back.
struct classify_case {
    const char* name;
    // The state letter of the kernel: R runnable, S asleep, D in an uninterruptible wait, Z ended
    // but not yet reaped.
    char state;
    syscall_line call;
    descriptor_view fd;      // what descriptor args[0] is
    // Poll and epoll name no single connection in their arguments, so their rows turn on whether
    // bytes wait anywhere in the process: without them SYS_poll is idle, with them SYS_epoll_wait
    // keeps its name.
    bool process_has_bytes;  // for the polls
    // These matter in the futex rows. A parked wait is idle. A wait with a timeout, by a thread
    // that switched beside a running sibling, counts as running, since it is taking turns; with no
    // sibling running the same call is futex. A wait without a timeout stays futex even when both
    // flags are set.
    bool parked, switched, sibling_running;
    std::optional<std::string> what;  // nullopt: nothing to say
    // What the activity was on: the connection's name when a read has bytes waiting, and empty in
    // the other rows, the idle read included.
    std::string on;
};

// A connection with so many bytes unread. The count decides the outcome: with 0 unread a blocked
// read is idle, with 4096 the call is named together with the connection.
descriptor_view connection(const char* name, std::uint64_t unread) {
    return {descriptor_view::kind::connection, name, unread};
}

// FUTEX_WAIT is 0 and the private flag 128, so the sum is the flag alone. It goes in args[1],
// where futex takes its operation.
constexpr std::uint64_t WAIT_PRIVATE = 128;         // FUTEX_WAIT | FUTEX_PRIVATE_FLAG
// The parts are 0x100 for the realtime clock, 0x80 for private and 9 for the bitset wait. The rows
// that write 0x89 are the same wait without the realtime clock.
constexpr std::uint64_t WAIT_BITSET_CLOCK = 0x189;  // FUTEX_WAIT_BITSET, private, realtime clock
// It is in the set of thread ids that the test passes on. A join waits on a futex whose expected
// value, args[2], is the id of the thread being joined, so the row with this value is idle, while
// the lock wait with value 2 matches no id and is a futex wait.
constexpr pid_t OTHER_THREAD = 4242;

void PrintTo(const classify_case& c, std::ostream* out) { *out << c.name; }

// A stateless fixture; its rows are listed after the constants they use.
class Classify : public ::testing::TestWithParam<classify_case> {};

// Calls classify with the row's answers in place of a real process. The two callables stand for
// the lookups classify may make, the descriptor in args[0] and whether the process has unread
// bytes, so no descriptor has to exist.
TEST_P(Classify, NamesTheActivity) {
    const classify_case& c = GetParam();
    // The inputs take a pointer to this set, so it has to outlive the call to classify.
    const std::set<pid_t> tids{100, OTHER_THREAD};
    classify_inputs in;
    in.state = c.state;
    in.call = c.call;
    in.tids = &tids;
    in.parked = c.parked;
    in.switched = c.switched;
    in.sibling_running = c.sibling_running;
    // The first callable ignores the descriptor number and answers with the row's view, so the 5,
    // 3 and 7 in the rows are free choices.
    const auto activity = classify(
        in, [&](std::uint64_t) { return c.fd; }, [&] { return c.process_has_bytes; });
    // Compares whether there is an answer before what it is. Past the return below both sides hold
    // a value, and *c.what may be read.
    ASSERT_EQ(activity.has_value(), c.what.has_value());
    if (!activity) return;
    EXPECT_EQ(activity->what, *c.what);
    EXPECT_EQ(activity->on, c.on);
}

// The line of a thread that was on a processor when its syscall file was read. Together with state
// S it makes the row of a thread that woke between the two reads, where the later evidence wins
// and the answer is running.
const syscall_line RUNNING_LINE = [] {
    syscall_line line;
    line.state = syscall_line::kind::running;
    return line;
}();
// A line left at its defaults, with no call in it. The rows for R, D and Z use it to show that
// those states are settled without the call, and the row for S shows that an unknown sleep is left
// out instead of guessed.
const syscall_line UNREADABLE_LINE{};

// Many rows come in pairs that differ in one input. A read of an empty connection is idle, one
// with 4096 bytes unread is named; an accept is idle with 0 waiting and named with 1. A pipe is
// neither connection nor listener, so its read is named although its count is 0. Waiting for a
// child is idle, whereas a sleep or an fsync is busy without any bytes being looked at.
INSTANTIATE_TEST_SUITE_P(
    Activity, Classify,
    ::testing::Values(
        classify_case{"state_r_runs", 'R', UNREADABLE_LINE, {}, false, false, false, false, "running", ""},
        classify_case{"state_d_waits_on_the_disk", 'D', UNREADABLE_LINE, {}, false, false, false, false, "disk", ""},
        classify_case{"ended_says_nothing", 'Z', UNREADABLE_LINE, {}, false, false, false, false, std::nullopt, ""},
        classify_case{"asleep_unreadable_says_nothing", 'S', UNREADABLE_LINE, {}, false, false, false, false,
                      std::nullopt, ""},
        classify_case{"woke_between_the_reads", 'S', RUNNING_LINE, {}, false, false, false, false, "running", ""},
        classify_case{"read_of_an_empty_connection_is_idle", 'S', blocked(SYS_read, {5}),
                      connection("store connection", 0), false, false, false, false, "idle", ""},
        classify_case{"read_with_bytes_waiting_names_the_connection", 'S', blocked(SYS_recvfrom, {5}),
                      connection("lookup connection", 4096), false, false, false, false, "recvfrom",
                      "lookup connection"},
        classify_case{"accept_on_an_idle_listener", 'S', blocked(SYS_accept4, {3}),
                      {descriptor_view::kind::listener, "", 0}, false, false, false, false, "idle", ""},
        classify_case{"accept_with_a_connection_waiting", 'S', blocked(SYS_accept, {3}),
                      {descriptor_view::kind::listener, "", 1}, false, false, false, false, "accept", ""},
        classify_case{"read_of_a_pipe_is_not_idle", 'S', blocked(SYS_read, {7}), {descriptor_view::kind::other, "", 0},
                      false, false, false, false, "read", ""},
        classify_case{"poll_with_nothing_to_read", 'S', blocked(SYS_poll), {}, false, false, false, false, "idle", ""},
        classify_case{"epoll_while_bytes_wait", 'S', blocked(SYS_epoll_wait), {}, true, false, false, false,
                      "epoll_wait", ""},
        classify_case{"waiting_for_a_child", 'S', blocked(SYS_wait4), {}, false, false, false, false, "idle", ""},
        classify_case{"sleep", 'S', blocked(SYS_clock_nanosleep), {}, false, false, false, false, "clock_nanosleep",
                      ""},
        classify_case{"fsync", 'S', blocked(SYS_fsync), {}, false, false, false, false, "fsync", ""},
        classify_case{"join_waits_on_a_thread_id", 'S', blocked(SYS_futex, {0x7f00, 9, OTHER_THREAD}), {}, false,
                      false, false, false, "idle", ""},
        classify_case{"lock_wait", 'S', blocked(SYS_futex, {0x7f00, WAIT_PRIVATE, 2}), {}, false, false, true, true,
                      "futex", ""},
        classify_case{"parked_lock_wait_is_idle", 'S', blocked(SYS_futex, {0x7f00, WAIT_BITSET_CLOCK, 0}), {}, false,
                      true, false, false, "idle", ""},
        classify_case{"turn_on_a_lock_beside_a_running_thread", 'S',
                      blocked(SYS_futex, {0x7f00, 0x89, 0, 0x7ffd1000}), {}, false, false, true, true, "running",
                      ""},
        classify_case{"timed_wait_with_nobody_running", 'S', blocked(SYS_futex, {0x7f00, 0x89, 0, 0x7ffd1000}), {},
                      false, false, true, false, "futex", ""},
        classify_case{"blocked_outside_a_call", 'S', [] {
                          // Asleep, yet in no system call: what is left is a thread that blocked
                          // in the kernel on its own memory access, which is reported as
                          // page_fault.
                          syscall_line line;
                          line.state = syscall_line::kind::outside;
                          return line;
                      }(),
                      {}, false, false, false, false, "page_fault", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Figures of a server that kept its clients waiting, with `busy` shares to fill in.
hint_figures waited_on() {
    // The base of most rows below: with nothing added, these figures fire no rule, so what a row
    // sets on top is what makes its hint fire. Raising one here can change the expected set of
    // many rows at once.
    hint_figures f;
    // Clients blocked in half their samples. The rows that lower this to 0.05 or 0.02 fire nothing
    // even with the server running 90 or 100 % of its busy samples.
    f.blocked_sample_share = 0.5;
    f.waiting_samples = 40;
    // Weighs the shares that are taken of busy samples: a row with 3 here and all of them running
    // is not called CPU-bound once most of the waiting was parked.
    f.busy_thread_samples = 80;
    // More than one, so that a thread filling one core leaves others free; the row with a single
    // processor shows the saturation hint falling silent.
    f.processors = 4;
    f.cpu_s_per_gb = 1.5;
    // Agrees with the size below: 20 reads of 50,000 bytes make 1 MB. Rows that change one of the
    // two change the other as well, or the figures would contradict each other.
    f.read_calls_per_mb = 20;
    f.write_calls_per_mb = 0;
    f.bytes_per_read = 50'000;
    return f;
}

// A set of figures and the whole set of hints it must give; an empty set means that no rule may
// fire.
struct hint_case {
    const char* name;
    hint_figures figures;
    // Compared for equality, so a hint too many fails as surely as one missing. A set has no
    // order; the ranking is tested under HintRules.
    std::set<std::string> ids;
};

void PrintTo(const hint_case& c, std::ostream* out) { *out << c.name; }

class Hints : public ::testing::TestWithParam<hint_case> {};

// Runs the whole table on a row's figures, then asks the rule behind each hint again by itself,
// which ties the hint's id to the rule that claims it.
TEST_P(Hints, FireOnTheirFiguresOnly) {
    const hint_case& c = GetParam();
    std::set<std::string> ids;
    for (const hint& h : hints_for(c.figures)) {
        ids.insert(h.id);
        EXPECT_FALSE(h.text.empty()) << h.id;
        EXPECT_FALSE(h.figures.empty()) << h.id;
        // Given by the rule of its id in the table, with the share of the waiting it explains and
        // what that share is of.
        const hint_rule* rule = hint_rule_of(h.id);
        // Stops the test here, as the next line calls through this pointer.
        ASSERT_NE(rule, nullptr) << h.id;
        // Fired with no earlier rule on record, the rule must give its own hint. If it gives none,
        // value_or puts an empty hint in its place and the comparison fails instead of reading an
        // empty optional.
        EXPECT_EQ(rule->fire(c.figures, rules_fired{}).value_or(hint{}).id, h.id);
        // An optional that must be set before the two range checks read it; the share is a
        // fraction from 0 to 1, not a percentage.
        ASSERT_TRUE(h.explains) << h.id;
        EXPECT_GE(*h.explains, 0) << h.id;
        EXPECT_LE(*h.explains, 1) << h.id;
        EXPECT_FALSE(h.explains_from.empty()) << h.id;
    }
    // The ids were gathered in a set, so a rule that fired twice would not show here.
    EXPECT_EQ(ids, c.ids);
}

// A one-thread server that writes a log line a record, unbuffered: its one thread runs all the
// time, most of it in the kernel for its write calls. The writes lead, and the CPU hints come
// after them, worded for system time.
hint_figures write_bound() {
    auto f = waited_on();
    f.running = 1.0;
    // One thread fills one core and the others use nothing, which with 15 processors is the shape
    // that one_core_saturated looks for.
    f.busiest_thread_cores = 1.0;
    f.other_threads_cores = 0;
    f.busiest_thread = "log_server";
    f.processors = 15;
    f.cpu_s_per_gb = 19.0;
    // 16 reads of 62,000 bytes come to about 1 MB, so the reads are large and few and the trouble
    // lies in the writes alone.
    f.read_calls_per_mb = 16;
    f.write_calls_per_mb = 35'135;
    f.bytes_per_read = 62'000;
    // User and system time add up to 3.26 s, of which 2.59 s is system: 79 %. The test below
    // splits the explained share along this line, and swapping the two values turns the verdict
    // round.
    f.user_s = 0.67;
    f.sys_s = 2.59;
    return f;
}

// Checks which hint leads, what share of the waiting each one explains, and that the wording
// follows the split between user and system time. The second half swaps that split and expects the
// opposite advice.
TEST(HintRules, AWriteBoundServerLeadsWithItsWriteCalls) {
    const auto hints = hints_for(write_bound());
    ASSERT_FALSE(hints.empty());
    EXPECT_EQ(hints.front().id, "many_syscalls");
    // The number is written with a thousands separator, and as a count per MB read because this
    // server's reads were counted.
    EXPECT_NE(hints.front().text.find("35,135 write calls per MB read"), std::string::npos)
        << hints.front().text;
    // 2.59 / 3.26 is about 0.79: with the one thread running all the time, the write calls are
    // credited with the system part of its CPU.
    EXPECT_NEAR(*hints.front().explains, 2.59 / 3.26, 1e-9);
    // The position of each id in the ranked list, so that the order can be checked without fixing
    // the whole list.
    std::map<std::string, std::size_t> place;
    for (std::size_t i = 0; i < hints.size(); ++i) place[hints[i].id] = i;
    for (const char* below : {"cpu_bound", "one_core_saturated"}) {
        // Asked before place[below] is used, because operator[] on a missing id would insert it
        // with position 0.
        ASSERT_TRUE(place.contains(below)) << below;
        EXPECT_GT(place[below], place["many_syscalls"]) << below;
        const std::string& text = hints[place[below]].text;
        // Not advice for the server's own code: the time was the kernel's, in the calls.
        EXPECT_EQ(text.find("parse and copy less"), std::string::npos) << text;
        EXPECT_EQ(text.find("split that thread's work"), std::string::npos) << text;
        // The CPU hints still fire, but have to say where the time went: 2.59 of 3.26 s, rounded
        // to 79 %.
        EXPECT_NE(text.find("79 % of its CPU was system time"), std::string::npos) << text;
        // The remaining user part, about 0.21. With the 0.79 of the writes it makes the whole, so
        // the same CPU time is not credited to both causes.
        EXPECT_NEAR(*hints[place[below]].explains, 0.67 / 3.26, 1e-9) << below;
    }
    // Largest first.
    for (std::size_t i = 1; i < hints.size(); ++i) EXPECT_GE(*hints[i - 1].explains, *hints[i].explains);
    // The same threads spending their CPU in their own code: the CPU hints lead, with the advice
    // for it, and the writes (few of them) say nothing.
    auto own = write_bound();
    // The same 3.26 s with the parts exchanged, so that 79 % is now the server's own code.
    own.user_s = 2.59;
    own.sys_s = 0.67;
    // Lowered from 35,135 because the number of writes could otherwise still fire many_syscalls;
    // the expected count of two hints rules that out.
    own.write_calls_per_mb = 2;
    const auto cpu = hints_for(own);
    // Stops the test unless there are exactly two, since both are indexed below.
    ASSERT_EQ(cpu.size(), 2U);
    EXPECT_EQ(cpu[0].id, "cpu_bound");
    EXPECT_NE(cpu[0].text.find("parse and copy less"), std::string::npos) << cpu[0].text;
    EXPECT_EQ(cpu[1].id, "one_core_saturated");  // as much as cpu_bound: after it in the table
    EXPECT_NE(cpu[1].text.find("split that thread's work"), std::string::npos) << cpu[1].text;
}

// Of hints that explain as much, the table's order; a hint of no rule comes after the rules'.
TEST(HintRules, HintsThatExplainAsMuchKeepTheTablesOrder) {
    // The three hints at 0.4 stand here in the reverse of the order expected. A stable sort on the
    // share alone would leave them so, and the test would fail: ties have to be settled by the
    // table.
    std::vector<hint> hints{{"profile_hot_stack", "", {}, 0.4},
                            {"system_time", "", {}, 0.4},
                            {"memory_per_record", "", {}, 0.0},
                            {"many_syscalls", "", {}, 0.4},
                            {"sleeps_while_data_waits", "", {}, 0.7}};
    // Sorts in place. Expected are 0.7 first, then the three at 0.4 with the one that has no rule
    // last among them, then 0.0.
    rank_hints(hints);
    std::vector<std::string> ids;
    ids.reserve(hints.size());
    for (const auto& h : hints) ids.push_back(h.id);
    // profile_hot_stack comes after the rules it ties with but still before memory_per_record: the
    // share is compared first, and having no rule matters only in a tie.
    EXPECT_EQ(ids, (std::vector<std::string>{"sleeps_while_data_waits", "many_syscalls", "system_time",
                                             "profile_hot_stack", "memory_per_record"}));
    // Clients that did not wait: nothing of their waiting is explained, and the table's order holds.
    auto quiet = write_bound();
    // With clients blocked in 1 % of their samples there is no waiting to explain. A missing share
    // would read as -1 below and fail, so it has to be set, and to 0.
    quiet.blocked_sample_share = 0.01;
    for (const auto& h : hints_for(quiet)) EXPECT_EQ(h.explains.value_or(-1), 0) << h.id;
}

// A rule's function says what its own figures say; that another rule named the wait first is the
// table's to apply, by the rules each one defers to.
TEST(HintRules, ARuleThatDefersToAnotherIsHeldBackByTheTableNotByItsFunction) {
    // Figures that satisfy three rules at once: asleep in 0.8 of the busy samples, parked for 0.8
    // of the waiting, and 9 of 10 CPU seconds spent in the system. Which of them is reported is
    // then purely a matter of who defers to whom.
    auto f = waited_on();
    f.sleeping = 0.8;
    f.parked_share = 0.8;
    f.user_s = 1;
    f.sys_s = 9;
    const hint_rule* parked = hint_rule_of("data_waits_while_parked");
    const hint_rule* system = hint_rule_of("system_time");
    ASSERT_NE(parked, nullptr);
    ASSERT_NE(system, nullptr);
    // An empty rules_fired says that no earlier rule has spoken, so nothing can hold these two
    // back and their own conditions are tested alone.
    EXPECT_TRUE(parked->fire(f, rules_fired{}));
    EXPECT_TRUE(system->fire(f, rules_fired{}));
    std::vector<std::string> ids;
    for (const hint& h : hints_for(f)) ids.push_back(h.id);
    // Through the table the sleep speaks first, and both others give way to it although their
    // figures qualify.
    EXPECT_EQ(ids, std::vector<std::string>{"sleeps_while_data_waits"});
    // Without the sleep, the parked connection is the wait named, and the system time still defers.
    f.sleeping = 0;
    // Emptied before the second pass, or the id of the first would still be in the list.
    ids.clear();
    for (const hint& h : hints_for(f)) ids.push_back(h.id);
    EXPECT_EQ(ids, std::vector<std::string>{"data_waits_while_parked"});
    // Every rule defers only to rules before it, and names none that is not in the table.
    for (const hint_rule& rule : hint_rules())
        for (const hint_rule_id other : rule.defers_to)
            EXPECT_LT(static_cast<std::size_t>(other), static_cast<std::size_t>(rule.rule)) << rule.id;
    // The lookup gives null for an id outside the table, which callers have to expect from hints
    // that did not come from a rule.
    EXPECT_EQ(hint_rule_of("profile_hot_stack"), nullptr) << "the profile's own hint is no rule's";
}

// The lambdas fill in the figures that matter and are called on the spot. Rows that start from
// waited_on() have clients that waited; those that start from a bare hint_figures test rules that
// need no waiting, for memory and for small reads.
INSTANTIATE_TEST_SUITE_P(Activity, Hints,
                         ::testing::Values(hint_case{"kept_up_and_lean",
                                                     [] {
                                                         // Quiet on all counts: the server runs in all its
                                                         // busy samples, but clients were blocked in just 2 %
                                                         // of theirs. Growth of 300 MiB over 20 million
                                                         // records is about 16 bytes a record, and 30 reads
                                                         // of 33,000 bytes make 1 MB.
                                                         hint_figures f;
                                                         f.blocked_sample_share = 0.02;
                                                         f.waiting_samples = 2;
                                                         f.busy_thread_samples = 4;
                                                         f.running = 1.0;
                                                         f.processors = 4;
                                                         f.cpu_s_per_gb = 1.4;
                                                         f.rss_growth_mib = 300;
                                                         f.store_records = 20'000'000;
                                                         f.read_calls_per_mb = 30;
                                                         f.write_calls_per_mb = 2;
                                                         f.bytes_per_read = 33'000;
                                                         return f;
                                                     }(),
                                                     {}},
                                           hint_case{"sleeps",
                                                     [] {
                                                         auto f = waited_on();
                                                         f.sleeping = 0.8;
                                                         f.sleep_call = "clock_nanosleep";
                                                         return f;
                                                     }(),
                                                     {"sleeps_while_data_waits"}},
                                           hint_case{"cpu_bound",
                                                     [] {
                                                         // CPU-bound, with the work spread: the busiest
                                                         // thread uses 0.6 of a core and the others as much
                                                         // together, so no single core is the limit and
                                                         // one_core_saturated stays out.
                                                         auto f = waited_on();
                                                         f.running = 0.6;
                                                         f.busiest_thread_cores = 0.6;
                                                         f.other_threads_cores = 0.6;
                                                         return f;
                                                     }(),
                                                     {"cpu_bound"}},
                                           hint_case{"running_but_the_clients_never_waited",
                                                     [] {
                                                         // 0.9 of the busy samples running is well past the
                                                         // 0.50 that cpu_bound asks for, but clients blocked
                                                         // in 5 % of their samples leave nothing to complain
                                                         // of.
                                                         auto f = waited_on();
                                                         f.running = 0.9;
                                                         f.blocked_sample_share = 0.05;
                                                         return f;
                                                     }(),
                                                     {}},
                                           hint_case{"lock",
                                                     [] {
                                                         auto f = waited_on();
                                                         f.futex = 0.5;
                                                         return f;
                                                     }(),
                                                     {"threads_wait_on_each_other"}},
                                           hint_case{"disk",
                                                     [] {
                                                         // 0.3 is enough for the disk rule; the quiet case at
                                                         // the end of the file has 0.25, which is not.
                                                         auto f = waited_on();
                                                         f.disk = 0.3;
                                                         f.disk_call = "fsync";
                                                         return f;
                                                     }(),
                                                     {"waits_on_disk"}},
                                           hint_case{"one_core_saturated_and_cpu_bound",
                                                     [] {
                                                         // Here 0.97 of a core is in one thread and 0.1 in
                                                         // the others, so both hints hold: the server runs
                                                         // most of the time, and one thread is its limit.
                                                         auto f = waited_on();
                                                         f.running = 0.7;
                                                         f.busiest_thread_cores = 0.97;
                                                         f.other_threads_cores = 0.1;
                                                         return f;
                                                     }(),
                                                     {"cpu_bound", "one_core_saturated"}},
                                           hint_case{"one_busy_thread_on_one_processor",
                                                     [] {
                                                         // The same 0.97 on a machine with one processor:
                                                         // splitting the thread's work could gain nothing, so
                                                         // the hint must not fire.
                                                         auto f = waited_on();
                                                         f.busiest_thread_cores = 0.97;
                                                         f.processors = 1;
                                                         return f;
                                                     }(),
                                                     {}},
                                           hint_case{"memory_per_record",
                                                     [] {
                                                         // 2300 MiB over 20 million records is about 121
                                                         // bytes a record. Nothing is said of waiting
                                                         // clients, because this rule does not depend on
                                                         // them.
                                                         hint_figures f;
                                                         f.rss_growth_mib = 2300;
                                                         f.store_records = 20'000'000;
                                                         return f;
                                                     }(),
                                                     {"memory_per_record"}},
                                           hint_case{"little_memory_grown",
                                                     [] {
                                                         // About 419 bytes a record, more than in the row
                                                         // above that fires, yet only 40 MiB in all: growth
                                                         // this small is not worth a hint whatever the ratio.
                                                         hint_figures f;
                                                         f.rss_growth_mib = 40;
                                                         f.store_records = 100'000;
                                                         return f;
                                                     }(),
                                                     {}},
                                           hint_case{"reads_of_a_few_records",
                                                     [] {
                                                         // 30,000 reads of 33 bytes make about 1 MB. It is
                                                         // the small size of the reads that is named, not the
                                                         // number of system calls.
                                                         hint_figures f;
                                                         f.read_calls_per_mb = 30'000;
                                                         f.write_calls_per_mb = 0;
                                                         f.bytes_per_read = 33;
                                                         return f;
                                                     }(),
                                                     {"many_small_reads"}},
                                           hint_case{"reads_of_a_batch_each_from_clients_that_pause",
                                                     [] {
                                                         // 400 reads of 2,500 bytes make 1 MB. Reads of this
                                                         // size come from clients that send in batches and
                                                         // pause, which is no fault of the server's, so
                                                         // nothing fires.
                                                         hint_figures f;
                                                         f.read_calls_per_mb = 400;
                                                         f.write_calls_per_mb = 0;
                                                         f.bytes_per_read = 2'500;
                                                         return f;
                                                     }(),
                                                     {}},
                                           hint_case{"a_write_per_record",
                                                     [] {
                                                         // 60 of 139 CPU seconds are system time, 43 %, too
                                                         // little for system_time. The row further down with
                                                         // 132 of 211, about 63 %, gets both hints.
                                                         auto f = waited_on();
                                                         f.write_calls_per_mb = 37'800;
                                                         f.user_s = 79;
                                                         f.sys_s = 60;
                                                         return f;
                                                     }(),
                                                     {"many_syscalls"}},
                                           // Its reads were recv, which the kernel does not count:
                                           // the writes per MB received alone.
                                           hint_case{"a_write_per_record_read_with_recv",
                                                     [] {
                                                         // The read figures are emptied, not set to zero: the
                                                         // reads are unknown. The rule has to work from the
                                                         // writes alone, and 3.8 of 5.1 s system, about 75 %,
                                                         // brings in system_time too.
                                                         auto f = waited_on();
                                                         f.read_calls_per_mb.reset();
                                                         f.bytes_per_read.reset();
                                                         f.per_mb_received = true;
                                                         f.write_calls_per_mb = 1'900;
                                                         f.user_s = 1.3;
                                                         f.sys_s = 3.8;
                                                         return f;
                                                     }(),
                                                     {"many_syscalls", "system_time"}},
                                           hint_case{"a_write_per_batch_read_with_recv",
                                                     [] {
                                                         // 400 writes per MB received is a write for each
                                                         // batch and stays below the rule, where 1,900 fires
                                                         // it.
                                                         auto f = waited_on();
                                                         f.read_calls_per_mb.reset();
                                                         f.bytes_per_read.reset();
                                                         f.per_mb_received = true;
                                                         f.write_calls_per_mb = 400;
                                                         return f;
                                                     }(),
                                                     {}},
                                           hint_case{"a_write_per_record_and_the_system_cpu_dominates",
                                                     [] {
                                                         auto f = waited_on();
                                                         f.write_calls_per_mb = 37'800;
                                                         f.user_s = 79;
                                                         f.sys_s = 132;
                                                         return f;
                                                     }(),
                                                     {"many_syscalls", "system_time"}},
                                           hint_case{"system_cpu_as_loadcheck_spends_it",
                                                     [] {
                                                         // 75 % system time would fire the rule, but 0.4 s a
                                                         // GB is just a third more than the 0.3 of the
                                                         // baseline: moving the data costs that much anyway.
                                                         // The same 2 and 6 seconds without a baseline do
                                                         // fire, in the test of the hint's text below.
                                                         auto f = waited_on();
                                                         f.user_s = 2;
                                                         f.sys_s = 6;
                                                         f.sys_s_per_gb = 0.4;
                                                         f.baseline_sys_s_per_gb = 0.3;
                                                         return f;
                                                     }(),
                                                     {}},
                                           hint_case{"loadcheck_itself_flooded",
                                                     [] {
                                                         // System time is 5 of 6 s, about 83 %, but the
                                                         // server measured is loadcheck itself, so there is
                                                         // nothing to hold against it.
                                                         auto f = waited_on();
                                                         f.user_s = 1;
                                                         f.sys_s = 5;
                                                         f.is_loadcheck = true;
                                                         return f;
                                                     }(),
                                                     {}},
                                           hint_case{"parked_with_no_wait_named",
                                                     [] {
                                                         // No busy activity is filled in, so the parked share
                                                         // alone has to carry the hint.
                                                         auto f = waited_on();
                                                         f.parked_share = 0.8;
                                                         f.parked_on = "lookup connection";
                                                         f.parked_unread_mb = 0.118;
                                                         return f;
                                                     }(),
                                                     {"data_waits_while_parked"}},
                                           // The few busy samples ran, but in most samples in
                                           // which clients waited none of its threads ran or read:
                                           // parked, not CPU-bound.
                                           hint_case{"parked_mostly_with_its_few_busy_samples_running",
                                                     [] {
                                                         // Three busy samples, down from 80, so running at
                                                         // 1.0 rests on very little, while 0.76 of the
                                                         // waiting was parked.
                                                         auto f = waited_on();
                                                         f.busy_thread_samples = 3;
                                                         f.running = 1.0;
                                                         f.parked_share = 0.76;
                                                         f.parked_on = "lookup connection";
                                                         return f;
                                                     }(),
                                                     {"data_waits_while_parked"}},
                                           hint_case{"running_and_parked_now_and_then",
                                                     [] {
                                                         // The counterpart of the row above: 80 busy samples
                                                         // with 0.9 running support cpu_bound, and a parked
                                                         // share of 0.25 is still enough to be mentioned
                                                         // beside it.
                                                         auto f = waited_on();
                                                         f.running = 0.9;
                                                         f.parked_share = 0.25;
                                                         return f;
                                                     }(),
                                                     {"cpu_bound", "data_waits_while_parked"}},
                                           hint_case{"parked_all_in_housekeeping",
                                                     [] {
                                                         // With no busy sample there is nothing to take
                                                         // shares of; the parked share is measured apart from
                                                         // them and must fire all the same.
                                                         auto f = waited_on();
                                                         f.busy_thread_samples = 0;
                                                         f.parked_share = 0.8;
                                                         return f;
                                                     }(),
                                                     {"data_waits_while_parked"}},
                                           hint_case{"parked_and_asleep_said_once",
                                                     [] {
                                                         // Both figures describe the same wait, so the sleep
                                                         // is reported and the parked hint defers to it.
                                                         auto f = waited_on();
                                                         f.sleeping = 0.8;
                                                         f.parked_share = 0.8;
                                                         return f;
                                                     }(),
                                                     {"sleeps_while_data_waits"}},
                                           hint_case{"parked_with_the_system_cpu_its_naps_cost",
                                                     [] {
                                                         // 16 of 26 s is about 62 % system time, near the
                                                         // share that fires system_time in another row, but
                                                         // here that rule gives way to the parked wait.
                                                         auto f = waited_on();
                                                         f.parked_share = 0.5;
                                                         f.user_s = 10;
                                                         f.sys_s = 16;
                                                         return f;
                                                     }(),
                                                     {"data_waits_while_parked"}},
                                           hint_case{"parked_now_and_then",
                                                     [] {
                                                         // A tenth of the waiting is too little to name,
                                                         // against the 0.25 above that is enough.
                                                         auto f = waited_on();
                                                         f.parked_share = 0.1;
                                                         return f;
                                                     }(),
                                                     {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the JSON form: each figure carries its value as a number and its threshold as text, so a
// reader can see how far past the bound it was.
TEST(Activity, HintsCarryTheirFiguresAndThresholdsInJson) {
    auto f = waited_on();
    f.running = 0.75;
    // The base has 1.5 CPU seconds a GB, so the ratio to this baseline is 3.0, which has to appear
    // both in the text and among the figures.
    f.baseline_cpu_s_per_gb = 0.5;
    const auto json = hints_json(hints_for(f));
    ASSERT_EQ(json.size(), 1U);
    EXPECT_EQ(json[0].at("id"), "cpu_bound");
    EXPECT_NE(json[0].at("text").get<std::string>().find("3.0 times loadcheck's"), std::string::npos)
        << json[0].at("text");
    EXPECT_DOUBLE_EQ(json[0].at("figures").at("running_share").at("value").get<double>(), 0.75);
    // The threshold is a string that holds the comparison and the bound to two decimals, unlike
    // the value beside it.
    EXPECT_EQ(json[0].at("figures").at("running_share").at("threshold"), ">= 0.50");
    EXPECT_DOUBLE_EQ(json[0].at("figures").at("cpu_per_gb_ratio").at("value").get<double>(), 3.0);
}

// The tree's user and system CPU are its whole run's: the system time hint says so, and does not
// say they were spent while the clients waited.
TEST(Activity, TheSystemTimeHintSaysItsCpuIsTheWholeRuns) {
    // 6 of 8 s is system time, the 75 % in the text. No baseline is given, so the share decides
    // alone.
    auto f = waited_on();
    f.user_s = 2;
    f.sys_s = 6;
    const auto hints = hints_for(f);
    ASSERT_EQ(hints.size(), 1U);
    EXPECT_EQ(hints[0].id, "system_time");
    EXPECT_NE(hints[0].text.find("6.0 s system against 2.0 s user (75 %) over the server's whole run, "
                                 "start-up included, and its clients waited"),
              std::string::npos)
        << hints[0].text;
}

// The counts add up to 100, so each one is its own percentage and the phrase can be checked by
// eye.
TEST(Activity, SharesAndThePhraseOfTheReport) {
    server_activity a;
    a.measured = true;
    a.while_waiting = {
        {"clock_nanosleep", "", 71}, {"running", "", 18}, {"read", "lookup connection", 6}, {"idle", "", 5}};
    EXPECT_EQ(activity_phrase(a),
              "asleep in clock_nanosleep 71 %, running 18 %, read on the lookup connection 6 %, idle 5 %");
    // Found by the name of the call alone, although the entry also names the connection it was on.
    EXPECT_DOUBLE_EQ(*share_of_activity(a, "read"), 0.06);
    // Two kinds of nothing: an activity that did not occur in a measured server has share 0, while
    // a server that was not measured has no share at all. A check on the metric can thus tell none
    // from unknown.
    EXPECT_DOUBLE_EQ(*share_of_activity(a, "futex"), 0.0);
    EXPECT_FALSE(share_of_activity(server_activity{}, "running"));
}

// An activity of `value` of the thread-samples, in a list whose values sum to 1.
activity_share share(const char* what, double value, bool housekeeping = false) {
    // Scaled to 10,000 samples, so that the smallest share below, 0.0005, is still 5 whole
    // samples. The product is rounded because a cast would drop a sample whenever it came out just
    // under a whole number.
    activity_share s;
    s.what = what;
    s.thread_samples = static_cast<int>(std::lround(value * 10'000));
    s.housekeeping = housekeeping;
    return s;
}

TEST(Activity, NamedCallsAreListedOnceTheyAreOnePercentOfTheBusySamples) {
    // Less 20 % idle and 10 % housekeeping, 70 % is busy, and 1 % of that is 0.7 %: fsync at 1 %
    // is listed, write at 0.4 % is not. Percentages stay shares of all samples, so running reads
    // 50 %. The rest, 2 + 1.5 + 0.4 + 0.05 + 0.05, is the "other 4 %"; brk and madvise fall in it
    // although they are larger than fsync.
    server_activity a;
    a.measured = true;
    a.while_waiting = {share("running", 0.5),  share("idle", 0.2),    share("futex", 0.1, true),
                       share("read", 0.05),    share("accept", 0.04), share("poll", 0.03),
                       share("mmap", 0.03),    share("brk", 0.02),    share("madvise", 0.015),
                       share("fsync", 0.01),   share("write", 0.004), share("epoll_wait", 0.0005),
                       share("getpid", 0.0005)};
    // The six largest of the server's own, then fsync (1 % of the busy 70 %); write is less.
    EXPECT_EQ(activity_phrase(a),
              "running 50 %, idle 20 %, read 5 %, accept 4 %, poll 3 %, mmap 3 %, fsync 1 %, other 4 %");
    // The futex share was left out of the phrase above and turns up here, so housekeeping is shown
    // apart and not lost.
    EXPECT_EQ(housekeeping_phrase(a), "futex 10 %");
    // A named call that would read 0 % is shown with its tenth; none is shown as 0 %.
    a.while_waiting = {share("idle", 0.95), share("running", 0.046), share("fsync", 0.003),
                       share("getpid", 0.001)};
    // Small shares get as many decimals as they need: 0.3 % and 0.1 % keep their tenth, while 4.6
    // % is rounded to 5 %.
    EXPECT_EQ(activity_phrase(a), "idle 95 %, running 5 %, fsync 0.3 %, getpid 0.1 %");
    EXPECT_EQ(housekeeping_phrase(a), "");
}

// A tree that reads its connections with recv counts only its start-up's reads: those are not
// shown as its reads, and its writes are per MB its clients delivered. One that read under a MB
// after it listened, whatever it read before (a runtime's modules), is such a tree.
TEST(Activity, TheSystemCallsOfATreeThatReadsWithRecvArePerMbReceived) {
    // Which case a tree falls in rests on read_bytes less listening_read_bytes, what it read after
    // it began to listen: 1 byte in the first row, 100,000 in the second, 3,088,165 in the third.
    // The first two are under 1 MB and count as recv.
    struct recv_case {
        std::uint64_t read_bytes, listening_read_bytes;
        std::string said;
    };
    // With recv, the 4,000 writes are divided by the 2 MB the client sent: 2000.0. With read they
    // are divided by all 3.1 MB read, start-up included: 1290.3, with 21 reads giving 6.8 per MB
    // and 147,619 bytes each.
    for (const recv_case& c :
         {recv_case{11'836, 11'835,
                    "system calls: 4000 writes (2000.0 per MB received); its reads of the connections "
                    "are not counted (made with recv, which /proc/PID/io does not count, or after its last "
                    "sample; the 21 reads counted, 0.012 MB, are its "
                    "other reads)"},
          recv_case{3'100'000, 3'000'000,
                    "system calls: 4000 writes (2000.0 per MB received); its reads of the connections "
                    "are not counted (made with recv, which /proc/PID/io does not count, or after its last "
                    "sample; the 21 reads counted, 3.100 MB, are its "
                    "other reads)"},
          // Read with read(): per MB read, as the kernel counted it.
          recv_case{3'100'000, 11'835,
                    "system calls: 21 reads (6.8 per MB read, 147619 bytes a read), 4000 writes (1290.3 "
                    "per MB read)"}}) {
        run_result run;
        run.set_up = true;
        client_result client;
        // The client must have finished for its bytes to stand in for what the server received;
        // the end of the loop takes this away again.
        client.end = client_end::finished;
        client.bytes_sent = 2'000'000;
        run.clients = {client};
        server_activity& a = run.server.activity;
        a.measured = true;
        a.calls_measured = true;
        a.read_calls = 21;
        a.read_bytes = c.read_bytes;
        a.listening_read_bytes = c.listening_read_bytes;
        a.write_calls = 4'000;
        const std::string text = activity_text(run);
        EXPECT_NE(text.find("  " + c.said + "\n"), std::string::npos) << text;
        // The same figures the text was made from, which the hints work with too; both must take
        // the same side on recv.
        const call_figures calls = call_figures_of(run);
        EXPECT_EQ(calls.per_mb_received, c.said.find("received") != std::string::npos);
        // The read rate is present exactly when the reads of the connections were counted, so a
        // rate made from start-up reads cannot reach the hint rules.
        EXPECT_EQ(calls.read_calls_per_mb.has_value(), !calls.per_mb_received);
        // A client that did not finish: what it sent may have been read by reads after the last
        // sample of a server that ended, so nothing is said of what was not counted.
        if (calls.per_mb_received) {
            run.clients[0].end = client_end::server_closed;
            // With neither rate known, the line is left out of the text altogether instead of
            // being printed without figures.
            const call_figures unfinished = call_figures_of(run);
            EXPECT_FALSE(unfinished.write_calls_per_mb || unfinished.read_calls_per_mb);
            EXPECT_EQ(activity_text(run).find("system calls"), std::string::npos) << activity_text(run);
        }
    }
}

// Thousands of idle threads, housekeeping all, beside the one that serves: the line still says
// what that one did, however small its share, and that the samples could not keep their interval.
TEST(Activity, TheLineWhileClientsWaitedIsNeverEmpty) {
    // One run, changed step by step: each block below starts from what the one before left, so
    // their order matters.
    run_result run;
    server_activity& a = run.server.activity;
    a.measured = true;
    a.samples = 40;
    a.waiting_samples = 6;
    // 15,001 threads in each of 6 samples: 90,006 thread-samples, of which the serving thread has
    // 6, or 0.0067 %. This is the share that must still be printed.
    a.thread_samples = 6 * 15'001;
    a.while_waiting = {{"futex", "", 6 * 15'000}, {"read", "store connection", 6}};
    a.while_waiting[0].housekeeping = true;
    a.asked_interval_s = 0.1;
    // Three and a half times the interval asked for, so the text has to carry the note on the
    // pace.
    a.kept_interval_s = 0.35;
    a.most_threads_read = 15'001;
    a.sample_read_s = 0.27;
    EXPECT_EQ(activity_phrase(a), "read on the store connection 0.0067 %");
    const std::string text = activity_text(run);
    EXPECT_NE(text.find("  while its clients waited (6 samples): read on the store connection 0.0067 %\n"
                        "  (its threads were sampled every 0.35 s on average, not every 0.10 s as asked: a "
                        "sample read up to 15,001 threads, in 0.27 s on average)\n"),
              std::string::npos)
        << text;
    // Kept, no note.
    a.kept_interval_s = 0.11;
    // A tenth over the interval is ordinary jitter and gets no note.
    EXPECT_EQ(activity_text(run).find("sampled every"), std::string::npos);
    // Every thread-sample housekeeping, or none classified: said so.
    a.while_waiting.pop_back();
    // With the serving thread's entry taken away, what is left is the futex housekeeping, and the
    // line has to say so in words.
    EXPECT_NE(activity_text(run).find("(6 samples): every thread waited as it waits while no client waits "
                                      "(the housekeeping below)\n"),
              std::string::npos)
        << activity_text(run);
    // Now no activity is left at all, although 6 samples were waiting: a different sentence, since
    // no claim can be made about how the threads waited.
    a.while_waiting.clear();
    EXPECT_NE(activity_text(run).find("(6 samples): no thread-sample was classified\n"), std::string::npos)
        << activity_text(run);
    // A report saved before the pace was kept says nothing of it.
    a.asked_interval_s = a.kept_interval_s = 0;
    EXPECT_EQ(activity_text(run).find("sampled every"), std::string::npos);
}

// The tree's system calls: bytes a read unknown, where the tree read without a read call counted,
// is the report's "-", not a figure.
TEST(Activity, TheSystemCallsLineMarksWhatIsNotKnown) {
    // One row differs from the other in the number of read calls alone; the 2 MB read and the 20
    // writes stay the same.
    struct calls_case {
        unsigned long long reads;
        const char* said;
    };
    // Over 2 MB, 20 writes are 10.0 per MB and 400 reads are 200.0, at 5000 bytes each. With 0
    // reads the rate is still a true 0.0, but bytes a read would be a division by zero and is
    // shown as "-".
    for (const calls_case& c : {calls_case{0,
                                           "system calls: 0 reads (0.0 per MB read, - bytes a read), "
                                           "20 writes (10.0 per MB read)"},
                                calls_case{400,
                                           "system calls: 400 reads (200.0 per MB read, 5000 bytes a "
                                           "read), 20 writes (10.0 per MB read)"}}) {
        run_result run;
        server_activity& a = run.server.activity;
        a.measured = true;
        a.calls_measured = true;
        // All of it counts as read from the connections, as no bytes are set down as read while
        // listening started, so the rates are per MB read and no client is needed.
        a.read_bytes = 2'000'000;
        a.read_calls = c.reads;
        a.write_calls = 20;
        EXPECT_NE(activity_text(run).find(std::string("  ") + c.said + "\n"), std::string::npos)
            << activity_text(run);
    }
}

// The part after "server.activity." is free, since it may be the name of whatever system call was
// seen; it is checked for its form and not against a list.
TEST(Activity, ChecksNameAnyActivity) {
    std::string error;
    const auto futex = parse_check("server.activity.futex < 0.5", error);
    ASSERT_TRUE(futex) << error;
    EXPECT_EQ(futex->metric, "server.activity.futex");
    // The same form without spaces and with a comparison of two characters, which must not be left
    // in the metric's name.
    const auto sleep = parse_check("server.activity.clock_nanosleep>=0.1", error);
    ASSERT_TRUE(sleep) << error;
    EXPECT_EQ(sleep->metric, "server.activity.clock_nanosleep");
    // An empty name, a capital letter and a hyphen: call names have none of these, so a slip of
    // the keyboard is refused at once instead of reading as a share of 0.
    for (const char* bad :
         {"server.activity. < 1", "server.activity.Running < 1", "server.activity.a-b < 1"}) {
        EXPECT_FALSE(parse_check(bad, error)) << bad;
        EXPECT_NE(error.find("unknown metric"), std::string::npos) << error;
    }
}

}  // namespace

namespace {

// A run whose server's threads, while its clients waited, were found running in 75 of 100 busy
// thread-samples and in fsync in 25, runnable `queued` of the time waiting for a processor.
loadrun::run_result flushing_run(double queued) {
    loadrun::run_result run;
    run.set_up = true;
    // More than one processor, so that the CPU rules are not ruled out by the machine's size.
    run.machine.processors = 2;
    loadrun::client_result c;
    // A hundred samples a tenth of a second apart, with the last member true in the first 60, the
    // same number as the server's waiting_samples below. The two sides should be kept in step.
    for (int i = 0; i < 100; ++i) c.sampled.samples.push_back({0.1 * (i + 1), true, 0, i < 60});
    c.sampled.wait_unknown = true;
    run.clients.push_back(c);
    auto& a = run.server.activity;
    a.measured = true;
    a.samples = 100;
    a.waiting_samples = 60;
    a.thread_samples = 100;
    // The counts add up to the 100 thread-samples set above, so they can be read as percentages.
    a.while_waiting = {{"running", "", 75}, {"fsync", "", 25}};
    // What counts is the ratio to the runnable time below: a value of 0.87 over 1 means that 87 %
    // of it went by in the run queue.
    a.running_waiting_ns = queued;  // of a whole of 1, as a saved report's share reads back
    a.running_runnable_ns = 1;
    return run;
}

// Goes through figures_of, unlike the rows above that fill in hint_figures by hand, so this covers
// the step from sampled activities to the shares that the rules read.
std::set<std::string> hint_ids_of(const loadrun::run_result& run) {
    std::set<std::string> ids;
    for (const auto& h : loadrun::hints_for(loadrun::figures_of(run, nullptr))) ids.insert(h.id);
    return ids;
}

}  // namespace

// On a machine short of processors a woken thread waits in the run queue: that time is the
// machine's, so it neither makes the server CPU-bound nor hides the flushes it waited on.
TEST(Hints, TimeWaitingForAProcessorIsNotTheServersWork) {
    // No time in the queue: running keeps its 75 of 100 busy samples, past the bound of 0.50, and
    // fsync stays at 25.
    const auto quiet = hint_ids_of(flushing_run(0));
    EXPECT_TRUE(quiet.contains("cpu_bound"));
    EXPECT_FALSE(quiet.contains("waits_on_disk"))
        << "25 % of the busy samples is under the disk rule's bound";
    // Taking 87 % off the 75 running samples leaves 9.75 beside the 25 in fsync. Of these 34.75,
    // about 28 % is running and 72 % disk, which turns both verdicts round.
    const auto loaded = hint_ids_of(flushing_run(0.87));
    EXPECT_FALSE(loaded.contains("cpu_bound"));
    EXPECT_TRUE(loaded.contains("waits_on_disk"));
    const loadrun::hint_figures f = loadrun::figures_of(flushing_run(0.87), nullptr);
    // Had the queued time been taken off without dividing again by what is left, the sum would be
    // about 0.35 and the disk share would have stayed at 0.25, below its bound.
    EXPECT_NEAR(f.running + f.disk, 1.0, 1e-9) << "the shares are of the busy samples left";
}
