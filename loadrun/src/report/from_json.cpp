#include "report/from_json.hpp"
#include "report/schema.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "report/report.hpp"
#include "util/file_read.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

using json = nlohmann::json;

// loadrun's own servers keep their part under any label a merge gives them ("good/baseline"),
// since a label of the user's is neither of these names and holds no '/'.
server_role role_of(const std::string& name) {
    for (const auto& [own, role] : {std::pair{std::string("baseline"), server_role::baseline},
                                    std::pair{std::string("readonly"), server_role::readonly}})
        if (name == own || name.ends_with("/" + own)) return role;
    return server_role::server;
}

compared_server server_of(const run_result& run) {
    compared_server s;
    s.name = run.name;
    s.role = role_of(run.name);
    s.setup.kind = run.server.kind;
    s.setup.command = run.server.kind == server_kind::loadcheck ? std::string() : run.label;
    s.setup.dir = run.server.kind == server_kind::external ? run.dir : std::string();
    return s;
}

// Every run's hints as the report saved them beside it (none where it saved none), the first
// run's from the document's own list when it has none beside it.
void keep_saved_hints(const json& j, invocation& runs, const saved_reports& out, int version, int rules) {
    const auto saved_of = [&](const json& run) {
        saved_hints kept;
        kept.rules_version = rules;
        const auto server = run.find("server");
        if (server == run.end() || !server->is_object()) return kept;
        if (const auto hints = server->find("hints"); hints != server->end() && !hints->is_null())
            kept.hints = hints_from_json(*hints, version);
        return kept;
    };
    const auto rounds = j.find("rounds");
    for (std::size_t r = 0; r < runs.rounds.size(); ++r)
        for (std::size_t s = 0; s < runs.rounds[r].runs.size(); ++s) {
            const json* saved = nullptr;
            if (rounds != j.end() && rounds->is_array() && r < rounds->size()) {
                // Into the document itself: a copy of the list would be gone before it is read.
                const json& round = (*rounds)[r];
                if (round.is_object())
                    if (const auto servers = round.find("servers");
                        servers != round.end() && servers->is_array() && s < servers->size())
                        saved = &(*servers)[s];
            } else if (r == 0) {
                static const char* const BESIDE[] = {"baseline", "readonly"};
                saved = s == 0 ? &j : nullptr;
                for (const char* beside : BESIDE)
                    if (s > 0 && runs.servers[s].name == beside && j.contains(beside)) saved = &j[beside];
            }
            if (saved == nullptr) continue;
            runs.rounds[r].runs[s].kept_hints = saved_of(*saved);
        }
    // The first run of a report from before each run carried its own: the document's list.
    if (!runs.rounds.empty() && !runs.rounds.front().runs.empty() && out.hints) {
        run_result& first = runs.rounds.front().runs.front();
        if (first.kept_hints && first.kept_hints->hints.empty()) first.kept_hints->hints = *out.hints;
    }
}

