// What the system calls that the server's threads are found in mean for the activity's words.
#pragma once

#include <string_view>

namespace loadrun {

// System calls that only wait for time to pass.
bool is_sleep_call(std::string_view name);
// System calls that wait for any of several descriptors to be ready.
bool is_poll_call(std::string_view name);
// System calls that wait for written data to reach the disk.
bool is_disk_call(std::string_view name);
// The calls a user looks for by name (fsync, fdatasync, write, futex, nanosleep, epoll_wait and
// their kin): the report names each once it is 1 % of the busy thread-samples.
bool is_named_call(std::string_view name);

}  // namespace loadrun
