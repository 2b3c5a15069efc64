// Writing a report file so that a failure is always seen and never costs the file that was
// there: checked before a run (so a path that cannot be written is found before minutes of load,
// not after), written whole at the end.
#pragma once

#include <memory>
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

// A report written as it is made, and put into place whole or not at all, as write_output puts its
// text: a regular file, or a path that does not exist yet, takes the pieces in a temporary file
// beside it, renamed over it by commit(); anything else (a device, a FIFO, the process's own
// standard output) gets nothing before commit(), which copies what was made into it from a holding
// file of its own (in TMPDIR; in memory where none can be made there). A stream not committed
// leaves the file that was there and nothing else.
class output_stream {
  public:
    explicit output_stream(const std::string& path);
    ~output_stream();
    output_stream(const output_stream&) = delete;
    output_stream& operator=(const output_stream&) = delete;

    // Appends `text`; once a write has failed, the rest is dropped and error() says why.
    void write(std::string_view text);
    // Empty, or "PATH: reason" for the first failure so far.
    const std::string& error() const;
    // Puts what was written into place: empty, or "PATH: reason" (then the file that was there is
    // as it was). Once only; after it, or after a failure, write() takes nothing.
    std::string commit();

  private:
    struct state;
    std::unique_ptr<state> s_;
};

// Flushes standard output and tells whether anything written to it was lost (a full disk, a
// closed pipe): empty, or "standard output: reason".
std::string finish_stdout();

}  // namespace loadgen
