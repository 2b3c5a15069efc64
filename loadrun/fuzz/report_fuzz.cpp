// Feeds arbitrary bytes to loadrun's reader of saved reports (--from) and, when they are read as
// a report, renders every output of it in memory: the text, the JSON, the CSV, the Markdown and
// the page. Nothing of that may crash, throw or hand a terminal a control character.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "figures/compare.hpp"
#include "report/from_json.hpp"
#include "report/html.hpp"
#include "report/report.hpp"
#include "util/shown_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace loadrun;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    saved_reports saved;
    if (!read_report_text(text, saved).empty()) return 0;
    const auto summary = summarize(saved.runs);
    verdict_parts verdict;
    bool checks_failed = false;
    for (const auto& c : saved.checks) checks_failed = checks_failed || !c.passed;
    verdict.result = decide(saved.runs, checks_failed, {});
    const std::string shown = terminal_safe(render_text(saved.runs, summary, verdict));
    for (const char c : shown)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) __builtin_trap();
    const auto document = render_json(saved.runs, summary, verdict);
    const std::string dumped = report_json_text(document);
    if (dumped.empty()) __builtin_trap();
    render_csv(saved.runs);
    render_markdown(summary, static_cast<int>(saved.runs.rounds.size()));
    render_html(document);
    return 0;
}
