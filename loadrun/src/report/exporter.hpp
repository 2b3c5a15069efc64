// report/: every output of an invocation, one exporter per format behind one interface; each only
// formats what figures/ derived and the model holds, and none measures or decides anything.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "figures/compare.hpp"
#include "model/invocation.hpp"
#include "report/report.hpp"

namespace loadrun {

// What every exporter is given: the runs, their summary, and the checks and the outcome.
struct report_input {
    const invocation& runs;
    const std::vector<server_summary>& summary;
    const verdict_parts& verdict;
    std::string work_dir;  // where a helper program (gnuplot) may leave its files

    // The JSON document (render_json), made once for --json and the page that carries it, and
    // made again only when the outcome it holds has changed since (an output that failed).
    const nlohmann::json& document() const;
    mutable std::optional<std::pair<outcome, nlohmann::json>> made_document{};
};

// One output, rendered whole in memory: its bytes, or what went wrong.
struct rendered {
    std::string bytes;
    std::string error;  // empty on success
};

enum class output_kind { text, json, csv, markdown, plot, html, folded };

class exporter {
  public:
    virtual ~exporter() = default;
    virtual output_kind kind() const = 0;
    // The option that asks for it ("--json"), for messages.
    virtual const char* option() const = 0;
    virtual rendered render(const report_input& in) const = 0;
};

// The JSON document as --json writes it: indented, strings as valid UTF-8.
std::string json_text(const nlohmann::json& document);

// The exporter of a format; `path` is the file it is for (the plot takes its format from it).
std::unique_ptr<exporter> make_exporter(output_kind kind, const std::string& path = {});

}  // namespace loadrun
