// How the report writes a figure: the units and decimals of the text, in one place, so that the
// HTML page, which is given these strings, shows every figure as the text does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "figures/figure_list.hpp"
#include "figures/figures.hpp"
#include "util/text.hpp"

namespace loadrun {

// "12.34 s", "-" for a figure not measured.
inline std::string seconds_text(const std::optional<double>& seconds) {
    return seconds ? format("%.2f s", *seconds) : std::string("-");
}

// A time of a few milliseconds (connecting): "0.005 s".
inline std::string short_seconds_text(const std::optional<double>& seconds) {
    return seconds ? format("%.3f s", *seconds) : std::string("-");
}

// Bytes in MB (10^6), with three decimals below 10 MB so that a socket buffer's worth shows, and
// six below a thousandth so that a few hundred bytes are not shown as none.
inline std::string mb_text(double bytes) {
    const double mb = mb_of(bytes);
    return format(mb >= 10 ? "%.1f MB" : mb >= 0.001 || mb == 0 ? "%.3f MB" : "%.6f MB", mb);
}

// Memory as the kernel counts it, in MiB: "3.7 MiB".
inline std::string mib_text(double mib) { return format("%.1f MiB", mib); }

// A share in whole percent: "39 %".

// A ratio of two figures: "1.234".
inline std::string ratio_text(const std::optional<double>& ratio) {
    return ratio ? format("%.3f", *ratio) : std::string();
}

// A median over rounds with its range, "1.65 s [1.60, 1.70]"; one round has no range, only its
// figure. `unit` follows the median (" s", " MiB", "" for a ratio or a count).
inline std::string range_text(const std::optional<figure_range>& r, const char* unit, int decimals = 2) {
    if (!r) return "-";
    if (r->count < 2) return format("%.*f%s", decimals, r->median, unit);
    return format("%.*f%s [%.*f, %.*f]", decimals, r->median, unit, decimals, r->min, decimals, r->max);
}

// The same for bytes, in MB by mb_text's rule.
inline std::string range_mb_text(const std::optional<figure_range>& r) {
    if (!r) return "-";
    if (r->count < 2) return mb_text(r->median);
    return mb_text(r->median) + " [" + mb_text(r->min) + ", " + mb_text(r->max) + "]";
}

// A figure of the figure list over the rounds as the tables show it, in its unit and decimals.
inline std::string range_text(const figure& f, const server_summary& server) {
    return range_text(f.range(server), f.row->suffix, f.row->decimals);
}

// The servers' table of the figures shown in `places`: its head (the first cell `corner`) and a
// row per server, each cell as range_text gives it.
inline std::vector<std::vector<std::string>> servers_table_cells(const std::vector<server_summary>& summary,
                                                                 unsigned places, const char* corner) {
    const std::vector<figure> shown = figures_in(places);
    std::vector<std::vector<std::string>> rows{{corner}};
    for (const figure& f : shown) rows.front().emplace_back(f.row->heading);
    for (const auto& s : summary) {
        std::vector<std::string> row{s.name};
        for (const figure& f : shown) row.push_back(range_text(f, s));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace loadrun
