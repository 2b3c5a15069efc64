#include "measure/activity.hpp"

#include <elf.h>
#include <fcntl.h>
#include <seccomp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <tuple>

#include "measure/procfs.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

bool take_word(std::string_view& text, std::string_view& word) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    if (text.empty()) return false;
    const auto end = std::min(text.find_first_of(" \n"), text.size());
    word = text.substr(0, end);
    text.remove_prefix(end);
    return true;
}

// "0x7ffd..." as the kernel prints an argument.
bool hex_number(std::string_view word, std::uint64_t& value) {
    if (!word.starts_with("0x")) return false;
    word.remove_prefix(2);
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    return ec == std::errc() && end == word.data() + word.size();
}

std::uint64_t status_number(std::string_view status, std::string_view key) {
    const auto at = status.find(key);
    if (at == std::string_view::npos) return 0;
    std::uint64_t value = 0;
    const char* first = status.data() + at + key.size();
    (void)std::from_chars(first, status.data() + status.size(), value);
    return value;
}

// The thread ids of a process, from /proc/PID/task.
std::set<pid_t> threads_of(pid_t pid) {
    std::array<char, 48> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/task", static_cast<int>(pid));
    const std::vector<pid_t> tids = numbered_entries(path.data());
    return {tids.begin(), tids.end()};
}

// A thread's schedstat: its time on a processor and waiting for one (ns), and the times it was put
// on one, a count of its context switches. `valid` is false on a kernel without schedstat.
struct sched_times {
    bool valid = false;
    std::uint64_t on_cpu_ns = 0, waiting_ns = 0, switches = 0;
};

sched_times sched_of(pid_t pid, pid_t tid) {
    std::array<char, 64> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/task/%d/schedstat", static_cast<int>(pid),
                        static_cast<int>(tid));
    std::array<char, 128> text{};
    std::string_view sched(text.data(), read_small_file(path.data(), text));
    sched_times times;
    std::array<std::uint64_t*, 3> fields{&times.on_cpu_ns, &times.waiting_ns, &times.switches};
    std::string_view word;
    for (std::uint64_t* field : fields) {
        if (!take_word(sched, word)) return times;
        if (std::from_chars(word.data(), word.data() + word.size(), *field).ec != std::errc()) return times;
    }
    times.valid = true;
    return times;
}

// Its two counts of context switches from its status file, where there is no schedstat.
std::uint64_t status_switches_of(pid_t pid, pid_t tid) {
    std::array<char, 64> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/task/%d/status", static_cast<int>(pid),
                        static_cast<int>(tid));
    std::array<char, 2048> text{};
    const std::string_view status(text.data(), read_small_file(path.data(), text));
    return status_number(status, "\nvoluntary_ctxt_switches:\t") +
           status_number(status, "\nnonvoluntary_ctxt_switches:\t");
}

// The name between the parentheses of a stat line.
std::string comm_of(std::string_view stat) {
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
    return std::string(stat.substr(open + 1, close - open - 1));
}

// The names the JVM gives its own threads (its collector, compilers, the VM's thread and its
// periodic task, reference handling): what they wait for is the runtime's, whatever the clients do.
bool runtime_thread_name(std::string_view name) {
    static constexpr std::string_view PREFIXES[] = {"GC Thread#",      "G1 ",
                                                    "VM Thread",       "VM Periodic Tas",
                                                    "C1 CompilerThre", "C2 CompilerThre",
                                                    "Sweeper threa",   "Signal Dispatch",
                                                    "Finalizer",       "Reference Handl",
                                                    "Common-Cleaner",  "Service Thread",
                                                    "Monitor Deflati", "Notification Th"};
    return std::any_of(std::begin(PREFIXES), std::end(PREFIXES),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// The 8 bytes a futex word lies in: a condition variable's waiters wait on one of its two adjacent
// group words (glibc's __g_signals), whichever group they joined, and are one object's waiters.
std::uint64_t futex_cell(std::uint64_t word) { return word & ~std::uint64_t{7}; }

}  // namespace

syscall_line parse_syscall_line(std::string_view text) {
    syscall_line line;
    std::string_view word;
    if (!take_word(text, word)) return line;  // unreadable
    if (word == "running") {
        line.state = syscall_line::kind::running;
        return line;
    }
    long number = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), number);
    if (ec != std::errc() || end != word.data() + word.size() || number < -1) return line;
    if (number == -1) {
        line.state = syscall_line::kind::outside;
        return line;
    }
    // Six arguments, then the stack and instruction pointers.
    std::array<std::uint64_t, 6> args{};
    for (auto& arg : args) {
        if (!take_word(text, word) || !hex_number(word, arg)) return line;
    }
    for (int pointer = 0; pointer < 2; ++pointer) {
        std::uint64_t ignored = 0;
        if (!take_word(text, word) || !hex_number(word, ignored)) return line;
    }
    line.state = syscall_line::kind::blocked;
    line.number = number;
    line.args = args;
    return line;
}

