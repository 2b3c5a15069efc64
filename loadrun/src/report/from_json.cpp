#include "report/from_json.hpp"
#include "figures/activity_shares.hpp"
#include "report/activity_json.hpp"
#include "report/activity_text.hpp"
#include "report/checks_text.hpp"
#include "report/hints_text.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "model/status.hpp"
#include "report/report.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

using json = nlohmann::json;

// A field of the wrong kind in a document that says it is a report: the message names it.
struct bad_field : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const json* field(const json& j, const char* name) {
    if (!j.is_object()) return nullptr;
    const auto it = j.find(name);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

template <typename T>
T get(const json& j, const char* name, T fallback = T{}) {
    const json* f = field(j, name);
    if (f == nullptr) return fallback;
    try {
        return f->get<T>();
    } catch (const json::exception&) {
        throw bad_field(std::string("the field \"") + name + "\" is not what a report holds there");
    }
}

std::optional<double> optional_number(const json& j, const char* name) {
    const json* f = field(j, name);
    if (f == nullptr) return std::nullopt;
    if (!f->is_number()) throw bad_field(std::string("the field \"") + name + "\" is not a number");
    return f->get<double>();
}

client_end end_of(const std::string& name) {
    for (const client_end end : {client_end::finished, client_end::server_closed, client_end::stalled,
                                 client_end::never_connected, client_end::failed, client_end::stopped})
        if (name == end_name(end)) return end;
    throw bad_field("a client's end \"" + name + "\" is none that loadrun knows");
}

stream_kind stream_of(const std::string& name) {
    if (name == stream_name(stream_kind::store)) return stream_kind::store;
    if (name == stream_name(stream_kind::lookup)) return stream_kind::lookup;
    throw bad_field("a client's stream \"" + name + "\" is neither store nor lookup");
}

client_result client_from(const json& j) {
    client_result c;
    c.program = get<std::string>(j, "program");
    c.stream = stream_of(get<std::string>(j, "stream"));
    c.pair = get<int>(j, "pair", 1);
    c.end = end_of(get<std::string>(j, "end"));
    c.exited = field(j, "exit_status") != nullptr;
    c.exit_status = get<int>(j, "exit_status");
    c.signal = get<int>(j, "signal");
    c.wall_s = get<double>(j, "wall_s");
    c.user_s = get<double>(j, "user_s");
    c.sys_s = get<double>(j, "sys_s");
    c.max_rss_kb = get<long>(j, "max_rss_kb");
    c.connect_failures = get<int>(j, "connect_failures");
    const auto times = get<std::vector<double>>(j, "progress_s");
    const auto texts = get<std::vector<std::string>>(j, "status_lines");
    if (texts.size() != times.size())
        throw bad_field("a client's \"status_lines\" and \"progress_s\" differ in length");
    for (std::size_t i = 0; i < times.size(); ++i) c.lines.push_back({times[i], texts[i]});
    c.connect_s = optional_number(j, "connect_s");
    c.half_s = optional_number(j, "half_s");
    c.finish_s = optional_number(j, "finish_s");
    c.diagnosis = get<std::string>(j, "diagnosis");
    c.stderr_text = get<std::string>(j, "stderr");
    if (field(j, "bytes_sent") != nullptr) c.bytes_sent = get<std::uint64_t>(j, "bytes_sent");
    c.samples = get<int>(j, "samples");
    c.blocked_samples = get<int>(j, "waited_samples");
    c.waited_s = optional_number(j, "waited_s");
    c.unread_max_bytes = get<std::uint64_t>(j, "unread_max_bytes");
    c.unread_mean_bytes = get<double>(j, "unread_mean_bytes");
    c.unread = get<std::vector<std::pair<double, std::uint64_t>>>(j, "unread");
    c.unread_at_end_bytes = get<std::uint64_t>(j, "unread_at_end_bytes");
    if (const json* f = field(j, "flood"))
        c.flood = flood_figures{get<std::uint64_t>(*f, "bytes"), get<std::uint64_t>(*f, "records"),
                                get<double>(*f, "seconds")};
    return c;
}

server_resources resources_from(const json& j) {
    server_resources r;
    r.measured = true;
    r.user_s = get<double>(j, "user_s");
    r.sys_s = get<double>(j, "sys_s");
    r.span_s = get<double>(j, "span_s");
    r.max_rss_kb = get<long>(j, "max_rss_kb");
    r.max_threads = get<int>(j, "max_threads");
    r.max_processes = get<int>(j, "max_processes");
    if (const json* samples = field(j, "samples"))
        for (const json& s : *samples)
            r.samples.push_back({get<double>(s, "t_s"), get<double>(s, "cpu_s"), get<long>(s, "rss_kb"),
                                 get<int>(s, "threads"), get<int>(s, "processes")});
    return r;
}

server_result server_from(const json& j, const std::string& dir) {
    server_result s;
    const std::string kind = get<std::string>(j, "kind", "loadcheck");
    s.kind = kind == "command"    ? server_kind::command
             : kind == "external" ? server_kind::external
                                  : server_kind::loadcheck;
    s.command = get<std::string>(j, "command");
    s.dir = dir;
    s.end = get<std::string>(j, "end", "running");
    s.exited = field(j, "exit_status") != nullptr;
    s.exit_status = get<int>(j, "exit_status");
    s.signal = get<int>(j, "signal");
    s.ended_s = optional_number(j, "ended_s");
    s.ended_during_run = get<bool>(j, "ended_during_run");
    s.after_last_client_s = optional_number(j, "after_last_client_s");
    s.answer_to_term = get<std::string>(j, "answer_to_term");
    s.needed_kill = get<bool>(j, "needed_kill");
    s.went_background = get<bool>(j, "went_background");
    s.failed = get<bool>(j, "failed");
    s.failure = get<std::string>(j, "failure");
    s.stderr_tail = get<std::string>(j, "stderr_tail");
    s.stderr_path = get<std::string>(j, "stderr_path");
    s.stdout_tail = get<std::string>(j, "stdout_tail");
    s.resolved = get<std::vector<std::string>>(j, "resolved");
    if (const json* r = field(j, "resources")) s.resources = resources_from(*r);
    if (const json* by = field(j, "served_by")) {
        s.served_by_pid = get<int>(*by, "pid");
        s.served_by_command = get<std::string>(*by, "command");
    }
    if (const json* crashes = field(j, "crashes"))
        for (const json& m : *crashes) {
            s.crashes.push_back({get<int>(m, "pid"), get<std::string>(m, "command"), get<int>(m, "signal"),
                                 get<double>(m, "at_s"), get<bool>(m, "served")});
        }
    if (const json* left = field(j, "left_running"))
        for (const json& m : *left)
            s.left_running.push_back(
                {get<int>(m, "pid"), get<std::string>(m, "command"), get<std::string>(m, "error")});
    s.activity = activity_from_json(j);
    return s;
}

run_result run_from(const json& j) {
    if (!j.is_object() || field(j, "clients") == nullptr || !j["clients"].is_array())
        throw bad_field("a run without its \"clients\"");
    run_result run;
    run.name = get<std::string>(j, "name");
    run.round = get<int>(j, "round", 1);
    run.label = get<std::string>(j, "label");
    run.dir = get<std::string>(j, "dir");
    run.set_up = get<bool>(j, "set_up");
    run.setup_error = get<std::string>(j, "setup_error");
    run.stopped = get<bool>(j, "stopped");
    run.stop_reason = get<std::string>(j, "stop_reason");
    run.setup_s = get<double>(j, "setup_s");
    run.run_s = get<double>(j, "run_s");
    for (const json& c : j["clients"]) run.clients.push_back(client_from(c));
    if (const json* s = field(j, "server")) run.server = server_from(*s, run.dir);
    if (const json* f = field(j, "flood")) {
        run.flood = true;
        run.flood_prepare_s = get<double>(*f, "prepare_s");
    }
    if (const json* l = field(j, "loadcheck")) run.loadcheck = *l;
    run.loadcheck_text = get<std::string>(j, "loadcheck_text");
    return run;
}

compared_server server_of(const run_result& run) {
    compared_server s;
    s.name = run.name;
    s.spec.kind = run.server.kind;
    s.spec.command = run.server.kind == server_kind::loadcheck ? std::string() : run.label;
    s.spec.dir = run.server.kind == server_kind::external ? run.dir : std::string();
    return s;
}

check_result check_from(const json& j) {
    const std::string text = get<std::string>(j, "check");
    std::string error;
    auto parsed = parse_check(text, error);
    if (!parsed) throw bad_field("the check '" + text + "': " + error);
    return {*parsed, optional_number(j, "value"), get<bool>(j, "passed")};
}

void read_document(const json& j, saved_reports& out) {
    invocation& runs = out.runs;
    if (const json* rounds = field(j, "rounds")) {
        // Several rounds or servers: every round as it ran, the servers named as the summary names them.
        if (!rounds->is_array()) throw bad_field("the field \"rounds\" is not a list");
        runs.warmup = get<int>(j, "warmup");
        runs.warmups_run = runs.warmup;
        for (const json& r : *rounds) {
            round_result round;
            round.number = get<int>(r, "round");
            if (const json* servers = field(r, "servers"))
                for (const json& s : *servers) round.runs.push_back(run_from(s));
            if (runs.servers.empty())
                for (const auto& run : round.runs) runs.servers.push_back(server_of(run));
            if (round.runs.size() != runs.servers.size())
                throw bad_field(format("round %d holds %zu servers, not %zu", round.number, round.runs.size(),
                                       runs.servers.size()));
            for (const std::string& name : get<std::vector<std::string>>(r, "order"))
                for (std::size_t s = 0; s < runs.servers.size(); ++s)
                    if (runs.servers[s].name == name) round.order.push_back(s);
            runs.rounds.push_back(std::move(round));
        }
        // Stopped before any round: the servers are known from the summary alone.
        if (const json* summary = field(j, "summary"); summary != nullptr && runs.servers.empty())
            for (const json& s : *summary) {
                compared_server server;
                server.name = get<std::string>(s, "name");
                const std::string label = get<std::string>(s, "label");
                server.spec.kind = label == "loadcheck" ? server_kind::loadcheck : server_kind::command;
                if (label != "loadcheck") server.spec.command = label;
                runs.servers.push_back(server);
            }
        runs.runs = get<int>(j, "runs", static_cast<int>(runs.rounds.size()));
        for (const auto& round : runs.rounds)
            for (const auto& run : round.runs) runs.flood = runs.flood || run.flood;
    } else {
        // One round of one server, with the baseline and a flood's ceiling beside it.
        round_result round;
        round.number = 1;
        round.runs.push_back(run_from(j));
        for (const char* beside : {"baseline", "readonly"})
            if (const json* b = field(j, beside)) round.runs.push_back(run_from(*b));
        for (const auto& run : round.runs) runs.servers.push_back(server_of(run));
        round.order = round_order(round.runs.size(), 1);
        runs.flood = round.runs.front().flood;
        runs.rounds.push_back(std::move(round));
    }
    runs.stop_reason = get<std::string>(j, "stop_reason");
    if (get<bool>(j, "flood_stopped_before_start")) runs.flood = runs.flood_stopped = true;
    if (const json* own = field(j, "loadrun")) {
        runs.harness_user_s = get<double>(*own, "user_s");
        runs.harness_sys_s = get<double>(*own, "sys_s");
    }
    if (const json* checks = field(j, "checks"))
        for (const json& c : *checks) out.checks.push_back(check_from(c));
}

// A short name for a server of a side-by-side comparison: its program's file name, unique.
std::string short_name(const std::string& label, const std::map<std::string, int>& taken) {
    std::string name = label.substr(0, label.find(' '));
    name = std::filesystem::path(name).filename().string();
    if (name.empty()) name = "server";
    if (!taken.contains(name)) return name;
    for (int n = 2;; ++n)
        if (std::string numbered = format("%s#%d", name.c_str(), n); !taken.contains(numbered))
            return numbered;
}

}  // namespace

