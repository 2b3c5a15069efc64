#include "report/profile_report.hpp"

#include <algorithm>

#include "figures/profile_figures.hpp"
#include "util/text.hpp"

namespace loadrun {

std::string profile_text(const server_profile& profile) {
    if (!profile.requested) return {};
    if (!profile.available) return "  profile: none taken: " + profile.reason + "\n";
    const double busy = profile_busy_s(profile);
    std::string text = format(
        "  profile (perf, %s stacks over %.1f s recorded; %.1f s of thread time busy, "
        "%.1f s idle beside):\n",
        grouped(profile.samples).c_str(), profile.recorded_s, busy, profile.idle_s);
    auto lines = top_profile_lines(profile);
    // A line that rounds to 0 % says nothing; the JSON keeps every stack.
    std::erase_if(lines, [](const profile_line& l) { return l.share < 0.005; });
    if (lines.empty()) return text + "    no stack while its clients waited\n";
    const std::string lead = "    while its clients waited: ";
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i == 0 ? lead : std::string(lead.size(), ' ')) +
                format("%3.0f %% ", 100.0 * lines[i].share) + lines[i].phrase + "\n";
    if (busy > 0 && profile.unattributed_s / busy >= 0.005)
        text += format("    (%.0f %% of the time off a processor fell on switches that carried no stack)\n",
                       100.0 * profile.unattributed_s / busy);
    return text;
}

namespace {

nlohmann::json stacks_json(const std::vector<profile_stack>& stacks, double busy) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < stacks.size() && i < PROFILE_JSON_STACKS; ++i) {
        const auto& s = stacks[i];
        nlohmann::json frames = nlohmann::json::array();
        for (const auto& f : s.frames) {
            nlohmann::json one = {{"function", f.function}, {"file", f.file}, {"own", f.own}};
            one["line"] = f.line ? nlohmann::json(*f.line) : nlohmann::json();
            frames.push_back(one);
        }
        const profile_line line = describe_stack(s, busy);
        list.push_back({{"frames", frames},
                        {"on_cpu_s", s.on_cpu_s},
                        {"off_cpu_s", s.off_cpu_s},
                        {"asleep_s", s.asleep_s},
                        {"disk_s", s.disk_s},
                        {"preempted_s", s.preempted_s},
                        {"share", line.share},
                        {"doing", line.doing},
                        {"text", line.phrase}});
    }
    return list;
}

std::vector<profile_stack> stacks_from_json(const nlohmann::json& list) {
    std::vector<profile_stack> stacks;
    if (!list.is_array()) return stacks;
    const auto number = [](const nlohmann::json& j, const char* key) {
        const auto it = j.find(key);
        return it != j.end() && it->is_number() ? std::max(0.0, it->get<double>()) : 0.0;
    };
    for (const auto& one : list) {
        if (!one.is_object()) continue;
        profile_stack s;
        s.on_cpu_s = number(one, "on_cpu_s");
        s.asleep_s = number(one, "asleep_s");
        s.disk_s = number(one, "disk_s");
        s.preempted_s = number(one, "preempted_s");
        s.off_cpu_s = std::max(number(one, "off_cpu_s"), s.asleep_s + s.disk_s + s.preempted_s);
        if (s.asleep_s + s.disk_s + s.preempted_s < s.off_cpu_s)
            s.asleep_s = s.off_cpu_s - s.disk_s - s.preempted_s;
        const auto frames = one.find("frames");
        if (frames != one.end() && frames->is_array())
            for (const auto& f : *frames) {
                if (!f.is_object()) continue;
                profile_frame frame;
                if (const auto it = f.find("function"); it != f.end() && it->is_string())
                    frame.function = *it;
                if (const auto it = f.find("file"); it != f.end() && it->is_string()) frame.file = *it;
                if (const auto it = f.find("line"); it != f.end() && it->is_number_integer())
                    frame.line = it->get<int>();
                if (const auto it = f.find("own"); it != f.end() && it->is_boolean()) frame.own = *it;
                frame.dso = frame.file;
                s.frames.push_back(std::move(frame));
            }
        stacks.push_back(std::move(s));
    }
    std::stable_sort(stacks.begin(), stacks.end(), [](const profile_stack& a, const profile_stack& b) {
        return a.total_s() > b.total_s();
    });
    return stacks;
}

}  // namespace

nlohmann::json profile_json(const server_profile& p) {
    if (!p.requested) return nullptr;
    nlohmann::json j = {{"available", p.available},
                        {"reason", p.available ? nlohmann::json() : nlohmann::json(p.reason)}};
    j["samples"] = p.samples;
    j["gated"] = p.gated;
    j["recorded_s"] = p.recorded_s;
    j["recorded_bytes"] = p.recorded_bytes;
    j["recorded_mb_per_min"] =
        p.recorded_s > 0 ? nlohmann::json(static_cast<double>(p.recorded_bytes) / 1e6 / (p.recorded_s / 60))
                         : nlohmann::json();
    j["perf_cpu_s"] = p.perf_cpu_s;
    j["processing_s"] = p.processing_s;
    j["busy_s"] = profile_busy_s(p);
    j["idle_s"] = p.idle_s;
    j["unattributed_s"] = p.unattributed_s;
    j["while_waiting"] = stacks_json(p.while_waiting, profile_busy_s(p));
    j["whole_run"] = p.whole_run ? stacks_json(*p.whole_run, profile_busy_s(p, true)) : nlohmann::json();
    return j;
}

server_profile profile_from_json(const nlohmann::json& server) {
    server_profile p;
    if (!server.is_object()) return p;
    const auto found = server.find("profile");
    if (found == server.end() || !found->is_object()) return p;
    const nlohmann::json& j = *found;
    const auto number = [&](const char* key) {
        const auto it = j.find(key);
        return it != j.end() && it->is_number() ? std::max(0.0, it->get<double>()) : 0.0;
    };
    p.requested = true;
    if (const auto it = j.find("available"); it != j.end() && it->is_boolean()) p.available = *it;
    if (const auto it = j.find("reason"); it != j.end() && it->is_string()) p.reason = *it;
    if (!p.available && p.reason.empty()) p.reason = "the saved report says none was taken";
    if (const auto it = j.find("samples"); it != j.end() && it->is_number_unsigned()) p.samples = *it;
    if (const auto it = j.find("gated"); it != j.end() && it->is_boolean()) p.gated = *it;
    if (const auto it = j.find("recorded_bytes"); it != j.end() && it->is_number_unsigned())
        p.recorded_bytes = *it;
    p.recorded_s = number("recorded_s");
    p.perf_cpu_s = number("perf_cpu_s");
    p.processing_s = number("processing_s");
    p.idle_s = number("idle_s");
    p.unattributed_s = number("unattributed_s");
    if (const auto it = j.find("while_waiting"); it != j.end()) p.while_waiting = stacks_from_json(*it);
    if (const auto it = j.find("whole_run"); it != j.end() && it->is_array())
        p.whole_run = stacks_from_json(*it);
    return p;
}

}  // namespace loadrun