std::string_view syscall_name(long number) {
    // Every number the kernel's tables may use, resolved once for the running architecture.
    constexpr long MOST_NUMBERS = 1024;
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all(MOST_NUMBERS);
        for (long n = 0; n < MOST_NUMBERS; ++n) {
            const std::unique_ptr<char, decltype(&std::free)> name(
                seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, static_cast<int>(n)), &std::free);
            if (name) all[static_cast<std::size_t>(n)] = name.get();
        }
        return all;
    }();
    if (number < 0 || number >= MOST_NUMBERS) return {};
    return names[static_cast<std::size_t>(number)];
}

bool go_executable(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto read_at = [fd](void* into, std::size_t size, std::uint64_t at) {
        return ::pread(fd, into, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
    };
    bool go = false;
    Elf64_Ehdr header{};
    if (read_at(&header, sizeof header, 0) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
        header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(Elf64_Shdr) &&
        header.e_shstrndx < header.e_shnum) {
        constexpr std::size_t MOST_SECTIONS = 4096;
        std::vector<Elf64_Shdr> sections(std::min<std::size_t>(header.e_shnum, MOST_SECTIONS));
        Elf64_Shdr& names_header = sections[std::min<std::size_t>(header.e_shstrndx, sections.size() - 1)];
        if (read_at(sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) {
            constexpr std::uint64_t MOST_NAMES = 1 << 16;
            std::string names(std::min(names_header.sh_size, MOST_NAMES), '\0');
            if (read_at(names.data(), names.size(), names_header.sh_offset))
                for (const Elf64_Shdr& section : sections) {
                    if (section.sh_name >= names.size()) continue;
                    const std::string_view name(names.c_str() + section.sh_name);
                    if (name == ".go.buildinfo" || name == ".note.go.buildid") go = true;
                }
        }
    }
    (void)::close(fd);
    return go;
}

descriptor_view activity_sampler::descriptor(pid_t pid, std::uint64_t fd,
                                             const std::vector<connection_view>& connections) {
    descriptor_view d;
    std::array<char, 64> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/fd/%llu", static_cast<int>(pid),
                        static_cast<unsigned long long>(fd));
    std::array<char, 128> target{};
    const ssize_t length = ::readlink(path.data(), target.data(), target.size() - 1);
    if (length <= 0) return d;
    const std::string_view link(target.data(), static_cast<std::size_t>(length));
    const auto socket_inode = loadgen::socket_inode_in_link(link);
    if (!socket_inode) {
        d.type = descriptor_view::kind::other;
        return d;
    }
    const std::uint32_t inode = *socket_inode;
    for (const connection_view& c : connections)
        if (c.server_inode == inode && inode != 0) {
            d.type = descriptor_view::kind::connection;
            d.name = std::string(c.stream) + " connection";
            d.unread = c.unread;
            return d;
        }
    std::string error;
    const auto socket = query_.find(inode, error);
    if (!socket || !socket->has_queues) return d;  // not a Unix socket: say nothing of it
    d.type = socket->listening() ? descriptor_view::kind::listener : descriptor_view::kind::socket;
    d.unread = socket->receive_queue;
    return d;
}

bool activity_sampler::holds(pid_t pid, std::uint32_t inode) {
    // Asked once per process and connection: listing a process's descriptors costs tens of µs,
    // and the process that holds a client's connection keeps it.
    const auto [known, fresh] = holds_.try_emplace({pid, inode}, false);
    if (fresh) {
        const auto inodes = loadgen::socket_inodes_of(pid);
        known->second = std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
    }
    return known->second;
}

bool activity_sampler::process_has_bytes(pid_t pid, const std::vector<connection_view>& connections) {
    auto& known = has_bytes_cache_[pid];
    if (!known) {
        bool any = false;
        const auto inodes = loadgen::socket_inodes_of(pid);
        for (const connection_view& c : connections)
            if (c.unread > 0 && std::find(inodes.begin(), inodes.end(), c.server_inode) != inodes.end())
                any = true;
        known = any;
    }
    return *known;
}

bool activity_sampler::epoll_serves(pid_t pid, std::uint64_t epfd,
                                    const std::vector<connection_view>& connections) {
    const auto [known, fresh] = serves_cache_.try_emplace({pid, epfd}, false);
    if (!fresh) return known->second;
    std::array<char, 64> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/fdinfo/%llu", static_cast<int>(pid),
                        static_cast<unsigned long long>(epfd));
    // A line a watched descriptor, "tfd:       5 events: ..."; a set of a few thousand fits.
    std::array<char, 65536> text{};
    std::string_view info(text.data(), read_small_file(path.data(), text));
    constexpr std::string_view TFD = "tfd:";
    for (std::size_t at = info.find(TFD); at != std::string_view::npos; at = info.find(TFD, at)) {
        at += TFD.size();
        while (at < info.size() && info[at] == ' ') ++at;
        std::uint64_t fd = 0;
        const auto [end, error] = std::from_chars(info.data() + at, info.data() + info.size(), fd);
        if (error != std::errc{}) continue;
        at = static_cast<std::size_t>(end - info.data());
        const descriptor_view d = descriptor(pid, fd, connections);
        if (d.type == descriptor_view::kind::connection || d.type == descriptor_view::kind::listener) {
            known->second = true;
            break;
        }
    }
    return known->second;
}

