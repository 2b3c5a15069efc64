// Preloaded into loadrun by a process test: every /proc/PID/syscall file is refused with EACCES,
// as it is to a loadrun without ptrace access to the clients (another user's processes, or a
// container without CAP_SYS_PTRACE). Everything else is opened as usual. loadrun opens /proc
// files with open(2) (on 64-bit systems open and open64 are one), or __open_2 when fortified.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

bool denied(const char* path) {
    if (path == nullptr || std::strncmp(path, "/proc/", 6) != 0) return false;
    const std::size_t length = std::strlen(path);
    constexpr const char* SUFFIX = "/syscall";
    const std::size_t suffix = std::strlen(SUFFIX);
    return length > suffix && std::strcmp(path + length - suffix, SUFFIX) == 0;
}

bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (takes_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (denied(path)) {
        errno = EACCES;
        return -1;
    }
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

// What a fortified open(path, flags) without a mode becomes.
int __open_2(const char* path, int flags) {
    if (denied(path)) {
        errno = EACCES;
        return -1;
    }
    static const auto real = next<int (*)(const char*, int)>("__open_2");
    return real(path, flags);
}

}  // extern "C"
