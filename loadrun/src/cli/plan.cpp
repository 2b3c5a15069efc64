#include "cli/plan.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli/command.hpp"
#include "cli/option_values.hpp"
#include "cli/outputs.hpp"
#include "loadgen/output_file.hpp"
#include "report/report.hpp"
#include "util/child.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

namespace fs = std::filesystem;

// The directory of this executable: the clients and loadcheck are installed beside it.
std::string own_dir() {
    // The link leads to the real executable, so when loadrun is started through a symbolic link
    // its programs are looked for beside the real file. If the link cannot be read, the current
    // directory is the fallback.
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

std::string missing_program(const std::string& dir, const char* name) {
    const std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return {};
    return path + ": " + std::strerror(errno) + " (give the directory of the programs with --bin)";
}

// A server command, through the shell unless told otherwise. The server runs in its run
// directory; the words that name files where loadrun was started are taken from there.
bool command_setup(const std::string& command, bool shell, server_setup& setup, std::string& error) {
    auto made = make_server_command(command, shell, fs::current_path().string(), error);
    if (!made) return false;
    // Both tests come before the first write to setup, which therefore stays as it was on failure.
    // error ends empty when start_problem finds nothing.
    if (error = start_problem(*made); !error.empty()) return false;
    setup.kind = server_kind::command;
    setup.argv = std::move(made->argv);
    for (const auto& [word, path] : made->resolved) {
        std::string said = word;
        said += " is ";
        said += path;
        setup.resolved.push_back(std::move(said));
    }
    setup.command = command;
    if (made->changes_dir)
        setup.listen_hint =
            " (the command changes its directory with cd: the server makes its sockets there, not in the run "
            "directory, where loadrun looks for them)";
    return true;
}

// The options that contradict one another or say nothing.
std::string options_problem(const options& opt) {
    if (opt.sample_interval_s < 0.01) return "--sample-interval: must be at least 0.01 seconds";
    if (opt.server_given && opt.server.find_first_not_of(" \t\n") == std::string::npos)
        return "--server: the command is empty";
    for (const auto& vs : opt.vs)
        if (vs.find_first_not_of(" \t\n") == std::string::npos) return "--vs: the command is empty";
    if (opt.baseline && !opt.server_given && opt.dir.empty())
        return "--baseline compares a server with loadcheck: give --server or --dir as well";
    if (!opt.vs.empty() && !opt.server_given && opt.dir.empty())
        return "--vs compares another server with the first: give --server or --dir as well";
    return {};
}

// Each --check and --expect-stdout, checked against what the invocation measures, and --sort.
std::string plan_checks(const options& opt, plan& out) {
    for (const auto& text : opt.checks) {
        std::string error;
        auto parsed = parse_check(text, error);
        if (!parsed) return format("--check '%s': %s", text.c_str(), error.c_str());
        // A saved report's figures are what they are: one it lacks is not measured.
        if (!opt.from.empty()) {
            out.checks.push_back(std::move(*parsed));
            continue;
        }
        if (needs_baseline(*parsed) && !opt.baseline)
            return "--check '" + text + "': a ratio to the baseline needs --baseline";
        if (needs_flood(*parsed) && !opt.flood)
            return "--check '" + text + "': a rate is measured only with --flood";
        if (needs_own_server(*parsed) && !opt.dir.empty())
            return "--check '" + text +
                   "': the server's own figures are measured only of a server loadrun starts, not of "
                   "one given with --dir";
        out.checks.push_back(std::move(*parsed));
    }
    for (const auto& regex : opt.expect_stdout) {
        std::string error;
        auto made = stdout_check(regex, error);
        if (!made) return "--expect-stdout: " + error;
        out.checks.push_back(std::move(*made));
    }
    if (!opt.sort.empty())
        if (std::string problem = sort_problem(opt.sort); !problem.empty()) return "--sort " + problem;
    return {};
}

// The server of --server or --dir; loadcheck when neither is given.
std::string first_server(const options& opt, server_setup& setup) {
    if (opt.server_given) {
        std::string error;
        if (!command_setup(opt.server, !opt.no_shell, setup, error)) return "--server: " + error;
    } else if (!opt.dir.empty()) {
        setup.kind = server_kind::external;
        setup.dir = fs::absolute(opt.dir).lexically_normal().string();
        setup.command = "the server listening in " + setup.dir;
    }
    return {};
}

// How the run runs: the server's user, the programs' folder, the clients' settings, the write size.
std::string run_settings(const options& opt, plan& out) {
    if (!opt.server_user.empty()) {
        if (!opt.server_given) return "--server-user is for the server of --server";
        if (::geteuid() != 0)
            return "--server-user: loadrun must run as root to start the server as another user";
        std::string error;
        out.run.server_user = user_named(opt.server_user, error);
        if (!out.run.server_user) return "--server-user: " + error;
    }
    out.run.bin_dir = opt.bin.empty() ? own_dir() : fs::absolute(opt.bin).string();
    out.run.pairs = opt.pairs;
    out.run.sha256 = opt.sha256;
    out.run.profile = opt.profile || !opt.profile_folded_path.empty();
    out.run.connect_timeout = milliseconds_of(opt.connect_timeout_s);
    out.run.stall_timeout = milliseconds_of(opt.stall_timeout_s);
    out.run.grace = milliseconds_of(opt.grace_s);
    out.run.sample_interval = milliseconds_of(opt.sample_interval_s);
    if (!opt.write_size.empty() && !opt.flood) return "--write-size is for --flood";
    std::string& write_size = out.write_size;
    write_size = opt.write_size;  // as loadflood takes it: "batch" or a number of bytes
    if (!write_size.empty() && write_size != "batch") {
        const auto bytes = write_size_bytes(write_size);
        if (!bytes)
            return "--write-size: '" + opt.write_size +
                   "' is neither 'batch' nor a number of bytes from 1 to 1G (K, M and G allowed)";
        write_size = std::to_string(*bytes);
    }
    return {};
}

// Every program the invocation starts is there, and every output can be written.
std::string programs_and_outputs(const options& opt, const server_setup& setup, bool live_run, plan& out) {
    const bool needs_loadcheck = setup.kind == server_kind::loadcheck || opt.baseline;
    // The programs this invocation starts from --bin (nullptr where one is not needed).
    const std::array<const char*, 3> programs{opt.flood ? "loadflood" : "storeload",
                                              opt.flood ? (opt.baseline ? "loadsink" : nullptr) : "fetchload",
                                              needs_loadcheck ? "loadcheck" : nullptr};
    for (const char* program : programs) {
        if (program == nullptr || !live_run) continue;
        if (std::string missing = missing_program(out.run.bin_dir, program); !missing.empty()) return missing;
    }
    // Every output is checked before minutes of load, without touching what is there now.
    for (const output_row& row : output_table()) {
        const std::string& path = opt.*row.path;
        if (path.empty()) continue;
        if (std::string error = loadgen::check_writable(path); !error.empty()) return error;
    }
    for (const output_row& row : output_table()) {
        const std::string& path = opt.*row.path;
        if (path.empty() || row.check == nullptr) continue;
        if (std::string error = row.check(path); !error.empty()) return error;
    }
    return {};
}

// The servers of the invocation in their order: the first, the baseline and its ceiling, each --vs.
std::string invocation_servers(const options& opt, const server_setup& setup, plan& out) {
    invocation& runs = out.runs;
    runs.runs = opt.runs;
    runs.warmup = opt.warmup;
    if (setup.kind == server_kind::loadcheck) {
        runs.servers.push_back({"loadcheck", setup});
    } else {
        runs.servers.push_back({opt.names.server.value_or("server"), setup});
        if (opt.baseline) runs.servers.push_back({"baseline", server_setup{}, server_role::baseline});
        if (opt.baseline && opt.flood) {
            // A flood also has the machine's ceiling: a server that only reads.
            server_setup sink;
            sink.kind = server_kind::command;
            sink.argv = {out.run.bin_dir + "/loadsink", "--connections", std::to_string(opt.pairs)};
            sink.command = "loadsink --connections " + std::to_string(opt.pairs);
            runs.servers.push_back({"readonly", sink, server_role::readonly});
        }
    }
    for (std::size_t i = 0; i < opt.vs.size(); ++i) {
        server_setup vs;
        std::string error;
        if (!command_setup(opt.vs[i], !opt.no_shell, vs, error)) return "--vs: " + error;
        const std::string name = i == 0 ? std::string("vs") : format("vs%zu", i + 1);
        runs.servers.push_back({i < opt.names.vs.size() && opt.names.vs[i] ? *opt.names.vs[i] : name, vs});
    }
    return {};
}

}  // namespace