void activity_sampler::count_switches(const std::vector<pid_t>& processes) {
    std::map<pid_t, switches> live;
    std::array<char, 64> path{};
    for (const pid_t pid : processes) {
        switches& sum = live[pid];
        for (const pid_t tid : threads_of(pid)) {
            (void)std::snprintf(path.data(), path.size(), "/proc/%d/task/%d/status", static_cast<int>(pid),
                                static_cast<int>(tid));
            std::array<char, 2048> text{};
            const std::string_view status(text.data(), read_small_file(path.data(), text));
            if (status.empty()) continue;
            sum.voluntary += status_number(status, "\nvoluntary_ctxt_switches:\t");
            sum.involuntary += status_number(status, "\nnonvoluntary_ctxt_switches:\t");
            any_switches_ = true;
        }
    }
    live_switches_ = std::move(live);
}

std::optional<activity_sampler::io_calls> activity_sampler::calls_of(const proc_file& file) {
    std::array<char, 512> text{};
    const std::string_view io(text.data(), file.read(text));
    if (io.empty()) return std::nullopt;
    io_calls calls;
    // The whole process: every thread, those that ended, and the children it reaped.
    calls.read_bytes = status_number(io, "rchar: ");
    calls.write_bytes = status_number(io, "\nwchar: ");
    calls.read_calls = status_number(io, "\nsyscr: ");
    calls.write_calls = status_number(io, "\nsyscw: ");
    return calls;
}

void activity_sampler::read_ended(pid_t pid) {
    // The calls are counted from the first sample on, the one once the server listens.
    if (samples_ == 0) return;
    proc_file opened;
    const auto held = io_files_.find(pid);
    if (held == io_files_.end()) {
        std::array<char, 64> path{};
        (void)std::snprintf(path.data(), path.size(), "/proc/%d/io", static_cast<int>(pid));
        opened = proc_file(path.data());
    }
    const std::optional<io_calls> calls = calls_of(held != io_files_.end() ? held->second : opened);
    if (!calls) return;
    live_io_[pid] = *calls;
    any_io_ = true;
}

void activity_sampler::count_calls_at_end() {
    if (samples_ == 0) return;
    // A member that another member reaped since the last sample is in its reaper's figures now:
    // read again, it is gone, and counts no more on its own.
    std::vector<pid_t> members;
    members.reserve(live_io_.size());
    for (const auto& [pid, calls] : live_io_) members.push_back(pid);
    count_calls(members);
}

