/*
 * Holds the one table that describes every output file loadrun can write. The option parser walks
 * it to register the options, and write_outputs walks it to make and commit the files, so a row
 * ties an option and its help to the field that receives the path and to the exporter that fills
 * it. Row order matters, since the files are made in that order.
 */
#include "cli/outputs.hpp"

#include "report/report.hpp"
#include "util/child.hpp"

namespace loadrun {

namespace {

// The kinds come from csv_row_kinds, so the help follows that list without a second copy. The
// separator goes before every kind but the first: two kinds a and b give "a, b".
std::string csv_help() {
    std::string kinds;
    for (const std::string& kind : csv_row_kinds()) kinds += (kinds.empty() ? "" : ", ") + kind;
    return "Write every status line and every sample as CSV to FILE (column kind: " + kinds + ")";
}

// Returns the complaint in words, or an empty string when the plot can be drawn. The extension is
// tested first, so with a bad one the user hears of that even if gnuplot is missing as well.
std::string plot_check(const std::string& path) {
    if (plot_format(path).empty())
        return "--plot: '" + path + "' does not end in .png, .svg or .pdf, the formats the plot is drawn in";
    if (!on_path("gnuplot"))
        return "--plot needs gnuplot, which is not on PATH (Debian's package gnuplot-nox)";
    return {};
}

}  // namespace

// Built once, on the first call, and returned by reference. Callers may keep the address of a row,
// as write_outputs does while its files are open; a table returned by value would leave those
// pointers dangling.
const std::vector<output_row>& output_table() {
    static const std::vector<output_row> table{
        {"csv", "--csv", "FILE", csv_help(), &options::csv_path, csv_exporter},
        {"plot", "--plot", "FILE.png|.svg|.pdf",
         "Draw percent over time of every client, and the server's memory, cores and unread bytes, into FILE "
         "(gnuplot; PNG, SVG or PDF by its extension)",
         &options::plot_path, plot_exporter, plot_check, false, false, true},
        {"markdown", "--export-markdown", "FILE", "Write the servers' tables as Markdown to FILE",
         &options::markdown_path, markdown_exporter, nullptr, false, true},
        {"folded", "--profile-folded", "FILE",
         "Write the profile's stacks in the folded format of flame-graph tools to FILE (implies --profile; "
         "with --from, the saved report's stacks)",
         &options::profile_folded_path, folded_exporter, nullptr, false, true},
        {"junit", "--junit", "FILE",
         "Write JUnit XML for CI systems to FILE: per server a test case of its run and one of each check",
         &options::junit_path, junit_exporter},
        {"html", "--html", "FILE",
         "Write one self-contained HTML page of the report, with its charts, to FILE", &options::html_path,
         html_exporter, nullptr, true},
        // Last, so that its status counts a failure of any other.
        {"json", "--json", "FILE", "Write the whole report as JSON to FILE", &options::json_path,
         json_exporter, nullptr, true},
    };
    return table;
}

}  // namespace loadrun
