#include "report/page_view.hpp"

#include <string>

#include "figures/figure_list.hpp"
#include "figures/figures.hpp"
#include "figures/profile_figures.hpp"
#include "model/status.hpp"
#include "report/activity_text.hpp"
#include "report/checks_text.hpp"
#include "report/figure_text.hpp"
#include "report/grade.hpp"
#include "report/hints_text.hpp"
#include "report/profile_report.hpp"
#include "report/run_text.hpp"
#include "report/shared.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

using json = nlohmann::json;

json lines_json(const std::vector<std::string>& lines) {
    // A default json value is null, so starting from an array makes an empty list come out as []
    // and lets the page loop over it without a special case.
    json out = json::array();
    for (const auto& line : lines) out.push_back(line);
    return out;
}

// A client's row of the page's table of clients, with the text's units and decimals.
json client_cells(const client_result& c, bool several, bool at_end, bool flood) {
    // The cells must follow the order of the headings in clients_view. The last two columns depend
    // on flags that are the same for all clients of the run, so each row has the same width.
    json row = json::array();
    row.push_back(client_name(c, several));
    row.push_back(end_name(c.end));
    row.push_back(seconds_text(c.wall_s));
    row.push_back(seconds_text(c.user_s));
    row.push_back(seconds_text(c.sys_s));
    row.push_back(mib_text(mib_of_kib(c.max_rss_kb)));
    row.push_back(std::to_string(c.connect_failures));
    row.push_back(short_seconds_text(c.connect_s));
    row.push_back(seconds_text(c.half_s));
    row.push_back(seconds_text(c.finish_s));
    const wait_figures w = wait_figures_of(c);
    // Without samples the three waiting columns are still filled, which keeps the optional columns
    // after them under their own headings.
    if (w.samples > 0) {
        row.push_back(waited_figure_text(c));
        row.push_back(mb_text(static_cast<double>(w.unread_max_bytes)));
        row.push_back(mb_text(w.unread_mean_bytes));
    } else {
        for (int i = 0; i < 3; ++i) row.push_back("not sampled");
    }
    if (at_end) row.push_back(mb_text(static_cast<double>(c.unread_at_end_bytes)));
    // Two things can be missing here, the client's flood and a rate computed from it; either one
    // gives "-".
    if (flood) row.push_back(c.flood && mb_per_s(*c.flood) ? format("%.0f MB/s", *mb_per_s(*c.flood)) : "-");
    return row;
}

json clients_view(const run_result& run) {
    const bool several = several_pairs(run);
    // A first pass over the clients decides which optional columns the table has. One client with
    // unread bytes at its end gives all of them that column, and the others show their own value
    // in it.
    bool at_end = false, flood = false;
    for (const auto& c : run.clients) {
        at_end = at_end || c.unread_at_end_bytes > 0;
        flood = flood || c.flood.has_value();
    }
    json head = {"client",
                 "end",
                 "wall",
                 "CPU user",
                 "CPU sys",
                 "peak resident",
                 "failed connects",
                 "connected",
                 "50 % at",
                 "finished",
                 "waited on the server",
                 "unread at most",
                 "unread mean"};
    if (at_end) head.push_back("unread at its end");
    if (flood) head.push_back("flood rate");
    json rows = json::array();
    json notes = json::array();
    json unread = json::array();
    for (const auto& c : run.clients) {
        rows.push_back(client_cells(c, several, at_end, flood));
        if (c.unread_at_end_bytes > 0)
            notes.push_back({{"who", client_name(c, several)},
                             {"text", unread_at_end_phrase(c.unread_at_end_bytes, stream_name(c.stream))}});
        // The most that lay unread over each last second, in MB, as the plot draws it.
        json points = json::array();
        for (const auto& [t, bytes] : unread_most_per_second(c)) points.push_back({t, mb_of(bytes)});
        // One list of points is added per client, even an empty one, so its index matches the
        // client's row.
        unread.push_back(points);
    }
    return {{"head", head}, {"rows", rows}, {"notes", notes}, {"unread_mb", unread}};
}