void activity_sampler::count_calls(const std::vector<pid_t>& processes) {
    std::map<pid_t, io_calls> live;
    std::map<pid_t, proc_file> files;
    std::array<char, 64> path{};
    for (const pid_t pid : processes) {
        proc_file file;
        if (auto held = io_files_.find(pid); held != io_files_.end()) file = std::move(held->second);
        if (!file.is_open()) {
            (void)std::snprintf(path.data(), path.size(), "/proc/%d/io", static_cast<int>(pid));
            file = proc_file(path.data());
        }
        const std::optional<io_calls> calls = calls_of(file);
        if (!calls) continue;  // ended, or another user's
        live[pid] = *calls;
        files.emplace(pid, std::move(file));
        any_io_ = true;
    }
    // A member that went without loadrun reaping it was reaped by a member, whose figures hold
    // it now.
    live_io_ = std::move(live);
    io_files_ = std::move(files);
    io_calls sum = reaped_io_;
    for (const auto& [pid, calls] : live_io_) {
        sum.read_calls += calls.read_calls;
        sum.write_calls += calls.write_calls;
        sum.read_bytes += calls.read_bytes;
        sum.write_bytes += calls.write_bytes;
    }
    // Never less than before: a member reaped by a parent that ignores SIGCHLD takes its figures
    // with it.
    most_io_.read_calls = std::max(most_io_.read_calls, sum.read_calls);
    most_io_.write_calls = std::max(most_io_.write_calls, sum.write_calls);
    most_io_.read_bytes = std::max(most_io_.read_bytes, sum.read_bytes);
    most_io_.write_bytes = std::max(most_io_.write_bytes, sum.write_bytes);
    if (samples_ == 0) listening_io_ = most_io_;
}

void activity_sampler::sample_quiet(const std::vector<pid_t>& processes,
                                    const std::vector<connection_view>& connections) {
    ++quiet_samples_;
    std::array<char, 64> path{};
    for (const pid_t pid : processes) {
        const std::set<pid_t> tids = threads_of(pid);
        for (const pid_t tid : tids) {
            (void)std::snprintf(path.data(), path.size(), "/proc/%d/task/%d/stat", static_cast<int>(pid),
                                static_cast<int>(tid));
            std::array<char, 1024> stat_text{};
            const auto stat =
                parse_proc_stat(std::string_view(stat_text.data(), read_small_file(path.data(), stat_text)));
            if (!stat) continue;
            classify_inputs in;
            in.state = stat->state;
            in.tids = &tids;
            if (in.state != 'R' && in.state != 'D') {
                (void)std::snprintf(path.data(), path.size(), "/proc/%d/task/%d/syscall",
                                    static_cast<int>(pid), static_cast<int>(tid));
                std::array<char, 256> call_text{};
                in.call = parse_syscall_line(
                    std::string_view(call_text.data(), read_small_file(path.data(), call_text)));
            }
            // Read only while nothing is unread: no process of the tree has bytes.
            const auto activity = classify(
                in, [&](std::uint64_t fd) { return descriptor(pid, fd, connections); }, [] { return false; });
            if (!activity) continue;
            const bool blocked = in.call.state == syscall_line::kind::blocked;
            const std::string call = blocked ? std::string(syscall_name(in.call.number)) : activity->what;
            if (blocked && call == "futex") quiet_words_[pid].insert(futex_cell(in.call.args[0]));
            ++quiet_[tid][call];
            ++quiet_reads_[tid];
        }
    }
}

void activity_sampler::sample(double t_s, const std::vector<pid_t>& processes,
                              const std::vector<connection_view>& connections) {
    const auto began = std::chrono::steady_clock::now();
    int threads_read = 0;
    sample_once(t_s, processes, connections, threads_read);
    reading_s_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    most_threads_read_ = std::max(most_threads_read_, threads_read);
    if (t_s > 0) {
        if (!first_paced_t_s_) first_paced_t_s_ = t_s;
        last_paced_t_s_ = t_s;
        ++paced_samples_;
    }
}

