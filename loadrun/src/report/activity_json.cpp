/*
 * Converts a server's sampled activity to JSON and back. The two writers give separate values, the
 * list of shares and the object of figures, and the reader looks for both as members of one server
 * object. Null stands for what was not measured, so that it stays distinct from a count of zero.
 * The keys are plain strings repeated on both sides, so renaming one means changing writer and
 * reader together.
 */
#include "report/activity_json.hpp"
#include "figures/activity_shares.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "figures/figures.hpp"
#include "report/activity_text.hpp"
#include "util/text.hpp"

namespace loadrun {

nlohmann::json activity_while_waiting_json(const server_activity& activity) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : activity.while_waiting) {
        nlohmann::json one = {{"what", s.what}, {"share", s.share}, {"thread_samples", s.thread_samples}};
        // The key is left out when empty; the reader's default of an empty string restores the
        // same share.
        if (!s.on.empty()) one["on"] = s.on;
        list.push_back(one);
    }
    return list;
}

nlohmann::json activity_json(const run_result& run) {
    const server_activity& a = run.server.activity;
    // Null is not an object, so activity_from_json reads it back as not measured.
    if (!a.measured) return nullptr;
    const switch_figures per_mb = switches_per_mb_of(run);
    const auto optional = [](const std::optional<double>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json();
    };
    nlohmann::json j = {{"samples", a.samples},
                        {"waiting_samples", a.waiting_samples},
                        {"thread_samples", a.thread_samples},
                        {"unreadable_thread_samples", a.unreadable_thread_samples},
                        {"waiting_span_s", a.waiting_span_s},
                        {"busiest_thread_cores", a.busiest_thread_cores},
                        {"other_threads_cores", a.other_threads_cores},
                        {"busiest_thread", a.busiest_thread},
                        {"running_waiting_for_cpu", a.running_waiting_for_cpu}};
    // Both counts turn null together under one flag, which has no key of its own: the reader
    // infers it from a number in voluntary_switches.
    j["voluntary_switches"] = a.switches_measured ? nlohmann::json(a.voluntary_switches) : nlohmann::json();
    j["involuntary_switches"] =
        a.switches_measured ? nlohmann::json(a.involuntary_switches) : nlohmann::json();
    j["voluntary_switches_per_mb"] = optional(per_mb.voluntary_per_mb);
    j["involuntary_switches_per_mb"] = optional(per_mb.involuntary_per_mb);
    return j;
}

server_activity activity_from_json(const nlohmann::json& server) {
    server_activity a;
    if (!server.is_object()) return a;
    const auto figures = server.find("activity");
    if (figures == server.end() || !figures->is_object()) return a;
    // A missing key takes its default below, but a present key of the wrong type throws.
    try {
        const nlohmann::json& f = *figures;
        a.samples = f.value("samples", 0);
        a.waiting_samples = f.value("waiting_samples", 0);
        a.thread_samples = f.value("thread_samples", 0);
        a.unreadable_thread_samples = f.value("unreadable_thread_samples", 0);
        a.waiting_span_s = f.value("waiting_span_s", 0.0);
        a.busiest_thread_cores = f.value("busiest_thread_cores", 0.0);
        a.other_threads_cores = f.value("other_threads_cores", 0.0);
        a.busiest_thread = f.value("busiest_thread", std::string());
        a.running_waiting_for_cpu = f.value("running_waiting_for_cpu", 0.0);
        // Null is a legitimate value here, and converting it would throw and discard the whole
        // activity, hence the check first.
        if (f.contains("voluntary_switches") && f["voluntary_switches"].is_number()) {
            a.switches_measured = true;
            a.voluntary_switches = f["voluntary_switches"].get<std::uint64_t>();
            a.involuntary_switches = f.value("involuntary_switches", std::uint64_t{0});
        }
        // A missing list leaves the shares empty and the figures still count as measured. Within
        // an entry, what and share are required.
        if (const auto list = server.find("activity_while_waiting"); list != server.end() && list->is_array())
            for (const auto& one : *list)
                a.while_waiting.push_back({one.at("what").get<std::string>(), one.value("on", std::string()),
                                           one.value("thread_samples", 0), one.at("share").get<double>()});
    } catch (const nlohmann::json::exception&) {
        // A fresh value, because the one being filled may already hold some of the figures.
        return server_activity{};
    }
    a.measured = true;
    return a;
}

}  // namespace loadrun