std::string make_plan(const options& opt, plan& out) {
    if (std::string problem = options_problem(opt); !problem.empty()) return problem;
    if (std::string problem = plan_checks(opt, out); !problem.empty()) return problem;
    server_setup setup;
    if (std::string problem = first_server(opt, setup); !problem.empty()) return problem;
    if (std::string problem = run_settings(opt, out); !problem.empty()) return problem;
    // Saved reports alone start nothing; beside a live run, that run needs its programs.
    const bool live_run = opt.from.empty() || opt.server_given || !opt.dir.empty();
    if (std::string problem = programs_and_outputs(opt, setup, live_run, out); !problem.empty())
        return problem;
    out.beside_run = !opt.from.empty() && live_run;
    if (!opt.from.empty()) {
        std::vector<report_source> sources;
        if (std::string error = saved_sources(opt.from, sources); !error.empty()) return error;
        if (std::string error = read_reports(sources, out.saved, out.beside_run); !error.empty())
            return error;
    }

    if (std::string problem = invocation_servers(opt, setup, out); !problem.empty()) return problem;
    invocation& runs = out.runs;
    if (!opt.from.empty() && !out.beside_run) runs.servers.clear();
    // Every label a check or --reference names is one of this invocation's servers.
    return check_names(runs, out.saved, out.checks, opt.reference);
}

}  // namespace loadrun
