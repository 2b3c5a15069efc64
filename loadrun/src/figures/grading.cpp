#include "figures/grading.hpp"

#include <algorithm>
#include <map>

#include "figures/figure_list.hpp"
#include "figures/hints.hpp"
#include "model/status.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// The order of badness of a server's statuses: a pass, a check, a run that failed, one never set up.
int severity(int status) {
    // The codes are exit statuses and their numbers do not follow badness: 3, a failed check,
    // ranks below 1 and 2. Statuses are therefore compared through this function, not by their
    // values. A code without a case of its own ranks as the worst, together with GRADE_NOT_SET_UP.
    switch (status) {
        case GRADE_PASSED:
            return 0;
        case GRADE_CHECK_FAILED:
            return 1;
        case GRADE_RUN_FAILED:
            return 2;
        default:
            return 3;
    }
}

std::string signal_name(int signal) {
    // sigabbrev_np gives the name without its prefix, "SEGV" for SIGSEGV, and null for a number it
    // does not know; such a signal is shown by its number.
    const char* name = sigabbrev_np(signal);
    return name != nullptr ? std::string("SIG") + name : format("signal %d", signal);
}

// How one run's server ended, in the table's words.
std::string ended_of(const run_result& run) {
    const server_result& s = run.server;
    if (s.kind == server_kind::external) return "external";
    if (!run.set_up) return run.stopped ? "not run" : "not set up";
    // The first test that holds names the end, so order matters here: a server that answered
    // SIGTERM but still had to be killed reads "needed SIGKILL".
    if (s.needed_kill) return "needed SIGKILL";
    if (!s.answer_to_term.empty()) return "answered SIGTERM";
    // Looked at before the server's own end, so that a crash marked as served is named even when
    // s.end tells of something else.
    for (const auto& m : s.crashes)
        if (m.served) return "crashed by " + signal_name(m.signal);
    if (s.end == server_end_kind::killed) return "crashed by " + signal_name(s.signal);
    if (s.end == server_end_kind::exited) return format("exited %d", s.exit_status);
    return end_name(s.end);
}

bool user_server(const compared_server& s) { return s.role == server_role::server; }

// The stream a metric of a client is of: "store.wall_s" the store stream's; none for the server's own.
std::optional<stream_kind> stream_of_metric(std::string_view metric) {
    if (metric.starts_with("store.")) return stream_kind::store;
    if (metric.starts_with("lookup.")) return stream_kind::lookup;
    return std::nullopt;
}

// Why a check's figure was not measured, where the runs tell: empty where they do not.
std::string not_measured_why(const invocation& runs, std::size_t server, const check& c) {
    const bool set_up = std::any_of(runs.rounds.begin(), runs.rounds.end(), [&](const round_result& r) {
        return server < r.runs.size() && r.runs[server].set_up;
    });
    if (!set_up) return "it was not set up";
    const metric_info& metric = metric_of(c);
    if (metric.needs_flood && !runs.flood) return "only in flood runs";
    if (metric.needs_baseline) {
        if (!runs.baseline_of(server)) return "no baseline in this invocation";
        return "no round in which it and the baseline both finished";
    }
    const auto stream = stream_of_metric(metric.name);
    if (!stream) return {};
    bool connected = false, sampled = false, unreadable = false, failed = false;
    for (const auto& round : runs.rounds) {
        if (server >= round.runs.size() || !round.runs[server].set_up) continue;
        const run_result& run = round.runs[server];
        failed = failed || !run.passed();
        for (const auto& client : run.clients) {
            if (client.stream != *stream) continue;
            connected = connected || client.connect_s.has_value();
            const wait_figures w = wait_figures_of(client);
            sampled = sampled || w.samples > 0;
            unreadable = unreadable || w.unreadable();
        }
    }
    const std::string client = std::string(stream_name(*stream)) + " client";
    if (!connected && failed) return "the run failed before the " + client + " connected";
    if (!connected) return "the " + client + " never connected";
    if (!metric.needs_client_calls) return {};
    if (unreadable) return "a " + client + "'s system call could not be read";
    if (!sampled) return "the " + client + " was not sampled before it ended";
    return {};
}

