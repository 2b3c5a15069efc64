#include "loadgen/output_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace loadgen {

namespace {

std::string failure(const std::string& path, int error) { return path + ": " + std::strerror(error); }

enum class target_kind {
    new_file,    // nothing there yet: a temporary file in its directory, renamed into place
    regular,     // a regular file (perhaps behind a symbolic link): the same, over it
    own_stdout,  // the very file this process's standard output goes to: appended there
    in_place,    // a device, a FIFO: opened and written
};

struct target {
    target_kind kind = target_kind::new_file;
    std::string path;  // for a regular file behind a link, the file itself
    struct stat file {};
};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What is at `path`; 0, or the errno that says why nothing can be written there.
int classify(const std::string& path, target& t) {
    t.path = path;
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
        if (errno != ENOENT) return errno;
        t.kind = target_kind::new_file;
        return 0;
    }
    // A dangling link is not followed to create its target.
    if (::stat(path.c_str(), &t.file) != 0) return errno;
    if (S_ISDIR(t.file.st_mode)) return EISDIR;
    // "/dev/stdout", or the file that standard output was redirected to: replacing it would
    // leave what goes to standard output in a file nobody can see any more.
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) == 0 && same_file(out, t.file)) {
        t.kind = target_kind::own_stdout;
        return 0;
    }
    if (!S_ISREG(t.file.st_mode)) {
        t.kind = target_kind::in_place;
        return 0;
    }
    t.kind = target_kind::regular;
    if (S_ISLNK(link.st_mode)) {
        // Replace the file the link names, and keep the link.
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr) return errno;
        t.path = resolved;
    }
    return 0;
}

// The directory of `path` and the name in it.
void split_path(const std::string& path, std::string& dir, std::string& name) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// A new file beside `path`, made with O_EXCL so that nothing already there is opened; `mode` is
// given to open(), so the umask applies. Returns the descriptor, or -1 with errno set.
int create_beside(const std::string& path, mode_t mode, std::string& temporary) {
    std::string dir, name;
    split_path(path, dir, name);
    if (name.empty()) {
        errno = EISDIR;
        return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned int random = 0;
        if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
            random = static_cast<unsigned int>(::getpid()) * 2654435761U + static_cast<unsigned int>(attempt);
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", random);
        temporary = dir;
        temporary += "/.";
        temporary += name;
        temporary += suffix;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Writes and closes `fd`: 0, or the errno of the first failure.
int write_and_close(int fd, std::string_view text) {
    const int written = write_all(fd, text);
    const int closed = ::close(fd) == 0 ? 0 : errno;
    return written != 0 ? written : closed;
}

std::string replace_file(const std::string& path, const target& t, std::string_view text) {
    const bool existing = t.kind == target_kind::regular;
    std::string temporary;
    const int fd = create_beside(t.path, existing ? 0600 : 0666, temporary);
    if (fd < 0) return failure(path, errno);
    int error = 0;
    if (existing) {
        // The owner first: a change of owner may clear set-id bits that the mode then restores.
        // Only root can give the file away; for anyone else the owner is already theirs.
        [[maybe_unused]] const int owned = ::fchown(fd, t.file.st_uid, t.file.st_gid);
        if (::fchmod(fd, t.file.st_mode & 07777) != 0) error = errno;
    }
    if (error == 0) {
        error = write_and_close(fd, text);
    } else {
        ::close(fd);
    }
    if (error == 0 && ::rename(temporary.c_str(), t.path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return failure(path, error);
    }
    return {};
}

}  // namespace

std::string check_writable(const std::string& path) {
    target t;
    if (const int error = classify(path, t); error != 0) return failure(path, error);
    switch (t.kind) {
        case target_kind::own_stdout:
            return {};
        case target_kind::in_place: {
            // Opening a FIFO would block for a reader, and closing it again would give that
            // reader an end of file: only the permission is looked at.
            if (S_ISFIFO(t.file.st_mode))
                return ::access(path.c_str(), W_OK) == 0 ? "" : failure(path, errno);
            const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return failure(path, errno);
            ::close(fd);
            return {};
        }
        case target_kind::regular:
            if (::access(t.path.c_str(), W_OK) != 0) return failure(path, errno);
            break;
        case target_kind::new_file:
            break;
    }
    // The directory must take the temporary file that is renamed into place at the end.
    std::string temporary;
    const int fd = create_beside(t.path, 0600, temporary);
    if (fd < 0) return failure(path, errno);
    ::close(fd);
    ::unlink(temporary.c_str());
    return {};
}

std::string write_output(const std::string& path, std::string_view text) {
    target t;
    if (const int error = classify(path, t); error != 0) return failure(path, error);
    switch (t.kind) {
        case target_kind::own_stdout: {
            // After what the process has written there so far.
            std::fflush(stdout);
            const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return failure(path, errno);
            const int error = write_and_close(fd, text);
            return error == 0 ? "" : failure(path, error);
        }
        case target_kind::in_place: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) return failure(path, errno);
            const int error = write_and_close(fd, text);
            return error == 0 ? "" : failure(path, error);
        }
        case target_kind::regular:
            if (::access(t.path.c_str(), W_OK) != 0) return failure(path, errno);
            return replace_file(path, t, text);
        case target_kind::new_file:
            return replace_file(path, t, text);
    }
    return {};
}

std::string finish_stdout() {
    if (std::fflush(stdout) != 0) return failure("standard output", errno);
    // A write that failed earlier, while the buffer was passed on, leaves only the flag.
    if (std::ferror(stdout) != 0) return "standard output: a write failed";
    return {};
}

}  // namespace loadgen
