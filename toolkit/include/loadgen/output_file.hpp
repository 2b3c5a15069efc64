// Writing a report file so that a failure is always seen and never costs the file that was
// there: checked before a run (so a path that cannot be written is found before minutes of load,
// not after), written whole at the end.
#pragma once

#include <string>
#include <string_view>

namespace loadgen {

// Whether `path` can be written by write_output(): empty if so, else "PATH: reason". Neither
// creates nor truncates the target; for a file that does not exist yet it tries the directory.
std::string check_writable(const std::string& path);

// Writes `text` to `path`. A regular file, or a path that does not exist yet, is written to a
// temporary file in the same directory and renamed over the target, so a reader sees the old
// report or the new one and a failure leaves the old one untouched; the file keeps its mode (a
// new one gets 0666 less the umask). Anything else (a device such as /dev/full, a FIFO, the
// process's own standard output) is opened for writing and written in place. Every write and
// the close are checked. Returns empty, or "PATH: reason".
std::string write_output(const std::string& path, std::string_view text);

// Flushes standard output and tells whether anything written to it was lost (a full disk, a
// closed pipe): empty, or "standard output: reason".
std::string finish_stdout();

}  // namespace loadgen
