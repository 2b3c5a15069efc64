/*
 * Sorts system calls into kinds by exact, case-sensitive comparison with fixed names; the lists
 * overlap, so fsync is both a disk call and a named one.
 */
#include "model/call_kinds.hpp"

namespace loadrun {

bool is_sleep_call(std::string_view name) {
    return name == "nanosleep" || name == "clock_nanosleep" || name == "pause";
}

bool is_poll_call(std::string_view name) {
    return name == "poll" || name == "ppoll" || name == "select" || name == "pselect6" ||
           name == "epoll_wait" || name == "epoll_pwait" || name == "epoll_pwait2";
}

// Besides system calls this takes "disk", the word an activity share can carry in place of a
// call's name.
bool is_disk_call(std::string_view name) {
    return name == "fsync" || name == "fdatasync" || name == "sync_file_range" || name == "sync" ||
           name == "syncfs" || name == "msync" || name == "disk";
}

bool is_named_call(std::string_view name) {
    return name == "fsync" || name == "fdatasync" || name == "write" || name == "writev" ||
           name == "pwrite64" || name == "futex" || name == "nanosleep" || name == "clock_nanosleep" ||
           name == "epoll_wait" || name == "epoll_pwait" || name == "epoll_pwait2";
}

}  // namespace loadrun