// Whether the server's status is of a run that failed or was never set up: such servers sort
// after the others.
bool failed_status(int status) { return status == GRADE_RUN_FAILED || status == GRADE_NOT_SET_UP; }

// The ids of the hints of a server's runs, each once, and the median share of the waiting each
// explains.
void add_hints(graded_server& g, const invocation& runs, std::size_t s) {
    std::map<std::string, std::vector<double>> shares;  // by id, of the runs that say one
    for (std::size_t r = 0; r < runs.rounds.size(); ++r) {
        if (s >= runs.rounds[r].runs.size() || !runs.rounds[r].runs[s].set_up) continue;
        // As the report shows them: a saved report's, when made by other rules.
        for (const hint& h : hints_of_run(runs, r, s)) {
            const auto [at, first] = shares.try_emplace(h.id);
            if (first) g.hints.push_back(h.id);
            if (h.explains) at->second.push_back(*h.explains);
        }
    }
    for (const std::string& id : g.hints) g.hint_explains.push_back(median_of(shares[id]));
}

}  // namespace

bool several_servers(const invocation& runs) {
    return std::count_if(runs.servers.begin(), runs.servers.end(), user_server) > 1;
}

int run_status(const invocation& runs, std::size_t server) {
    // The flags gather over all rounds before anything is decided, so the order of the rounds has
    // no effect: a pass, a failure and a run not set up come to GRADE_NOT_SET_UP in whatever order
    // they came.
    bool not_set_up = false, failed = false, ran = false;
    for (const auto& round : runs.rounds) {
        // A round may hold fewer runs than there are servers; a missing run sets no flag.
        if (server >= round.runs.size()) continue;
        const run_result& run = round.runs[server];
        if (!run.set_up) {
            // A run the invocation was stopped before, or one a saved report does not hold, says
            // nothing of the server; the stop itself is the invocation's failure.
            if (run.stopped) {
                failed = failed || !runs.stop_reason.empty();
                continue;
            }
            not_set_up = true;
            continue;
        }
        ran = true;
        failed = failed || !run.passed();
    }
    if (not_set_up) return GRADE_NOT_SET_UP;
    // The second half covers a server with no run that was set up in an invocation that was
    // stopped, even if no round holds an entry for it. With neither a run nor a stop reason the
    // answer is a pass.
    if (failed || (!ran && !runs.stop_reason.empty())) return GRADE_RUN_FAILED;
    return GRADE_PASSED;
}

std::string ended_words(const invocation& runs, std::size_t server) {
    // A vector of pairs rather than a map, so that the endings are listed in the order they first
    // occurred and not alphabetically.
    std::vector<std::pair<std::string, int>> ends;
    for (const auto& round : runs.rounds) {
        if (server >= round.runs.size()) continue;
        const std::string end = ended_of(round.runs[server]);
        const auto seen =
            std::find_if(ends.begin(), ends.end(), [&](const auto& e) { return e.first == end; });
        if (seen != ends.end())
            ++seen->second;
        else
            ends.emplace_back(end, 1);
    }
    if (ends.empty()) return "not run";
    // A single kind of ending is given without a count, however many rounds ended that way.
    if (ends.size() == 1) return ends.front().first;
    std::string text;
    for (const auto& [end, count] : ends) text += (text.empty() ? "" : ", ") + end + format(" ×%d", count);
    return text;
}

bool applies_to(const check& c, const compared_server& server) {
    if (!c.target.empty()) return c.target == server.name;
    return user_server(server);
}

