// The JSON document that --json writes.
#include "figures/activity_shares.hpp"
#include "report/activity_json.hpp"
#include "report/activity_text.hpp"
#include "report/checks_text.hpp"
#include "report/hints_text.hpp"
#include "report/report.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>

#include "figures/figures.hpp"
#include "figures/hints.hpp"
#include "model/status.hpp"
#include "report/shared.hpp"
#include "util/child.hpp"
#include "util/text.hpp"

namespace loadrun {

std::vector<std::pair<double, int>> percent_curve(const client_result& c) {
    std::vector<std::pair<double, int>> curve;
    for (const auto& line : c.lines)
        if (const auto percent = percent_of(program_of(c.stream), line.text))
            curve.emplace_back(line.at_s, *percent);
    if (c.end == client_end::finished) curve.emplace_back(c.wall_s, 100);
    return curve;
}

nlohmann::json client_json(const client_result& c) {
    nlohmann::json j;
    j["program"] = c.program;
    j["stream"] = stream_name(c.stream);
    j["pair"] = c.pair;
    j["end"] = end_name(c.end);
    if (c.exited)
        j["exit_status"] = c.exit_status;
    else
        j["signal"] = c.signal;
    j["wall_s"] = c.wall_s;
    j["user_s"] = c.user_s;
    j["sys_s"] = c.sys_s;
    j["max_rss_kb"] = c.max_rss_kb;  // KiB, as the kernel counts it
    j["max_rss_mib"] = mib_of_kib(c.max_rss_kb);
    j["connect_failures"] = c.connect_failures;
    j["connect_s"] = optional(c.connect_s);
    j["half_s"] = optional(c.half_s);
    j["finish_s"] = optional(c.finish_s);
    nlohmann::json times = nlohmann::json::array(), texts = nlohmann::json::array();
    for (const auto& line : c.lines) {
        times.push_back(line.at_s);
        texts.push_back(line.text);
    }
    j["progress_s"] = times;
    j["status_lines"] = texts;  // the text of each line of progress_s
    nlohmann::json percent = nlohmann::json::array();
    for (const auto& [t, p] : percent_curve(c)) percent.push_back({t, p});
    j["percent"] = percent;
    j["last_line"] = c.lines.empty() ? nlohmann::json() : nlohmann::json(c.lines.back().text);
    j["diagnosis"] = c.diagnosis.empty() ? nlohmann::json() : nlohmann::json(c.diagnosis);
    j["stderr"] = c.stderr_text;
    j["bytes_sent"] = c.bytes_sent ? nlohmann::json(*c.bytes_sent) : nlohmann::json();
    const wait_figures w = wait_figures_of(c);
    j["waited_s"] = optional(w.waited_s);  // null: unknown, its system call could not be read
    j["waited_samples"] = w.blocked_samples;
    j["samples"] = w.samples;
    j["unread_max_bytes"] = w.unread_max_bytes;
    j["unread_mean_bytes"] = w.unread_mean_bytes;
    j["unread_at_end_bytes"] = c.unread_at_end_bytes;
    nlohmann::json unread = nlohmann::json::array();
    for (const auto& [t, bytes] : c.unread) unread.push_back({t, bytes});
    j["unread"] = unread;  // (seconds since the run's start, bytes) per sample
    if (c.flood)
        j["flood"] = {{"bytes", c.flood->bytes},
                      {"records", c.flood->records},
                      {"seconds", c.flood->seconds},
                      {"mb_per_s", optional(mb_per_s(*c.flood))},
                      {"records_per_s", optional(records_per_s(*c.flood))}};
    return j;
}

namespace {

nlohmann::json resources_json(const run_result& run) {
    const server_figures f = server_figures_of(run);
    if (!f.measured) return nullptr;
    nlohmann::json samples = nlohmann::json::array();
    const auto& all = run.server.resources.samples;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const resource_sample& sample = all[i];
        // Cores busy over the interval that ends at this sample; null at the first.
        const auto cores = i > 0 ? cores_between(all[i - 1], sample) : std::nullopt;
        samples.push_back({{"t_s", sample.t_s},
                           {"cpu_s", sample.cpu_s},
                           {"cores", cores ? nlohmann::json(*cores) : nlohmann::json()},
                           {"rss_mib", mib_of_kib(sample.rss_kb)},
                           {"rss_kb", sample.rss_kb},  // KiB, the name and unit of older reports
                           {"threads", sample.threads},
                           {"processes", sample.processes}});
    }
    return {{"user_s", f.user_s},
            {"sys_s", f.sys_s},
            {"cpu_s", f.cpu_s},
            {"startup_cpu_s", f.startup_cpu_s},
            {"span_s", f.span_s},
            {"span_cpu_s", f.span_cpu_s},
            {"bytes_received", f.bytes_received},
            {"cpu_s_per_gb", optional(f.cpu_s_per_gb)},
            {"cores", optional(f.cores_busy)},
            {"max_rss_mib", f.max_rss_mib},
            {"max_rss_kb", run.server.resources.max_rss_kb},  // KiB, the name of older reports
            {"max_threads", f.max_threads},
            {"max_processes", f.max_processes},
            {"samples", samples}};
}

// A flood run's figures per stream: the sum over its senders and the slowest, and each sender.
nlohmann::json flood_json(const run_result& run) {
    nlohmann::json j;
    for (const stream_kind stream : {stream_kind::store, stream_kind::lookup}) {
        const stream_figures f = stream_figures_of(run, stream);
        nlohmann::json senders = nlohmann::json::array();
        std::string end = "finished";
        for (const auto& c : run.clients) {
            if (c.stream != stream) continue;
            if (c.end != client_end::finished) end = end_name(c.end);
            if (!c.flood) {
                senders.push_back({{"pair", c.pair}, {"end", end_name(c.end)}});
                continue;
            }
            senders.push_back({{"pair", c.pair},
                               {"bytes", c.flood->bytes},
                               {"seconds", c.flood->seconds},
                               {"mb_per_s", optional(mb_per_s(*c.flood))},
                               {"records_per_s", optional(records_per_s(*c.flood))},
                               {"end", end_name(c.end)}});
        }
        nlohmann::json part;
        part["bytes"] = f.flood_bytes;
        part["seconds"] = f.flood_seconds;
        part["mb_per_s"] = optional(f.flood_mb_per_s);
        part["records_per_s"] = optional(f.flood_records_per_s);
        part["slowest_mb_per_s"] = optional(f.slowest_mb_per_s);
        part["end"] = f.clients > 0 ? end : "not_run";
        if (senders.size() > 1) part["senders"] = senders;
        j[stream_name(stream)] = part;
    }
    return j;
}

}  // namespace

