/*
 * Runs every server once per round, warm-up rounds first, and collects the results in the
 * invocation. The top directory is made when top_dir is constructed and goes with it unless kept,
 * so it must outlive the rounds that create their run directories inside it. A stop request is
 * looked at before each round and before each server.
 */
#include "engine/rounds.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "util/shown_text.hpp"
#include "util/stale_dirs.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

namespace fs = std::filesystem;

// A fresh directory for the runs of this invocation, only for this user, marked as this
// invocation's. The ones of this user's invocations that were killed outright go first.
std::string make_top_dir() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    remove_stale_dirs(root);
    std::string pattern = root + "/loadrun-XXXXXX";
    // mkdtemp replaces the X's in place, so from here on pattern holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    mark_owner(pattern, ::getpid());
    return pattern;
}

// mkdir fails on a name that exists, so each run needs its own name within top.
std::string make_run_dir(const std::string& top, const std::string& name) {
    std::string dir = top + "/" + name;
    if (::mkdir(dir.c_str(), 0700) != 0)
        throw std::runtime_error("mkdir " + dir + ": " + std::strerror(errno));
    return dir;
}

}  // namespace

top_dir::top_dir(bool keep) : path_(make_top_dir()), keep_(keep) {}

top_dir::~top_dir() {
    if (keep_) {
        unmark_owner(path_);  // kept: never another invocation's to remove
        std::fprintf(stderr, "loadrun: run directories kept in %s\n", path_.c_str());
    } else {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
}

void run_rounds(invocation& runs, const run_options& run_opts, run_control& control, progress_view& view,
                const std::string& top) {
    const int total = runs.warmup + runs.runs;
    const bool several = runs.servers.size() > 1 || total > 1;
    for (int r = 1; r <= total && !control.stopping(); ++r) {
        // With 1 warm-up and 3 runs, r goes from 1 to 4: r = 1 is the warm-up with number 0, and r
        // = 3 is counted round 2.
        const bool counted = r > runs.warmup;
        round_result round;
        round.number = counted ? r - runs.warmup : 0;
        round.runs.resize(runs.servers.size());
        // Taken from r rather than the counted number, so the alternation carries on from the
        // warm-ups into the counted rounds. Results are still stored by server index, whatever the
        // order.
        round.order = round_order(runs.servers.size(), r);
        for (const std::size_t s : round.order) {
            const compared_server& server = runs.servers[s];
            run_result& run = round.runs[s];
            // A stop in mid-round still fills the entries of the servers left, so each one has a
            // name, a label and a reason.
            if (control.stopping()) {
                run.name = server.name;
                run.label = server.setup.command.empty() ? "loadcheck" : server.setup.command;
                run.setup_error = "not started: the invocation was stopped";
                run.stopped = true;
                continue;
            }
            if (several)
                view.note(counted
                              ? format("round %d of %d: %s", round.number, runs.runs, server.name.c_str())
                              : format("warm-up round %d of %d: %s", r, runs.warmup, server.name.c_str()));
            // An external server is used where it listens and nothing is created for it. Otherwise
            // round 2 of several gives "round-2-vs" for a server named "vs", and a single round
            // just "vs".
            const std::string dir =
                server.setup.kind == server_kind::external
                    ? server.setup.dir
                    : make_run_dir(top,
                                   total > 1 ? format("round-%d-%s", r, server.name.c_str()) : server.name);
            run = run_once(server.name, server.setup, dir, run_opts, control, view);
            run.round = round.number;
            // A set-up error is said on the terminal at once, whatever becomes of the report.
            if (!run.set_up && !run.stopped) tell(server.name + ": " + run.setup_error);
        }
        // Only the number of warm-ups is kept, not their results. A counted round cut short by a
        // stop is kept too.
        if (counted)
            runs.rounds.push_back(std::move(round));
        else
            ++runs.warmups_run;
    }
    runs.stop_reason = control.stop_reason(clock_type::now());
}

}  // namespace loadrun
