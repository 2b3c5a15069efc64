/*
 * Compares servers over repeated rounds and reports the result as text, Markdown, JSON and a plot.
 * Each round holds one run per server, stored at the server's own index whatever order they ran
 * in; figures_of reduces a run to medians per stream, and summarize reduces the rounds to a
 * median, a minimum and a maximum. Server 0 is the reference for every ratio. The renderers take
 * that summary in the same server order, and those that also take the rounds rely on both coming
 * from the same comparison.
 */
#include "compare.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "child.hpp"
#include "report.hpp"
#include "status.hpp"
#include "text.hpp"

namespace loadrun {

namespace {

constexpr stream_kind STREAMS[] = {stream_kind::store, stream_kind::lookup};

// Takes a copy because it sorts. The list must not be empty: with n = 0 the index n / 2 - 1 would
// wrap round, so the callers test first. {10, 1, 3, 2} sorts to 1, 2, 3, 10 and gives 2.5.
double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A round's figure of one run for one stream kind: the median over its clients of that kind.
struct run_figures {
    double wall_s = 0, cpu_s = 0;
    // Empty when no client of the kind had such a time; the wall and CPU figures still count.
    std::optional<double> half_s;
};

// A run whose clients did not all finish is dropped for both streams, as that is asked before the
// stream is looked at. A finished run without a client of this kind also gives nothing, which
// keeps median_of from an empty list.
std::optional<run_figures> figures_of(const run_result& run, stream_kind stream) {
    if (!run.clients_finished()) return std::nullopt;
    std::vector<double> walls, cpus, halves;
    for (const auto& c : run.clients) {
        if (c.stream != stream) continue;
        walls.push_back(c.wall_s);
        cpus.push_back(c.user_s + c.sys_s);
        if (c.half_s) halves.push_back(*c.half_s);
    }
    if (walls.empty()) return std::nullopt;
    run_figures f{median_of(walls), median_of(cpus), std::nullopt};
    if (!halves.empty()) f.half_s = median_of(halves);
    return f;
}

// The unit carries its own leading space: with " s" the result reads 1.50 s [1.20, 2.00]. A
// missing range becomes a dash.
std::string range_text(const std::optional<figure_range>& r, const char* unit) {
    if (!r) return "-";
    return format("%.2f%s [%.2f, %.2f]", r->median, unit, r->min, r->max);
}

// "slower", "faster", or the noise, in words.
std::string ratio_words(const server_summary& server, const server_summary& first, const stream_summary& s) {
    if (!s.ratio) return "no round in which both finished";
    const figure_range& r = *s.ratio;
    std::string text =
        format("%.3f times the wall time of %s (median of %d rounds, %.3f to %.3f): ", r.median,
               first.name.c_str(), r.count, r.min, r.max);
    if (s.within_noise) return text + "the difference is within the noise of this machine";
    // With one round min equals max, so within_noise cannot be true and the wording has to carry
    // the doubt.
    if (r.count < 2) text += "one round only, so nothing is known of the noise; ";
    return text + server.name + (r.median > 1 ? " is slower" : r.median < 1 ? " is faster" : " is as fast");
}

nlohmann::json range_json(const std::optional<figure_range>& r) {
    if (!r) return nullptr;
    return {{"median", r->median}, {"min", r->min}, {"max", r->max}, {"rounds", r->count}};
}

// Inside double quotes gnuplot takes a backslash as an escape and a quote as the end, so both get
// a backslash in front: a"b becomes a\"b.
std::string escaped_for_gnuplot(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return out;
}

}  // namespace

// Odd rounds go forwards, even ones backwards: three servers run as 0, 1, 2 in round 1 and as 2,
// 1, 0 in round 2. Of two servers, each goes first every other round, which spreads the effects of
// position.
std::vector<std::size_t> round_order(std::size_t servers, int round) {
    std::vector<std::size_t> order(servers);
    for (std::size_t i = 0; i < servers; ++i) order[i] = i;
    if (round % 2 == 0) std::reverse(order.begin(), order.end());
    return order;
}

std::optional<figure_range> range_of(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    // The iterators stay good because median_of sorts its own copy; sorting values in place would
    // move other numbers under them.
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return figure_range{median_of(values), *low, *high, static_cast<int>(values.size())};
}

std::vector<server_summary> summarize(const comparison& rounds) {
    std::vector<server_summary> summary;
    for (std::size_t s = 0; s < rounds.servers.size(); ++s) {
        server_summary out;
        out.name = rounds.servers[s].name;
        for (const auto& round : rounds.rounds) {
            if (out.label.empty()) out.label = round.runs[s].label;
            if (round.runs[s].clients_finished()) ++out.rounds_counted;
        }
        for (const stream_kind stream : STREAMS) {
            std::vector<double> walls, halves, cpus, ratios;
            for (const auto& round : rounds.rounds) {
                const auto mine = figures_of(round.runs[s], stream);
                if (!mine) continue;
                walls.push_back(mine->wall_s);
                cpus.push_back(mine->cpu_s);
                if (mine->half_s) halves.push_back(*mine->half_s);
                // The ratio is taken within a round and only then summarised, so a round slow for
                // both servers hardly moves it. Walls 2 and 6 against 1 and 4 give ratios 2 and
                // 1.5, median 1.75, not the 1.6 of the medians. It needs figures from both runs
                // and a divisor above 0, so a round may count for wall_s and not here.
                const auto first = figures_of(round.runs[0], stream);
                if (s > 0 && first && first->wall_s > 0) ratios.push_back(mine->wall_s / first->wall_s);
            }
            stream_summary& st = stream == stream_kind::store ? out.store : out.lookup;
            st.wall_s = range_of(walls);
            st.half_s = range_of(halves);
            st.cpu_s = range_of(cpus);
            st.ratio = range_of(ratios);
            // Both bounds are strict: ratios from 0.97 to 1.04 are noise, from 1.00 to 1.04 they
            // are not.
            st.within_noise = st.ratio && st.ratio->min < 1 && st.ratio->max > 1;
        }
        summary.push_back(std::move(out));
    }
    return summary;
}

// Status 2 is returned at once, even after failures already seen, when a run was neither set up
// nor stopped. Otherwise a run that did not pass gives 1, and no rounds at all give 0.
int exit_status_of(const comparison& rounds) {
    int status = 0;
    for (const auto& round : rounds.rounds)
        for (const auto& run : round.runs) {
            if (!run.set_up && !run.stopped) return 2;
            if (!run.passed()) status = 1;
        }
    return status;
}

std::string render_comparison_text(const comparison& rounds, const std::vector<server_summary>& summary) {
    std::string text = format("loadrun comparison: %zu rounds", rounds.rounds.size());
    if (rounds.warmup > 0)
        text += format(" after %d warm-up round%s", rounds.warmup, rounds.warmup == 1 ? "" : "s");
    text += ", the order of the servers alternating from round to round\n\n";
    for (const auto& s : summary) text += format("  %-9s %s\n", s.name.c_str(), s.label.c_str());
    for (const stream_kind stream : STREAMS) {
        text += format("\n%s (%s): median [min, max] over the rounds\n", stream_name(stream),
                       program_of(stream).program);
        text += format("  %-9s %6s  %-26s %-26s %-26s\n", "", "rounds", "wall", "to 50 %", "CPU user+sys");
        for (const auto& s : summary) {
            const stream_summary& st = s.of(stream);
            // The count is that of the wall times for this stream, not of the rounds asked for; it
            // is 0 where no round gave a figure.
            text += format("  %-9s %6d  %-26s %-26s %-26s\n", s.name.c_str(),
                           st.wall_s ? st.wall_s->count : 0, range_text(st.wall_s, " s").c_str(),
                           range_text(st.half_s, " s").c_str(), range_text(st.cpu_s, " s").c_str());
        }
        for (std::size_t i = 1; i < summary.size(); ++i)
            text += "  " + summary[i].name + ": " +
                    ratio_words(summary[i], summary[0], summary[i].of(stream)) + "\n";
    }
    // Every run that did not count, with how its clients ended.
    std::string left_out;
    for (const auto& round : rounds.rounds)
        for (std::size_t s = 0; s < round.runs.size(); ++s) {
            const run_result& run = round.runs[s];
            // passed and clients_finished are different tests: a run whose clients finished while
            // the server failed is listed here, yet its times stay in the figures, since
            // figures_of asks only for the clients.
            if (run.passed()) continue;
            left_out += format("  round %d, %s:", round.number, rounds.servers[s].name.c_str());
            if (!run.set_up) {
                left_out += " not run: " + run.setup_error + "\n";
                continue;
            }
            left_out += "\n";
            for (const auto& c : run.clients)
                if (c.end != client_end::finished)
                    left_out +=
                        format("    %s %s: %s\n", c.program.c_str(), end_name(c.end), c.diagnosis.c_str());
            if (run.clients_finished()) left_out += "    every client finished, but the server failed\n";
        }
    if (!left_out.empty())
        text +=
            "\nrounds that did not pass (left out of the figures where a client did not finish)\n" + left_out;
    const int status = exit_status_of(rounds);
    text += status == 0 ? "\nresult: every client of every round finished (status 0)\n"
                        : format("\nresult: not every round passed (status %d)\n", status);
    return text;
}

// The number in rounds goes only into the headings; the column of that name shows how many rounds
// gave a wall time.
std::string render_markdown(const std::vector<server_summary>& summary, int rounds) {
    std::string text;
    for (const stream_kind stream : STREAMS) {
        text += format("### %s (%s), %d rounds\n\n", stream_name(stream), program_of(stream).program, rounds);
        text +=
            "| server | rounds | wall median (s) | min | max | to 50 % median (s) | CPU median (s) | ratio "
            "to " +
            (summary.empty() ? std::string() : summary[0].name) + " |\n";
        text += "|---|---:|---:|---:|---:|---:|---:|---|\n";
        for (std::size_t i = 0; i < summary.size(); ++i) {
            const stream_summary& st = summary[i].of(stream);
            const auto cell = [](const std::optional<figure_range>& r, double figure_range::*field) {
                return r ? format("%.2f", (*r).*field) : std::string("-");
            };
            std::string ratio = i == 0 ? std::string("1") : std::string("-");
            if (i > 0 && st.ratio)
                ratio = format("%.3f [%.3f, %.3f]%s", st.ratio->median, st.ratio->min, st.ratio->max,
                               st.within_noise ? ", within the noise" : "");
            std::string label = summary[i].name + ": `" + summary[i].label + "`";
            text += format("| %s | %d | %s | %s | %s | %s | %s | %s |\n", label.c_str(),
                           st.wall_s ? st.wall_s->count : 0, cell(st.wall_s, &figure_range::median).c_str(),
                           cell(st.wall_s, &figure_range::min).c_str(),
                           cell(st.wall_s, &figure_range::max).c_str(),
                           cell(st.half_s, &figure_range::median).c_str(),
                           cell(st.cpu_s, &figure_range::median).c_str(), ratio.c_str());
        }
        text += "\n";
    }
    return text;
}

nlohmann::json comparison_json(const comparison& rounds, const std::vector<server_summary>& summary) {
    nlohmann::json j;
    j["warmup"] = rounds.warmup;
    nlohmann::json all_rounds = nlohmann::json::array();
    for (const auto& round : rounds.rounds) {
        nlohmann::json servers = nlohmann::json::array();
        // "servers" follows the list of servers, while "order" gives the names as they ran; a
        // reader needs both to match times to positions.
        for (const auto& run : round.runs) servers.push_back(run_json(run));
        nlohmann::json ran = nlohmann::json::array();
        for (const std::size_t s : round.order) ran.push_back(rounds.servers[s].name);
        all_rounds.push_back({{"round", round.number}, {"order", ran}, {"servers", servers}});
    }
    j["rounds"] = all_rounds;
    nlohmann::json sums = nlohmann::json::array();
    for (const auto& s : summary) {
        nlohmann::json one{{"name", s.name}, {"label", s.label}, {"rounds_counted", s.rounds_counted}};
        for (const stream_kind stream : STREAMS) {
            const stream_summary& st = s.of(stream);
            nlohmann::json part{{"wall_s", range_json(st.wall_s)},
                                {"half_s", range_json(st.half_s)},
                                {"cpu_s", range_json(st.cpu_s)}};
            // Compares addresses to find the first server, which works only while s is a reference
            // into summary; a copy would never match.
            if (&s != &summary.front()) {
                nlohmann::json ratio = range_json(st.ratio);
                // Writing a key into a null value would turn it into an object, so a missing ratio
                // has to stay untouched.
                if (!ratio.is_null()) ratio["within_noise"] = st.within_noise;
                part["ratio"] = ratio;
            }
            one[stream_name(stream)] = part;
        }
        sums.push_back(one);
    }
    j["summary"] = sums;
    j["status"] = exit_status_of(rounds);
    return j;
}

// Returns a message when the data or the script cannot be written, and otherwise what run_to_end
// gives for gnuplot. work_dir must exist, as the streams create files but no directories.
std::string render_rounds_plot(const comparison& rounds, const std::vector<server_summary>& summary,
                               const std::string& png, const std::string& work_dir) {
    // One column per server and stream kind: the rounds as points, and a box from the fastest to
    // the slowest round with a bar at the median.
    const std::string points_path = work_dir + "/rounds.dat";
    const std::string boxes_path = work_dir + "/boxes.dat";
    std::ofstream points(points_path), boxes(boxes_path);
    std::string tics;
    // Columns count from 1: server 0 has 1 and 2, server 1 has 3 and 4.
    int column = 0;
    for (std::size_t s = 0; s < summary.size(); ++s)
        for (const stream_kind stream : STREAMS) {
            ++column;
            for (const auto& round : rounds.rounds)
                if (const auto f = figures_of(round.runs[s], stream))
                    points << format("%d %.6f %d\n", column, f->wall_s, stream == stream_kind::store ? 1 : 2);
            // Candlesticks read x, box low, whisker low, whisker high, box high. Doubling min and
            // max makes the whiskers end with the box; the sixth value, the median, is drawn by
            // the second plot clause as a box without height.
            if (const auto& r = summary[s].of(stream).wall_s)
                boxes << format("%d %.6f %.6f %.6f %.6f %.6f\n", column, r->min, r->min, r->max, r->max,
                                r->median);
            // The doubled backslash leaves \n for gnuplot, which breaks the label into two lines,
            // name above and stream below.
            tics += format("%s\"%s\\n%s\" %d", tics.empty() ? "" : ", ",
                           escaped_for_gnuplot(summary[s].name).c_str(), stream_name(stream), column);
        }
    // close flushes the buffers, so the test below also sees a write that failed late, and gnuplot
    // finds complete files.
    points.close();
    boxes.close();
    if (!points || !boxes) return "cannot write the plot's data in " + work_dir;
    if (column == 0) return "nothing to plot";
    const std::string script_path = work_dir + "/rounds.gp";
    std::ofstream script(script_path);
    // The x range leaves 0.7 of a column on either side: for 4 columns it is 0.3 to 4.7. "lc
    // variable" takes each point's colour from the third field of its line, 1 for store and 2 for
    // lookup.
    script << "set terminal pngcairo size 1000,560 font \",10\"\n"
           << "set output \"" << escaped_for_gnuplot(png) << "\"\n"
           << "set title \"Wall time of the clients, every round (" << rounds.rounds.size() << " rounds)\"\n"
           << "set ylabel \"seconds\"\nset yrange [0:*]\nset grid ytics\nset key off\nset bmargin 5\n"
           << format("set xrange [0.3:%d.7]\n", column) << "set xtics (" << tics << ")\n"
           << "set boxwidth 0.4\nset style fill empty\n"
           << "plot \"" << escaped_for_gnuplot(boxes_path)
           << "\" using 1:2:3:4:5 with candlesticks lc rgb \"gray40\" lw 1.5 whiskerbars, \\\n"
           << "  \"\" using 1:6:6:6:6 with candlesticks lc rgb \"black\" lw 2, \\\n"
           << "  \"" << escaped_for_gnuplot(points_path)
           << "\" using 1:2:3 with points pt 7 ps 1.2 lc variable\n";
    script.close();
    if (!script) return "cannot write " + script_path;
    return run_to_end({"gnuplot", script_path}, work_dir);
}

}  // namespace loadrun
