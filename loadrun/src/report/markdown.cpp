// The Markdown of a comparison.
#include <algorithm>

#include "figures/compare.hpp"
#include "figures/figure_list.hpp"
#include "model/status.hpp"
#include "report/activity_text.hpp"
#include "report/report.hpp"
#include "util/cells.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// A machine busy while the clients ran, where the text says so beside its hints, in its words:
// the figures above to trust less.
std::string busy_machine_markdown(const invocation& runs) {
    const std::vector<busy_machine_note> notes = busy_machine_notes(runs);
    if (notes.empty()) return {};
    std::string text = "### machine\n\n";
    for (const busy_machine_note& note : notes)
        text += "- " + markdown_text(note.where.empty() ? note.line : note.where + ": " + note.line) + "\n";
    return text + "\n";
}

}  // namespace

std::string render_markdown(const invocation& runs, const std::vector<server_summary>& summary) {
    const int rounds = static_cast<int>(runs.rounds.size());
    const std::size_t reference = runs.reference_of();
    // One round gives each figure once: no median, no min and max beside it.
    const bool one = rounds == 1;
    const std::string over = format("%d round%s", rounds, one ? "" : "s");
    const char* median = one ? "" : " median";
    std::string text;
    for (const stream_kind stream : STREAMS) {
        text += format("### %s (%s), %s\n\n", stream_name(stream), program_of(stream).program, over.c_str());
        text += format("| server | rounds | wall%s (s) |%s to 50 %%%s (s) | clients' CPU%s (s) | ratio to ",
                       median, one ? "" : " min | max |", median, median) +
                (reference < summary.size() ? markdown_text(summary[reference].name) : std::string()) +
                " |\n";
        text += one ? "|---|---:|---:|---:|---:|---|\n" : "|---|---:|---:|---:|---:|---:|---:|---|\n";
        for (std::size_t i = 0; i < summary.size(); ++i) {
            const stream_summary& st = summary[i].of(stream);
            const auto cell = [](const std::optional<figure_range>& r, double figure_range::*field) {
                return r ? format("%.2f", (*r).*field) : std::string("-");
            };
            std::string ratio = i == reference ? std::string("1") : std::string("-");
            // No figure at all: say why, where the figures would be.
            if (!st.wall_s && !summary[i].bad_ends.empty())
                ratio = "- (no round finished: see the server's end below)";
            if (i != reference && st.ratio)
                ratio = st.ratio->count < 2
                            ? format("%.3f", st.ratio->median)
                            : format("%.3f [%.3f, %.3f]%s", st.ratio->median, st.ratio->min, st.ratio->max,
                                     st.within_noise ? ", within the noise" : "");
            // A name or command is the server's: it keeps its cell and shows as written.
            const std::string label =
                markdown_text(summary[i].name) + ": " + markdown_code(summary[i].command);
            const std::string spread = one ? std::string()
                                           : " " + cell(st.wall_s, &figure_range::min) + " | " +
                                                 cell(st.wall_s, &figure_range::max) + " |";
            text += format("| %s | %d | %s |%s %s | %s | %s |\n", label.c_str(),
                           st.wall_s ? st.wall_s->count : 0, cell(st.wall_s, &figure_range::median).c_str(),
                           spread.c_str(), cell(st.half_s, &figure_range::median).c_str(),
                           cell(st.cpu_s, &figure_range::median).c_str(), ratio.c_str());
        }
        text += "\n";
    }
    // A flood's rates: every sender of a stream together, and the slowest one.
    const bool flood = std::any_of(summary.begin(), summary.end(), [](const server_summary& s) {
        return s.store.mb_per_s || s.lookup.mb_per_s;
    });
    if (flood) {
        text += format("### flood rates, %s\n\n", over.c_str());
        text += format(
            "| server | store MB/s together%s | store slowest sender%s | lookup MB/s together%s "
            "| lookup slowest sender%s |\n|---|---:|---:|---:|---:|\n",
            median, median, median, median);
        for (const auto& s : summary) {
            const auto cell = [](const std::optional<figure_range>& r) {
                return r ? format("%.0f", r->median) : std::string("-");
            };
            text += format("| %s | %s | %s | %s | %s |\n",
                           (markdown_text(s.name) + ": " + markdown_code(s.command)).c_str(),
                           cell(s.store.together_mb_per_s).c_str(), cell(s.store.mb_per_s).c_str(),
                           cell(s.lookup.together_mb_per_s).c_str(), cell(s.lookup.mb_per_s).c_str());
        }
        text += "\n";
    }
    // The server's own figures, and how it ended where that went wrong.
    text += format("### the server's own figures, %s\n\n", over.c_str());
    // The server's figures first, then its clients'; of one round, each figure is that round's.
    std::vector<figure> shown = figures_in(IN_MARKDOWN);
    std::stable_partition(shown.begin(), shown.end(),
                          [](const figure& f) { return f.row->owner == figure_owner::server; });
    std::string head = "| server |", rule = "|---|";
    for (const figure& f : shown) {
        std::string heading = f.markdown_heading();
        if (const auto at = heading.find(" median"); one && at != std::string::npos) heading.erase(at, 7);
        head += " " + heading + " |";
        rule += "---:|";
    }
    text += head + " server's end |\n" + rule + "---|\n";
    for (const auto& s : summary) {
        // How it ended where it did not end by itself; only a server that did in every round is
        // said to have.
        std::string end;
        for (const auto* ends : {&s.bad_ends, &s.stopped_ends})
            for (const auto& e : *ends) end += (end.empty() ? "" : "; ") + e;
        if (end.empty())
            end = s.external ? "already running: loadrun neither started nor stopped it"
                  : rounds > 0 && s.ended_by_itself == rounds
                      ? (one ? "exited by itself" : "exited by itself in every round")
                      : "-";
        std::string line = "| " + markdown_text(s.name) + ": " + markdown_code(s.command) + " |";
        for (const figure& f : shown) {
            const auto r = f.range(s);
            line += " " + (r ? format("%.*f", f.row->decimals, r->median) : std::string("-")) + " |";
        }
        text += line + " " + markdown_text(end) + " |\n";
    }
    text += "\n";
    return text + busy_machine_markdown(runs);
}

}  // namespace loadrun
