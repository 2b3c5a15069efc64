// Feeds arbitrary bytes to loadrun's reader of saved reports (--from) and, when they are read as
// a report, judges them and renders every output but the plot (which needs gnuplot) in memory,
// through the very code --from runs: the same grading, checks and exporters. Nothing of that may
// crash or throw, and the text may hand a terminal no control character.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/execute.hpp"
#include "cli/outputs.hpp"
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
    // The text, then every output of the table that loadrun renders by itself.
    const rendered shown = text_exporter()->render(in);
    if (!shown.error.empty() || shown.bytes.empty()) __builtin_trap();
    for (const char c : shown.bytes)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) __builtin_trap();
    for (const output_row& row : output_table()) {
        if (row.needs_helper) continue;
        const rendered made = row.make({})->render(in);
        if (!made.error.empty() || (made.bytes.empty() && !row.may_be_empty)) __builtin_trap();
    }
    return 0;
}
