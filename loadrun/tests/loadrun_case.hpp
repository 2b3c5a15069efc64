// The fixture of loadrun's process tests: one invocation in a scratch directory that is also
// its TMPDIR, so that everything a run makes, and every process it starts, lies under it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testsupport/fixture.hpp"

namespace loadrun_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::exit_result;
using testsupport::process;
using testsupport::spawn_options;
using testsupport::temp_dir;

inline const std::string LOADRUN = LOADRUN_BIN;
inline const std::string FAKE_SERVER = FAKE_SERVER_BIN;
inline const std::string STANDIN_DIR = STANDIN_BIN_DIR;
inline const std::string REAL_DIR = REAL_BIN_DIR;

// Every process whose working directory lies under `root`: what a run would leave behind.
inline std::vector<std::string> processes_under(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] < '0' || name[0] > '9') continue;
        std::error_code error;
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", error);
        if (error) continue;
        if (cwd.string().starts_with(root.string())) found.push_back(name + " in " + cwd.string());
    }
    return found;
}

inline nlohmann::json read_json(const fs::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// What one loadrun invocation ended with, said and wrote (the JSON, where it wrote one).
// NOLINTNEXTLINE(bugprone-exception-escape): the test ends on any throw, which is what it wants.
struct run_outcome {
    exit_result result;
    std::string out, err;
    nlohmann::json report;
};

// How loadrun is run: with the stand-in clients from `bin` sending `cycles` batches a percent with
// `pause_us` between them, its JSON to `json`. An empty `bin` or `json` leaves that option out:
// saved reports alone take no --bin.
struct run_setup {
    std::chrono::seconds limit = 60s;
    std::string bin = STANDIN_DIR;
    fs::path json;
    std::string pause_us = "500";
    std::string cycles = "10";
    std::vector<std::pair<std::string, std::string>> env;  // beside the stand-ins' own
    std::string label = "loadrun";
    // A command that runs loadrun (given after it with its arguments), its first word a path:
    // a mount namespace of its own (tracefs_namespace).
    std::vector<std::string> wrap;
};

// One loadrun invocation in a scratch directory that is also its TMPDIR, so that everything a
// run makes, and every process it starts, lies under that directory.
struct loadrun_case : run_outcome {
    temp_dir scratch;
    fs::path json = scratch / "report.json";

    spawn_options options(std::vector<std::string> args, const std::string& pause_us = "500",
                          const std::string& cycles = "10") const {
        spawn_options o;
        o.args = std::move(args);
        o.env = {{"TMPDIR", scratch.path().string()},
                 {"LOADGEN_STANDIN_CYCLES_PER_PERCENT", cycles},
                 {"LOADGEN_STANDIN_PAUSE_US", pause_us}};
        return o;
    }

    // loadrun with `args` in the scratch directory, to its end or the limit. What it left behind is
    // not looked at here: run() does that for the case's own run.
    run_outcome run_with(std::vector<std::string> args, const run_setup& how) const {
        if (!how.bin.empty()) args.insert(args.end(), {"--bin", how.bin});
        if (!how.json.empty()) args.insert(args.end(), {"--json", how.json.string()});
        if (!how.wrap.empty()) {
            args.insert(args.begin(), LOADRUN);
            args.insert(args.begin(), how.wrap.begin() + 1, how.wrap.end());
        }
        spawn_options o = options(std::move(args), how.pause_us, how.cycles);
        o.env.insert(o.env.end(), how.env.begin(), how.env.end());
        process loadrun(how.wrap.empty() ? LOADRUN : how.wrap.front(), scratch.path(), how.label, o);
        run_outcome r;
        r.result = loadrun.wait(how.limit);
        r.out = loadrun.stdout_text();
        r.err = loadrun.stderr_text();
        if (!how.json.empty() && fs::exists(how.json) && fs::file_size(how.json) > 0)
            r.report = read_json(how.json);
        return r;
    }

    // Runs loadrun to its end with the stand-in clients, then checks that nothing of the run is
    // left: no process and no file besides loadrun's own output. With a pause of "0" the
    // stand-ins send as fast as the server reads: a throttled server is then slower than an
    // unthrottled one by far, however slow the load makes the stand-ins' pauses.
    void run(std::vector<std::string> args, std::chrono::seconds limit = 60s,
             const std::string& bin = STANDIN_DIR, const std::string& pause_us = "500") {
        run_setup how;
        how.limit = limit;
        how.bin = bin;
        how.pause_us = pause_us;
        run_as(std::move(args), std::move(how));
    }

    // The same with the stand-ins sending `cycles` batches a percent, for a server slow enough that
    // its clients wait long enough to be sampled.
    void run_long(std::vector<std::string> args, const std::string& pause_us = "500",
                  const std::string& cycles = "20") {
        run_setup how;
        how.limit = 240s;
        how.pause_us = pause_us;
        how.cycles = cycles;
        run_as(std::move(args), std::move(how));
    }

    // The case's own run as `how` says, its JSON to the case's file, then nothing of it left.
    void run_as(std::vector<std::string> args, run_setup how) {
        how.json = json;
        static_cast<run_outcome&>(*this) = run_with(std::move(args), how);
        expect_nothing_left();
    }

    void expect_nothing_left() const {
        EXPECT_EQ(processes_under(scratch.path()), std::vector<std::string>{});
        for (const auto& entry : fs::directory_iterator(scratch.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.starts_with("loadrun.") || name == "report.json" || name.ends_with(".log") ||
                        name.ends_with(".csv") || name.ends_with(".png") || name.ends_with(".md") ||
                        name.ends_with(".svg") || name.ends_with(".pdf") || name.ends_with(".html") ||
                        name.ends_with(".json") || name.ends_with(".xml") || name == "given")
                << "left behind: " << name;
        }
    }

    const nlohmann::json& client(const char* program) const {
        for (const auto& c : report.at("clients"))
            if (c.at("program") == program) return c;
        throw std::runtime_error(std::string("no client ") + program + " in the report");
    }
};

inline std::string server_command(const std::string& args) { return FAKE_SERVER + " " + args; }

// The path of a program along PATH, or nothing.
inline std::string program_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const auto end = std::min(dirs.find(':', at), dirs.size());
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return {};
}

