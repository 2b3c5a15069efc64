// The HTML report: one self-contained page made from the JSON report, the very document --json
// writes, which it carries inside itself. Its script draws the figures and charts from that
// document; the script, the style and the charting library are inline, so the page opens from
// disk with no network, and its content policy forbids it to load anything.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "report/report.hpp"
#include "util/text_sink.hpp"

namespace loadrun {

// `view` is what the page shows beside the report, as the text writes it (page_view.hpp).
std::string render_html(const nlohmann::json& report, const nlohmann::json& view = nlohmann::json::object());
// The same, written into `out` as it is made.
void render_html(const nlohmann::json& report, const nlohmann::json& view, text_sink& out);
// The same of the document as --json writes it, its bulky lists written from the runs.
void render_html(const json_document& document, const nlohmann::json& view, text_sink& out);

}  // namespace loadrun
