#include "listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "loadgen/sockdiag.hpp"

namespace loadcheck {

namespace {

std::string system_text(const std::string& what, int error) { return what + ": " + std::strerror(error); }

bool fill_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a server listens on the socket file at `path`, from the kernel's socket table: a
// connection would be taken by that server as one of its clients (loadcheck itself would count
// it as the one store or lookup connection of its run). Empty when nobody listens, else why the
// file must be left alone.
std::string listening_problem(const std::string& path) {
    std::string error;
    const auto table = loadgen::socket_table::read(error);
    // Without the table only a connection could tell, and that is what must not happen.
    if (!table)
        return path + ": cannot tell whether a server listens there (" + error +
               "); remove it if it is stale";
    return table->listener_at(path) != nullptr ? path + ": a server is already listening there" : "";
}

}  // namespace

std::string listener::open(const std::string& dir, const char* name, int clients) {
    const std::string path = (dir.empty() ? std::string(".") : dir) + "/" + name;
    sockaddr_un address;
    if (!fill_address(path, address)) return path + ": path too long for a socket address";

    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return path + ": exists and is not a socket; not removing it";
        if (std::string problem = listening_problem(path); !problem.empty()) return problem;
        // Nobody listens: a stale socket file left by an earlier run.
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return system_text(path + ": removing stale socket", errno);
    } else if (errno != ENOENT) {
        return system_text(path, errno);
    }

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return system_text("socket", errno);
    // The umask decides the file's mode at bind time, so there is no moment at which it is open
    // to others.
    const mode_t old_mask = umask(0177);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bind_error = errno;
    umask(old_mask);
    if (bound != 0) {
        close(fd);
        return system_text(path + ": bind", bind_error);
    }
    if (lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        close(fd);
        return system_text(path, error);
    }
    fd_ = fd;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (listen(fd, std::max(8, clients)) != 0) {
        const int error = errno;
        remove();
        return system_text(path + ": listen", error);
    }
    return {};
}

void listener::remove() {
    if (fd_ < 0) return;
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
        unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
}

}  // namespace loadcheck
