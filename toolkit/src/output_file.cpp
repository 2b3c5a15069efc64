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

// A holding file for what goes to a device, a FIFO or standard output, in TMPDIR and unlinked: -1
// where none can be made there.
int holding_file() {
    const char* dir = std::getenv("TMPDIR");
    const std::string where = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    const int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = where + "/.loadgen-output-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) ::unlink(name.c_str());
    return named;
}

// Copies the whole of `from` (from its start) to `to`: 0, or the errno of the first failure.
int copy_all(int from, int to) {
    if (::lseek(from, 0, SEEK_SET) != 0) return errno;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (const int error = write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)));
            error != 0)
            return error;
    }
}

// What a stream gathers before it writes, so that many small pieces cost few system calls.
constexpr std::size_t WRITE_PIECE = std::size_t{1} << 16;

}  // namespace

struct output_stream::state {
    std::string path;
    target t;
    int fd = -1;            // the temporary file beside the target, or the holding file
    std::string temporary;  // the temporary file's name, while it is there
    std::string held;       // what goes in place when no holding file could be made
    bool in_memory = false;
    std::string buffer;  // not yet written to `fd`
    std::string error;
    bool done = false;

    void fail(int code) {
        if (error.empty()) error = failure(path, code);
    }

    void flush() {
        if (!error.empty() || buffer.empty()) return;
        if (in_memory) {
            held += buffer;
        } else if (const int code = write_all(fd, buffer); code != 0) {
            fail(code);
        }
        buffer.clear();
    }

    void discard() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (!temporary.empty()) ::unlink(temporary.c_str());
        temporary.clear();
        done = true;
    }

    void open() {
        if (const int code = classify(path, t); code != 0) return fail(code);
        if (t.kind == target_kind::own_stdout || t.kind == target_kind::in_place) {
            fd = holding_file();
            in_memory = fd < 0;
            return;
        }
        const bool existing = t.kind == target_kind::regular;
        if (existing && ::access(t.path.c_str(), W_OK) != 0) return fail(errno);
        fd = create_beside(t.path, existing ? 0600 : 0666, temporary);
        if (fd < 0) return fail(errno);
        if (existing) {
            // The owner first: a change of owner may clear set-id bits that the mode then restores.
            // Only root can give the file away; for anyone else the owner is already theirs.
            [[maybe_unused]] const int owned = ::fchown(fd, t.file.st_uid, t.file.st_gid);
            if (::fchmod(fd, t.file.st_mode & 07777) != 0) fail(errno);
        }
    }

    // What was made, into the device, FIFO or standard output: 0, or the errno of the failure.
    int put_in_place() {
        int to = -1;
        if (t.kind == target_kind::own_stdout) {
            // After what the process has written there so far.
            std::fflush(stdout);
            to = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        } else {
            to = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        }
        if (to < 0) return errno;
        const int written = in_memory ? write_all(to, held) : copy_all(fd, to);
        const int closed = ::close(to) == 0 ? 0 : errno;
        return written != 0 ? written : closed;
    }

    void commit() {
        flush();
        if (!error.empty()) return;
        if (t.kind == target_kind::own_stdout || t.kind == target_kind::in_place) {
            if (const int code = put_in_place(); code != 0) fail(code);
            return;
        }
        const int closed = ::close(fd) == 0 ? 0 : errno;
        fd = -1;
        if (closed != 0) return fail(closed);
        if (::rename(temporary.c_str(), t.path.c_str()) != 0) return fail(errno);
        temporary.clear();
    }
};

output_stream::output_stream(const std::string& path) : s_(std::make_unique<state>()) {
    s_->path = path;
    s_->open();
    if (!s_->error.empty()) s_->discard();
}

output_stream::~output_stream() {
    if (!s_->done) s_->discard();
}

void output_stream::write(std::string_view text) {
    if (s_->done || !s_->error.empty()) return;
    s_->buffer.append(text);
    if (s_->buffer.size() >= WRITE_PIECE) s_->flush();
}

const std::string& output_stream::error() const { return s_->error; }

std::string output_stream::commit() {
    if (!s_->done) {
        s_->commit();
        s_->discard();
    }
    return s_->error;
}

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
    output_stream out(path);
    out.write(text);
    return out.commit();
}

std::string finish_stdout() {
    if (std::fflush(stdout) != 0) return failure("standard output", errno);
    // A write that failed earlier, while the buffer was passed on, leaves only the flag.
    if (std::ferror(stdout) != 0) return "standard output: a write failed";
    return {};
}

}  // namespace loadgen