void activity_sampler::sample_once(double t_s, const std::vector<pid_t>& processes,
                                   const std::vector<connection_view>& connections, int& threads_read) {
    // The totals of context switches matter only for processes loadrun does not reap (the rusage
    // of those it reaps has them whole, every thread's and every reaped child's): every 50
    // samples, 5 s at the default interval, is enough.
    constexpr int SWITCHES_EVERY = 50;
    if (samples_ % SWITCHES_EVERY == 0) count_switches(processes);
    // Those loadrun reaps are read once more at their end (read_ended), but a member the kernel
    // reaps (its parent ignores SIGCHLD) is known only from its last sample: every sample.
    count_calls(processes);
    ++samples_;
    for (const connection_view& c : connections)
        most_unread_[c.server_inode] = std::max(most_unread_[c.server_inode], c.unread);
    const bool waiting =
        std::any_of(connections.begin(), connections.end(), [](const auto& c) { return c.client_blocked; });
    const double interval = last_t_s_ ? t_s - *last_t_s_ : 0.0;
    last_t_s_ = t_s;
    const bool interval_waited = waiting && last_waiting_;
    last_waiting_ = waiting;
    if (!waiting) {
        // A server that keeps up costs a read of its threads now and then, for its housekeeping:
        // only while nothing waits to be read, so that what its threads wait for then is not
        // input (a reader that takes turns or naps while bytes wait is the server's own).
        const bool nothing_unread =
            std::all_of(connections.begin(), connections.end(), [](const auto& c) { return c.unread == 0; });
        if (nothing_unread && not_waiting_++ % QUIET_EVERY == 0) sample_quiet(processes, connections);
        return;
    }
    ++waiting_samples_;
    if (interval_waited) waiting_span_s_ += interval;
    has_bytes_cache_.clear();
    serves_cache_.clear();
    waiting_sample sample{t_s, interval_waited, connections, {}, false};
    for (const pid_t pid : processes) threads_read += sample_waiting_process(sample, pid);
    threads_ = std::move(sample.now);
}

int activity_sampler::sample_waiting_process(waiting_sample& sample, pid_t pid) {
    const std::set<pid_t> tids = threads_of(pid);
    note_go_program(pid);
    std::vector<read_thread> read = read_thread_stats(sample, pid, tids);
    const int running = static_cast<int>(
        std::count_if(read.begin(), read.end(), [](const read_thread& r) { return r.stat.state == 'R'; }));
    const std::map<std::uint64_t, int> futex_waiters = read_thread_calls(sample, pid, tids, running, read);
    process_found found = classify_threads(sample, pid, tids, running, read, futex_waiters);
    const connection_view* full =
        found.working ? nullptr : parked_connection(pid, found.read_on, sample.connections);
    if (full != nullptr && !sample.any_parked) {
        sample.any_parked = true;
        ++parked_samples_;
        ++parked_on_[std::string(full->stream) + " connection"];
        parked_unread_sum_ += static_cast<double>(full->unread);
    }
    for (classified& c : found.threads) {
        // Parked while its process leaves a full connection unread: not waiting for input.
        if (full != nullptr && c.parked) c.key.what = "parked";
        ++thread_samples_;
        const auto counted = counts_[{pid, c.tid}].try_emplace(std::move(c.key), 0).first;
        ++counted->second;
        if (keep_marks_) marks_.push_back({sample.t_s, pid, c.tid, &counted->first});
    }
    return static_cast<int>(read.size());
}

void activity_sampler::note_go_program(pid_t pid) {
    if (const auto [known, fresh] = go_known_.try_emplace(pid, false); fresh) {
        std::array<char, 48> exe{};
        (void)std::snprintf(exe.data(), exe.size(), "/proc/%d/exe", static_cast<int>(pid));
        known->second = go_executable(exe.data());
        if (known->second) go_.insert(pid);
    }
}

