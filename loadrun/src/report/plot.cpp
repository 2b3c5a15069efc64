// The plot of a single run, drawn by gnuplot.
#include "report/activity_text.hpp"
#include "report/report.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "figures/figures.hpp"
#include "figures/hints.hpp"
#include "model/status.hpp"
#include "report/shared.hpp"
#include "util/child.hpp"
#include "util/shown_text.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// Inside gnuplot's double quotes a backslash starts an escape sequence, so the text has to be
// escaped first and the quotes put round the result.
std::string gnuplot_quoted(const std::string& text) { return "\"" + gnuplot_escaped(text) + "\""; }

// Words of the plot (a title in its key, a label), as gnuplot data: on one line, and nothing in
// them that makes an SVG invalid. Paths go through gnuplot_quoted alone, unchanged.
std::string words_quoted(const std::string& text) { return gnuplot_quoted(plot_words(text)); }

}  // namespace

namespace {

// The plot's series as they are gathered, run by run: each panel's plot items, the red marks of
// servers that ended, and the data files written so far.
struct plot_series {
    std::string work_dir;
    std::string progress, memory, cores, unread, marks;
    int file_number = 0;
    double last_t = 0;  // one time axis for every panel
};

void add(std::string& plots, const std::string& item) { plots += (plots.empty() ? "" : ", \\\n  ") + item; }

// Each client's progress and the bytes it left unread at the server; "" or what could not be written.
std::string add_clients(plot_series& p, const run_result& run, const std::string& whose, int dash) {
    const bool several = several_pairs(run);
    for (const auto& c : run.clients) {
        const std::string data = p.work_dir + format("/plot-%d.dat", ++p.file_number);
        std::ofstream out(data);
        for (const auto& [t, percent] : percent_curve(c)) out << format("%.6f %d\n", t, percent);
        out.close();
        if (!out) return "cannot write " + data;
        p.last_t = std::max(p.last_t, c.wall_s);
        // The store stream in one colour and the lookup stream in another.
        const int colour = c.stream == stream_kind::store ? 1 : 2;
        add(p.progress,
            format("%s using 1:2 with lines lw 2 lc %d dt %d title %s", gnuplot_quoted(data).c_str(), colour,
                   dash, words_quoted(client_name(c, several) + " (" + whose + ")").c_str()));
        if (const auto most = unread_most_per_second(c); !most.empty()) {
            const std::string unread_data = p.work_dir + format("/plot-%d.dat", ++p.file_number);
            std::ofstream u(unread_data);
            for (const auto& [t, bytes] : most) u << format("%.6f %.6f\n", t, mb_of(bytes));
            u.close();
            if (!u) return "cannot write " + unread_data;
            add(p.unread,
                format("%s using 1:2 with lines lw 1.5 lc %d dt %d title %s",
                       gnuplot_quoted(unread_data).c_str(), colour, dash,
                       words_quoted("unread " + client_name(c, several) + " (" + whose + ")").c_str()));
        }
    }
    return {};
}

// A server that ended while its clients ran, marked where it ended.
void add_server_end(plot_series& p, const run_result& run, std::size_t r) {
    // A server that ended while its clients ran is marked where it ended.
    if (const server_result& s = run.server; s.ended_during_run && s.ended_s) {
        const double t = std::max(0.0, *s.ended_s - run.setup_s);
        const std::string how = s.exited ? format("exited with status %d", s.exit_status)
                                         : "was killed by " + signal_phrase(s.signal);
        p.marks +=
            format("set arrow from %.3f, graph 0 to %.3f, graph 1 nohead lc rgb \"red\" lw 2 dt 3\n", t, t);
        p.marks += format(
            "set label %s at %.3f, graph %.2f right offset -0.5,0 tc rgb \"red\"\n",
            words_quoted((r == 0 ? std::string("the server ") : run.name + ": the server ") + how).c_str(), t,
            0.92 - 0.08 * static_cast<double>(r));
        p.last_t = std::max(p.last_t, t);
    }
}

// The server's memory and cores busy over time; "" or what could not be written.
std::string add_server_over_time(plot_series& p, const run_result& run, const std::string& whose, int dash) {
    const auto points =
        run.server.resources ? server_over_time(*run.server.resources) : std::vector<server_point>{};
    if (!points.empty()) {
        const std::string data = p.work_dir + format("/plot-%d.dat", ++p.file_number);
        std::ofstream out(data);
        // Cores busy over the interval that ends at each sample, by the formula of the report's
        // average. NaN where there is no figure (gnuplot draws no point): the first sample ends
        // no interval, and a server that has gone has no memory.
        const auto column = [](const std::optional<double>& v) {
            return v ? format(" %.3f", *v) : std::string(" NaN");
        };
        for (const server_point& point : points) {
            p.last_t = std::max(p.last_t, point.t_s);
            out << format("%.6f", point.t_s) << column(point.rss_mib) << column(point.cores_busy) << "\n";
        }
        out.close();
        if (!out) return "cannot write " + data;
        add(p.memory, format("%s using 1:2 with lines lw 2 lc 3 dt %d title %s", gnuplot_quoted(data).c_str(),
                             dash, words_quoted("resident MiB (" + whose + ")").c_str()));
        add(p.cores,
            format("%s using 1:3 axes x1y2 with lines lw 1.5 lc 4 dt %d title %s",
                   gnuplot_quoted(data).c_str(), dash, words_quoted("cores busy (" + whose + ")").c_str()));
    }
    return {};
}

// The progress panel's title; a flood's rates stand under it: each stream's senders together, per server.
std::string progress_title_of(const invocation& runs, const std::vector<const run_result*>& ordered) {
    std::string progress_title = runs.flood ? "Progress of the senders" : "Progress of the clients";
    if (runs.flood)
        for (std::size_t r = 0; r < ordered.size(); ++r) {
            const run_result& run = *ordered[r];
            progress_title += "\n" + plot_words(r == 0 ? run.label : run.name + ": " + run.label) + ": ";
            for (const stream_kind stream : STREAMS)
                progress_title += std::string(stream == stream_kind::store ? "" : "; ") +
                                  stream_name(stream) + " " +
                                  flood_together_text(stream_figures_of(run, stream));
        }
    return progress_title;
}

}  // namespace

