// Reading back files that someone else could have put in loadrun's way: a saved report given to
// --from, and whatever lies in a run directory, which belongs to the server while it runs (and to
// any of its processes left running after). Such a file may have been swapped for a FIFO that
// never ends, a link to /dev/zero or a directory: it is read only if it is a regular file, and
// never past a bound.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <istream>
#include <optional>
#include <string>

#include "util/text_sink.hpp"

namespace loadrun {

enum class links { follow, refuse };

// The whole of the regular file at `path`, at most `limit` bytes of it. With links::refuse a
// symbolic link in the last part of the path is refused rather than followed. A FIFO is never
// waited on. Returns nothing, with `error` saying why ("it is a FIFO, not a regular file", "it
// holds 12.3 MB, more than the 8.0 MB allowed", "cannot open it: ..."), when it was not read.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit, links follow,
                                             std::string& error);

// The same passed on to `out` in pieces as it is read, never held whole: the number of bytes, or
// nothing with `error` saying why (then what was passed on so far is to be dropped).
std::optional<std::size_t> copy_regular_file(const std::string& path, std::size_t limit, links follow,
                                             text_sink& out, std::string& error);

// The same, quietly: empty when the file is not there or not one to read.
std::string read_regular_file(const std::string& path, std::size_t limit);

// The last `bytes` bytes (at most) of what the file open as `fd` holds now, read with pread
// (the offset the descriptor shares with a writer stays where it is).
std::string tail_of_fd(int fd, std::size_t bytes);

// The first and the last `bytes` bytes of the file open as `fd` ("…" between them when a part is
// left out, cut at line ends), or the whole of it when it is no longer than both.
std::string head_and_tail_of_fd(int fd, std::size_t bytes);

// The regular file open as `fd` read as a stream from its start, never past `limit` bytes, with
// pread (the offset the descriptor shares with a writer stays where it is): a helper's output
// (perf script's) is parsed as it is read, never held whole. Nothing is read from what is not a
// regular file.
class bounded_fd_stream : public std::istream {
  public:
    bounded_fd_stream(int fd, std::size_t limit);
    // Whether the file held more than `limit` bytes, known once the stream has ended.
    bool cut() const { return buffer_.cut; }

  private:
    struct buffer : std::streambuf {
        int fd = -1;
        std::size_t limit = 0;
        off_t at = 0;
        bool cut = false;
        std::array<char, std::size_t{1} << 16> data{};
        int_type underflow() override;
    };
    buffer buffer_;
};

}  // namespace loadrun