nlohmann::json run_json(const run_result& run) {
    nlohmann::json j;
    j["name"] = run.name;
    j["round"] = run.round;
    j["label"] = run.label;
    j["dir"] = run.dir;
    j["set_up"] = run.set_up;
    if (!run.setup_error.empty()) j["setup_error"] = run.setup_error;
    j["stopped"] = run.stopped;
    if (!run.stop_reason.empty()) j["stop_reason"] = run.stop_reason;
    j["setup_s"] = run.setup_s;
    j["run_s"] = run.run_s;
    nlohmann::json clients = nlohmann::json::array();
    for (const auto& c : run.clients) clients.push_back(client_json(c));
    j["clients"] = clients;
    const server_result& s = run.server;
    nlohmann::json server;
    server["kind"] = s.kind == server_kind::loadcheck ? "loadcheck"
                     : s.kind == server_kind::command ? "command"
                                                      : "external";
    server["command"] = s.command.empty() ? nlohmann::json() : nlohmann::json(s.command);
    server["end"] = s.end;
    if (s.exited) server["exit_status"] = s.exit_status;
    if (s.signal != 0) server["signal"] = s.signal;
    if (s.ended_s) server["ended_s"] = *s.ended_s;
    server["ended_during_run"] = s.ended_during_run;
    if (s.after_last_client_s) server["after_last_client_s"] = *s.after_last_client_s;
    server["stopped"] = !s.answer_to_term.empty();
    if (!s.answer_to_term.empty()) server["answer_to_term"] = s.answer_to_term;
    server["needed_kill"] = s.needed_kill;
    server["went_background"] = s.went_background;
    if (s.served_by_pid != 0)
        server["served_by"] = {{"pid", s.served_by_pid}, {"command", s.served_by_command}};
    nlohmann::json crashes = nlohmann::json::array();
    for (const auto& m : s.crashes)
        crashes.push_back({{"pid", m.pid},
                           {"command", m.command},
                           {"signal", m.signal},
                           {"at_s", m.at_s},
                           {"served", m.served}});
    server["crashes"] = crashes;
    nlohmann::json left = nlohmann::json::array();
    for (const auto& m : s.left_running)
        left.push_back({{"pid", m.pid}, {"command", m.command}, {"error", m.error}});
    server["left_running"] = left;
    server["failed"] = s.failed;
    if (s.failed) server["failure"] = s.failure;
    server["stderr_tail"] = s.stderr_tail;
    server["stdout_tail"] = s.stdout_tail;
    if (!s.resolved.empty()) server["resolved"] = s.resolved;
    if (!s.stderr_path.empty()) server["stderr_path"] = s.stderr_path;
    server["resources"] = resources_json(run);
    server["activity_while_waiting"] = activity_while_waiting_json(s.activity);
    server["activity"] = activity_json(run);
    j["server"] = server;
    if (run.flood) {
        j["flood"] = flood_json(run);
        j["flood"]["prepare_s"] = run.flood_prepare_s;
    }
    if (run.loadcheck) j["loadcheck"] = *run.loadcheck;
    if (!run.loadcheck_text.empty()) j["loadcheck_text"] = run.loadcheck_text;
    return j;
}