std::vector<activity_sampler::read_thread> activity_sampler::read_thread_stats(waiting_sample& sample,
                                                                               pid_t pid,
                                                                               const std::set<pid_t>& tids) {
    std::vector<read_thread> read;
    std::array<char, 64> path{};
    for (const pid_t tid : tids) {
        (void)std::snprintf(path.data(), path.size(), "/proc/%d/task/%d/stat", static_cast<int>(pid),
                            static_cast<int>(tid));
        std::array<char, 1024> stat_text{};
        const std::string_view stat_line(stat_text.data(), read_small_file(path.data(), stat_text));
        const auto stat = parse_proc_stat(stat_line);
        if (!stat) continue;  // ended meanwhile
        thread_seen& seen = sample.now[tid];
        seen.ticks = stat->utime + stat->stime;
        seen.name = comm_of(stat_line);
        const auto before = threads_.find(tid);
        if (before != threads_.end()) {
            seen.futex_word = before->second.futex_word;
            seen.futex_switches = before->second.futex_switches;
        }
        if (sample.interval_waited && before != threads_.end() && seen.ticks >= before->second.ticks) {
            busy_ticks_[tid] += seen.ticks - before->second.ticks;
            names_[tid] = seen.name;
        }
        const sched_times sched = sched_of(pid, tid);
        seen.sched_valid = sched.valid;
        seen.on_cpu_ns = sched.on_cpu_ns;
        seen.waiting_ns = sched.waiting_ns;
        seen.switches = sched.valid ? sched.switches : before != threads_.end() ? before->second.switches : 0;
        // How much of its runnable time over the interval a thread found running spent waiting
        // for a processor rather than on one.
        if (stat->state == 'R' && sample.interval_waited && sched.valid && before != threads_.end() &&
            before->second.sched_valid && sched.on_cpu_ns >= before->second.on_cpu_ns &&
            sched.waiting_ns >= before->second.waiting_ns) {
            running_on_cpu_ns_ += sched.on_cpu_ns - before->second.on_cpu_ns;
            running_waiting_ns_ += sched.waiting_ns - before->second.waiting_ns;
        }
        read.push_back({tid, *stat, {}});
    }
    return read;
}

std::map<std::uint64_t, int> activity_sampler::read_thread_calls(waiting_sample& sample, pid_t pid,
                                                                 const std::set<pid_t>& tids, int running,
                                                                 std::vector<read_thread>& read) {
    // The system calls first, so that each futex wait knows who else waits on its word.
    std::map<std::uint64_t, int> futex_waiters;
    std::array<char, 64> path{};
    for (read_thread& r : read) {
        thread_seen& seen = sample.now[r.tid];
        classify_inputs& in = r.in;
        in.state = r.stat.state;
        in.tids = &tids;
        in.sibling_running = running - (r.stat.state == 'R' ? 1 : 0) > 0;
        // The system call of a thread that runs or waits on the disk says nothing more.
        if (in.state == 'R' || in.state == 'D') continue;
        (void)std::snprintf(path.data(), path.size(), "/proc/%d/task/%d/syscall", static_cast<int>(pid),
                            static_cast<int>(r.tid));
        std::array<char, 256> call_text{};
        in.call =
            parse_syscall_line(std::string_view(call_text.data(), read_small_file(path.data(), call_text)));
        const bool futex =
            in.call.state == syscall_line::kind::blocked && syscall_name(in.call.number) == "futex";
        if (!futex) {
            seen.futex_word = 0;
            continue;
        }
        // A join waits on a thread's id: no lock.
        if (in.call.args[2] == 0 || !tids.contains(static_cast<pid_t>(in.call.args[2])))
            ++futex_waiters[futex_cell(in.call.args[0])];
        // Only a futex wait needs the thread's switches: since when it was last read.
        const auto before = threads_.find(r.tid);
        if (!seen.sched_valid) seen.switches = status_switches_of(pid, r.tid);
        in.switched = before == threads_.end() || seen.switches != before->second.switches;
        if (in.call.args[3] == 0) {  // untimed
            in.parked = seen.futex_word == in.call.args[0] && seen.futex_switches == seen.switches;
            seen.futex_word = in.call.args[0];
            seen.futex_switches = seen.switches;
        } else {
            seen.futex_word = 0;
        }
    }
    return futex_waiters;
}