std::string invocation_from_json(const json& report, saved_reports& out) {
    if (!report.is_object() || field(report, "format") == nullptr || !report["format"].is_string() ||
        report["format"] != REPORT_FORMAT)
        return "not a loadrun report (no \"format\": \"" + std::string(REPORT_FORMAT) + "\")";
    if (!report.contains("version") || !report["version"].is_number_integer())
        return "a loadrun report without a version";
    if (const int version = report["version"].get<int>(); version != REPORT_VERSION)
        return format("a report of version %d; this loadrun reads version %d", version, REPORT_VERSION);
    saved_reports read;
    try {
        read_document(report, read);
    } catch (const bad_field& e) {
        return std::string("a damaged report: ") + e.what();
    } catch (const json::exception& e) {
        return std::string("a damaged report: ") + e.what();
    }
    if (read.runs.rounds.empty() && read.runs.stop_reason.empty()) return "a report without any run";
    out = std::move(read);
    return {};
}

std::string read_reports(const std::vector<std::string>& paths, saved_reports& out) {
    std::vector<saved_reports> all;
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return "--from " + path + ": cannot open it";
        json document;
        try {
            document = json::parse(in);
        } catch (const json::exception&) {
            return "--from " + path + ": not a loadrun report (not JSON)";
        }
        saved_reports one;
        if (const std::string error = invocation_from_json(document, one); !error.empty())
            return format("--from %s: %s", path.c_str(), error.c_str());
        all.push_back(std::move(one));
    }
    if (all.size() == 1) {
        out = std::move(all.front());
        return {};
    }
    // Side by side: every server of every report, round r of each in round r, each named by its
    // server. A report with fewer rounds has nothing in the later ones.
    saved_reports merged;
    invocation& runs = merged.runs;
    std::size_t rounds = 0;
    for (const auto& one : all) {
        rounds = std::max(rounds, one.runs.rounds.size());
        runs.flood = runs.flood || one.runs.flood;
        runs.harness_user_s += one.runs.harness_user_s;
        runs.harness_sys_s += one.runs.harness_sys_s;
        runs.warmup = std::max(runs.warmup, one.runs.warmup);
    }
    runs.runs = static_cast<int>(rounds);
    runs.warmups_run = runs.warmup;
    std::map<std::string, int> taken;
    for (const auto& one : all)
        for (std::size_t i = 0; i < one.runs.servers.size(); ++i) {
            compared_server named = one.runs.servers[i];
            const std::string label =
                one.runs.rounds.empty() ? named.name : one.runs.rounds.front().runs[i].label;
            named.name = short_name(label, taken);
            taken[named.name] = 1;
            runs.servers.push_back(named);
        }
    for (std::size_t r = 0; r < rounds; ++r) {
        round_result round;
        round.number = static_cast<int>(r + 1);
        std::size_t s = 0;
        for (std::size_t f = 0; f < all.size(); ++f)
            for (std::size_t i = 0; i < all[f].runs.servers.size(); ++i, ++s) {
                run_result run;
                if (r < all[f].runs.rounds.size()) {
                    run = all[f].runs.rounds[r].runs[i];
                } else {
                    run.label = all[f].runs.rounds.empty() ? runs.servers[s].name
                                                           : all[f].runs.rounds.front().runs[i].label;
                    run.stopped = true;
                    run.setup_error =
                        format("not in %s, which holds %zu round%s", paths[f].c_str(),
                               all[f].runs.rounds.size(), all[f].runs.rounds.size() == 1 ? "" : "s");
                }
                run.name = runs.servers[s].name;
                run.round = round.number;
                round.runs.push_back(std::move(run));
                round.order.push_back(s);
            }
        runs.rounds.push_back(std::move(round));
    }
    out = std::move(merged);
    return {};
}

}  // namespace loadrun
