// The CSV of status lines and samples.
#include "report/report.hpp"

#include <stdexcept>
#include <unordered_map>

#include "figures/activity_shares.hpp"
#include "figures/figures.hpp"
#include "figures/hints.hpp"
#include "model/status.hpp"
#include "report/shared.hpp"
#include "util/cells.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// A figure, empty when it is not known. Every text cell goes through csv_text (util/cells.hpp):
// quoted and never a formula; `kind` and the numbers bare.
std::string number(const std::optional<double>& v) { return v ? format("%.6f", *v) : std::string(); }

// A column's name as the header writes it: a plain name (letters, digits, '_') bare, any other
// text (a check's, as given) as a text cell.
std::string header_cell(const std::string& name) {
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return csv_text(name);
    return name;
}

// The columns every row of a run starts with: its kind, the round, the run's name and its server.
csv_row run_row(const char* kind, const run_result& run) {
    csv_row row;
    row.set("kind", kind)
        .set("round", std::to_string(run.round))
        .set("run", csv_text(run.name))
        .set("server", csv_text(run.label));
    return row;
}

// The columns of a row of one client: its program, stream kind and pair.
csv_row client_row(const char* kind, const run_result& run, const client_result& c) {
    csv_row row = run_row(kind, run);
    row.set("program", csv_text(c.program))
        .set("stream", csv_text(stream_name(c.stream)))
        .set("pair", std::to_string(c.pair));
    return row;
}

}  // namespace

csv_writer::csv_writer(std::vector<std::string> columns) : csv_writer(std::move(columns), kept_) {}

csv_writer::csv_writer(std::vector<std::string> columns, text_sink& out)
    : columns_(std::move(columns)), text_(out) {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        // Two columns of one name would put one kind's cells under the other's.
        if (!at_.emplace(columns_[i], i).second)
            throw std::logic_error("the CSV's header names a column twice: " + columns_[i]);
        text_ += (i > 0 ? "," : "") + header_cell(columns_[i]);
    }
    text_ += "\n";
    cells_.resize(columns_.size());
}

void csv_writer::write(const csv_row& row) {
    std::fill(cells_.begin(), cells_.end(), nullptr);
    for (const auto& [column, cell] : row.cells) {
        const auto found = at_.find(column);
        if (found == at_.end())
            throw std::logic_error("a CSV row names no column of the header: " + std::string(column));
        cells_[found->second] = &cell;
    }
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        if (i > 0) text_ += ',';
        if (cells_[i] != nullptr) text_ += *cells_[i];
    }
    text_ += '\n';
}

std::vector<std::string> csv_columns() {
    // One table, a row per status line or sample: `kind` says which columns a row fills.
    return {"kind",      "round",        "run",     "server", "program", "stream",  "pair",
            "line",      "time_s",       "percent", "text",   "cpu_s",   "rss_mib", "threads",
            "processes", "unread_bytes", "share",   "bytes",  "mb_per_s"};
}

void write_csv_rows(csv_writer& out, const invocation& runs) {
    for (const run_result* run : every_run(runs)) {
        for (const auto& c : run->clients)
            for (std::size_t i = 0; i < c.lines.size(); ++i) {
                const auto percent = percent_of(program_of(c.stream), c.lines[i].text);
                out.write(client_row("line", *run, c)
                              .set("line", std::to_string(i + 1))
                              .set("time_s", format("%.6f", c.lines[i].at_s))
                              .set("percent", percent ? std::to_string(*percent) : "")
                              .set("text", csv_text(c.lines[i].text)));
            }
        if (run->server.resources)
            for (const auto& sample : run->server.resources->samples)
                out.write(run_row("server", *run)
                              .set("time_s", format("%.6f", sample.t_s))
                              .set("cpu_s", format("%.6f", sample.cpu_s))
                              .set("rss_mib", format("%.3f", mib_of_kib(sample.rss_kb)))
                              .set("threads", std::to_string(sample.threads))
                              .set("processes", std::to_string(sample.processes)));
        for (const auto& c : run->clients)
            for (const connection_sample& s : c.sampled.samples)
                if (s.connected)
                    out.write(client_row("unread", *run, c)
                                  .set("time_s", format("%.6f", s.t_s))
                                  .set("unread_bytes", std::to_string(s.unread_bytes)));
        // What the server's threads did while clients waited: one row per activity.
        const std::int64_t classified = activity_samples_of(run->server.activity);
        for (const auto& share : run->server.activity.while_waiting)
            out.write(
                run_row("activity", *run)
                    .set("text", csv_text(share.on.empty() ? share.what : share.what + " on the " + share.on))
                    .set("share", format("%.6f", activity_share_of(share, classified))));
        // A flood: each sender's bytes over its own clock, then its stream's senders together
        // (time_s the span from the first write's start to the last one's return).
        for (const stream_kind stream : STREAMS) {
            const stream_figures f = stream_figures_of(*run, stream);
            if (!f.flood) continue;
            for (const auto& c : run->clients)
                if (c.stream == stream && c.flood)
                    out.write(client_row("flood", *run, c)
                                  .set("time_s", format("%.6f", c.flood->seconds))
                                  .set("text", csv_text("sender"))
                                  .set("bytes", std::to_string(c.flood->bytes))
                                  .set("mb_per_s", number(mb_per_s(*c.flood))));
            out.write(run_row("flood", *run)
                          .set("stream", csv_text(stream_name(stream)))
                          .set("time_s", number(f.flood_seconds))
                          .set("text", csv_text("together"))
                          .set("bytes", std::to_string(f.flood_bytes))
                          .set("mb_per_s", number(f.flood_mb_per_s)));
        }
    }
}

std::string render_csv(const invocation& runs) {
    csv_writer out(csv_columns());
    write_csv_rows(out, runs);
    return out.take();
}

void render_csv(const invocation& runs, text_sink& sink) {
    csv_writer out(csv_columns(), sink);
    write_csv_rows(out, runs);
}

}  // namespace loadrun
