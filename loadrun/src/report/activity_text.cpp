/*
 * Puts the sampled activity of a server's threads into words for the text report and into a table
 * for the plot. Thread-samples become shares, shares get a label from activity_label, and the
 * small ones are folded into "other"; activity_rows does this for the report and
 * activity_bar_table for the bars, each with its own limit. Housekeeping is kept apart from the
 * server's own threads in both. Separate functions say which runs had a busy machine. Nothing is
 * held between calls, and an empty result means there is nothing to say.
 */
#include "report/activity_text.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "figures/activity_shares.hpp"
#include "figures/figures.hpp"
#include "model/call_kinds.hpp"
#include "model/invocation.hpp"
#include "util/shown_text.hpp"
#include "util/text.hpp"

namespace loadrun {

// The label also serves as a key: activity_bar_table adds up shares whose labels are equal, so
// giving two kinds the same wording would merge them into one column.
std::string activity_label(const activity_share& share) {
    std::string label;
    if (share.what == "disk")
        label = "waiting on the disk (state D)";
    else if (share.what == "page_fault")
        label = "blocked outside a system call";
    else if (share.what == "parked")
        label = "parked while a connection was full";
    else if (is_sleep_call(share.what))
        label = "asleep in " + share.what;
    else if (share.what == "futex" && share.contended)
        label = "futex on a contended word (a lock, an estimate)";
    else
        label = share.what;
    if (!share.on.empty()) label += " on the " + share.on;
    return label;
}

namespace {

// "71 %"; "0.4 %" for a share under one per cent, "0.013 %" under a tenth of one, so that no
// share shown reads 0 %.
std::string share_text(double share) {
    // The last format, two significant digits, is reached only from the fallback in activity_rows,
    // since the other rows stand for at least 0.0005.
    return format(share >= 0.005 ? "%.0f %%" : share >= 0.0005 ? "%.1f %%" : "%.2g %%", 100.0 * share);
}

}  // namespace

// Rows follow the order of while_waiting and nothing is sorted here, so the first ones shown are
// the largest only if the list comes in that order.
std::vector<activity_row> activity_rows(const server_activity& activity, bool housekeeping) {
    constexpr std::size_t SHOWN = 6;
    constexpr double NAMED_SHARE = 0.01;  // of the busy thread-samples
    // The same total divides the housekeeping rows and the others, so the percentages of the two
    // lists can be compared.
    const std::int64_t all = activity_samples_of(activity);
    // Summed over the whole list whatever `housekeeping` asks for; it is the yardstick for the
    // named calls below.
    double busy = 0;
    for (const auto& s : activity.while_waiting)
        if (!left_out_of_busy(s.what, s.housekeeping)) busy += activity_share_of(s, all);
    std::vector<activity_row> rows;
    double rest = 0;
    for (const activity_share& s : activity.while_waiting) {
        if (s.housekeeping != housekeeping) continue;
        const double share = activity_share_of(s, all);
        // A named call gets a row even after the first six if it reaches 1 % of the busy share:
        // with busy at 0.30 the bar is 0.003, so 0.004 in eighth place is still shown. A share
        // under 0.0005 goes to the rest all the same.
        const bool named = is_named_call(s.what) && busy > 0 && share >= NAMED_SHARE * busy;
        if ((rows.size() >= SHOWN && !named) || share < 0.0005) {
            rest += share;
            continue;
        }
        rows.push_back({activity_label(s), share_text(share)});
    }
    // A smaller rest is dropped without a word, so the rows need not add up to 100 %. An "other"
    // row also counts as a row and keeps the fallback below from running.
    if (rest >= 0.005) rows.push_back({"other", share_text(rest)});
    // Every share too small to show alone (a few busy threads among thousands of idle ones): the
    // largest of them still, so that what the threads were doing is always said.
    if (rows.empty())
        for (const activity_share& s : activity.while_waiting)
            if (s.housekeeping == housekeeping && s.thread_samples > 0 && rows.size() < SHOWN)
                rows.push_back({activity_label(s), share_text(activity_share_of(s, all))});
    return rows;
}

namespace {

std::string phrase_of(const server_activity& activity, bool housekeeping) {
    std::string text;
    for (const auto& row : activity_rows(activity, housekeeping))
        text += (text.empty() ? "" : ", ") + row.label + " " + row.share;
    return text;
}

}  // namespace

bool own_shares_shown(const server_activity& activity) {
    return activity.measured && activity.waiting_samples > 0 && activity.thread_samples > 0;
}

std::string activity_phrase(const server_activity& activity) { return phrase_of(activity, false); }

std::string housekeeping_phrase(const server_activity& activity) { return phrase_of(activity, true); }

std::string activity_text(const run_result& run) {
    const server_activity& a = run.server.activity;
    if (!a.measured) return {};
    std::string text;
    // The order of the tests matters, as each branch supposes that those above it failed. At the
    // second one the activity is known to be measured with clients waiting, so a false
    // own_shares_shown comes down to having no thread-samples. The last two tell housekeeping
    // alone from nothing classified.
    if (a.waiting_samples == 0)
        text = format("  its clients never waited on it while its threads were sampled (%d samples)\n",
                      a.samples);
    else if (!own_shares_shown(a))
        text = format("  while its clients waited (%d samples): no thread's system call could be read\n",
                      a.waiting_samples);
    else if (const std::string phrase = activity_phrase(a); !phrase.empty())
        text = format("  while its clients waited (%d samples): %s\n", a.waiting_samples, phrase.c_str());
    else if (std::any_of(a.while_waiting.begin(), a.while_waiting.end(),
                         [](const activity_share& s) { return s.housekeeping && s.thread_samples > 0; }))
        text = format(
            "  while its clients waited (%d samples): every thread waited as it waits while no client "
            "waits (the housekeeping below)\n",
            a.waiting_samples);
    else
        text = format("  while its clients waited (%d samples): no thread-sample was classified\n",
                      a.waiting_samples);
    if (interval_stretched(a))
        text += format(
            "  (its threads were sampled every %.2f s on average, not every %.2f s as asked: a sample "
            "read up to %s threads, in %.2f s on average)\n",
            a.kept_interval_s, a.asked_interval_s,
            grouped(static_cast<std::uint64_t>(a.most_threads_read)).c_str(), a.sample_read_s);
    // Said as the rules that classified it told it.
    constexpr int BY_WHAT_THE_THREAD_IS = 4;
    // The wording follows the classification version carried by the activity itself: from 4 on it
    // mentions the runtime's own threads, below that only how the threads waited.
    if (const std::string apart = housekeeping_phrase(a); !apart.empty())
        text += format("  apart, the runtime's housekeeping (%s, %d samples then): %s\n",
                       a.classification_version >= BY_WHAT_THE_THREAD_IS
                           ? "waits of its runtime's own threads, told by what they are or by their "
                             "waiting so while no client waits too"
                           : "threads that wait so while no client waits too",
                       a.quiet_samples, apart.c_str());
    if (a.parked_samples > 0)
        text += format(
            "  in %d of the %d samples the %s held at least %.0f %% of the most unread there while "
            "no thread of its process ran or read it (%.3f MB on average)\n",
            a.parked_samples, a.waiting_samples,
            a.parked_on.empty() ? "a client's connection" : a.parked_on.c_str(), 100.0 * PARKED_NEAR_MOST,
            mb_of(a.parked_unread_bytes));
    // Per MB the server's tree read (its rchar), which holds more than what its clients sent; where
    // it read its connections with recv, which the kernel does not count, per MB received, and
    // the reads it counted are its start-up's, not its connections'. A short run whose reads all
    // came after its last sample (a member loadrun reaps keeps its counts as of that sample) looks
    // the same, so the line names both.
    if (const call_figures calls = call_figures_of(run); calls.per_mb_received)
        text += format(
            "  system calls: %llu writes (%.1f per MB received); its reads of the connections are not "
            "counted (made with recv, which /proc/PID/io does not count, or after its last sample; the "
            "%llu reads counted, %.3f MB, are its other reads)\n",
            static_cast<unsigned long long>(a.write_calls), *calls.write_calls_per_mb,
            static_cast<unsigned long long>(a.read_calls), mb_of(a.read_bytes));
    else if (calls.read_calls_per_mb)
        text += format(
            "  system calls: %llu reads (%.1f per MB read, %s bytes a read), %llu writes "
            "(%.1f per MB read)\n",
            static_cast<unsigned long long>(a.read_calls), *calls.read_calls_per_mb,
            calls.bytes_per_read ? format("%.0f", *calls.bytes_per_read).c_str() : "-",
            static_cast<unsigned long long>(a.write_calls), *calls.write_calls_per_mb);
    // Said only if some thread was found running and the wait took at least a quarter of the
    // runnable time; 0.30 reads as 30 %.
    if (const double queued = running_waiting_for_cpu_of(a);
        share_of_activity(a, "running").value_or(0) > 0 && queued >= 0.25)
        text +=
            format("  (the threads found running waited for a processor %.0f %% of their runnable time)\n",
                   100.0 * queued);
    if (a.unreadable_thread_samples > 0)
        text +=
            format("  (%d thread-samples could not be read and are left out)\n", a.unreadable_thread_samples);
    if (a.switches_measured) {
        text += format("  context switches: %llu voluntary, %llu involuntary",
                       static_cast<unsigned long long>(a.voluntary_switches),
                       static_cast<unsigned long long>(a.involuntary_switches));
        // Only the voluntary figure is tested but both are read, so switches_per_mb_of has to set
        // the two together.
        if (const switch_figures per_mb = switches_per_mb_of(run); per_mb.voluntary_per_mb)
            text += format(" (%.1f and %.1f per MB received)", *per_mb.voluntary_per_mb,
                           *per_mb.involuntary_per_mb);
        text += "\n";
    }
    return text;
}

std::string busy_machine_line(const run_result& run) {
    const auto machine = busy_machine_of(run.machine);
    if (!machine || !machine->busy) return {};
    std::string why;
    if (machine->overloaded)
        why = format("%.1f tasks runnable at once on average on %d processors", machine->runnable_mean,
                     machine->processors);
    // Both causes can hold at once; ", and " is put in only when the overload text is already
    // there.
    if (machine->clients_queued)
        why += format("%sthe clients waited for a processor %.0f %% of their runnable time",
                      why.empty() ? "" : ", and ", 100.0 * machine->clients_cpu_wait_share.value_or(0));
    return "the machine was busy while the clients ran (" + why +
           "): trust less the CPU per GB and the cores, the share of threads found running (cpu_bound, "
           "one_core_saturated) and how long the clients waited, which its load lengthens; compare "
           "with a run on a quieter machine";
}

std::vector<busy_machine_note> busy_machine_notes(const invocation& runs) {
    std::vector<busy_machine_note> notes;
    // front() on an empty vector is undefined, so both levels are checked before the single-run
    // path uses them.
    if (runs.rounds.empty() || runs.rounds.front().runs.empty()) return notes;
    if (runs.single()) {
        if (std::string line = busy_machine_line(runs.rounds.front().runs.front()); !line.empty())
            notes.push_back({{}, std::move(line)});
        return notes;
    }
    // Runs and servers are matched by position, and the loop stops at the shorter of the two. A
    // run whose machine was not busy leaves no note.
    for (const round_result& round : runs.rounds)
        for (std::size_t s = 0; s < round.runs.size() && s < runs.servers.size(); ++s)
            if (std::string line = busy_machine_line(round.runs[s]); !line.empty())
                notes.push_back(
                    {format("round %d, %s", round.number, runs.servers[s].name.c_str()), std::move(line)});
    return notes;
}

std::string busy_machine_text(const invocation& runs) {
    const std::vector<busy_machine_note> notes = busy_machine_notes(runs);
    if (notes.empty()) return {};
    std::string text = "machine\n";
    for (const busy_machine_note& note : notes)
        text += "  " + (note.where.empty() ? note.line : note.where + ": " + note.line) + "\n";
    return text;
}

activity_table activity_bar_table(const std::vector<std::pair<std::string, const server_activity*>>& runs) {
    constexpr std::size_t MOST_COLUMNS = 8;  // the rest stacked as "other"
    // Shares are summed over the runs to choose one set of columns for all of them: a label with
    // 0.40 in one run and none in the other ranks above one with 0.15 in both.
    std::map<std::string, double> overall;
    // Housekeeping apart from the server's own threads, as in the report.
    const auto label = [](const activity_share& s) {
        return s.housekeeping ? "housekeeping: " + activity_label(s) : activity_label(s);
    };
    for (const auto& [name, activity] : runs) {
        const std::int64_t all = activity_samples_of(*activity);
        for (const auto& s : activity->while_waiting) overall[label(s)] += activity_share_of(s, all);
    }
    activity_table table;
    if (overall.empty()) return table;
    std::vector<std::pair<std::string, double>> order(overall.begin(), overall.end());
    // The map yields labels in alphabetical order and the stable sort keeps that order for ties,
    // so equal data gives equal columns.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    // Must be taken before the resize, after which the size no longer tells. With 11 labels the
    // table gets eight of them and "other", nine columns in all.
    const bool other = order.size() > MOST_COLUMNS;
    if (other) order.resize(MOST_COLUMNS);
    for (const auto& [label, share] : order) table.labels.push_back(label);
    if (other) table.labels.emplace_back("other");
    for (const auto& [name, activity] : runs) {
        std::map<std::string, double> mine;
        const std::int64_t all = activity_samples_of(*activity);
        for (const auto& s : activity->while_waiting) mine[label(s)] += activity_share_of(s, all);
        std::vector<double> row;
        double shown = 0;
        for (const auto& [label, share] : order) {
            // A label this run lacks still needs a 0, or the later values would slide into the
            // wrong columns.
            const double value = mine.contains(label) ? mine[label] : 0.0;
            shown += value;
            row.push_back(100.0 * value);
        }
        // What the columns leave of the whole: 0.93 shown gives 7 %. The clamp keeps rounding from
        // making it negative, and a run without activity gets 0, since it would otherwise be drawn
        // as a full bar of "other".
        if (other) row.push_back(activity->while_waiting.empty() ? 0.0 : 100.0 * std::max(0.0, 1.0 - shown));
        table.percents.push_back(std::move(row));
    }
    return table;
}

activity_bars activity_bar_data(const std::vector<std::pair<std::string, const server_activity*>>& runs) {
    const activity_table table = activity_bar_table(runs);
    activity_bars bars;
    if (table.labels.empty()) return bars;
    // gnuplot reads a double-quoted field whole; a double quote inside would end it.
    const auto field = [](const std::string& words) {
        std::string text = plot_words(words);
        std::replace(text.begin(), text.end(), '"', '\'');
        return "\"" + text + "\"";
    };
    bars.data = field("run");
    for (const auto& label : table.labels) bars.data += " " + field(label);
    bars.data += "\n";
    // percents[r] belongs to runs[r] because activity_bar_table adds one row per run in the same
    // order; the table without rows has already returned above.
    for (std::size_t r = 0; r < runs.size(); ++r) {
        bars.data += field(runs[r].first);
        for (const double percent : table.percents[r]) bars.data += format(" %.3f", percent);
        bars.data += "\n";
    }
    // Counts the value columns, "other" included, but not the leading field with the run's name.
    bars.columns = static_cast<int>(table.labels.size());
    return bars;
}

}  // namespace loadrun