nlohmann::json render_json(const invocation& runs, const std::vector<server_summary>& summary,
                           const verdict_parts& verdict) {
    nlohmann::json j;
    if (runs.single()) {
        // One round of one server: the run itself at the top, as it always was.
        const round_result& round = runs.rounds.front();
        j = run_json(round.runs.front());
        if (const auto b = runs.baseline()) {
            const run_result& main = round.runs.front();
            const run_result& baseline = round.runs[*b];
            j["baseline"] = run_json(baseline);
            nlohmann::json comparison = nlohmann::json::array();
            for (const auto& c : main.clients) {
                const client_result* theirs = counterpart(baseline, c);
                if (theirs == nullptr || !main.set_up || !baseline.set_up) continue;
                nlohmann::json row;
                row["program"] = c.program;
                row["stream"] = stream_name(c.stream);
                row["pair"] = c.pair;
                row["wall_ratio"] = optional(ratio_of(c.wall_s, theirs->wall_s));
                row["extra_s"] = c.wall_s - theirs->wall_s;
                nlohmann::json steps = nlohmann::json::array();
                for (const auto& step : slowest_steps(c, *theirs, SLOWEST_STEPS_SHOWN))
                    steps.push_back({{"percent", step.percent},
                                     {"seconds", step.seconds},
                                     {"baseline_seconds", step.baseline_seconds}});
                row["slowest_steps"] = steps;
                comparison.push_back(row);
            }
            j["comparison"] = comparison;
        }
        // A flood's ceiling, the server that only reads.
        for (std::size_t s = 1; s < runs.servers.size(); ++s)
            if (runs.servers[s].name == "readonly") j["readonly"] = run_json(round.runs[s]);
    } else {
        j = comparison_json(runs, summary);
    }
    if (!runs.stop_reason.empty()) j["stop_reason"] = runs.stop_reason;
    j["hints"] = hints_json(invocation_hints(runs));
    if (runs.flood_stopped) j["flood_stopped_before_start"] = true;
    j["checks"] = verdict.checks_json;
    j["loadrun"] = {{"user_s", runs.harness_user_s}, {"sys_s", runs.harness_sys_s}};
    j["result"] = verdict.result.text;
    j["status"] = verdict.result.status;
    j["format"] = REPORT_FORMAT;
    j["version"] = REPORT_VERSION;
    return j;
}

}  // namespace loadrun
