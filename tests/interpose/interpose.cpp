// Preloaded into a client by the process tests. It records, one line per call, what the client
// asks of the platform, and injects the faults the platform will not produce on demand. The
// client itself runs unchanged; everything is steered by the environment:
//
//   LOADGEN_TRACE=path          write the trace there (truncated at start)
//   LOADGEN_SOCKET_ERRNO=e      socket() fails with errno e
//   LOADGEN_SEND_FAULT_AT=n     the n-th send() (counting from 1) fails ...
//   LOADGEN_SEND_FAULT_ERRNO=e  ... returning -1 with errno e, or returning 0 when e is 0
//   LOADGEN_STOP_BEFORE_SEND=n  the process stops itself (SIGSTOP) on entering the n-th send(),
//                               so a test can act on the connection between two sends
//   LOADGEN_KILL_EPERM_PIDFILE=p kill() of the pid written in file p (or of its process group)
//                               fails with EPERM and signals nothing, as for a process of
//                               another user; preloaded into a harness, not into a client
//
// Trace lines (numbers in decimal, pointers in hex):
//   socket <domain> <type> <protocol> = <result> <errno>
//   connect <fd> <length> <path bytes within length> = <result> <errno>
//   usleep <microseconds>
//   send <fd> <buffer> <length> <flags> = <result> <errno>
//   close <fd>
//   setsockopt|fcntl|ioctl <fd> <option>      sigaction|signal <signal>
//   malloc|calloc|realloc <bytes>             (only those made after the first send)
//
// Nothing here allocates: lines are formatted on the stack and collected in a static buffer that
// is written out when full and when the process ends through exit (not when a signal kills it).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int trace_fd = -1;
char trace_buffer[1 << 16];
std::size_t trace_used = 0;

long socket_errno = -1;
long send_fault_at = 0;
long send_fault_errno = 0;
long stop_before_send = 0;
long sends_made = 0;
const char* kill_eperm_pidfile = nullptr;
bool first_send_done = false;

// Raw system calls, so that tracing never goes through a function this library replaces.
void flush_trace() {
    std::size_t done = 0;
    while (done < trace_used) {
        const long n = syscall(SYS_write, trace_fd, trace_buffer + done, trace_used - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    trace_used = 0;
}

__attribute__((format(printf, 1, 2))) void trace(const char* format, ...) {
    if (trace_fd < 0) return;
    const int saved_errno = errno;
    char line[512];
    va_list args;
    va_start(args, format);
    // False positive: clang-tidy 14 reports this only after analysing another file in the same
    // process (its va_start lookup carries over); on its own this file is clean.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): args is initialised by va_start above.
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) {
        const std::size_t length =
            static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
        if (trace_used + length + 1 > sizeof trace_buffer) flush_trace();
        std::memcpy(trace_buffer + trace_used, line, length);
        trace_used += length;
        trace_buffer[trace_used++] = '\n';
    }
    errno = saved_errno;
}

long env_number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtol(text, nullptr, 10);
}

__attribute__((constructor)) void start_interposer() {
    socket_errno = env_number("LOADGEN_SOCKET_ERRNO", -1);
    send_fault_at = env_number("LOADGEN_SEND_FAULT_AT", 0);
    send_fault_errno = env_number("LOADGEN_SEND_FAULT_ERRNO", 0);
    stop_before_send = env_number("LOADGEN_STOP_BEFORE_SEND", 0);
    kill_eperm_pidfile = std::getenv("LOADGEN_KILL_EPERM_PIDFILE");
    if (const char* path = std::getenv("LOADGEN_TRACE")) {
        trace_fd = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    }
}

__attribute__((destructor)) void stop_interposer() {
    if (trace_fd < 0) return;
    flush_trace();
    syscall(SYS_close, trace_fd);
    trace_fd = -1;
}

