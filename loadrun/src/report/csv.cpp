// The CSV of status lines and samples.
#include "report/report.hpp"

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

}  // namespace

std::string render_csv(const invocation& runs) {
    // One table, a row per status line or sample: `kind` says which columns a row fills.
    std::string text =
        "kind,round,run,server,program,stream,pair,line,time_s,percent,text,cpu_s,rss_mib,threads,processes,"
        "unread_bytes,share,bytes,mb_per_s\n";
    for (const run_result* run : every_run(runs)) {
        const std::string lead =
            std::to_string(run->round) + "," + csv_text(run->name) + "," + csv_text(run->label) + ",";
        for (const auto& c : run->clients)
            for (std::size_t i = 0; i < c.lines.size(); ++i) {
                const auto percent = percent_of(program_of(c.stream), c.lines[i].text);
                text += "line," + lead + csv_text(c.program) + "," + csv_text(stream_name(c.stream)) + "," +
                        std::to_string(c.pair) + "," + std::to_string(i + 1) + "," +
                        format("%.6f", c.lines[i].at_s) + "," + (percent ? std::to_string(*percent) : "") +
                        "," + csv_text(c.lines[i].text) + ",,,,,,,,\n";
            }
        for (const auto& sample : run->server.resources.samples)
            text += "server," + lead + ",,,," + format("%.6f", sample.t_s) + ",,," +
                    format("%.6f", sample.cpu_s) + "," + format("%.3f", mib_of_kib(sample.rss_kb)) + "," +
                    std::to_string(sample.threads) + "," + std::to_string(sample.processes) + ",,,,\n";
        for (const auto& c : run->clients)
            for (const connection_sample& s : c.sampled.samples)
                if (s.connected)
                    text += "unread," + lead + csv_text(c.program) + "," + csv_text(stream_name(c.stream)) +
                            "," + std::to_string(c.pair) + ",," + format("%.6f", s.t_s) + ",,,,,,," +
                            std::to_string(s.unread_bytes) + ",,,\n";
        // What the server's threads did while clients waited: one row per activity.
        const std::int64_t classified = activity_samples_of(run->server.activity);
        for (const auto& share : run->server.activity.while_waiting)
            text += "activity," + lead + ",,,,,," +
                    csv_text(share.on.empty() ? share.what : share.what + " on the " + share.on) + ",,,,,," +
                    format("%.6f", activity_share_of(share, classified)) + ",,\n";
        // A flood: each sender's bytes over its own clock, then its stream's senders together
        // (time_s the span from the first write's start to the last one's return).
        for (const stream_kind stream : STREAMS) {
            const stream_figures f = stream_figures_of(*run, stream);
            if (!f.flood) continue;
            for (const auto& c : run->clients)
                if (c.stream == stream && c.flood)
                    text += "flood," + lead + csv_text(c.program) + "," + csv_text(stream_name(stream)) +
                            "," + std::to_string(c.pair) + ",," + format("%.6f", c.flood->seconds) + ",," +
                            csv_text("sender") + ",,,,,,," + std::to_string(c.flood->bytes) + "," +
                            number(mb_per_s(*c.flood)) + "\n";
            text += "flood," + lead + "," + csv_text(stream_name(stream)) + ",,," + number(f.flood_seconds) +
                    ",," + csv_text("together") + ",,,,,,," + std::to_string(f.flood_bytes) + "," +
                    number(f.flood_mb_per_s) + "\n";
        }
    }
    return text;
}

}  // namespace loadrun