// What the page's table of every round says of one run.
json round_cells(const run_result& run) {
    std::string clients;
    if (!run.set_up)
        clients = "not run: " + run.setup_error;
    else if (run.clients_finished())
        clients = "finished";
    else
        for (const auto& c : run.clients)
            if (c.end != client_end::finished)
                clients += (clients.empty() ? "" : ", ") + c.program + " " + end_name(c.end);
    const auto walls = [&](stream_kind stream) {
        std::string text;
        for (const auto& c : run.clients)
            if (c.stream == stream) text += (text.empty() ? "" : ", ") + seconds_text(c.wall_s);
        return text.empty() ? std::string("-") : text;
    };
    const std::optional<server_figures> f = server_figures_of(run);
    return {{"passed", run.clients_finished()},
            {"clients", clients},
            {"store_wall", walls(stream_kind::store)},
            {"lookup_wall", walls(stream_kind::lookup)},
            {"cores", f && f->cores_busy ? format("%.2f", *f->cores_busy) : std::string("-")},
            {"peak", f ? mib_text(run_figure(run, *f, "max_rss_mib").value_or(0)) : std::string("-")}};
}

json run_view(const run_result& run, const std::string& title, const run_result* baseline) {
    json v;
    v["title"] = title;
    v["label"] = run.label;
    // A server that was never set up has no end to tell: the round's cells say why it did not run.
    v["server_end"] = lines_json(run.set_up ? server_facts(run) : std::vector<std::string>{});
    v["resources"] = lines_json(resources_lines(run));
    v["activity"] = lines_json(activity_lines(run));
    // The shares of those lines a row each, as the text's phrases give them.
    const auto shares = [&](bool housekeeping) {
        json rows = json::array();
        if (housekeeping ? run.server.activity.measured : own_shares_shown(run.server.activity))
            for (const auto& row : activity_rows(run.server.activity, housekeeping))
                rows.push_back({row.label, row.share});
        return rows;
    };
    v["activity_rows"] = {{"own", shares(false)}, {"housekeeping", shares(true)}};
    // The profile as the text gives it, a line each.
    std::vector<std::string> profile;
    const std::string said = profile_text(run.server.profile);
    for (std::size_t at = 0; at < said.size();) {
        const std::size_t end = std::min(said.find('\n', at), said.size());
        std::string line = said.substr(at, end - at);
        line.erase(0, line.find_first_not_of(' '));
        if (!line.empty()) profile.push_back(std::move(line));
        at = end + 1;
    }
    v["profile"] = lines_json(profile);
    // Who woke the threads of the waits the text names, shown beside the flame graph: the text's
    // own words of the line and of its wakers.
    json wakers = json::array();
    const server_profile& prof = run.server.profile;
    if (prof.available && wakers_are_the_runtimes(prof)) {
        wakers.push_back({{"line", ""}, {"woken", RUNTIME_WAKERS}});
    } else if (prof.available) {
        for (const auto& line : top_profile_lines(prof))
            if (!line.woken.empty() && line.share >= 0.005)
                wakers.push_back({{"line", percent_text(line.share) + " " + line.phrase},
                                  {"woken", line.woken.substr(2)}});
    }
    v["profile_wakers"] = wakers;
    v["clients"] = clients_view(run);
    v["round"] = round_cells(run);
    if (baseline != nullptr && baseline != &run && baseline->set_up && run.set_up) {
        json against = json::array();
        for (const auto& c : run.clients)
            if (const client_result* theirs = counterpart(*baseline, c)) {
                json rows = json::array();
                if (comparable(c, *theirs)) {
                    for (const auto& row : baseline_rows(c, *theirs)) rows.push_back(row);
                } else {
                    // As the text says it: how each ended, and no figure set against the other.
                    rows.push_back(baseline_rows(c, *theirs).front());
                    rows.push_back({"end", end_name(c.end), end_name(theirs->end), "no comparison", ""});
                }
                against.push_back({{"who", client_name(c, several_pairs(run))},
                                   {"rows", rows},
                                   {"steps", comparable(c, *theirs) ? slowest_steps_text(c, *theirs) : ""}});
            }
        v["against_baseline"] = against;
    }
    return v;
}

