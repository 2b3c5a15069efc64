// loadrun: runs storeload and fetchload against a record server (loadcheck, the user's own
// command, or a server already listening in a directory), watches every status line, says how
// each client's run ended and why, and compares with the same run against loadcheck.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cli/command.hpp"
#include "cli/option_values.hpp"
#include "engine/end_children.hpp"
#include "engine/run.hpp"
#include "engine/streams.hpp"
#include "engine/view.hpp"
#include "figures/activity_shares.hpp"
#include "figures/checks.hpp"
#include "figures/compare.hpp"
#include "figures/figures.hpp"
#include "loadgen/cli_checks.hpp"
#include "loadgen/cli_errors.hpp"
#include "loadgen/output_file.hpp"
#include "measure/activity.hpp"
#include "model/status.hpp"
#include "report/activity_json.hpp"
#include "report/activity_text.hpp"
#include "report/checks_text.hpp"
#include "report/from_json.hpp"
#include "report/hints_text.hpp"
#include "report/html.hpp"
#include "report/report.hpp"
#include "util/child.hpp"
#include "util/text.hpp"
#include "util/words.hpp"

namespace {

using namespace loadrun;
namespace fs = std::filesystem;

constexpr int EXIT_SETUP = 2;
constexpr int MOST_PAIRS = 64;

struct options {
    std::string server;
    bool server_given = false;
    std::string dir;
    bool baseline = false;
    std::string bin;
    double connect_timeout_s = 10;
    double stall_timeout_s = 30;
    double timeout_s = 0;
    double grace_s = 2;
    double sample_interval_s = 0.1;
    std::string json_path, csv_path, plot_path, html_path;
    std::vector<std::string> from;
    bool keep = false;
    bool no_shell = false;
    int pairs = 1;
    int runs = 1;
    int warmup = 0;
    std::vector<std::string> vs;
    std::string markdown_path;
    std::vector<std::string> checks;
    bool flood = false;
    std::string write_size;
    bool sha256 = false;
};

int fail_setup(const std::string& message) {
    std::fprintf(stderr, "loadrun: %s\n", message.c_str());
    return EXIT_SETUP;
}

// The directory of this executable: the clients and loadcheck are installed beside it.
std::string own_dir() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

std::string missing_program(const std::string& dir, const char* name) {
    const std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return {};
    return path + ": " + std::strerror(errno) + " (give the directory of the programs with --bin)";
}

// A fresh directory for the runs of this invocation, only for this user.
std::string make_top_dir() {
    const char* root = std::getenv("TMPDIR");
    std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/loadrun-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    return pattern;
}

std::string make_run_dir(const std::string& top, const std::string& name) {
    std::string dir = top + "/" + name;
    if (::mkdir(dir.c_str(), 0700) != 0)
        throw std::runtime_error("mkdir " + dir + ": " + std::strerror(errno));
    return dir;
}

// The directory of the invocation's runs, removed with everything in it on every way out of
// run() unless it is to be kept.
class top_dir {
  public:
    explicit top_dir(bool keep) : path_(make_top_dir()), keep_(keep) {}
    ~top_dir() {
        if (keep_) {
            std::fprintf(stderr, "loadrun: run directories kept in %s\n", path_.c_str());
        } else {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    top_dir(const top_dir&) = delete;
    top_dir& operator=(const top_dir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    bool keep_;
};

// A server command, through the shell unless told otherwise. The server runs in its run
// directory; the words that name files where loadrun was started are taken from there.
bool command_spec(const std::string& command, bool shell, server_spec& spec, std::string& error) {
    auto made = make_server_command(command, shell, fs::current_path().string(), error);
    if (!made) return false;
    if (error = start_problem(*made); !error.empty()) return false;
    spec.kind = server_kind::command;
    spec.argv = std::move(made->argv);
    for (const auto& [word, path] : made->resolved) {
        std::string said = word;
        said += " is ";
        said += path;
        spec.resolved.push_back(std::move(said));
    }
    spec.command = command;
    if (made->changes_dir)
        spec.listen_hint =
            " (the command changes its directory with cd: the server makes its sockets there, not in the run "
            "directory, where loadrun looks for them)";
    return true;
}

// loadrun's own CPU time so far, without its children's.
std::pair<double, double> own_cpu() {
    rusage own{};
    ::getrusage(RUSAGE_SELF, &own);
    return {seconds_of(own.ru_utime), seconds_of(own.ru_stime)};
}

// Whether a program can be found the way execvp would find it.
bool on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        const auto end = std::min(dirs.find(':', at), dirs.size());
        std::string candidate = end > at ? dirs.substr(at, end - at) : ".";
        candidate += "/";
        candidate += program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Every round: the warm-up ones first, then the counted ones, each server in a fresh directory
// of its own, in an order that alternates from round to round.
void run_rounds(invocation& runs, const run_options& run_opts, run_control& control, progress_view& view,
                const std::string& top) {
    const int total = runs.warmup + runs.runs;
    const bool several = runs.servers.size() > 1 || total > 1;
    for (int r = 1; r <= total && !control.stopping(); ++r) {
        const bool counted = r > runs.warmup;
        round_result round;
        round.number = counted ? r - runs.warmup : 0;
        round.runs.resize(runs.servers.size());
        round.order = round_order(runs.servers.size(), r);
        for (const std::size_t s : round.order) {
            const compared_server& server = runs.servers[s];
            run_result& run = round.runs[s];
            if (control.stopping()) {
                run.name = server.name;
                run.label = server.spec.command.empty() ? "loadcheck" : server.spec.command;
                run.setup_error = "not started: the invocation was stopped";
                run.stopped = true;
                continue;
            }
            if (several)
                view.note(counted
                              ? format("round %d of %d: %s", round.number, runs.runs, server.name.c_str())
                              : format("warm-up round %d of %d: %s", r, runs.warmup, server.name.c_str()));
            const std::string dir =
                server.spec.kind == server_kind::external
                    ? server.spec.dir
                    : make_run_dir(top,
                                   total > 1 ? format("round-%d-%s", r, server.name.c_str()) : server.name);
            run = run_once(server.name, server.spec, dir, run_opts, control, view);
            run.round = round.number;
            // A set-up error is said on the terminal at once, whatever becomes of the report.
            if (!run.set_up && !run.stopped)
                std::fprintf(stderr, "loadrun: %s: %s\n", server.name.c_str(), run.setup_error.c_str());
        }
        if (counted)
            runs.rounds.push_back(std::move(round));
        else
            ++runs.warmups_run;
    }
    runs.stop_reason = control.stop_reason(clock_type::now());
}

int run(int argc, char** argv) {
    options opt;
    CLI::App app{
        "loadrun: runs storeload and fetchload side by side against a record server and reports how each\n"
        "client's run went (its end, times, CPU and memory, and why it failed or hung) and what the server\n"
        "cost (CPU, memory, how long it kept the clients waiting). With no server option the server is\n"
        "loadcheck, which also checks every byte.",
        "loadrun"};
    auto* server = app.add_option("--server", opt.server,
                                  "Start this server command in a fresh run directory, through /bin/sh (a "
                                  "simple command by exec); relative words that name files here are taken "
                                  "from here")
                       ->option_text("'CMD ARG...'");
    auto* dir = app.add_option("--dir", opt.dir, "Use the server already listening in DIR")
                    ->option_text("DIR")
                    ->check(CLI::ExistingDirectory);
    server->excludes(dir);
    app.add_flag("--baseline", opt.baseline,
                 "Also run the same load against loadcheck, and give every figure beside it");
    app.add_option("--bin", opt.bin,
                   "Directory of storeload, fetchload and loadcheck (default: beside loadrun)")
        ->option_text("DIR")
        ->check(CLI::ExistingDirectory);
    app.add_option("--pairs", opt.pairs, "Start N storeload and N fetchload at once, 1 to 64 (default 1)")
        ->option_text("N")
        ->transform(loadgen::cli::whole_count(1, MOST_PAIRS));
    app.add_option("--connect-timeout", opt.connect_timeout_s,
                   "Seconds to wait for the server to listen, and for each client to connect (default 10)")
        ->option_text("S")
        ->check(loadgen::cli::seconds());
    app.add_option("--stall-timeout", opt.stall_timeout_s,
                   "Seconds without a status line after which a client counts as stalled (default 30)")
        ->option_text("S")
        ->check(loadgen::cli::seconds());
    app.add_option("--timeout", opt.timeout_s, "Seconds the whole invocation may take")
        ->option_text("S")
        ->check(loadgen::cli::seconds());
    app.add_option(
           "--grace", opt.grace_s,
           "Seconds the server has to exit by itself after the last client before SIGTERM (default 2)")
        ->option_text("S")
        ->check(loadgen::cli::seconds());
    app.add_option(
           "--sample-interval", opt.sample_interval_s,
           "Seconds between samples of the server's processes and connections, 0.01 to 10 (default 0.1)")
        ->option_text("S")
        ->check(loadgen::cli::positive_number(10, "seconds"));
    app.add_option("--json", opt.json_path, "Write the whole report as JSON to FILE")->option_text("FILE");
    app.add_option(
           "--csv", opt.csv_path,
           "Write every status line and every sample as CSV to FILE (column kind: line, server, unread)")
        ->option_text("FILE");
    app.add_option("--plot", opt.plot_path,
                   "Draw percent over time of every client, and the server's memory, cores and unread bytes, "
                   "into FILE (gnuplot; PNG, SVG or PDF by its extension)")
        ->option_text("FILE.png|.svg|.pdf");
    app.add_option("--html", opt.html_path,
                   "Write one self-contained HTML page of the report, with its charts, to FILE")
        ->option_text("FILE");
    app.add_option("--from", opt.from,
                   "Run nothing: render the saved JSON reports of FILE with the outputs asked for; "
                   "several side by side; repeatable")
        ->option_text("FILE.json")
        ->check(CLI::ExistingFile);
    app.add_option("--runs", opt.runs,
                   "Counted rounds, 1 to 1000: every server of the comparison once a round (default 1)")
        ->option_text("K")
        ->transform(loadgen::cli::whole_count(1, 1000));
    app.add_option("--warmup", opt.warmup, "Rounds run first and not counted, 0 to 100 (default 0)")
        ->option_text("W")
        ->transform(loadgen::cli::whole_count(0, 100));
    app.add_option("--vs", opt.vs,
                   "Another server command to compare with the first, round by round; repeatable")
        ->option_text("'CMD ARG...'");
    app.add_option("--export-markdown", opt.markdown_path, "Write the servers' tables as Markdown to FILE")
        ->option_text("FILE");
    app.add_option(
           "--check", opt.checks,
           "A threshold 'METRIC OP VALUE' (OP one of < <= > >=) the first server must meet; repeatable")
        ->option_text("'METRIC OP VALUE'");
    app.add_flag("--flood", opt.flood,
                 "Instead of the clients, senders of the same two streams as fast as the server takes them");
    app.add_option("--write-size", opt.write_size,
                   "With --flood, bytes per write, 1 to 1G (K, M and G allowed; default 1M), or 'batch' for "
                   "one batch a write as the clients do")
        ->option_text("BYTES|batch");
    app.add_flag("--no-shell", opt.no_shell,
                 "Split the server commands into words as a shell would, but start the program itself: "
                 "no redirections, variables or lists");
    app.add_flag("--keep", opt.keep, "Keep the run directories (server logs, loadcheck's report)");
    app.add_flag("--sha256", opt.sha256,
                 "Have loadcheck give the SHA-256 of every stream beside its XXH3-128");
    app.footer(
        "Exit status:\n"
        "  0  every client finished, no server failed (loadcheck found nothing) and every check held\n"
        "  1  a client did not finish, a server failed, an output could not be written, or the run was\n"
        "     stopped (Ctrl-C, SIGTERM, --timeout)\n"
        "  2  usage or set-up error (bad option, programs missing, a server that never listened)\n"
        "  3  every client finished and no server failed, but a check did not hold\n\n" +
        metrics_help());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return loadgen::cli::exit_for(app, e, EXIT_SETUP);
    }
    opt.server_given = app.count("--server") > 0;
    // Saved reports are rendered, not run: what only a run takes has no place beside them.
    if (!opt.from.empty())
        for (const char* option : {"--server", "--dir", "--baseline", "--bin", "--pairs", "--connect-timeout",
                                   "--stall-timeout", "--timeout", "--grace", "--sample-interval", "--runs",
                                   "--warmup", "--vs", "--check", "--flood", "--write-size", "--keep"})
            if (app.count(option) > 0)
                return fail_setup(std::string("--from renders saved reports and runs nothing: ") + option +
                                  " does not go with it");
    if (opt.sample_interval_s < 0.01) return fail_setup("--sample-interval: must be at least 0.01 seconds");
    if (opt.server_given && opt.server.find_first_not_of(" \t\n") == std::string::npos)
        return fail_setup("--server: the command is empty");
    for (const auto& vs : opt.vs)
        if (vs.find_first_not_of(" \t\n") == std::string::npos)
            return fail_setup("--vs: the command is empty");
    if (opt.baseline && !opt.server_given && opt.dir.empty())
        return fail_setup("--baseline compares a server with loadcheck: give --server or --dir as well");
    if (!opt.vs.empty() && !opt.server_given && opt.dir.empty())
        return fail_setup("--vs compares another server with the first: give --server or --dir as well");

    std::vector<check> checks;
    for (const auto& text : opt.checks) {
        std::string error;
        auto parsed = parse_check(text, error);
        if (!parsed) return fail_setup(format("--check '%s': %s", text.c_str(), error.c_str()));
        if (needs_baseline(*parsed) && !opt.baseline)
            return fail_setup("--check '" + text + "': a ratio to the baseline needs --baseline");
        if (needs_flood(*parsed) && !opt.flood)
            return fail_setup("--check '" + text + "': a rate is measured only with --flood");
        if (needs_own_server(*parsed) && !opt.dir.empty())
            return fail_setup(
                "--check '" + text +
                "': the server's own figures are measured only of a server loadrun starts, not of "
                "one given with --dir");
        checks.push_back(std::move(*parsed));
    }

    server_spec spec;
    if (opt.server_given) {
        std::string error;
        if (!command_spec(opt.server, !opt.no_shell, spec, error)) return fail_setup("--server: " + error);
    } else if (!opt.dir.empty()) {
        spec.kind = server_kind::external;
        spec.dir = fs::absolute(opt.dir).lexically_normal().string();
        spec.command = "the server listening in " + spec.dir;
    }

    run_options run_opts;
    run_opts.bin_dir = opt.bin.empty() ? own_dir() : fs::absolute(opt.bin).string();
    run_opts.pairs = opt.pairs;
    run_opts.sha256 = opt.sha256;
    run_opts.connect_timeout = milliseconds_of(opt.connect_timeout_s);
    run_opts.stall_timeout = milliseconds_of(opt.stall_timeout_s);
    run_opts.grace = milliseconds_of(opt.grace_s);
    run_opts.sample_interval = milliseconds_of(opt.sample_interval_s);
    if (!opt.write_size.empty() && !opt.flood) return fail_setup("--write-size is for --flood");
    std::string write_size = opt.write_size;  // as loadflood takes it: "batch" or a number of bytes
    if (!write_size.empty() && write_size != "batch") {
        const auto bytes = write_size_bytes(write_size);
        if (!bytes)
            return fail_setup("--write-size: '" + opt.write_size +
                              "' is neither 'batch' nor a number of bytes from 1 to 1G (K, M and G allowed)");
        write_size = std::to_string(*bytes);
    }
    const bool needs_loadcheck = spec.kind == server_kind::loadcheck || opt.baseline;
    // The programs this invocation starts from --bin (nullptr where one is not needed).
    const std::array<const char*, 3> programs{opt.flood ? "loadflood" : "storeload",
                                              opt.flood ? (opt.baseline ? "loadsink" : nullptr) : "fetchload",
                                              needs_loadcheck ? "loadcheck" : nullptr};
    for (const char* program : programs) {
        if (program == nullptr || !opt.from.empty()) continue;
        if (const std::string missing = missing_program(run_opts.bin_dir, program); !missing.empty())
            return fail_setup(missing);
    }
    // Every output is checked before minutes of load, without touching what is there now.
    for (const std::string* path :
         {&opt.json_path, &opt.csv_path, &opt.markdown_path, &opt.plot_path, &opt.html_path}) {
        if (path->empty()) continue;
        if (const std::string error = loadgen::check_writable(*path); !error.empty())
            return fail_setup(error);
    }
    if (!opt.plot_path.empty() && plot_format(opt.plot_path).empty())
        return fail_setup("--plot: '" + opt.plot_path +
                          "' does not end in .png, .svg or .pdf, the formats the plot is drawn in");
    if (!opt.plot_path.empty() && !on_path("gnuplot"))
        return fail_setup("--plot needs gnuplot, which is not on PATH (Debian's package gnuplot-nox)");
    saved_reports saved;
    if (!opt.from.empty())
        if (const std::string error = read_reports(opt.from, saved); !error.empty()) return fail_setup(error);

    invocation runs;
    runs.runs = opt.runs;
    runs.warmup = opt.warmup;
    if (spec.kind == server_kind::loadcheck) {
        runs.servers.push_back({"loadcheck", spec});
    } else {
        runs.servers.push_back({"server", spec});
        if (opt.baseline) runs.servers.push_back({"baseline", server_spec{}});
        if (opt.baseline && opt.flood) {
            // A flood also has the machine's ceiling: a server that only reads.
            server_spec sink;
            sink.kind = server_kind::command;
            sink.argv = {run_opts.bin_dir + "/loadsink", "--connections", std::to_string(opt.pairs)};
            sink.command = "loadsink --connections " + std::to_string(opt.pairs);
            runs.servers.push_back({"readonly", sink});
        }
    }
    for (std::size_t i = 0; i < opt.vs.size(); ++i) {
        server_spec vs;
        std::string error;
        if (!command_spec(opt.vs[i], !opt.no_shell, vs, error)) return fail_setup("--vs: " + error);
        runs.servers.push_back({i == 0 ? std::string("vs") : format("vs%zu", i + 1), vs});
    }

    // A reader of the report that goes away must not keep the run from being cleaned up; the
    // children get every signal back at its default.
    ::signal(SIGPIPE, SIG_IGN);
    run_control control;
    adopt_orphans();
    if (opt.timeout_s > 0) control.set_deadline(clock_type::now() + milliseconds_of(opt.timeout_s));

    const top_dir dirs(opt.keep);
    const std::string& top = dirs.path();
    run_opts.keep_dir = opt.keep;
    progress_view view(stderr, ::isatty(STDERR_FILENO) == 1);
    // The streams of a flood are made once, before any clock starts, and shared by every sender.
    std::optional<flood_streams> streams;
    flood_plan flood;
    if (opt.flood) {
        view.note("flood: making both streams in memory");
        // A Ctrl-C, SIGTERM or --timeout while the streams are made ends the invocation there.
        streams = make_flood_streams(FULL_RUN_CYCLES,
                                     [&] { return !control.stop_reason(clock_type::now()).empty(); });
        runs.flood = true;
    }
    if (streams && streams->stopped) {
        runs.flood_stopped = true;
        runs.stop_reason = control.stop_reason(clock_type::now());
        view.note("flood: stopped by " + runs.stop_reason + " while the streams were made; nothing was sent");
    } else if (streams) {
        flood.store_fd = streams->store.fd.get();
        flood.lookup_fd = streams->lookup.fd.get();
        flood.write_size = write_size;
        flood.prepare_s = streams->seconds;
        view.note(format("flood: both streams made in %.2f s (%.0f MB)", streams->seconds,
                         mb_of(streams->store.bytes + streams->lookup.bytes)));
        run_opts.flood = &flood;
        run_rounds(runs, run_opts, control, view, top);
    } else if (opt.from.empty()) {
        run_rounds(runs, run_opts, control, view, top);
    } else {
        runs = std::move(saved.runs);
    }
    const auto summary = summarize(runs);

    verdict_parts verdict;
    std::vector<check_result> checked;
    bool checks_failed = false;
    if (!checks.empty()) {
        checked = evaluate(checks, [&](std::string_view metric) {
            return summary.empty() ? std::nullopt : metric_value(summary.front(), runs.flood, metric);
        });
        for (const auto& c : checked) checks_failed = checks_failed || !c.passed;
        verdict.checks_text = render_checks_text(checked);
        verdict.checks_json = checks_json(checked);
    }
    if (!saved.checks.empty()) {
        for (const auto& c : saved.checks) checks_failed = checks_failed || !c.passed;
        verdict.checks_text = render_checks_text(saved.checks);
        verdict.checks_json = checks_json(saved.checks);
    }

    // The outputs, each written whole into place or not at all; the JSON last, so that its
    // status counts a failure of the others.
    std::vector<std::string> output_errors;
    const auto write = [&](const std::string& path, const std::string& text) {
        if (path.empty()) return;
        if (const std::string error = loadgen::write_output(path, text); !error.empty()) {
            std::fprintf(stderr, "loadrun: %s\n", error.c_str());
            output_errors.push_back(path);
        }
    };
    write(opt.markdown_path, render_markdown(summary, static_cast<int>(runs.rounds.size())));
    write(opt.csv_path, render_csv(runs));
    if (!opt.plot_path.empty()) {
        const std::string drawn = top + "/plot." + plot_format(opt.plot_path);
        const std::string error = render_plot(runs, summary, drawn, top);
        if (!error.empty()) {
            std::fprintf(stderr, "loadrun: --plot: %s\n", error.c_str());
            output_errors.push_back(opt.plot_path);
        } else {
            std::ifstream png(drawn, std::ios::binary);
            std::string image(std::istreambuf_iterator<char>(png), {});
            if (!png.is_open() || png.bad() || image.empty()) {
                std::fprintf(stderr, "loadrun: --plot: gnuplot drew nothing into %s\n", drawn.c_str());
                output_errors.push_back(opt.plot_path);
            } else {
                write(opt.plot_path, image);
            }
        }
    }
    if (opt.from.empty()) std::tie(runs.harness_user_s, runs.harness_sys_s) = own_cpu();
    verdict.result = decide(runs, checks_failed, output_errors);
    if (!opt.html_path.empty()) {
        write(opt.html_path, render_html(render_json(runs, summary, verdict)));
        verdict.result = decide(runs, checks_failed, output_errors);
    }
    if (!opt.json_path.empty()) {
        write(opt.json_path, render_json(runs, summary, verdict).dump(2) + "\n");
        verdict.result = decide(runs, checks_failed, output_errors);
    }
    std::fputs(render_text(runs, summary, verdict).c_str(), stdout);
    if (const std::string error = loadgen::finish_stdout(); !error.empty()) {
        std::fprintf(stderr, "loadrun: standard output: %s\n", error.c_str());
        if (verdict.result.status == 0 || verdict.result.status == 3) return 1;
    }
    // A stopped or failed invocation whose report went to a file still says so on the terminal.
    if (verdict.result.status != 0 && ::isatty(STDOUT_FILENO) == 0)
        std::fprintf(stderr, "loadrun: %s\n", verdict.result.text.c_str());
    return verdict.result.status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        end_all_children();
        std::fprintf(stderr, "loadrun: %s\n", e.what());
        return EXIT_SETUP;
    }
}
