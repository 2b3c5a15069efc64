#include "util/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/unique_fd.hpp"

namespace loadrun {

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

std::string size_text(double bytes) {
    char text[32];
    if (bytes < 1e6)
        std::snprintf(text, sizeof text, "%.0f bytes", bytes);
    else
        std::snprintf(text, sizeof text, bytes >= 1e7 ? "%.0f MB" : "%.1f MB", bytes / 1e6);
    return text;
}

// Reads from `at` until `bytes` were read or the file ended.
std::string read_at(int fd, off_t at, std::size_t bytes) {
    // The buffer grows as bytes arrive, so that a bound far above what a file holds (a report's
    // 256 MB) costs no more than the file: zeroing the whole bound took 0.2 s of each report read.
    constexpr std::size_t FIRST_BYTES = std::size_t{1} << 16;
    std::string text;
    std::size_t got = 0;
    while (got < bytes) {
        if (got == text.size()) text.resize(std::min(bytes, std::max(FIRST_BYTES, 2 * text.size())));
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

off_t size_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return st.st_size;
}

// The regular file at `path`, opened for reading once it is known to be one within `limit`: its
// descriptor, or none with `error` saying why.
unique_fd open_regular_file(const std::string& path, std::size_t limit, links follow, std::string& error) {
    struct stat st {};
    // Looked at first, so that nothing but a regular file is ever opened (opening a device can
    // do something); looked at again once open, since it could have been swapped in between.
    const int looked = follow == links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (looked != 0) {
        error = std::string("cannot open it: ") + std::strerror(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        error = std::string("it is ") + kind_of(st.st_mode) + ", not a regular file";
        return {};
    }
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                          (follow == links::refuse ? O_NOFOLLOW : 0)));
    if (!fd) {
        error = std::string("cannot open it: ") + std::strerror(errno);
        return {};
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = std::string("it is ") + kind_of(st.st_mode) + ", not a regular file";
        return {};
    }
    if (static_cast<std::size_t>(st.st_size) > limit) {
        error = "it holds " + size_text(static_cast<double>(st.st_size)) + ", more than the " +
                size_text(static_cast<double>(limit)) + " allowed";
        return {};
    }
    return fd;
}

std::string grew_past(std::size_t limit) {
    return "it grew past the " + size_text(static_cast<double>(limit)) + " allowed while it was read";
}

}  // namespace

std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit, links follow,
                                             std::string& error) {
    const unique_fd fd = open_regular_file(path, limit, follow, error);
    if (!fd) return std::nullopt;
    // A file that grows while it is read is read up to the bound and one byte more, to tell.
    std::string text = read_at(fd.get(), 0, limit + 1);
    if (text.size() > limit) {
        error = grew_past(limit);
        return std::nullopt;
    }
    return text;
}

std::optional<std::size_t> copy_regular_file(const std::string& path, std::size_t limit, links follow,
                                             text_sink& out, std::string& error) {
    const unique_fd fd = open_regular_file(path, limit, follow, error);
    if (!fd) return std::nullopt;
    constexpr std::size_t PIECE = std::size_t{1} << 16;
    std::size_t copied = 0;
    for (;;) {
        const std::string piece = read_at(fd.get(), static_cast<off_t>(copied), PIECE);
        if (piece.empty()) return copied;
        copied += piece.size();
        if (copied > limit) {
            error = grew_past(limit);
            return std::nullopt;
        }
        out.write(piece);
    }
}

std::string read_regular_file(const std::string& path, std::size_t limit) {
    std::string error;
    return read_regular_file(path, limit, links::refuse, error).value_or(std::string());
}

std::string tail_of_fd(int fd, std::size_t bytes) {
    const off_t size = size_of(fd);
    const off_t from = size > static_cast<off_t>(bytes) ? size - static_cast<off_t>(bytes) : 0;
    return read_at(fd, from, static_cast<std::size_t>(size - from));
}

std::string head_and_tail_of_fd(int fd, std::size_t bytes) {
    const off_t size = size_of(fd);
    if (size <= 0) return {};
    if (size <= 2 * static_cast<off_t>(bytes)) return read_at(fd, 0, static_cast<std::size_t>(size));
    std::string head = read_at(fd, 0, bytes);
    head.erase(head.rfind('\n') == std::string::npos ? head.size() : head.rfind('\n') + 1);
    std::string tail = read_at(fd, size - static_cast<off_t>(bytes), bytes);
    const auto first_end = tail.find('\n');
    if (first_end != std::string::npos) tail.erase(0, first_end + 1);
    return head + "…\n" + tail;
}

bounded_fd_stream::bounded_fd_stream(int fd, std::size_t limit) : std::istream(nullptr) {
    struct stat st {};
    buffer_.fd = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fd : -1;
    buffer_.limit = limit;
    rdbuf(&buffer_);
}

bounded_fd_stream::buffer::int_type bounded_fd_stream::buffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (fd < 0) return traits_type::eof();
    const std::size_t left = limit - static_cast<std::size_t>(at);
    // At the bound, one byte more tells whether the file goes on.
    const std::size_t want = left == 0 ? 1 : std::min(left, data.size());
    ssize_t n = 0;
    do n = ::pread(fd, data.data(), want, at);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    if (left == 0) {
        cut = true;
        return traits_type::eof();
    }
    at += n;
    setg(data.data(), data.data(), data.data() + n);
    return traits_type::to_int_type(data.front());
}

}  // namespace loadrun