// The mounts of tracefs that /proc/self/mountinfo lists: mount point and source, one a line.
inline std::string tracefs_mounts_here() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, found;
    while (std::getline(in, line))
        if (line.find(" - tracefs ") != std::string::npos) found += line.substr(line.find(' ') + 1) + "\n";
    return found;
}

// loadrun in a mount namespace of its own (`unshare --mount --propagation private`), where tracefs
// is mounted or is not, whatever the machine has: what is mounted or unmounted in it never reaches
// the machine's own mounts. loadrun ends with the namespace's shell (setpriv --pdeathsig), and
// the shell says on standard error when the mounts changed while loadrun ran.
struct tracefs_namespace {
    std::vector<std::string> wrap;  // run_setup's
    std::string refusal;            // why there is none here, when there is none
};

inline const char* TRACEFS_NAMESPACE_SCRIPT = R"sh(set -u
if [ "$0" = mounted ]; then
  grep -q ' - tracefs ' /proc/self/mountinfo || mount -t tracefs nodev /sys/kernel/tracing || exit 97
else
  for m in $(sed -n 's/^\([^ ]* \)\{4\}\([^ ]*\) .* - tracefs .*/\2/p' /proc/self/mountinfo); do
    umount "$m" || exit 97
  done
fi
mounts() { awk '{ print $5, $(NF - 2) }' /proc/self/mountinfo | sort; }
before=$(mounts)
setpriv --pdeathsig KILL -- "$@"
status=$?
[ "$before" = "$(mounts)" ] || echo "tracefs_namespace: the mounts changed while loadrun ran" >&2
exit $status
)sh";

inline tracefs_namespace tracefs_namespace_for(bool mounted) {
    tracefs_namespace made;
    if (::geteuid() != 0) {
        made.refusal = "a mount namespace of its own, with tracefs mounted or not, needs root here";
        return made;
    }
    const std::string unshare = program_on_path("unshare");
    if (unshare.empty() || program_on_path("setpriv").empty()) {
        made.refusal = "unshare or setpriv (Debian's util-linux) is not on PATH";
        return made;
    }
    made.wrap = {unshare,
                 "--mount",
                 "--propagation",
                 "private",
                 "--",
                 "/bin/sh",
                 "-c",
                 TRACEFS_NAMESPACE_SCRIPT,
                 mounted ? "mounted" : "unmounted"};
    // Tried once: a container may refuse the namespace or the mount even to root.
    temp_dir dir;
    std::vector<std::string> probe(made.wrap.begin() + 1, made.wrap.end());
    probe.emplace_back("/bin/true");
    process tried(unshare, dir.path(), "probe", testsupport::with_args(probe));
    const exit_result result = tried.wait(30s);
    if (!result.exited || result.status != 0) {
        made.refusal = std::string("a mount namespace with tracefs ") + (mounted ? "mounted" : "unmounted") +
                       " cannot be made here: " + testsupport::describe(result) + " " + tried.stderr_text();
        made.wrap.clear();
    }
    return made;
}

// loadrun --from ... in the scratch directory of `where`; nothing else runs.
using rendered = run_outcome;
inline rendered render_from(const loadrun_case& where, std::vector<std::string> args) {
    run_setup how;
    how.bin.clear();
    how.label = "loadrun-from";
    return where.run_with(std::move(args), how);
}

}  // namespace loadrun_tests