// The comparison's tables as the page lays them out: per stream kind the medians over the rounds
// with the ratio to the reference, then the servers' own figures.
json comparison_tables(const invocation& runs, const std::vector<server_summary>& summary) {
    json tables = json::array();
    const bool one_round = runs.rounds.size() == 1;
    const std::string over = one_round ? "one round, so no spread" : "median [min, max] over the rounds";
    const std::size_t reference = runs.reference_of();
    for (const stream_kind stream : STREAMS) {
        // The ratio to the baseline is a column of its own only where some server's baseline is
        // not the reference: else it is the reference's column again.
        bool rate = false, baseline = false;
        for (std::size_t i = 0; i < summary.size(); ++i) {
            const stream_summary& st = summary[i].of(stream);
            rate = rate || st.mb_per_s.has_value();
            baseline = baseline || (st.baseline_ratio.has_value() && runs.baseline_of(i) != reference);
        }
        const std::vector<figure> columns = figures_in(IN_STREAM_TABLE | IN_STREAM_WAITS, stream);
        json head = {"server", "rounds"};
        for (const figure& f : columns) head.push_back(f.row->heading);
        head.push_back("unread at most");
        if (rate) head.push_back("MB/s (slowest sender)");
        if (summary.size() > 1 && reference < summary.size())
            head.push_back("ratio to " + summary[reference].name);
        if (baseline) head.push_back("ratio to the baseline");
        json rows = json::array();
        for (std::size_t i = 0; i < summary.size(); ++i) {
            const server_summary& s = summary[i];
            const stream_summary& st = s.of(stream);
            json row = {s.name, std::to_string(st.wall_s ? st.wall_s->count : 0)};
            for (const figure& f : columns) row.push_back(range_text(f, s));
            row.push_back(range_mb_text(st.unread_max_bytes));
            if (rate) row.push_back(range_text(st.mb_per_s, "", 0));
            if (summary.size() > 1 && reference < summary.size()) {
                std::string ratio = i == reference ? std::string("1") : range_text(st.ratio, "", 3);
                if (i != reference && st.within_noise) ratio += ", within the noise";
                row.push_back(ratio);
            }
            if (baseline) row.push_back(range_text(st.baseline_ratio, "", 3));
            rows.push_back(row);
        }
        tables.push_back(
            {{"title", format("%s (%s): %s", stream_name(stream), program_of(stream).program, over.c_str())},
             {"head", head},
             {"labels", json::array()},
             {"rows", rows}});
    }
    auto cells = servers_table_cells(summary, IN_SERVERS_TABLE | ON_PAGE_ONLY, "server");
    json rows = json::array();
    for (std::size_t r = 1; r < cells.size(); ++r) rows.push_back(cells[r]);
    tables.push_back(
        {{"title", "The servers' own figures: " + over}, {"head", cells.front()}, {"rows", rows}});
    json labels = json::array();
    for (const auto& s : summary) labels.push_back(s.command);
    for (auto& t : tables) t["labels"] = labels;
    return tables;
}

