// Feeds arbitrary bytes to loadrun's reader of saved reports (--from) and, when they are read as
// a report, renders every output but the plot (which needs gnuplot) in memory, through the very
// exporters an invocation uses: the text, the JSON, the CSV, the Markdown and the page. Nothing
// of that may crash or throw, and the text may hand a terminal no control character.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "figures/compare.hpp"
#include "figures/grading.hpp"
#include "report/exporter.hpp"
#include "report/from_json.hpp"
#include "report/report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace loadrun;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    saved_reports saved;
    if (!read_report_text(text, saved).empty()) return 0;
    const auto summary = summarize(saved.runs);
    verdict_parts verdict;
    // Graded as --from grades it: each server by the checks and status it was saved with.
    rubric given;
    given.saved = saved.server_checks;
    given.saved_status = saved.server_status;
    verdict.grades = grade(saved.runs, summary, given);
    verdict.saved_hints = saved.hints;
    verdict.saved_hints_note = saved.hints_note;
    verdict.result = decide_graded(saved.runs, verdict.grades, {});
    if (verdict.result.status < 0 || verdict.result.status > 3) __builtin_trap();
    const report_input in{saved.runs, summary, verdict, "/nonexistent"};
    for (const output_kind kind :
         {output_kind::text, output_kind::json, output_kind::csv, output_kind::markdown, output_kind::html}) {
        const rendered made = make_exporter(kind)->render(in);
        if (!made.error.empty() || (made.bytes.empty() && kind != output_kind::markdown)) __builtin_trap();
        if (kind != output_kind::text) continue;
        for (const char c : made.bytes)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) __builtin_trap();
    }
    return 0;
}