void read_document(const json& j, int version, saved_reports& out) {
    invocation& runs = out.runs;
    const auto rounds = j.find("rounds");
    if (rounds != j.end() && !rounds->is_null()) {
        // Several rounds or servers: every round as it ran, the servers named as the summary names them.
        if (!rounds->is_array()) throw bad_field("the field \"rounds\" is not a list");
        // The servers by name, for each round's order: a round may name any number of them.
        std::unordered_map<std::string, std::vector<std::size_t>> named;
        for (std::size_t i = 0; i < rounds->size(); ++i) {
            saved_round saved = round_from_json((*rounds)[i], version, i);
            round_result round;
            round.number = saved.number;
            round.runs = std::move(saved.runs);
            if (round.runs.empty()) throw bad_field(format("round %d holds no server", round.number));
            if (runs.servers.empty()) {
                for (const auto& run : round.runs) runs.servers.push_back(server_of(run));
                for (std::size_t s = 0; s < runs.servers.size(); ++s)
                    named[runs.servers[s].name].push_back(s);
            }
            if (round.runs.size() != runs.servers.size())
                throw bad_field(format("round %d holds %zu servers, not %zu", round.number, round.runs.size(),
                                       runs.servers.size()));
            for (const std::string& name : saved.order)
                if (const auto at = named.find(name); at != named.end())
                    round.order.insert(round.order.end(), at->second.begin(), at->second.end());
            runs.rounds.push_back(std::move(round));
        }
        // Stopped before any round: the servers are known from the summary alone.
        if (const auto summary = j.find("summary"); summary != j.end() && runs.servers.empty())
            runs.servers = summary_servers_from_json(*summary, version);
        for (auto& server : runs.servers) server.role = role_of(server.name);
        for (const auto& round : runs.rounds)
            for (const auto& run : round.runs) runs.flood = runs.flood || run.flood;
    } else {
        // One round of one server, with the baseline and a flood's ceiling beside it.
        round_result round;
        round.number = 1;
        round.runs.push_back(run_from_json(j, version, ""));
        for (const char* beside : {"baseline", "readonly"})
            if (const auto b = j.find(beside); b != j.end() && !b->is_null())
                round.runs.push_back(run_from_json(*b, version, beside));
        for (const auto& run : round.runs) runs.servers.push_back(server_of(run));
        round.order = round_order(round.runs.size(), 1);
        runs.flood = round.runs.front().flood;
        runs.rounds.push_back(std::move(round));
    }
    invocation_fields_from_json(j, runs);
    // A server that never listened has no clients by design; one that did always had them.
    for (const auto& round : runs.rounds)
        for (const auto& run : round.runs)
            if (run.set_up && run.clients.empty())
                throw bad_field(format("a run that was set up without its clients (%s in round %d)",
                                       run.name.empty() ? "its server" : run.name.c_str(), round.number));
    if (const auto checks = j.find("checks"); checks != j.end() && !checks->is_null())
        out.checks = checks_from_json(*checks);
    // The hints are made again from the runs when the report holds all they are made from; a
    // report of version 1 lacks the processor count of the machine that ran it, so its hints are
    // shown as it saved them.
    // Nor are they made again by other rules than those that made them: a report whose rules'
    // version is not this loadrun's shows every run's hints as it saved them.
    const int rules = j.contains("hint_rules_version") && j["hint_rules_version"].is_number_integer()
                          ? j["hint_rules_version"].get<int>()
                          : 1;
    run_result* first =
        runs.rounds.empty() || runs.rounds.front().runs.empty() ? nullptr : &runs.rounds.front().runs.front();
    if (first != nullptr && first->set_up &&
        (version == 1 || first->machine.processors == 0 || rules != HINT_RULES_VERSION)) {
        const auto hints = j.find("hints");
        out.hints =
            hints == j.end() || hints->is_null() ? std::vector<hint>{} : hints_from_json(*hints, version);
        out.hints_note = version == 1 ? "as saved in a version-1 report"
                         : first->machine.processors == 0
                             ? "as saved in the report, which lacks the processor count they are made from"
                             : format("as saved in the report, by the rules of version %d", rules);
    }
    if (rules != HINT_RULES_VERSION) keep_saved_hints(j, runs, out, version, rules);
    // Each server's own checks and status, where the report has them (version 2); else the
    // report's checks were its first server's.
    out.server_checks.assign(runs.servers.size(), {});
    out.server_status.assign(runs.servers.size(), std::nullopt);
    bool own = false;
    if (const auto summary = j.find("summary"); summary != j.end() && summary->is_array())
        for (std::size_t s = 0; s < summary->size() && s < runs.servers.size(); ++s) {
            const json& one = (*summary)[s];
            if (!one.is_object()) continue;
            if (const auto checks = one.find("checks"); checks != one.end() && checks->is_array()) {
                own = true;
                out.server_checks[s] = checks_from_json(*checks);
            }
            if (const auto status = one.find("status"); status != one.end() && !status->is_null()) {
                // A server's status is one of the four; anything else would become the exit status.
                if (!status->is_number_integer() || status->get<std::int64_t>() < 0 ||
                    status->get<std::int64_t>() > 3)
                    throw bad_field(format("the field \"status\" of summary[%zu] is not 0, 1, 2 or 3", s));
                out.server_status[s] = status->get<int>();
            }
        }
    if (!own && !out.server_checks.empty()) out.server_checks.front() = out.checks;
}

