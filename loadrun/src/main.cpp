// loadrun: runs storeload and fetchload against a record server (loadcheck, the user's own
// command, or a server already listening in a directory), watches every status line, says how
// each client's run ended and why, and compares with the same run against loadcheck.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "child.hpp"
#include "compare.hpp"
#include "report.hpp"
#include "run.hpp"
#include "text.hpp"
#include "view.hpp"
#include "words.hpp"

namespace {

using namespace loadrun;
namespace fs = std::filesystem;

constexpr int EXIT_SETUP = 2;
// A pair is two clients, so at most 128 run at once.
constexpr int MOST_PAIRS = 64;

// The values here hold when an option is not given. An empty string means not asked for, and a
// timeout_s of 0 means no deadline; --timeout takes positive numbers, so 0 cannot come from the
// command line.
struct options {
    std::string server;
    std::string dir;
    bool baseline = false;
    std::string bin;
    double connect_timeout_s = 10;
    double stall_timeout_s = 30;
    double timeout_s = 0;
    std::string json_path, csv_path, plot_path;
    bool keep = false;
    int pairs = 1;
    int runs = 1;
    int warmup = 0;
    std::string vs;
    std::string markdown_path;
};

// Returns the exit status, so that a check in run() can report and leave in one statement.
int fail_setup(const std::string& message) {
    std::fprintf(stderr, "loadrun: %s\n", message.c_str());
    return EXIT_SETUP;
}

// Fractions of a second are kept down to the millisecond and the rest is cut off: 2.5 gives 2500,
// 1.2345 gives 1234.
std::chrono::milliseconds milliseconds_of(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// The directory of this executable: the clients and loadcheck are installed beside it.
std::string own_dir() {
    // The link leads to the executable itself, however loadrun was called: by a relative path or
    // through PATH. If it cannot be read, the current directory stands in.
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

// An empty result means the program is there and may be executed; otherwise it is the message to
// show.
std::string missing_program(const std::string& dir, const char* name) {
    const std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return {};
    return path + ": " + std::strerror(errno) + " (give the directory of the programs with --bin)";
}

// A fresh directory for the runs of this invocation, only for this user.
std::string make_top_dir() {
    // A TMPDIR that is set but empty counts as not set, or the directory would be made at the root
    // of the file system.
    const char* root = std::getenv("TMPDIR");
    std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/loadrun-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards, and it creates the directory with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    return pattern;
}

// mkdir fails on a name that exists, so two runs can never share a directory made here; callers
// must give each run a name of its own.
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
            // The form with an error code does not throw on a failed removal. A throw from a
            // destructor would end the program, and this one also runs while an exception is on
            // its way to main().
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    // A copy would remove the same tree a second time, and the first of the two to go would take
    // it from under the other.
    top_dir(const top_dir&) = delete;
    top_dir& operator=(const top_dir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    bool keep_;
};

// A server command, split into words. The server runs in its run directory: a program named by
// a relative path is found from where loadrun was started.
bool command_spec(const std::string& command, server_spec& spec, std::string& error) {
    auto words = split_words(command, error);
    if (!words) return false;
    // Made absolute here, while the current directory is still the user's: "./server" started from
    // /home/me becomes a path under /home/me. A bare name without a slash is left as it is.
    if (words->front().find('/') != std::string::npos) words->front() = fs::absolute(words->front()).string();
    spec.kind = server_kind::command;
    spec.argv = std::move(*words);
    // The text as the user typed it is kept beside the split words, for labels in the report.
    spec.command = command;
    return true;
}

// The output files are opened before any run, so that a path that cannot be written is found
// before minutes of load rather than after.
bool open_output(const std::string& path, std::ofstream& file) {
    // No path is a success that leaves the file closed; run() later asks is_open() to tell whether
    // the output was wanted.
    if (path.empty()) return true;
    // Opening empties a file that exists, even if the invocation then ends before any run.
    file.open(path);
    return static_cast<bool>(file);
}

// loadrun's own CPU time so far, without its children's.
nlohmann::json own_cpu() {
    rusage own{};
    ::getrusage(RUSAGE_SELF, &own);
    // A timeval holds whole seconds and microseconds apart: 1 s and 250000 us make 1.25.
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {{"user_s", seconds(own.ru_utime)}, {"sys_s", seconds(own.ru_stime)}};
}

// Every round of a comparison: the warm-up ones first, then the counted ones, each server in
// a fresh directory of its own, in an order that alternates from round to round.
void run_rounds(comparison& rounds, const options& opt, const run_options& run_opts, run_control& control,
                progress_view& view, const std::string& top) {
    const int total = opt.warmup + opt.runs;
    // r counts warm-up and counted rounds together. With two warm-up rounds and three counted ones
    // it goes from 1 to 5, and the counted ones, r 3 to 5, get the numbers 1 to 3; a warm-up round
    // has number 0.
    for (int r = 1; r <= total && !control.stopping(); ++r) {
        const bool counted = r > opt.warmup;
        round_result round;
        round.number = counted ? r - opt.warmup : 0;
        // Sized before the runs because they are stored by the server's place in rounds.servers,
        // not by the order they ran in: runs[s] belongs to servers[s] in every round, whatever the
        // order.
        round.runs.resize(rounds.servers.size());
        round.order = round_order(rounds.servers.size(), r);
        for (const std::size_t s : round.order) {
            const compared_server& server = rounds.servers[s];
            // Asked again before each server, as a stop can come in the middle of a round. The
            // servers not reached still get an entry with a name and a reason, so that the round
            // has no blank results.
            if (control.stopping()) {
                round.runs[s].name = server.name;
                round.runs[s].label = server.spec.command.empty() ? "loadcheck" : server.spec.command;
                round.runs[s].setup_error = "not started: the invocation was stopped";
                round.runs[s].stopped = true;
                continue;
            }
            view.note(counted ? format("round %d of %d: %s", round.number, opt.runs, server.name.c_str())
                              : format("warm-up round %d of %d: %s", r, opt.warmup, server.name.c_str()));
            // The directory is named by r, not by the round's number: all warm-up rounds have
            // number 0 and would collide. A server that was already listening keeps its one
            // directory through all rounds.
            const std::string dir = server.spec.kind == server_kind::external
                                        ? server.spec.dir
                                        : make_run_dir(top, format("round-%d-%s", r, server.name.c_str()));
            round.runs[s] = run_once(server.name, server.spec, dir, run_opts, control, view);
            round.runs[s].round = round.number;
        }
        // A counted round that was cut short is kept, with its unstarted runs marked. The results
        // of a warm-up round are dropped here.
        if (counted) rounds.rounds.push_back(std::move(round));
    }
}

// Goes from options to checks to runs to output. All that can be refused is refused before the
// directories are made and the first server is started, and the status it returns becomes the
// program's.
int run(int argc, char** argv) {
    options opt;
    CLI::App app{
        "loadrun: runs storeload and fetchload side by side against a record server and reports how each\n"
        "client's run went: its end, times, CPU and memory, and why it failed or hung. With no server\n"
        "option the server is loadcheck, which also checks every byte.",
        "loadrun"};
    auto* server = app.add_option("--server", opt.server,
                                  "Start this server command (program and arguments, split like a shell "
                                  "without its expansions) in a fresh run directory")
                       ->option_text("'CMD ARG...'");
    auto* dir = app.add_option("--dir", opt.dir, "Use the server already listening in DIR")
                    ->option_text("DIR")
                    ->check(CLI::ExistingDirectory);
    server->excludes(dir);
    app.add_flag("--baseline", opt.baseline,
                 "First run the same load against loadcheck, and give every figure beside it");
    app.add_option("--bin", opt.bin,
                   "Directory of storeload, fetchload and loadcheck (default: beside loadrun)")
        ->option_text("DIR")
        ->check(CLI::ExistingDirectory);
    app.add_option("--pairs", opt.pairs, "Start N storeload and N fetchload at once (default 1)")
        ->option_text("N")
        ->check(CLI::Range(1, MOST_PAIRS));
    app.add_option("--connect-timeout", opt.connect_timeout_s,
                   "Seconds to wait for the server to listen, and for each client to connect (default 10)")
        ->option_text("S")
        ->check(CLI::PositiveNumber);
    app.add_option("--stall-timeout", opt.stall_timeout_s,
                   "Seconds without a status line after which a client counts as stalled (default 30)")
        ->option_text("S")
        ->check(CLI::PositiveNumber);
    app.add_option("--timeout", opt.timeout_s, "Seconds the whole invocation may take")
        ->option_text("S")
        ->check(CLI::PositiveNumber);
    app.add_option("--json", opt.json_path, "Write the whole report as JSON to FILE")->option_text("FILE");
    app.add_option("--csv", opt.csv_path, "Write every client's time-stamped status lines as CSV to FILE")
        ->option_text("FILE");
    app.add_option("--plot", opt.plot_path, "Draw percent over time of every client into FILE.png (gnuplot)")
        ->option_text("FILE.png");
    app.add_option("--runs", opt.runs,
                   "Counted rounds: every server of the comparison once a round (default 1)")
        ->option_text("K")
        ->check(CLI::Range(1, 1000));
    app.add_option("--warmup", opt.warmup, "Rounds run first and not counted (default 0)")
        ->option_text("W")
        ->check(CLI::Range(0, 100));
    app.add_option("--vs", opt.vs, "A second server command to compare with the first, round by round")
        ->option_text("'CMD ARG...'");
    app.add_option("--export-markdown", opt.markdown_path,
                   "Write the comparison's tables as Markdown to FILE")
        ->option_text("FILE");
    app.add_flag("--keep", opt.keep, "Keep the run directories (server logs, loadcheck's report)");
    app.footer(
        "Exit status:\n"
        "  0  every client finished (and loadcheck, where it was the server, found nothing)\n"
        "  1  a client did not finish, a check failed, the server failed, or the run was stopped\n"
        "  2  usage or set-up error (bad option, programs missing, a server that never listened)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit() prints the help or the error. --help also arrives as a ParseError but with code
        // 0; the library's other codes are all turned into the one for usage errors.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : EXIT_SETUP;
    }
    if (opt.baseline && opt.server.empty() && opt.dir.empty())
        return fail_setup("--baseline compares a server with loadcheck: give --server or --dir as well");
    if (!opt.vs.empty() && opt.server.empty() && opt.dir.empty())
        return fail_setup("--vs compares a second server with the first: give --server or --dir as well");

    // Left as constructed when neither --server nor --dir is given, which means loadcheck.
    server_spec spec;
    if (!opt.server.empty()) {
        std::string error;
        if (!command_spec(opt.server, spec, error)) return fail_setup("--server: " + error);
    } else if (!opt.dir.empty()) {
        spec.kind = server_kind::external;
        // Made absolute and tidied for the report too: "./a/../b" under /home/me reads /home/me/b.
        spec.dir = fs::absolute(opt.dir).lexically_normal().string();
        spec.command = "the server listening in " + spec.dir;
    }

    run_options run_opts;
    run_opts.bin_dir = opt.bin.empty() ? own_dir() : fs::absolute(opt.bin).string();
    run_opts.pairs = opt.pairs;
    run_opts.connect_timeout = milliseconds_of(opt.connect_timeout_s);
    run_opts.stall_timeout = milliseconds_of(opt.stall_timeout_s);
    // With a server of the user's and no baseline, loadcheck never runs, so its absence must not
    // stop the invocation; its place in the list below is then null and skipped.
    const bool needs_loadcheck = spec.kind == server_kind::loadcheck || opt.baseline;
    for (const char* program : {"storeload", "fetchload", needs_loadcheck ? "loadcheck" : nullptr}) {
        if (program == nullptr) continue;
        if (const std::string missing = missing_program(run_opts.bin_dir, program); !missing.empty())
            return fail_setup(missing);
    }
    std::ofstream json_file, csv_file, markdown_file;
    if (!open_output(opt.json_path, json_file)) return fail_setup(opt.json_path + ": cannot write");
    if (!open_output(opt.csv_path, csv_file)) return fail_setup(opt.csv_path + ": cannot write");
    if (!open_output(opt.markdown_path, markdown_file))
        return fail_setup(opt.markdown_path + ": cannot write");
    // Any one of the three is enough: --warmup 1 alone gives one round that is not counted and one
    // that is.
    const bool rounds_mode = opt.runs > 1 || opt.warmup > 0 || !opt.vs.empty();
    if (!opt.markdown_path.empty() && !rounds_mode)
        return fail_setup(
            "--export-markdown writes the tables of a comparison: give --runs, --warmup or --vs");
    comparison rounds;
    if (rounds_mode) {
        // loadcheck stands alone here, since --baseline and --vs without a server were refused
        // above. In the other case the order is the user's server, the baseline, then --vs. The
        // names also go into the run directories, so they must differ.
        if (spec.kind == server_kind::loadcheck) {
            rounds.servers.push_back({"loadcheck", spec});
        } else {
            rounds.servers.push_back({"server", spec});
            if (opt.baseline) rounds.servers.push_back({"baseline", server_spec{}});
        }
        if (!opt.vs.empty()) {
            server_spec vs;
            std::string error;
            if (!command_spec(opt.vs, vs, error)) return fail_setup("--vs: " + error);
            rounds.servers.push_back({"vs", vs});
        }
        rounds.warmup = opt.warmup;
    }

    // A reader of the report that goes away must not keep the run from being cleaned up; the
    // children get every signal back at its default.
    ::signal(SIGPIPE, SIG_IGN);
    run_control control;
    adopt_orphans();
    // The time runs from here and covers the whole invocation, baseline and all rounds included,
    // not each run.
    if (opt.timeout_s > 0) control.set_deadline(clock_type::now() + milliseconds_of(opt.timeout_s));

    // Lives to the end of run(), since the plots below are still given this directory after the
    // last run has ended. Each return from here on removes it, unless --keep was given.
    const top_dir dirs(opt.keep);
    const std::string& top = dirs.path();
    progress_view view(stderr, ::isatty(STDERR_FILENO) == 1);
    if (rounds_mode) {
        run_rounds(rounds, opt, run_opts, control, view, top);
        // Summary and status are worked out once, before any output, and the text, JSON, Markdown
        // and plot share them. A plot that fails prints a message and leaves the status alone.
        const auto summary = summarize(rounds);
        const int status = exit_status_of(rounds);
        std::fputs(render_comparison_text(rounds, summary).c_str(), stdout);
        // The text goes out before the files and the plot, so the reader has the result even if
        // one of those takes long or fails.
        std::fflush(stdout);
        if (json_file.is_open()) {
            nlohmann::json j = comparison_json(rounds, summary);
            j["loadrun"] = own_cpu();
            json_file << j.dump(2) << "\n";
        }
        // Pointers into rounds, which must not grow or move from here on.
        std::vector<const run_result*> all;
        for (const auto& round : rounds.rounds)
            for (const auto& run : round.runs) all.push_back(&run);
        if (csv_file.is_open()) csv_file << render_csv(all);
        if (markdown_file.is_open())
            markdown_file << render_markdown(summary, static_cast<int>(rounds.rounds.size()));
        if (!opt.plot_path.empty()) {
            const std::string error =
                render_rounds_plot(rounds, summary, fs::absolute(opt.plot_path).string(), top);
            if (!error.empty()) std::fprintf(stderr, "loadrun: --plot: %s\n", error.c_str());
        }
        return status;
    }

    invocation runs;
    // As constructed, a spec means loadcheck; the baseline needs nothing more.
    const server_spec loadcheck_spec;
    if (opt.baseline) {
        view.note("baseline: the same load against loadcheck first");
        runs.baseline =
            run_once("baseline", loadcheck_spec, make_run_dir(top, "baseline"), run_opts, control, view);
    }
    // A stop or the deadline may have come during the baseline. The main run is then not started
    // but still filled in, because the report, the JSON and the CSV below all read runs.main.
    if (!control.stopping()) {
        const std::string dir = spec.kind == server_kind::external ? spec.dir : make_run_dir(top, "server");
        runs.main = run_once("server", spec, dir, run_opts, control, view);
    } else {
        runs.main.name = "server";
        runs.main.label = spec.kind == server_kind::loadcheck ? "loadcheck" : spec.command;
        runs.main.setup_error = "not started: the invocation was stopped";
        runs.main.stopped = true;
    }

    runs.status = exit_status_of(runs);
    // Taken after the runs and before the report is made, so it holds the cost of watching the
    // clients and not that of rendering.
    const nlohmann::json cpu = own_cpu();
    runs.harness_user_s = cpu["user_s"];
    runs.harness_sys_s = cpu["sys_s"];
    std::fputs(render_text(runs).c_str(), stdout);
    std::fflush(stdout);

    // The main run comes first and the baseline, when there is one, second. The pointers lead into
    // runs, which is not changed after this.
    std::vector<const run_result*> all{&runs.main};
    if (runs.baseline) all.push_back(&*runs.baseline);
    if (json_file.is_open()) json_file << render_json(runs).dump(2) << "\n";
    if (csv_file.is_open()) csv_file << render_csv(all);
    if (!opt.plot_path.empty()) {
        const std::string error = render_plot(all, fs::absolute(opt.plot_path).string(), top);
        if (!error.empty()) std::fprintf(stderr, "loadrun: --plot: %s\n", error.c_str());
    }
    return runs.status;
}

}  // namespace

// What is thrown in run(), such as a temporary directory that cannot be made, ends with the status
// of a set-up error, like a bad option.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // An exception can leave run() in the middle of a round, past the code that would have
        // seen a run to its end, so the children are dealt with here before the program exits.
        end_all_children();
        std::fprintf(stderr, "loadrun: %s\n", e.what());
        return EXIT_SETUP;
    }
}