// What the server's threads did while its clients waited, a stacked bar per server and round.
json activity_bars_view(const invocation& runs) {
    // The pairs point into the runs passed in and copy no activity, so they are valid only while
    // those runs live, which covers this function.
    std::vector<std::pair<std::string, const server_activity*>> measured;
    const bool several_rounds = runs.rounds.size() > 1;
    for (const auto& round : runs.rounds)
        for (const auto& run : round.runs)
            if (run.server.activity.measured && !run.server.activity.while_waiting.empty())
                measured.emplace_back(
                    several_rounds ? format("%s, round %d", run.name.c_str(), round.number) : run.name,
                    &run.server.activity);
    const activity_table table = activity_bar_table(measured);
    json bars = json::array();
    for (std::size_t column = 0; column < table.labels.size(); ++column) {
        json values = json::array();
        // This turns the table round, from a row per run to a series per activity. Rows {70, 30}
        // and {60, 40} become {70, 60} for the first label and {30, 40} for the second. The names
        // below rely on the rows having kept the order of the measured runs.
        for (const auto& row : table.percents) values.push_back(row[column]);
        bars.push_back({{"label", table.labels[column]}, {"percent", values}});
    }
    json names = json::array();
    for (const auto& [name, activity] : measured) names.push_back(name);
    return {{"runs", names}, {"activities", bars}, {"decimals", 0}, {"unit", "%"}};
}

// A server's own report, as the text tells it of its runs alone: each run, its hints, its checks.
std::string own_report_text(const invocation& runs, const graded_server& g) {
    std::string text;
    for (std::size_t r = 0; r < runs.rounds.size(); ++r) {
        const round_result& round = runs.rounds[r];
        if (g.server >= round.runs.size()) continue;
        const run_result& run = round.runs[g.server];
        const std::string title =
            runs.rounds.size() > 1 ? format("round %d", round.number) : std::string("run");
        text += (text.empty() ? "" : "\n") + server_run_text(run, title.c_str());
        if (run.set_up)
            if (const std::string hints = hints_text(hints_of_run(runs, r, g.server)); !hints.empty())
                text += "\n" + hints;
    }
    if (const std::string checks = render_checks_text(g.checks); !checks.empty()) text += "\n" + checks;
    return text;
}

// The grading at a glance: its columns, each row's cells with what the page sorts them by, what
// is said below the table, and of several servers each one's own report, folded under it.
json grading_view(const invocation& runs, const grading& graded) {
    const grade_glance glance = grade_glance_of(graded);
    json rows = json::array();
    const bool several = several_servers(runs);
    for (std::size_t r = 0; r < glance.rows.size(); ++r) {
        const glance_row& row = glance.rows[r];
        json cells = json::array();
        for (const auto& cell : row.cells)
            cells.push_back({{"text", cell.text}, {"key", cell.key ? json(*cell.key) : json()}});
        json entry{{"label", row.label},
                   {"reference", row.reference},
                   {"status", row.status},
                   {"cells", cells},
                   {"notes", lines_json(row.notes)}};
        if (several) entry["report"] = own_report_text(runs, graded.servers[graded.order[r]]);
        rows.push_back(std::move(entry));
    }
    return {{"head", glance.head},
            {"first_check", glance.first_check},
            {"checks", glance.checks},
            {"note", grade_table_note(graded)},
            {"common", lines_json(glance.common)},
            {"folded", several},
            {"rows", rows}};
}

// The hints as the text lists them, a line each with where they come from: the invocation's, then
// of a comparison every other run's (as the text), of a single run its baseline's and ceiling's
// (which the page gives beside the server's) under their titles. `text` is the hint's own, by
// which the page knows a hint of the document the view already gave.
json hints_view(const invocation& runs, const verdict_parts& verdict,
                const std::vector<std::string>& titles) {
    json lines = json::array();
    const auto add = [&](const std::string& where, const std::vector<hint>& hints) {
        for (const hint& h : hints)
            lines.push_back({{"where", where}, {"line", hint_phrase(h)}, {"text", h.text}, {"id", h.id}});
    };
    add("", hints_of(runs, verdict));
    if (!runs.single()) {
        for (const run_hints& run : other_runs_hints(runs)) add(run.where, run.hints);
    } else if (!runs.rounds.empty()) {
        for (std::size_t s = 1; s < runs.rounds.front().runs.size() && s < titles.size(); ++s)
            add(titles[s], hints_of_run(runs, 0, s));
    }
    return lines;
}

}  // namespace