// Whether lists and objects in a JSON text nest deeper than `limit`; what lies in strings is
// skipped.
bool nests_deeper(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (in_string) {
            if (c == '\\')
                ++at;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::string invocation_from_json(const json& report, saved_reports& out) {
    if (!report.is_object() || !report.contains("format") || !report["format"].is_string() ||
        report["format"] != REPORT_FORMAT)
        return "not a loadrun report (no \"format\": \"" + std::string(REPORT_FORMAT) + "\")";
    if (!report.contains("version") || !report["version"].is_number_integer())
        return "a loadrun report without a version";
    const auto version = report["version"].get<std::int64_t>();
    if (version < OLDEST_REPORT_VERSION || version > REPORT_VERSION)
        return format("a report of version %lld; this loadrun reads versions %d to %d",
                      static_cast<long long>(version), OLDEST_REPORT_VERSION, REPORT_VERSION);
    saved_reports read;
    try {
        read_document(report, static_cast<int>(version), read);
    } catch (const bad_field& e) {
        return std::string("a damaged report: ") + e.what();
    } catch (const json::exception&) {
        // Every field is checked before it is read: this is a fault of loadrun's, said plainly.
        return "a damaged report: a field of a shape loadrun did not expect";
    }
    if (read.runs.rounds.empty() && read.runs.stop_reason.empty()) return "a report without any run";
    out = std::move(read);
    return {};
}

namespace {

// The document of a report's text; an empty string, or what is wrong with it.
std::string document_of(std::string_view text, json& document) {
    // Parsed only when it nests no deeper than a report does: what is deeper is refused before it
    // costs a stack or a tree of that depth.
    if (nests_deeper(text, REPORT_DEPTH_LIMIT))
        return format("a damaged report: lists and objects nested more than %d deep", REPORT_DEPTH_LIMIT);
    document = parse_document(text);
    if (document.is_discarded()) return "not a loadrun report (not JSON)";
    return {};
}

}  // namespace

std::string read_report_text(std::string_view text, saved_reports& out) {
    json document;
    if (std::string error = document_of(text, document); !error.empty()) return error;
    return invocation_from_json(document, out);
}

std::string read_reports(const std::vector<std::string>& paths, saved_reports& out) {
    std::vector<report_source> sources;
    sources.reserve(paths.size());
    for (const auto& path : paths) sources.push_back({path, {}, false});
    return read_reports(sources, out);
}

namespace {

// A run of a server in a round its report does not hold.
run_result absent_run(const std::string& label, const std::string& why) {
    run_result run;
    run.label = label;
    run.stopped = true;
    run.setup_error = why;
    return run;
}

// The labels of a report's servers, from the report's own label (its file's, or NAME=FILE).
void relabel(saved_reports& one, const std::string& label, bool beside_others) {
    // The file's label is its user's server's (the first, where it holds several); beside other
    // reports the others, loadrun's own among them, keep their names under it, so that two
    // reports' baselines are told apart. Alone, loadrun's own keep their names.
    std::size_t named = 0;
    for (std::size_t i = 0; i < one.runs.servers.size(); ++i)
        if (one.runs.servers[i].role == server_role::server) {
            named = i;
            break;
        }
    for (std::size_t i = 0; i < one.runs.servers.size(); ++i) {
        if (i != named && !beside_others) continue;
        std::string name = i == named ? label : label + "/" + one.runs.servers[i].name;
        one.runs.servers[i].name = name;
        for (auto& round : one.runs.rounds)
            if (i < round.runs.size()) round.runs[i].name = name;
    }
}

}  // namespace

void put_beside(invocation& now, saved_reports& saved, std::vector<std::vector<check_result>>& server_checks,
                std::vector<std::optional<int>>& server_status) {
    const std::size_t own = now.servers.size();
    int group = 0;
    for (const auto& server : now.servers) group = std::max(group, server.group);
    for (auto server : saved.runs.servers) {
        server.group += group + 1;
        now.servers.push_back(server);
    }
    const std::size_t rounds = std::max(now.rounds.size(), saved.runs.rounds.size());
    for (std::size_t r = 0; r < rounds; ++r) {
        if (r >= now.rounds.size()) {
            round_result round;
            round.number = static_cast<int>(r + 1);
            for (std::size_t s = 0; s < own; ++s)
                round.runs.push_back(absent_run(now.servers[s].name, format("not run in round %zu", r + 1)));
            now.rounds.push_back(std::move(round));
        }
        round_result& round = now.rounds[r];
        for (std::size_t i = 0; i < saved.runs.servers.size(); ++i) {
            run_result run =
                r < saved.runs.rounds.size() && i < saved.runs.rounds[r].runs.size()
                    ? saved.runs.rounds[r].runs[i]
                    : absent_run(saved.runs.servers[i].name,
                                 format("not in %s, which holds %zu round%s",
                                        saved.runs.servers[i].read_from.c_str(), saved.runs.rounds.size(),
                                        saved.runs.rounds.size() == 1 ? "" : "s"));
            run.name = saved.runs.servers[i].name;
            run.round = round.number;
            round.runs.push_back(std::move(run));
            round.order.push_back(own + i);
        }
    }
    now.runs = std::max(now.runs, static_cast<int>(rounds));
    server_checks.resize(own);
    server_status.resize(own);
    for (std::size_t i = 0; i < saved.runs.servers.size(); ++i) {
        server_checks.push_back(i < saved.server_checks.size() ? saved.server_checks[i]
                                                               : std::vector<check_result>{});
        server_status.push_back(i < saved.server_status.size() ? saved.server_status[i] : std::nullopt);
    }
}

std::string read_reports(const std::vector<report_source>& sources, saved_reports& out, bool beside_run) {
    std::vector<saved_reports> all;
    std::vector<std::string> paths;
    for (const auto& source : sources) {
        const std::string& path = source.path;
        paths.push_back(path);
        // A file from anyone: a FIFO is not waited on, a device or folder not read, and nothing
        // larger than a report can be is read at all.
        std::string error;
        auto text = read_regular_file(path, REPORT_LIMIT, links::follow, error);
        if (!text) return format("--from %s: %s", path.c_str(), error.c_str());
        // The text is let go once parsed, before the runs are made from its document.
        json document;
        error = document_of(*text, document);
        text.reset();
        saved_reports one;
        if (error.empty()) error = invocation_from_json(document, one);
        document = json();
        if (!error.empty()) return format("--from %s: %s", path.c_str(), error.c_str());
        for (auto& server : one.runs.servers) {
            server.read_from = path;
            server.group = static_cast<int>(all.size()) + 1;
        }
        // A report that was stopped failed, whatever becomes of its stop beside others.
        if (!one.runs.stop_reason.empty())
            for (auto& status : one.server_status)
                if (!status || *status == 0 || *status == 3) status = 1;
        // Named by its file as several are, where it holds one server of its user's (not loadcheck
        // run alone): a report of several (a comparison) keeps the labels they ran under.
        const auto users = std::count_if(
            one.runs.servers.begin(), one.runs.servers.end(),
            [](const compared_server& s) { return s.role == server_role::server && s.name != "loadcheck"; });
        const bool beside_others = sources.size() > 1 || beside_run;
        if (beside_others || source.named || users == 1) relabel(one, source.label, beside_others);
        all.push_back(std::move(one));
    }
    if (all.size() == 1) {
        out = std::move(all.front());
        return {};
    }
    // The hints are the first server's: of the first report.
    saved_reports merged;
    merged.hints = all.front().hints;
    merged.hints_note = all.front().hints_note;
    // Side by side: every server of every report, round r of each in round r, each named by its
    // server. A report with fewer rounds has nothing in the later ones.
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
    for (const auto& one : all)
        for (std::size_t i = 0; i < one.runs.servers.size(); ++i) {
            runs.servers.push_back(one.runs.servers[i]);
            merged.server_checks.push_back(i < one.server_checks.size() ? one.server_checks[i]
                                                                        : std::vector<check_result>{});
            merged.server_status.push_back(i < one.server_status.size() ? one.server_status[i]
                                                                        : std::nullopt);
        }
    for (std::size_t r = 0; r < rounds; ++r) {
        round_result round;
        round.number = static_cast<int>(r + 1);
        std::size_t s = 0;
        for (std::size_t f = 0; f < all.size(); ++f)
            for (std::size_t i = 0; i < all[f].runs.servers.size(); ++i, ++s) {
                const auto& theirs = all[f].runs.rounds;
                run_result run =
                    r < theirs.size()
                        ? theirs[r].runs[i]
                        : absent_run(theirs.empty() ? runs.servers[s].name : theirs.front().runs[i].label,
                                     format("not in %s, which holds %zu round%s", paths[f].c_str(),
                                            theirs.size(), theirs.size() == 1 ? "" : "s"));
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