std::string render_plot(const invocation& runs, const std::vector<server_summary>& summary,
                        const std::string& png, const std::string& work_dir) {
    if (!runs.single()) return render_rounds_plot(runs, summary, png, work_dir);
    const auto told = runs_to_tell(runs);
    // The user's server first (solid), the others dashed.
    std::vector<const run_result*> ordered;
    if (!runs.rounds.empty()) ordered.push_back(&runs.rounds.front().runs.front());
    for (const run_result* run : told)
        if (run != ordered.front()) ordered.push_back(run);

    plot_series p;
    p.work_dir = work_dir;
    for (std::size_t r = 0; r < ordered.size(); ++r) {
        const run_result& run = *ordered[r];
        const std::string whose = r == 0 ? run.label : run.name + ": " + run.label;
        const int dash = r == 0 ? 1 : 2;
        if (std::string error = add_clients(p, run, whose, dash); !error.empty()) return error;
        add_server_end(p, run, r);
        if (std::string error = add_server_over_time(p, run, whose, dash); !error.empty()) return error;
    }
    const std::string& progress = p.progress;
    const std::string& memory = p.memory;
    const std::string& cores = p.cores;
    const std::string& unread = p.unread;
    const std::string& marks = p.marks;
    int& file_number = p.file_number;
    const double last_t = p.last_t;
    if (progress.empty()) return "nothing to plot: no client ran";
    std::vector<std::pair<std::string, const server_activity*>> activities;
    for (const run_result* run : ordered)
        if (run->server.activity.measured) activities.emplace_back(run->label, &run->server.activity);
    const activity_bars bars = activity_bar_data(activities);
    const std::string bars_path = work_dir + format("/plot-%d.dat", ++file_number);
    if (bars.columns > 0) {
        std::ofstream out(bars_path);
        out << bars.data;
        out.close();
        if (!out) return "cannot write " + bars_path;
    }
    const bool server_panel = !memory.empty();
    const bool unread_panel = !unread.empty();
    const int panels = 1 + (server_panel ? 1 : 0) + (unread_panel ? 1 : 0) + (bars.columns > 0 ? 1 : 0);
    const std::string script_path = work_dir + "/plot.gp";
    const std::string progress_title = progress_title_of(runs, ordered);
    std::ofstream script(script_path);
    script << plot_terminal(plot_format(png), 1000, 360 + 280 * (panels - 1))
           << "set termoption noenhanced\n"  // a server command's underscores are not subscripts
           << "set output " << gnuplot_quoted(png) << "\n"
           << format("set xrange [0:%.3f]\n", last_t > 0 ? last_t * 1.02 : 1.0)
           << format("set multiplot layout %d,1\n", panels) << "set grid\nset key bottom right\n"
           << "set xlabel \"seconds since the clients started\"\n"
           << "set ylabel \"percent of the run\"\nset yrange [0:100]\n"
           << "set title " << gnuplot_quoted(progress_title) << "\n"
           << marks << "plot " << progress << "\n"
           << "unset arrow\nunset label\n";
    if (server_panel)
        script
            // The time axis is named once, above: here the legend goes below in its place.
            << "set title \"The server: resident memory and cores busy\"\nset key below\nunset xlabel\n"
            << "set ylabel \"MiB resident\"\nset yrange [0:*]\nset y2label \"cores busy\"\nset y2range "
               "[0:*]\n"
            << "set ytics nomirror\nset y2tics\n"
            << "plot " << memory << ", \\\n  " << cores << "\n"
            << "unset y2tics\nunset y2label\nset ytics mirror\n";
    if (unread_panel)
        script
            << "set title \"Bytes unread at the server's end of each connection, the most in each second\"\n"
            << "set key below\nunset xlabel\n"
            << "set ylabel \"MB unread\"\nset yrange [0:*]\n"
            << "plot " << unread << "\n";
    if (bars.columns > 0)
        script << "set title \"What the server's threads did while its clients waited\"\n"
               << "set xrange [*:*]\nset xlabel \"\"\nset ylabel \"percent of thread-samples\"\nset yrange "
                  "[0:100]\n"
               << "set style data histograms\nset style histogram rowstacked\nset style fill solid 0.8 "
                  "border -1\n"
               << "set boxwidth 0.5\nset key outside right top\n"
               << format("plot for [i=2:%d] %s using i:xtic(1) title columnheader(i)\n", bars.columns + 1,
                         gnuplot_quoted(bars_path).c_str());
    script << "unset multiplot\n";
    script.close();
    if (!script) return "cannot write " + script_path;
    return run_to_end({"gnuplot", script_path}, work_dir);
}

std::string plot_format(const std::string& path) {
    const auto dot = path.rfind('.');
    // A slash after the last dot means that the dot belongs to a directory, as in "runs.svg/plot",
    // and the file itself has no extension.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return {};
    std::string extension = path.substr(dot + 1);
    // tolower is undefined for negative values, which a plain char can hold, hence the step
    // through unsigned char.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == "png" || extension == "svg" || extension == "pdf" ? extension : std::string();
}

// Any kind but svg and pdf, the empty one included, gets the PNG terminal. The PDF is measured in
// inches at 100 units each, so 1000 by 640 becomes 10.00in by 6.40in.
std::string plot_terminal(const std::string& kind, int width, int height) {
    if (kind == "svg")
        return format("set terminal svg size %d,%d font \",10\" background \"white\"\n", width, height);
    if (kind == "pdf")
        return format("set terminal pdfcairo size %.2fin,%.2fin font \",7\"\n", width / 100.0,
                      height / 100.0);
    return format("set terminal pngcairo size %d,%d font \",10\"\n", width, height);
}

}  // namespace loadrun
