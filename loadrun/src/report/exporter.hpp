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
#include "util/text_sink.hpp"

namespace loadrun {

// What every exporter is given: the runs, their summary, and the checks and the outcome.
struct report_input {
    const invocation& runs;
    const std::vector<server_summary>& summary;
    const verdict_parts& verdict;
    std::string work_dir;  // where a helper program (gnuplot) may leave its files

    // The JSON document (render_json), made once for --json and the page that carries it, and
    // made again only when the outcome it holds has changed since (an output that failed).
    // Its bulky lists are written from the runs as it is written (json_document).
    const json_document& document() const;
    mutable std::optional<std::pair<outcome, json_document>> made_document{};
};

// One output made whole in memory (the tests, the fuzzer): its bytes, or what went wrong.
struct rendered {
    std::string bytes;
    std::string error;  // empty on success
};

class exporter {
  public:
    virtual ~exporter() = default;
    // Writes the output into `out` as it is made, never whole in memory first: empty, or what
    // went wrong (then what reached `out` is to be dropped).
    virtual std::string write(const report_input& in, text_sink& out) const = 0;
    // The same, gathered into memory.
    rendered render(const report_input& in) const;
};

// The JSON document as --json writes it: indented, strings as valid UTF-8 (a server's bytes that
// are no UTF-8 become U+FFFD), and a line end.
std::string json_text(const nlohmann::json& document);
// A document serialized into `out` as it is made: indented by `indent`, or compact with -1, its
// strings as valid UTF-8.
void write_json(const nlohmann::json& document, text_sink& out, int indent);
// The same of a document whose bulky lists were left out of its tree: the very text of the
// whole tree, each list written from the model in its place.
void write_json(const json_document& document, text_sink& out, int indent);

// The exporter of each format. `path` is the file it is for: the plot takes its format from it,
// the others do not look at it. The options that ask for them, and in what order they are written,
// are the output table's (cli/outputs.hpp).
std::unique_ptr<exporter> text_exporter(const std::string& path = {});
std::unique_ptr<exporter> json_exporter(const std::string& path = {});
std::unique_ptr<exporter> csv_exporter(const std::string& path = {});
std::unique_ptr<exporter> markdown_exporter(const std::string& path = {});
std::unique_ptr<exporter> plot_exporter(const std::string& path);
std::unique_ptr<exporter> html_exporter(const std::string& path = {});
std::unique_ptr<exporter> folded_exporter(const std::string& path = {});
std::unique_ptr<exporter> junit_exporter(const std::string& path = {});

// The kinds of row the CSV has, in the order its rows come: what the column `kind` holds.
const std::vector<std::string>& csv_row_kinds();

}  // namespace loadrun