json page_view(const invocation& runs, const std::vector<server_summary>& summary,
               const verdict_parts& verdict) {
    json view;
    const bool single = runs.single();
    view["single"] = single;
    const auto baseline_index = runs.baseline();
    json rounds = json::array();
    std::vector<std::string> first_titles;  // of the first round's runs
    for (const auto& round : runs.rounds) {
        const run_result* baseline = baseline_index ? &round.runs[*baseline_index] : nullptr;
        json servers = json::array();
        for (std::size_t s = 0; s < round.runs.size(); ++s) {
            const run_result& run = round.runs[s];
            const std::string title = !single            ? run.name
                                      : &run == baseline ? std::string("baseline")
                                      : runs.servers[s].role == server_role::readonly
                                          ? std::string("read-only ceiling")
                                      : s == 0 && run.name == "loadcheck" ? std::string("loadcheck")
                                      : s == 0                            ? std::string("server")
                                                                          : run.name;
            servers.push_back(run_view(run, title, s == 0 ? baseline : nullptr));
            if (&round == &runs.rounds.front()) first_titles.push_back(title);
        }
        rounds.push_back(servers);
    }
    view["rounds"] = rounds;
    json checks = json::array();
    // Each server's own checks, under its label where there are several, as the text lists them.
    std::size_t checked = 0;
    for (const auto& g : verdict.grades.servers) checked += g.checks.empty() ? 0 : 1;
    for (const auto& g : verdict.grades.servers)
        for (const auto& c : g.checks)
            checks.push_back({{"check", checked > 1 ? g.label + ": " + c.c.text : c.c.text},
                              {"value", check_value_text(c)},
                              {"passed", c.passed}});
    view["checks"] = checks;
    // The hints with the share of the waiting each explains, and beside them a machine too busy to
    // take them at their word: the text's own lines.
    view["hints"] = hints_view(runs, verdict, first_titles);
    // Where the invocation's hints come from, said with them as the text says it.
    if (!verdict.saved_hints_note.empty() && !hints_of(runs, verdict).empty())
        view["hints_note"] = verdict.saved_hints_note;
    json machine = json::array();
    for (const busy_machine_note& note : busy_machine_notes(runs))
        machine.push_back(note.where.empty() ? note.line : note.where + ": " + note.line);
    view["machine"] = machine;
    if (!verdict.grades.servers.empty()) view["grading"] = grading_view(runs, verdict.grades);
    if (!single) view["tables"] = comparison_tables(runs, summary);
    view["activity_bars"] = activity_bars_view(runs);
    // A flood's sentence and its rate at each server, as the text says them.
    if (runs.flood) {
        json flood = json::array();
        if (const std::string lead = flood_lead(runs); !lead.empty()) flood.push_back(lead);
        for (const auto& line : flood_rate_lines(runs)) flood.push_back(line);
        view["flood"] = flood;
    }
    // Saved reports of separate invocations side by side ran in no order of one loadrun's.
    bool one_invocation = true;
    for (const auto& server : runs.servers)
        one_invocation = one_invocation && server.group == runs.servers[0].group;
    view["order_known"] = one_invocation;
    // One round has no rounds to set side by side.
    view["per_round_charts"] = runs.rounds.size() > 1;
    // Each chart's unit and decimals, those of the text.
    view["charts"] = {
        {"progress", {{"unit", "%"}, {"decimals", 0}}},  {"unread", {{"unit", "MB"}, {"decimals", 3}}},
        {"cores", {{"unit", "cores"}, {"decimals", 2}}}, {"memory", {{"unit", "MiB"}, {"decimals", 1}}},
        {"threads", {{"unit", ""}, {"decimals", 0}}},    {"rounds", {{"unit", "s"}, {"decimals", 2}}},
        {"activity", {{"unit", "%"}, {"decimals", 0}}}};
    return view;
}

}  // namespace loadrun
