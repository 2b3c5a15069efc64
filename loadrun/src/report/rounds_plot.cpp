// The plot of a comparison over rounds, drawn by gnuplot.
#include <fstream>

#include "figures/compare.hpp"
#include "model/status.hpp"
#include "report/activity_text.hpp"
#include "report/report.hpp"
#include "util/child.hpp"
#include "util/shown_text.hpp"
#include "util/text.hpp"

namespace loadrun {

// Turns each round's figures into small data files in `work_dir`, writes a gnuplot script that
// names them, and runs gnuplot on it to draw `png`. A column number, counted across servers and
// then stream kinds, ties a point, a box, a cross and an axis label together, so they are all
// written in the same pass. Measured thread activity adds a second panel below, which also changes
// the picture's height and the script's layout. The data files must be closed before gnuplot
// starts, and a failure on the way returns its text at once.
std::string render_rounds_plot(const invocation& rounds, const std::vector<server_summary>& summary,
                               const std::string& png, const std::string& work_dir) {
    // One column per server and stream kind: the rounds as points, and a box from the fastest to
    // the slowest round with a bar at the median.
    const std::string points_path = work_dir + "/rounds.dat";
    const std::string boxes_path = work_dir + "/boxes.dat";
    const std::string failed_path = work_dir + "/failed.dat";
    std::ofstream points(points_path), boxes(boxes_path), failed(failed_path);
    bool any_failed = false;
    std::string tics;
    // Raised before its first use, so columns run from 1 and the final value is their count.
    int column = 0;
    for (std::size_t s = 0; s < summary.size(); ++s)
        for (const stream_kind stream : STREAMS) {
            ++column;
            for (const auto& round : rounds.rounds) {
                // The third field is a colour index that "lc variable" reads: 1 for store, 2 for
                // the other kind.
                if (const auto f = figures_of(round.runs[s], stream))
                    points << format("%d %.6f %d\n", column, *f->median_wall_s,
                                     stream == stream_kind::store ? 1 : 2);
                // A round whose server ended badly has no wall time to show: a cross on the axis.
                if (!bad_end_of(round.runs[s]).empty()) {
                    failed << format("%d 0\n", column);
                    any_failed = true;
                }
            }
            // Candlesticks take x, box start, whisker low, whisker high, box end. Rounds of 4, 5
            // and 9 seconds in column 2 give 2 4 4 9 9 5: the whiskers end at the box, and the
            // sixth field is drawn later as a flat box, the median bar.
            if (const auto& r = summary[s].of(stream).wall_s)
                boxes << format("%d %.6f %.6f %.6f %.6f %.6f\n", column, r->min, r->min, r->max, r->max,
                                r->median);
            // The doubled backslash leaves \n for gnuplot, which breaks the label there.
            tics += format("%s\"%s\\n%s\" %d", tics.empty() ? "" : ", ",
                           gnuplot_escaped(plot_words(summary[s].name)).c_str(), stream_name(stream), column);
        }
    // Closing flushes the buffers, so the test below also catches a write that fails only then, as
    // on a full disk.
    points.close();
    boxes.close();
    failed.close();
    if (!points || !boxes || !failed) return "cannot write the plot's data in " + work_dir;
    if (column == 0) return "nothing to plot";
    // Under it, a stacked bar per server and round of what the server's threads did while its
    // clients waited, in the rounds where that was measured.
    std::vector<std::pair<std::string, const server_activity*>> activities;
    // The pointers refer into `rounds`, which outlives this list.
    for (std::size_t s = 0; s < summary.size(); ++s)
        for (const auto& round : rounds.rounds)
            if (s < round.runs.size() && round.runs[s].server.activity.measured)
                activities.emplace_back(format("%s, round %d", summary[s].name.c_str(), round.number),
                                        &round.runs[s].server.activity);
    const activity_bars bars = activity_bar_data(activities);
    const std::string bars_path = work_dir + "/activity.dat";
    if (bars.columns > 0) {
        std::ofstream out(bars_path);
        out << bars.data;
        out.close();
        if (!out) return "cannot write " + bars_path;
    }
    const std::string script_path = work_dir + "/rounds.gp";
    std::ofstream script(script_path);
    // Names are shown literally under noenhanced; otherwise an underscore would start a subscript.
    script << plot_terminal(plot_format(png), 1000, bars.columns > 0 ? 960 : 560)
           << "set termoption noenhanced\n"
           << "set output \"" << gnuplot_escaped(png) << "\"\n"
           << (bars.columns > 0 ? "set multiplot layout 2,1\n" : "")
           << "set title \"Wall time of the clients, every round (" << rounds.rounds.size() << " rounds)"
           << (any_failed ? "; a red cross for each round in which the server ended badly" : "") << "\"\n"
           << "set ylabel \"seconds\"\nset yrange [0:*]\nset grid ytics\nset key off\nset bmargin 5\n"
           << format("set xrange [0.3:%d.7]\n", column) << "set xtics (" << tics << ")\n"
           << "set boxwidth 0.4\nset style fill empty\n"
           << "plot \"" << gnuplot_escaped(boxes_path)
           << "\" using 1:2:3:4:5 with candlesticks lc rgb \"gray40\" lw 1.5 whiskerbars, \\\n"
           << "  \"\" using 1:6:6:6:6 with candlesticks lc rgb \"black\" lw 2, \\\n"
           << "  \"" << gnuplot_escaped(points_path) << "\" using 1:2:3 with points pt 7 ps 1.2 lc variable";
    // The plot command has no newline yet, so the crosses can join it as one more element.
    if (any_failed)
        script << ", \\\n  \"" << gnuplot_escaped(failed_path)
               << "\" using 1:2 with points pt 2 ps 2.5 lw 2 lc rgb \"red\"";
    script << "\n";
    // Settings carry over from the first panel, hence the resets of tics, ranges and box width.
    // Field 1 holds the bar's label, so 3 columns are plotted as i=2 to 4.
    if (bars.columns > 0)
        script << "set title \"What the server's threads did while its clients waited, every round\"\n"
               << "unset xtics\nset xtics rotate by -30\nset xrange [*:*]\nset bmargin 7\n"
               << "set ylabel \"percent of thread-samples\"\nset yrange [0:100]\n"
               << "set style data histograms\nset style histogram rowstacked\nset style fill solid 0.8 "
                  "border -1\n"
               << "set boxwidth 0.5\nset key outside right top\n"
               << format("plot for [i=2:%d] \"%s\" using i:xtic(1) title columnheader(i)\n", bars.columns + 1,
                         gnuplot_escaped(bars_path).c_str())
               << "unset multiplot\n";
    script.close();
    if (!script) return "cannot write " + script_path;
    return run_to_end({"gnuplot", script_path}, work_dir);
}

}  // namespace loadrun