activity_sampler::process_found activity_sampler::classify_threads(
    waiting_sample& sample, pid_t pid, const std::set<pid_t>& tids, int running,
    const std::vector<read_thread>& read, const std::map<std::uint64_t, int>& futex_waiters) {
    const std::vector<connection_view>& connections = sample.connections;
    process_found found;
    found.working = running > 0;
    for (const read_thread& r : read) {
        const auto activity = classify(
            r.in, [&](std::uint64_t fd) { return descriptor(pid, fd, connections); },
            [&] { return process_has_bytes(pid, connections); });
        if (!activity) {
            if (!r.stat.ended()) ++unreadable_;
            continue;
        }
        const bool blocked = r.in.call.state == syscall_line::kind::blocked;
        classified c;
        c.tid = r.tid;
        c.key.call = blocked ? std::string(syscall_name(r.in.call.number)) : activity->what;
        const bool futex = blocked && c.key.call == "futex";
        c.key.word = futex ? futex_cell(r.in.call.args[0]) : 0;
        c.key.what = activity->what;
        c.key.on = activity->on;
        c.key.one_of_many = tids.size() > 1;
        c.key.runtime_thread = runtime_thread_name(sample.now[r.tid].name);
        // The loop that serves the connections (Node's, a C server's, Go's network poller)
        // waits in epoll on the set that holds them: the set decides, not the thread.
        if (blocked && c.key.what == c.key.call && c.key.call.starts_with("epoll_"))
            c.key.serves = epoll_serves(pid, r.in.call.args[0], connections);
        // Several threads on one word while another of theirs runs: what a lock held by that
        // one looks like, without knowing what the word is (an estimate). Once a word was so,
        // every later wait on it is taken to be for that lock too.
        if (futex && activity->what == "futex") {
            const auto waiters = futex_waiters.find(c.key.word);
            if (waiters != futex_waiters.end() && waiters->second >= 2 && running > 0)
                contended_cells_[pid].insert(c.key.word);
            c.key.contended = contended_cells_[pid].contains(c.key.word);
        }
        c.parked = activity->parked;
        if (activity->what == "running" || activity->what == "disk") found.working = true;
        if (!activity->on.empty()) found.read_on.insert(activity->on);
        found.threads.push_back(std::move(c));
    }
    return found;
}

const connection_view* activity_sampler::parked_connection(pid_t pid, const std::set<std::string>& read_on,
                                                           const std::vector<connection_view>& connections) {
    // A client waits, bytes lie at this process's end of its connection at or near the most
    // seen there, and none of its threads runs or reads it: its reader is parked, however its
    // runtime parks it.
    const connection_view* full = nullptr;
    for (const connection_view& c : connections) {
        if (!c.client_blocked || c.unread == 0) continue;
        if (static_cast<double>(c.unread) <
            PARKED_NEAR_MOST * static_cast<double>(most_unread_[c.server_inode]))
            continue;
        if (read_on.contains(std::string(c.stream) + " connection") || !holds(pid, c.server_inode)) continue;
        if (full == nullptr || c.unread > full->unread) full = &c;
    }
    return full;
}

void activity_sampler::add_reaped(pid_t pid, const rusage& usage) {
    reaped_switches_.voluntary += static_cast<std::uint64_t>(std::max(0L, usage.ru_nvcsw));
    reaped_switches_.involuntary += static_cast<std::uint64_t>(std::max(0L, usage.ru_nivcsw));
    any_switches_ = true;
    // Every thread of it and its reaped children are in the rusage now.
    live_switches_.erase(pid);
    // Its calls as read_ended read them at its end, or else as its last sample did.
    if (const auto calls = live_io_.find(pid); calls != live_io_.end()) {
        reaped_io_.read_calls += calls->second.read_calls;
        reaped_io_.write_calls += calls->second.write_calls;
        reaped_io_.read_bytes += calls->second.read_bytes;
        reaped_io_.write_bytes += calls->second.write_bytes;
        live_io_.erase(calls);
    }
    io_files_.erase(pid);
}

bool activity_sampler::housekeeping(pid_t pid, pid_t tid, const thread_key& key) const {
    // Only a wait can be a runtime's own: a sleep, a futex wait or a poll, of a thread that is not
    // its process's only one.
    if (!key.one_of_many) return false;
    if (key.what != key.call && key.what != "parked") return false;
    const bool waits = key.call == "futex" || is_sleep_call(key.call) || is_poll_call(key.call);
    // What the thread is says it first: one the runtime made and named, or any of a Go program,
    // whose threads wait so only when its scheduler has nothing for them (sysmon's sleeps, an
    // idle P's futex, the network poller's epoll), whatever its goroutines wait for.
    if (waits && (key.runtime_thread || go_.contains(pid))) return true;
    // A thread of the server's own parked while its process leaves a full connection unread waits
    // for something of the server's (a lock, a turn on an interpreter lock, a queue), never for
    // its runtime, though it waited on that word while no client waited too.
    if (key.what == "parked") return false;
    // A futex word that threads of its process waited on while no client waited: what a pool of
    // idle workers waits on, whichever of them was found there then.
    if (key.call == "futex") {
        const auto words = quiet_words_.find(pid);
        return words != quiet_words_.end() && words->second.contains(key.word);
    }
    if (!is_sleep_call(key.call) && !is_poll_call(key.call)) return false;
    // A poll of the set that holds the clients' connections is the server's own loop, which left
    // bytes unread while it waited, though it waits there while no client waits too.
    if (key.serves) return false;
    // A sleep or a poll it was found in at least half of the times it was read while no client
    // waited.
    const auto reads = quiet_reads_.find(tid);
    const auto seen = quiet_.find(tid);
    if (reads == quiet_reads_.end() || seen == quiet_.end()) return false;
    const auto same = seen->second.find(key.call);
    return same != seen->second.end() && 2 * same->second >= reads->second;
}

