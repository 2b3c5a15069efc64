// Feeds arbitrary bytes to loadrun's reader of saved reports (--from) and, when they are read as
// a report, judges them and renders every output but the plot (which needs gnuplot) in memory,
// through the very code --from runs: the same grading, checks and exporters. Nothing of that may
// crash or throw, and the text may hand a terminal no control character.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/execute.hpp"
#include "report/exporter.hpp"
#include "report/from_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace loadrun;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    saved_reports saved;
    if (!read_report_text(text, saved).empty()) return 0;
    invocation runs;
    rubric given;
    take_saved(runs, saved, given, false);
    const judgement judged = judge(runs, given, {}, saved);
    if (judged.verdict.result.status < 0 || judged.verdict.result.status > 3) __builtin_trap();
    const report_input in{runs, judged.summary, judged.verdict, "/nonexistent"};
    for (const output_kind kind : {output_kind::text, output_kind::json, output_kind::csv,
                                   output_kind::markdown, output_kind::html, output_kind::folded}) {
        const rendered made = make_exporter(kind)->render(in);
        const bool may_be_empty = kind == output_kind::markdown || kind == output_kind::folded;
        if (!made.error.empty() || (made.bytes.empty() && !may_be_empty)) __builtin_trap();
        if (kind != output_kind::text) continue;
        for (const char c : made.bytes)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) __builtin_trap();
    }
    return 0;
}
