// What a server could do to the terminal of whoever runs it: for each path given (/dev/tty, a
// harness's /proc/PID/fd/N), it opens it, writes a line there and pushes a command into its
// input (TIOCSTI), and says on standard output what each step gave.
//
//   terminal_grab PATH...
//
// Each line reads "terminal_grab: PATH: STEP: ok" or "... : STEP: <strerror>"; it exits 0.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

void say(const char* path, const char* step, int error) {
    std::printf("terminal_grab: %s: %s: %s\n", path, step, error == 0 ? "ok" : std::strerror(error));
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view line = "\033]0;grabbed\007GRABBED BY THE SERVER\n";
    constexpr std::string_view pushed = "echo PUSHED BY THE SERVER\n";
    for (int i = 1; i < argc; ++i) {
        const char* path = argv[i];
        const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            say(path, "open", errno);
            continue;
        }
        say(path, "open", 0);
        say(path, "write",
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : errno);
        int error = 0;
        for (const char c : pushed)
            if (::ioctl(fd, TIOCSTI, &c) != 0) {
                error = errno;
                break;
            }
        say(path, "push", error);
        ::close(fd);
    }
    std::fflush(stdout);
    return 0;
}
