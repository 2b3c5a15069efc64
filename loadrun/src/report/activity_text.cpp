#include "report/activity_text.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "figures/activity_shares.hpp"
#include "figures/figures.hpp"
#include "model/call_kinds.hpp"
#include "util/shown_text.hpp"
#include "util/text.hpp"

namespace loadrun {

std::string activity_label(const activity_share& share) {
    std::string label;
    if (share.what == "disk")
        label = "waiting on the disk (state D)";
    else if (share.what == "page_fault")
        label = "blocked outside a system call";
    else if (is_sleep_call(share.what))
        label = "asleep in " + share.what;
    else
        label = share.what;
    if (!share.on.empty()) label += " on the " + share.on;
    return label;
}

std::string activity_phrase(const server_activity& activity) {
    constexpr std::size_t SHOWN = 6;  // the rest is summed up as "other"
    std::string text;
    double rest = 0;
    for (std::size_t i = 0; i < activity.while_waiting.size(); ++i) {
        const activity_share& s = activity.while_waiting[i];
        if (i >= SHOWN) {
            rest += s.share;
            continue;
        }
        text += (text.empty() ? "" : ", ") + activity_label(s) + format(" %.0f %%", 100.0 * s.share);
    }
    if (rest > 0) text += format(", other %.0f %%", 100.0 * rest);
    return text;
}

std::string activity_text(const run_result& run) {
    const server_activity& a = run.server.activity;
    if (!a.measured) return {};
    std::string text;
    if (a.waiting_samples == 0)
        text = format("  its clients never waited on it while its threads were sampled (%d samples)\n",
                      a.samples);
    else if (a.thread_samples == 0)
        text = format("  while its clients waited (%d samples): no thread's system call could be read\n",
                      a.waiting_samples);
    else
        text = format("  while its clients waited (%d samples): %s\n", a.waiting_samples,
                      activity_phrase(a).c_str());
    if (share_of_activity(a, "running").value_or(0) > 0 && a.running_waiting_for_cpu >= 0.25)
        text +=
            format("  (the threads found running waited for a processor %.0f %% of their runnable time)\n",
                   100.0 * a.running_waiting_for_cpu);
    if (a.unreadable_thread_samples > 0)
        text +=
            format("  (%d thread-samples could not be read and are left out)\n", a.unreadable_thread_samples);
    if (a.switches_measured) {
        text += format("  context switches: %llu voluntary, %llu involuntary",
                       static_cast<unsigned long long>(a.voluntary_switches),
                       static_cast<unsigned long long>(a.involuntary_switches));
        if (const switch_figures per_mb = switches_per_mb_of(run); per_mb.voluntary_per_mb)
            text += format(" (%.1f and %.1f per MB received)", *per_mb.voluntary_per_mb,
                           *per_mb.involuntary_per_mb);
        text += "\n";
    }
    return text;
}

activity_bars activity_bar_data(const std::vector<std::pair<std::string, const server_activity*>>& runs) {
    constexpr std::size_t MOST_COLUMNS = 8;  // the rest stacked as "other"
    std::map<std::string, double> overall;
    for (const auto& [name, activity] : runs)
        for (const auto& s : activity->while_waiting) overall[activity_label(s)] += s.share;
    activity_bars bars;
    if (overall.empty()) return bars;
    std::vector<std::pair<std::string, double>> order(overall.begin(), overall.end());
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    const bool other = order.size() > MOST_COLUMNS;
    if (other) order.resize(MOST_COLUMNS);
    // gnuplot reads a double-quoted field whole; a double quote inside would end it.
    const auto field = [](const std::string& words) {
        std::string text = plot_words(words);
        std::replace(text.begin(), text.end(), '"', '\'');
        return "\"" + text + "\"";
    };
    bars.data = field("run");
    for (const auto& [label, share] : order) bars.data += " " + field(label);
    if (other) bars.data += " " + field("other");
    bars.data += "\n";
    for (const auto& [name, activity] : runs) {
        std::map<std::string, double> mine;
        for (const auto& s : activity->while_waiting) mine[activity_label(s)] += s.share;
        bars.data += field(name);
        double shown = 0;
        for (const auto& [label, share] : order) {
            const double value = mine.contains(label) ? mine[label] : 0.0;
            shown += value;
            bars.data += format(" %.3f", 100.0 * value);
        }
        if (other)
            bars.data +=
                format(" %.3f", activity->while_waiting.empty() ? 0.0 : 100.0 * std::max(0.0, 1.0 - shown));
        bars.data += "\n";
    }
    bars.columns = static_cast<int>(order.size()) + (other ? 1 : 0);
    return bars;
}

}  // namespace loadrun
