/*
 * Turns argv into a filled options struct through CLI11, or into an exit status that ends the
 * program. Three helpers register the options and bind each to a field, so parsing writes straight
 * into the struct and a field keeps its default when its option is absent. What one option can be
 * checked for alone is checked during the parse; what depends on several is checked after it, from
 * CLI11's record of what was given and in what order. The handle of --dir passes from the first
 * helper to the last, because an option there excludes it too.
 */
#include "cli/options.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli/grading_cli.hpp"
#include "cli/outputs.hpp"
#include "figures/checks.hpp"
#include "loadgen/cli_checks.hpp"
#include "loadgen/cli_errors.hpp"
#include "util/shown_text.hpp"

namespace loadrun {

// Returns the status so that a caller can tell the user and leave in one statement, as main and
// parse_options do.
int fail_setup(const std::string& message) {
    tell(message);
    return EXIT_SETUP;
}

namespace {

// Which server, and how its clients are run; the option of --dir, which others exclude.
CLI::Option* add_run_options(CLI::App& app, options& opt) {
    auto* server = app.add_option("--server", opt.server,
                                  "Start this server command in a fresh run directory, through /bin/sh (a "
                                  "simple command by exec); relative words that name files here are taken "
                                  "from here")
                       ->option_text("'CMD ARG...'");
    auto* dir = app.add_option("--dir", opt.dir, "Use the server already listening in DIR")
                    ->option_text("DIR")
                    ->check(CLI::ExistingDirectory);
    // CLI11 makes an exclusion mutual, so stating it on one of the two is enough, whichever comes
    // first on the command line.
    server->excludes(dir);
    app.add_flag("--baseline", opt.baseline,
                 "Also run the same load against loadcheck, and give every figure beside it");
    app.add_option("--bin", opt.bin,
                   "Directory of storeload, fetchload and loadcheck (default: beside loadrun)")
        ->option_text("DIR")
        ->check(CLI::ExistingDirectory);
    // MOST_PAIRS is the enforced limit; the 64 in the help text is written by hand and has to be
    // changed with it.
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
    // Without this option the field stays 0, which execute takes as no deadline: it sets one only
    // for a value above 0.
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
    // Handed back because add_server_options needs the same option object for its own exclusion.
    return dir;
}

// The outputs, the saved reports, the rounds and the servers compared, the checks and the grading.
void add_comparison_options(CLI::App& app, options& opt) {
    // Each row holds a pointer to a member of options, so opt.*row.path is the field its option
    // fills. For the csv row that is opt.csv_path. A path left empty means the output was not
    // asked for, and write_outputs skips it.
    for (const output_row& row : output_table())
        app.add_option(row.option, opt.*row.path, row.help)->option_text(row.value);
    app.add_option("--from", opt.from,
                   "Render the saved JSON report of FILE with the outputs asked for (beside the run of "
                   "--server, if given); several side by side, each labelled by its file's name (or its "
                   "folder's), or NAME=FILE; repeatable")
        ->option_text("[NAME=]FILE.json");  // what it is, the reader tells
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
    // Stored as text: nothing here looks at the metric, the operator or the label, so a malformed
    // check passes the parse.
    app.add_option("--check", opt.checks,
                   "A threshold 'METRIC OP VALUE' (OP one of < <= > >=) every server must meet, or 'LABEL: "
                   "METRIC OP VALUE' for one; also on saved reports; repeatable")
        ->option_text("'[LABEL:] METRIC OP VALUE'");
    add_grading_options(app, opt.labels, opt.expect_stdout, opt.sort, opt.reference);
}

// The flood instead of the clients, and how the server is started and measured.
void add_server_options(CLI::App& app, options& opt, CLI::Option* dir) {
    app.add_flag("--flood", opt.flood,
                 "Instead of the clients, senders of the same two streams as fast as the server takes them");
    // A string rather than a number, since 'batch' is allowed as well. The 1M default is not set
    // here: without the option the field stays empty.
    app.add_option("--write-size", opt.write_size,
                   "With --flood, bytes per write, 1 to 1G (K, M and G allowed; default 1M), or 'batch' for "
                   "one batch a write as the clients do")
        ->option_text("BYTES|batch");
    app.add_flag("--no-shell", opt.no_shell,
                 "Split the server commands into words as a shell would, but start the program itself: "
                 "no redirections, variables or lists");
    app.add_flag("--keep", opt.keep, "Keep the run directories (server logs, loadcheck's report)");
    app.add_flag("--profile", opt.profile,
                 "Record the server's process tree with perf while its clients wait, and name the functions "
                 "that kept them waiting (needs perf, Debian's linux-perf)");
    app.add_flag("--sha256", opt.sha256,
                 "Have loadcheck give the SHA-256 of every stream beside its XXH3-128");
    // A server found through --dir is already running, so there is no start at which a user could
    // be chosen; hence the exclusion.
    app.add_option("--server-user", opt.server_user,
                   "Start the servers of --server and --vs as USER, with its groups, their run directories "
                   "theirs (loadrun itself must run as root)")
        ->option_text("USER")
        ->excludes(dir);
}

// Of a run of saved reports alone, what only a run takes; "" when nothing is out of place.
std::string out_of_place_beside_saved(const CLI::App& app, const options& opt) {
    // Reads server_given, so parse_options has to set that first. With --server or --dir there is
    // a run for these options to act on, and they are let through.
    if (opt.from.empty() || opt.server_given || app.count("--dir") > 0) return {};
    // Presence counts, not value: --pairs 1 is refused although 1 is the default. The first match
    // in this list is the one named, so --runs 3 --pairs 2 complains of --pairs. A new option that
    // only a run uses belongs in the list, spelled as registered, because CLI11 throws when asked
    // to count a name it does not know.
    for (const char* option :
         {"--baseline", "--bin", "--pairs", "--connect-timeout", "--stall-timeout", "--timeout", "--grace",
          "--sample-interval", "--runs", "--warmup", "--vs", "--flood", "--write-size", "--keep", "--profile",
          "--sha256", "--no-shell", "--server-user"})
        if (app.count(option) > 0)
            return std::string("--from renders saved reports and runs nothing: ") + option +
                   " does not go with it (give --server to run one beside them)";
    return {};
}

}  // namespace

std::optional<int> parse_options(int argc, char** argv, options& opt) {
    CLI::App app{
        "loadrun: runs storeload and fetchload side by side against a record server and reports how each\n"
        "client's run went (its end, times, CPU and memory, and why it failed or hung) and what the server\n"
        "cost (CPU, memory, how long it kept the clients waiting). With no server option the server is\n"
        "loadcheck, which also checks every byte.",
        "loadrun"};
    // The first call has to come first for its result, and the order of all three is the order of
    // the options in --help.
    CLI::Option* dir = add_run_options(app, opt);
    add_comparison_options(app, opt);
    add_server_options(app, opt, dir);
    app.footer(
        "Exit status:\n"
        "  0  every client finished, no server failed (loadcheck found nothing) and every check held\n"
        "  1  a client did not finish, a server failed, an output could not be written, or the run was\n"
        "     stopped (Ctrl-C, SIGTERM, --timeout)\n"
        "  2  usage or set-up error (bad option, programs missing, a server that never listened)\n"
        "  3  every client finished and no server failed, but a check did not hold\n"
        "Of several servers each has its own status; the invocation's is 1 when any server's is 1 or 2,\n"
        "else 3 when any is 3, else 0.\n\n" +
        metrics_help());
    // CLI11 reports --help by an exception derived from ParseError too, so the handler serves both
    // a request for help and a real usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return loadgen::cli::exit_for(app, e, EXIT_SETUP);
    }
    // Taken from the count and not from the text, because --server '' leaves the same empty string
    // as no --server at all.
    opt.server_given = app.count("--server") > 0;
    // Saved reports alone are rendered, not run: what only a run takes has no place beside them.
    if (const std::string error = out_of_place_beside_saved(app, opt); !error.empty())
        return fail_setup(error);
    // The labels alone do not say which server each one follows. For --server A --vs B --label x,
    // the parse order yields --server, --vs, --label, which shows that x came after the --vs.
    if (const std::string error = server_labels(app, opt.labels, opt.names); !error.empty())
        return fail_setup(error);
    // An empty result tells main to go on to make_plan; any status, even 0 after --help, ends the
    // program there.
    return std::nullopt;
}

}  // namespace loadrun
