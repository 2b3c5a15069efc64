/*
 * Turns one run's profile into indented text: a heading with its totals, remarks in parentheses,
 * then a line per stack that is large enough to show. A profile not asked for gives an empty
 * string, and one that could not be taken gives only its reason.
 */
#include "report/profile_report.hpp"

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
    if (!profile.missing.empty()) text += "    (" + profile.missing + ")\n";
    if (profile.call_graph == "fp") text += "    (stacks by frame pointers, which a Go executable keeps)\n";
    // When this holds, one remark here stands in for the waker text that each stack line would
    // otherwise end with.
    const bool runtime_wakers = wakers_are_the_runtimes(profile);
    if (runtime_wakers) text += std::string("    (") + RUNTIME_WAKERS + ")\n";
    if (!profile.note.empty()) text += "    (" + profile.note + ")\n";
    auto lines = top_profile_lines(profile);
    // A line that rounds to 0 % says nothing; the JSON keeps every stack.
    std::erase_if(lines, [](const profile_line& l) { return l.share < 0.005; });
    // Also reached when every line was dropped as too small; the closing remark on unattributed
    // time is then left out too.
    if (lines.empty()) return text + "    no stack while its clients waited\n";
    const std::string lead = "    while its clients waited: ";
    // Later lines are padded to the lead's width so the percentages align.
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i == 0 ? lead : std::string(lead.size(), ' ')) +
                format("%3.0f %% ", 100.0 * lines[i].share) + lines[i].phrase +
                (runtime_wakers ? std::string() : lines[i].woken) + "\n";
    // Testing busy first avoids dividing by zero. With 20 s busy, 0.6 s unattributed prints 3 %,
    // while 0.05 s (0.25 %) prints nothing.
    if (busy > 0 && profile.unattributed_s / busy >= 0.005)
        text +=
            profile.off_cpu_recorded
                ? format("    (%.0f %% of the time off a processor fell on switches that carried no stack)\n",
                         100.0 * profile.unattributed_s / busy)
                : format(
                      "    (%.0f %% of the busy thread time was off a processor, where no stack was "
                      "recorded)\n",
                      100.0 * profile.unattributed_s / busy);
    return text;
}

}  // namespace loadrun