// The pid in the file, read afresh on every call (it may be written after this process
// started), or 0.
long unkillable_pid() {
    if (kill_eperm_pidfile == nullptr) return 0;
    const long fd = syscall(SYS_openat, AT_FDCWD, kill_eperm_pidfile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32] = {};
    const long n = syscall(SYS_read, fd, text, sizeof text - 1);
    syscall(SYS_close, fd);
    if (n <= 0) return 0;
    return std::strtol(text, nullptr, 10);
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int socket(int domain, int type, int protocol) noexcept {
    static const auto real = next<int (*)(int, int, int)>("socket");
    int result;
    if (socket_errno >= 0) {
        errno = static_cast<int>(socket_errno);
        result = -1;
    } else {
        result = real(domain, type, protocol);
    }
    trace("socket %d %d %d = %d %d", domain, type, protocol, result, result < 0 ? errno : 0);
    return result;
}

int connect(int fd, const sockaddr* address, socklen_t length) {
    static const auto real = next<int (*)(int, const sockaddr*, socklen_t)>("connect");
    const int result = real(fd, address, length);
    const int error = result < 0 ? errno : 0;
    const auto* unix_address = reinterpret_cast<const sockaddr_un*>(address);
    const int path_bytes = static_cast<int>(length) - static_cast<int>(offsetof(sockaddr_un, sun_path));
    trace("connect %d %u %.*s = %d %d", fd, static_cast<unsigned>(length), path_bytes > 0 ? path_bytes : 0,
          unix_address->sun_path, result, error);
    return result;
}

int usleep(useconds_t microseconds) {
    static const auto real = next<int (*)(useconds_t)>("usleep");
    trace("usleep %u", static_cast<unsigned>(microseconds));
    return real(microseconds);
}

ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
    ++sends_made;
    if (stop_before_send > 0 && sends_made == stop_before_send)
        syscall(SYS_kill, syscall(SYS_getpid), SIGSTOP);
    ssize_t result;
    if (send_fault_at > 0 && sends_made == send_fault_at) {
        result = send_fault_errno == 0 ? 0 : -1;
        if (result < 0) errno = static_cast<int>(send_fault_errno);
    } else {
        result = real(fd, buffer, length, flags);
    }
    trace("send %d %p %zu %d = %zd %d", fd, buffer, length, flags, result, result < 0 ? errno : 0);
    first_send_done = true;
    return result;
}

int kill(pid_t pid, int signal) noexcept {
    const long unkillable = unkillable_pid();
    if (unkillable > 0 && (pid == unkillable || pid == -unkillable)) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(syscall(SYS_kill, pid, signal));
}

int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    trace("close %d", fd);
    return real(fd);
}

int setsockopt(int fd, int level, int option, const void* value, socklen_t length) noexcept {
    static const auto real = next<int (*)(int, int, int, const void*, socklen_t)>("setsockopt");
    trace("setsockopt %d %d", fd, option);
    return real(fd, level, option, value, length);
}

int fcntl(int fd, int command, ...) {
    static const auto real = next<int (*)(int, int, ...)>("fcntl");
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    trace("fcntl %d %d", fd, command);
    return real(fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
    static const auto real = next<int (*)(int, int, ...)>("fcntl64");
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    trace("fcntl %d %d", fd, command);
    return real(fd, command, argument);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    static const auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    trace("ioctl %d %lu", fd, request);
    return real(fd, request, argument);
}

int sigaction(int signal_number, const struct sigaction* action, struct sigaction* old) noexcept {
    static const auto real = next<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
    trace("sigaction %d", signal_number);
    return real(signal_number, action, old);
}

sighandler_t signal(int signal_number, sighandler_t handler) noexcept {
    static const auto real = next<sighandler_t (*)(int, sighandler_t)>("signal");
    trace("signal %d", signal_number);
    return real(signal_number, handler);
}

#ifndef LOADGEN_INTERPOSE_NO_MALLOC
// Forwarded to glibc's own entry points: dlsym itself may allocate, so it cannot find these.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t size) noexcept {
    if (first_send_done) trace("malloc %zu", size);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
    if (first_send_done) trace("calloc %zu", count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) noexcept {
    if (first_send_done) trace("realloc %zu", size);
    return __libc_realloc(old, size);
}
#endif

}  // extern "C"