std::vector<check_result> checks_of_server(const invocation& runs, const std::vector<server_summary>& summary,
                                           std::size_t server, const std::vector<check>& checks) {
    std::vector<check> mine;
    for (const auto& c : checks)
        if (applies_to(c, runs.servers[server])) mine.push_back(c);
    // A server none of whose runs counted is checked against what its failed runs measured.
    std::vector<check_result> results = evaluate(mine, [&](std::string_view metric) {
        return server < summary.size() ? metric_value(summary[server].checked(), runs.flood, metric)
                                       : std::nullopt;
    });
    // A line the server had to print holds when it printed it in every run it was set up for.
    for (auto& r : results) {
        if (r.c.pattern.empty()) continue;
        bool every = false;
        for (const auto& round : runs.rounds) {
            if (server >= round.runs.size() || !round.runs[server].set_up) continue;
            every = stdout_matches(r.c, round.runs[server].server.stdout_tail);
            if (!every) break;
        }
        r.value.reset();
        r.passed = every;
    }
    return results;
}

grading grade(const invocation& runs, const std::vector<server_summary>& summary, const rubric& given) {
    grading out;
    out.sort = given.sort;
    const bool regrade = !given.checks.empty();
    for (std::size_t s = 0; s < runs.servers.size(); ++s) {
        const compared_server& server = runs.servers[s];
        graded_server g;
        g.server = s;
        g.label = server.name;
        g.role = server.role;
        g.command = s < summary.size() ? summary[s].command : server.setup.command;
        if (regrade) {
            g.checks = checks_of_server(runs, summary, s, given.checks);
            g.checks_applied = std::any_of(given.checks.begin(), given.checks.end(),
                                           [&](const check& c) { return applies_to(c, server); });
        } else if (s < given.saved.size()) {
            g.checks = given.saved[s];
            g.checks_applied = !g.checks.empty();
        }
        g.status = run_status(runs, s);
        const bool check_failed =
            std::any_of(g.checks.begin(), g.checks.end(), [](const check_result& c) { return !c.passed; });
        if (g.status == GRADE_PASSED && check_failed) g.status = GRADE_CHECK_FAILED;
        // What a saved report said of its server stands: a merge or a re-grade never turns a
        // failed run into a pass (only the checks are replaced by a rubric given now).
        if (s < given.saved_status.size() && given.saved_status[s]) {
            const int saved = *given.saved_status[s];
            const bool run_verdict = saved == GRADE_RUN_FAILED || saved == GRADE_NOT_SET_UP;
            if ((run_verdict || !regrade) && severity(saved) > severity(g.status)) g.status = saved;
        }
        // Every check of a failed run fails, whatever its value, which stands beside it.
        for (auto& r : g.checks) {
            if (!r.value && r.c.pattern.empty() && r.not_measured.empty())
                r.not_measured = not_measured_why(runs, s, r.c);
            if (g.status == GRADE_RUN_FAILED) {
                r.of_failed_run = true;
                r.passed = false;
            }
        }
        g.ended = ended_words(runs, s);
        for (const auto& round : runs.rounds) {
            if (s >= round.runs.size()) continue;
            for (const auto& c : round.runs[s].clients) {
                ++g.clients;
                g.clients_finished += c.end == client_end::finished ? 1 : 0;
            }
        }
        for (const figure& f : figures_in(IN_GRADING))
            g.figures.push_back(s < summary.size() ? f.value(summary[s], runs.flood) : std::nullopt);
        add_hints(g, runs, s);
        g.read = !server.read_from.empty();
        g.read_from = server.read_from;
        // When and where its first run ran, as the run (or its report) says.
        for (const auto& round : runs.rounds) {
            if (s >= round.runs.size() || round.runs[s].machine.started_at.empty()) continue;
            const machine_info& m = round.runs[s].machine;
            g.ran_at = m.started_at;
            if (m.processors > 0) g.machine = format("%d cores", m.processors);
            if (!m.cpu_flags.empty()) g.machine += (g.machine.empty() ? "" : ", ") + m.cpu_flags;
            break;
        }
        out.servers.push_back(std::move(g));
    }
    // Every check applied to any server is a column, once, in the order first met.
    for (const auto& g : out.servers)
        for (const auto& c : g.checks)
            if (std::find(out.columns.begin(), out.columns.end(), c.c.text) == out.columns.end())
                out.columns.push_back(c.c.text);
    out.baseline_ran = runs.baseline().has_value();
    if (runs.reference || out.baseline_ran) out.reference = runs.reference_of();
    for (std::size_t s = 0; s < out.servers.size(); ++s)
        if (s != out.reference) out.order.push_back(s);
    for (const auto& server : runs.servers)
        out.mixed = out.mixed || server.group != runs.servers.front().group;
    if (!given.sort.empty()) {
        const bool descending = given.sort.front() == '-';
        const std::string metric = descending ? given.sort.substr(1) : given.sort;
        std::vector<std::optional<double>> keys;
        for (std::size_t s = 0; s < out.servers.size(); ++s)
            keys.push_back(s < summary.size() ? metric_value(summary[s].checked(), runs.flood, metric)
                                              : std::nullopt);
        // Failed runs after the others, each part by the figure; servers without it last in their
        // part, in the order given.
        std::stable_sort(out.order.begin(), out.order.end(), [&](std::size_t a, std::size_t b) {
            const bool failed_a = failed_status(out.servers[a].status),
                       failed_b = failed_status(out.servers[b].status);
            if (failed_a != failed_b) return failed_b;
            if (!keys[a] || !keys[b]) return keys[a].has_value() && !keys[b].has_value();
            return descending ? *keys[a] > *keys[b] : *keys[a] < *keys[b];
        });
    }
    if (out.reference) out.order.insert(out.order.begin(), *out.reference);
    return out;
}

