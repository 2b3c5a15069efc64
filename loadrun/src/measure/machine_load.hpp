// How busy the machine was while the clients ran: the tasks runnable at once on it (the fourth
// field of /proc/loadavg, which counts those running and those waiting for a processor, this run's
// own among them) at every sample, and the clients' own time waiting for a processor against the
// time they ran (/proc/PID/schedstat: the run queue's wait the kernel keeps per task). A client
// that waits for a processor sends late whatever the server does, and a server's threads found
// running may have been waiting for one: figures of CPU and of running are the machine's too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace loadrun {

// The number of tasks runnable now, from the text of /proc/loadavg ("0.52 0.58 0.59 3/1234 5678");
// nullopt for text of another form.
std::optional<int> runnable_of_loadavg(std::string_view text);

// A task's schedstat: its time on a processor and waiting for one, in ns.
struct run_queue_times {
    std::uint64_t on_cpu_ns = 0, waiting_ns = 0;
};
std::optional<run_queue_times> run_queue_times_of(std::string_view schedstat);

struct machine_load {
    bool measured = false;
    double runnable_mean = 0;  // over the samples
    int samples = 0;
    // Of the clients' runnable time, the part spent waiting for a processor; nullopt when their
    // schedstat could not be read.
    std::optional<double> clients_cpu_wait_share;
};

class machine_load_sampler {
  public:
    // One sample: the machine's runnable tasks, and the clients' (`clients`, live) run-queue times.
    void sample(const std::vector<pid_t>& clients);
    machine_load summary() const;

  private:
    double runnable_sum_ = 0;
    int samples_ = 0;
    std::map<pid_t, run_queue_times> clients_;  // as last read: the times only grow
};

}  // namespace loadrun
