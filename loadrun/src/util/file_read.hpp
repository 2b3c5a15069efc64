// Reading back files that someone else could have put in loadrun's way: a saved report given to
// --from, and whatever lies in a run directory, which belongs to the server while it runs (and to
// any of its processes left running after). Such a file may have been swapped for a FIFO that
// never ends, a link to /dev/zero or a directory: it is read only if it is a regular file, and
// never past a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace loadrun {

enum class links { follow, refuse };

// The whole of the regular file at `path`, at most `limit` bytes of it. With links::refuse a
// symbolic link in the last part of the path is refused rather than followed. A FIFO is never
// waited on. Returns nothing, with `error` saying why ("it is a FIFO, not a regular file", "it
// holds 12.3 MB, more than the 8.0 MB allowed", "cannot open it: ..."), when it was not read.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit, links follow,
                                             std::string& error);

// The same, quietly: empty when the file is not there or not one to read.
std::string read_regular_file(const std::string& path, std::size_t limit);

// The last `bytes` bytes (at most) of what the file open as `fd` holds now, read with pread
// (the offset the descriptor shares with a writer stays where it is).
std::string tail_of_fd(int fd, std::size_t bytes);

// The first and the last `bytes` bytes of the file open as `fd` ("…" between them when a part is
// left out, cut at line ends), or the whole of it when it is no longer than both.
std::string head_and_tail_of_fd(int fd, std::size_t bytes);

}  // namespace loadrun
