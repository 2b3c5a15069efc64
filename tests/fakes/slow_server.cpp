// slow_server: a record server that is slow in one chosen way, for what loadrun tells of a server's
// threads while its clients wait. It makes server_put_socket and server_get_socket in its working
// directory; a thread per socket accepts one connection and reads it to its end in chunks, doing
// after each chunk what --how says; the main thread joins them and exits once both have closed.
//
//   slow_server --how sleep|burn|lock|fsync [--chunk BYTES] [--ms MS] [--idle-threads N]
//
//   sleep  sleeps MS milliseconds after every chunk (default 5)
//   burn   burns MS milliseconds of its own CPU time on every chunk (default 8)
//   lock   waits for its turn under a lock for every chunk: another thread holds the lock MS
//          milliseconds at a time while it burns CPU, then gives each reader one turn (default 10)
//   fsync  writes every chunk to a file of its own in the working directory and fsyncs it
//
// --idle-threads starts N more threads first (small stacks) that wait on a condition variable
// until the readers are done, as the idle workers of a large pool do.
//
// Exit status: 0 once both connections closed, 2 for a usage or set-up error.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "listen_socket.hpp"

namespace {

enum class slowness { sleep, burn, lock, fsync };

struct settings {
    slowness how = slowness::sleep;
    std::size_t chunk = std::size_t{16} * 1024;
    int ms = -1;  // the mode's default
    long idle_threads = 0;
};

std::mutex shared_lock;
std::condition_variable turn_given;
int turns[2] = {0, 0};  // per reader, under shared_lock
bool reading = true;    // under shared_lock

using fakes::listen_on;

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// CPU time of this thread, whatever the machine's load: the same work in every run.
void burn_ms(int ms) {
    const double until = thread_cpu_ms() + ms;
    volatile unsigned sink = 1;
    while (thread_cpu_ms() < until)
        for (int i = 0; i < 1000; ++i) sink = sink * 2654435761U + 1;
}

void serve(int listener, const settings& s, const char* file, int reader) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int out = -1;
    if (s.how == slowness::fsync) out = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> buffer(s.chunk);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        switch (s.how) {
            case slowness::sleep:
                std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
                break;
            case slowness::burn:
                burn_ms(s.ms);
                break;
            case slowness::lock: {
                std::unique_lock<std::mutex> held(shared_lock);
                turn_given.wait(held, [&] { return turns[reader] > 0; });
                --turns[reader];
                break;
            }
            case slowness::fsync:
                if (out >= 0 && ::write(out, buffer.data(), static_cast<std::size_t>(got)) == got)
                    (void)::fsync(out);
                break;
        }
    }
    if (out >= 0) ::close(out);
    ::close(fd);
}

// The other thread of mode lock: it holds the lock nearly all the time, and between its spells
// lets each reader have one chunk.
void hold(int ms) {
    for (;;) {
        {
            const std::lock_guard<std::mutex> held(shared_lock);
            if (!reading) return;
            burn_ms(ms);
            turns[0] = turns[1] = 1;
        }
        turn_given.notify_all();
        // Time for the readers to take their turns before it holds the lock again.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int usage() {
    (void)std::fputs(
        "usage: slow_server --how sleep|burn|lock|fsync [--chunk BYTES] [--ms MS] [--idle-threads N]\n",
        stderr);
    return 2;
}

// The idle threads' own: a turn of mode lock wakes none of them.
std::mutex idle_lock;
std::condition_variable idle_over;
bool idle_waits = true;  // under idle_lock

void* wait_idle(void*) {
    std::unique_lock<std::mutex> held(idle_lock);
    idle_over.wait(held, [] { return !idle_waits; });
    return nullptr;
}

// `count` threads that wait, with stacks small enough for thousands of them.
std::vector<pthread_t> start_idle(long count) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, std::size_t{64} * 1024);
    std::vector<pthread_t> started;
    for (long i = 0; i < count; ++i) {
        pthread_t t{};
        if (::pthread_create(&t, &attr, wait_idle, nullptr) != 0) break;
        started.push_back(t);
    }
    ::pthread_attr_destroy(&attr);
    return started;
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string_view value = argv[++i];
        if (arg == "--how") {
            if (value == "sleep")
                s.how = slowness::sleep;
            else if (value == "burn")
                s.how = slowness::burn;
            else if (value == "lock")
                s.how = slowness::lock;
            else if (value == "fsync")
                s.how = slowness::fsync;
            else
                return usage();
        } else if (arg == "--chunk") {
            char* end = nullptr;
            s.chunk = std::strtoul(argv[i], &end, 10);
            if (end == argv[i] || *end != '\0' || s.chunk == 0 || s.chunk > (std::size_t{1} << 30))
                return usage();
        } else if (arg == "--idle-threads") {
            char* end = nullptr;
            s.idle_threads = std::strtol(argv[i], &end, 10);
            if (end == argv[i] || *end != '\0' || s.idle_threads < 0 || s.idle_threads > 100'000)
                return usage();
        } else if (arg == "--ms") {
            char* end = nullptr;
            const long ms = std::strtol(argv[i], &end, 10);
            if (end == argv[i] || *end != '\0' || ms < 0 || ms > 60'000) return usage();
            s.ms = static_cast<int>(ms);
        } else {
            return usage();
        }
    }
    if (s.ms < 0) s.ms = s.how == slowness::burn ? 8 : s.how == slowness::lock ? 10 : 5;
    const int store = listen_on("server_put_socket");
    const int lookup = listen_on("server_get_socket");
    if (store < 0 || lookup < 0) {
        std::perror("slow_server: listen");
        return 2;
    }
    const std::vector<pthread_t> idle = start_idle(s.idle_threads);
    if (idle.size() != static_cast<std::size_t>(s.idle_threads)) {
        std::perror("slow_server: pthread_create");
        return 2;
    }
    std::thread holder;
    if (s.how == slowness::lock) holder = std::thread(hold, s.ms);
    std::thread store_reader(serve, store, std::cref(s), "store.data", 0);
    std::thread lookup_reader(serve, lookup, std::cref(s), "lookup.data", 1);
    store_reader.join();
    lookup_reader.join();
    {
        const std::lock_guard<std::mutex> held(shared_lock);
        reading = false;
    }
    {
        const std::lock_guard<std::mutex> held(idle_lock);
        idle_waits = false;
    }
    idle_over.notify_all();
    for (const pthread_t t : idle) ::pthread_join(t, nullptr);
    if (holder.joinable()) holder.join();
    ::unlink("server_put_socket");
    ::unlink("server_get_socket");
    return 0;
}