outcome decide_graded(const invocation& runs, const grading& graded,
                      const std::vector<std::string>& output_errors) {
    bool any_check_failed = false;
    for (const auto& g : graded.servers)
        for (const auto& c : g.checks) any_check_failed = any_check_failed || !c.passed;
    outcome out = decide(runs, any_check_failed, output_errors);
    int worst = GRADE_PASSED;
    std::vector<std::string> saved_failures;
    for (const auto& g : graded.servers) {
        if (severity(g.status) > severity(worst)) worst = g.status;
        // A failure only its saved report knows of (its stop, say) is said in the result line.
        if ((g.status == GRADE_RUN_FAILED || g.status == GRADE_NOT_SET_UP) &&
            run_status(runs, g.server) != g.status)
            saved_failures.push_back(
                format("%s failed when it ran (status %d in its report)", g.label.c_str(), g.status));
    }
    int status = out.status;
    if (several_servers(runs)) {
        // A 1 from decide() stands. Otherwise the worst row decides, with 2 folded into 1, so that
        // rows of 0, 3 and 2 make the invocation 1.
        if (out.status != 1) status = worst == GRADE_RUN_FAILED || worst == GRADE_NOT_SET_UP ? 1 : worst;
    } else if (severity(worst) > severity(out.status) && out.status != 1 && out.status != 2) {
        status = worst;
    }
    if (status == out.status && saved_failures.empty()) return out;
    // The result line is decide()'s, with the status this invocation comes to.
    std::string said = out.status == 0 && status != 0 ? std::string() : out.said;
    for (const auto& failure : saved_failures) said += (said.empty() ? "" : "; ") + failure;
    // The search keeps the phrase from appearing twice when decide() has already said it.
    if (status == GRADE_CHECK_FAILED && said.find("a check did not hold") == std::string::npos)
        said += (said.empty() ? std::string("every client finished, but ") : std::string("; ")) +
                "a check did not hold";
    out.status = status;
    out.said = said;
    out.text = result_line(said, status);
    return out;
}

std::string sort_problem(const std::string& sort) {
    // Takes off one leading "-", just as grade() does before its lookup, so the name tested here
    // is the name sorted by. The message still quotes the argument as it was typed.
    const std::string metric = !sort.empty() && sort.front() == '-' ? sort.substr(1) : sort;
    if (find_metric(metric) != nullptr) return {};
    return "'" + sort + "' is not a check metric (give METRIC or -METRIC; see --help)";
}

}  // namespace loadrun