std::vector<activity_sampler::idle_mark> activity_sampler::idle_marks() const {
    std::vector<idle_mark> marks;
    marks.reserve(marks_.size());
    for (const kept_mark& m : marks_)
        marks.push_back({m.t_s, m.tid, left_out_of_busy(m.key->what, housekeeping(m.pid, m.tid, *m.key))});
    return marks;
}

server_activity activity_sampler::summary() const {
    server_activity a;
    a.measured = samples_ > 0;
    a.classification_version = ACTIVITY_CLASSIFICATION_VERSION;
    a.samples = samples_;
    a.waiting_samples = waiting_samples_;
    a.quiet_samples = quiet_samples_;
    a.thread_samples = thread_samples_;
    a.unreadable_thread_samples = unreadable_;
    a.asked_interval_s = asked_interval_s_;
    if (paced_samples_ > 1 && first_paced_t_s_)
        a.kept_interval_s = (last_paced_t_s_ - *first_paced_t_s_) / (paced_samples_ - 1);
    a.most_threads_read = most_threads_read_;
    if (samples_ > 0) a.sample_read_s = reading_s_ / samples_;
    // what, on, housekeeping, contended
    using share_key = std::tuple<std::string, std::string, bool, bool>;
    std::map<share_key, int> shares;
    for (const auto& [thread, counts] : counts_)
        for (const auto& [key, count] : counts) {
            const bool apart = housekeeping(thread.first, thread.second, key);
            shares[{key.what, key.on, apart, key.contended && !apart}] += count;
        }
    for (const auto& [key, count] : shares) {
        const auto& [what, on, apart, contended] = key;
        activity_share s{what, on, count};
        s.housekeeping = apart;
        s.contended = contended;
        a.while_waiting.push_back(std::move(s));
    }
    std::stable_sort(a.while_waiting.begin(), a.while_waiting.end(),
                     [](const auto& x, const auto& y) { return x.thread_samples > y.thread_samples; });
    a.parked_samples = parked_samples_;
    int most = 0;
    for (const auto& [on, count] : parked_on_)
        if (count > most) {
            most = count;
            a.parked_on = on;
        }
    if (parked_samples_ > 0) a.parked_unread_bytes = parked_unread_sum_ / parked_samples_;
    a.calls_measured = any_io_;
    a.read_calls = most_io_.read_calls;
    a.write_calls = most_io_.write_calls;
    a.read_bytes = most_io_.read_bytes;
    a.write_bytes = most_io_.write_bytes;
    a.listening_read_calls = listening_io_.read_calls;
    a.listening_read_bytes = listening_io_.read_bytes;
    a.switches_measured = any_switches_;
    a.voluntary_switches = reaped_switches_.voluntary;
    a.involuntary_switches = reaped_switches_.involuntary;
    for (const auto& [pid, sum] : live_switches_) {
        a.voluntary_switches += sum.voluntary;
        a.involuntary_switches += sum.involuntary;
    }
    a.waiting_span_s = waiting_span_s_;
    a.running_waiting_ns = static_cast<double>(running_waiting_ns_);
    a.running_runnable_ns = static_cast<double>(running_on_cpu_ns_ + running_waiting_ns_);
    if (waiting_span_s_ > 0) {
        std::uint64_t busiest = 0, all = 0;
        pid_t who = 0;
        for (const auto& [tid, ticks] : busy_ticks_) {
            all += ticks;
            if (ticks > busiest) {
                busiest = ticks;
                who = tid;
            }
        }
        const double per_second = static_cast<double>(ticks_per_second());
        a.busiest_thread_cpu_s = static_cast<double>(busiest) / per_second;
        a.other_threads_cpu_s = static_cast<double>(all - busiest) / per_second;
        if (const auto name = names_.find(who); name != names_.end()) a.busiest_thread = name->second;
    }
    return a;
}

}  // namespace loadrun
