#include "cli/execute.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cli/grading_options.hpp"
#include "cli/option_values.hpp"
#include "cli/outputs.hpp"
#include "engine/rounds.hpp"
#include "engine/streams.hpp"
#include "engine/view.hpp"
#include "figures/checks.hpp"
#include "figures/compare.hpp"
#include "figures/figures.hpp"
#include "figures/grading.hpp"
#include "loadgen/output_file.hpp"
#include "report/checks_text.hpp"
#include "report/exporter.hpp"
#include "report/grade.hpp"
#include "report/report.hpp"
#include "report/schema.hpp"
#include "util/child.hpp"
#include "util/shown_text.hpp"
#include "util/text.hpp"
#include "util/text_sink.hpp"

namespace loadrun {

namespace {

// loadrun's own CPU time so far, without its children's.
std::pair<double, double> own_cpu() {
    rusage own{};
    ::getrusage(RUSAGE_SELF, &own);
    return {seconds_of(own.ru_utime), seconds_of(own.ru_stime)};
}

// The text as it is made, to standard output.
class stdout_sink final : public text_sink {
  public:
    void write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
};

// An output file's text as it is made, into its stream.
class file_sink final : public text_sink {
  public:
    explicit file_sink(loadgen::output_stream& file) : file_(file) {}
    void write(std::string_view text) override { file_.write(text); }

  private:
    loadgen::output_stream& file_;
};

// Every output asked for, in the output table's order, each rendered as a stream into a file of its
// own (beside its path) and put into place at the end whole, or not at all: an output that cannot
// be made or written leaves the file that was there. The page and the JSON carry the invocation's
// status, so they come last and are made again when another output failed after them; each failure
// is told and counts in the result.
void write_outputs(const options& opt, const report_input& input, const invocation& runs,
                   verdict_parts& verdict) {
    std::vector<std::string> errors;
    const auto failed = [&](const std::string& path, const std::string& message) {
        tell(message);
        errors.push_back(path);
        verdict.result = decide_graded(runs, verdict.grades, errors);
    };
    struct output {
        const output_row* row;
        std::string path;
        std::unique_ptr<loadgen::output_stream> file;  // none once it failed or was put in place
        std::size_t errors_before = 0;                 // the failures its status counted
    };
    const auto make = [&](output& o) {
        o.errors_before = errors.size();
        o.file = std::make_unique<loadgen::output_stream>(o.path);
        std::string error = o.file->error();
        if (error.empty()) {
            file_sink sink(*o.file);
            if (std::string made = o.row->make(o.path)->write(input, sink); !made.empty())
                error = o.row->option + ": " + made;
            else
                error = o.file->error();
        }
        if (error.empty()) return;
        o.file.reset();
        failed(o.path, error);
    };
    std::vector<output> outputs;
    for (const output_row& row : output_table()) {
        const std::string& path = opt.*row.path;
        if (path.empty()) continue;
        outputs.push_back({&row, path, nullptr});
        make(outputs.back());
    }
    for (output& o : outputs) {
        if (o.file && o.row->carries_status && o.errors_before != errors.size()) make(o);
        if (!o.file) continue;
        if (const std::string error = o.file->commit(); !error.empty()) failed(o.path, error);
        o.file.reset();
    }
}

}  // namespace

void take_saved(invocation& runs, saved_reports& saved, rubric& given, bool beside_run) {
    if (beside_run) {
        put_beside(runs, saved, given.saved, given.saved_status);
        return;
    }
    runs = std::move(saved.runs);
    given.saved = std::move(saved.server_checks);
    given.saved_status = std::move(saved.server_status);
}

judgement judge(invocation& runs, const rubric& given, const std::string& reference, saved_reports& saved) {
    runs.reference = reference_index(runs, reference);
    judgement out;
    out.summary = summarize(runs);
    verdict_parts& verdict = out.verdict;
    verdict.grades = grade(runs, out.summary, given);
    verdict.checks_text = render_grade_checks_text(verdict.grades);
    verdict.checks_json = grade_checks_json(verdict.grades);
    verdict.saved_hints = std::move(saved.hints);
    verdict.saved_hints_note = saved.hints_note;
    verdict.result = decide_graded(runs, verdict.grades, {});
    return out;
}

int execute(const options& opt, plan& p) {
    invocation& runs = p.runs;
    run_options& run_opts = p.run;
    const std::vector<check>& checks = p.checks;
    const std::string& write_size = p.write_size;
    saved_reports& saved = p.saved;
    // A reader of the report that goes away must not keep the run from being cleaned up; the
    // children get every signal back at its default.
    ::signal(SIGPIPE, SIG_IGN);
    run_control control;
    adopt_orphans();
    close_own_proc_files();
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
    } else if (opt.from.empty() || p.beside_run) {
        run_rounds(runs, run_opts, control, view, top);
    }
    // Every server judged by itself: the checks given now, or those it was saved with.
    rubric given;
    given.checks = checks;
    given.sort = opt.sort;
    if (!opt.from.empty()) take_saved(runs, saved, given, p.beside_run);
    if (opt.from.empty() || p.beside_run) std::tie(runs.harness_user_s, runs.harness_sys_s) = own_cpu();
    judgement judged = judge(runs, given, opt.reference, saved);
    const std::vector<server_summary>& summary = judged.summary;
    verdict_parts& verdict = judged.verdict;

    // One input for every output, so that the JSON document the page carries is made once.
    const report_input input{runs, summary, verdict, top};
    write_outputs(opt, input, runs, verdict);
    // A NUL a server printed is written out in the text, and ends nothing.
    stdout_sink out;
    text_exporter()->write(input, out);
    if (const std::string error = loadgen::finish_stdout(); !error.empty()) {
        tell("standard output: " + error);
        if (verdict.result.status == 0 || verdict.result.status == 3) return 1;
    }
    // A stopped or failed invocation whose report went to a file still says so on the terminal.
    if (verdict.result.status != 0 && ::isatty(STDOUT_FILENO) == 0) tell(verdict.result.text);
    return verdict.result.status;
}

}  // namespace loadrun
