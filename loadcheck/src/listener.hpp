// The server's socket files: made with mode 0600, never at the cost of a file that is not a
// socket or of a server that still listens there, and removed at the end only if they are still
// the very files made here.
#pragma once

#include <sys/types.h>

#include <string>

namespace loadcheck {

class listener {
  public:
    listener() = default;
    ~listener() { remove(); }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    // Creates and listens on `dir`/`name`, with room in the queue for at least `clients` waiting
    // connections. On failure returns the reason and leaves nothing behind.
    std::string open(const std::string& dir, const char* name, int clients = 1);
    // Closes the socket and removes its file, if the file at the path is still ours.
    void remove();

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

  private:
    int fd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace loadcheck
