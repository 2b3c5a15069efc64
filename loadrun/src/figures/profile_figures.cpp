#include "figures/profile_figures.hpp"

#include <algorithm>
#include <cmath>

#include "figures/figures.hpp"
#include "figures/hints.hpp"
#include "util/shown_text.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

std::string where(const profile_frame& f) {
    if (!f.own || f.file.empty()) return f.function;
    return f.line ? format("%s (%s:%d)", f.function.c_str(), f.file.c_str(), *f.line)
                  : format("%s (%s)", f.function.c_str(), f.file.c_str());
}

std::string doing_of(const profile_stack& s, const profile_frame& entry) {
    if (s.on_cpu_s >= s.off_cpu_s) return "running";
    const double most = std::max({s.asleep_s, s.disk_s, s.preempted_s});
    if (most == s.preempted_s && s.preempted_s > 0) return "waiting for a processor";
    if (most == s.disk_s && s.disk_s > 0) return "waiting on the disk";
    return entry.function.find("sleep") != std::string::npos ? "asleep" : "blocked";
}

const std::vector<profile_stack>& stacks_of(const server_profile& p, bool whole_run) {
    static const std::vector<profile_stack> none;
    if (whole_run) return p.whole_run ? *p.whole_run : none;
    return p.while_waiting;
}

// The wakers of a line in words, those that ended WAKER_SHOWN of its off time, two at most.
std::string woken_text(const profile_line& line) {
    if (line.off_s <= 0 || line.doing == "running" || line.doing == "waiting for a processor") return {};
    std::string text;
    int shown = 0;
    for (const auto& [words, seconds] : line.woken_by) {
        const double share = seconds / line.off_s;
        if (share < WAKER_SHOWN || shown == 2) break;
        text += (shown++ ? ", by " : ", woken by ") + words + " (" + percent_text(share) + ")";
    }
    return text;
}

}  // namespace

double waker_share(const profile_stack& stack, const profile_waker& waker) {
    return stack.off_cpu_s > 0 ? waker.off_cpu_s / stack.off_cpu_s : 0;
}

std::string waker_words(const profile_waker& waker) {
    if (!waker.outside.empty()) return waker.outside;
    // The call that woke (pthread_mutex_unlock) and the server's own frames out from it, as a
    // stack's own words go.
    const auto& frames = waker.frames;
    const auto own = std::find_if(frames.begin(), frames.end(), [](const profile_frame& f) { return f.own; });
    std::vector<std::string> parts;
    if (own != frames.end()) {
        if (own != frames.begin()) parts.push_back(std::prev(own)->function);
        int shown = 0;
        for (auto f = own; f != frames.end() && f->own && shown < 2; ++f, ++shown) parts.push_back(where(*f));
    } else {
        for (std::size_t i = 0; i < frames.size() && i < 2; ++i) parts.push_back(frames[i].function);
    }
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? " ← " : "") + parts[i];
    if (text.empty()) text = "a thread of the server's";
    return text + " in thread " + std::to_string(waker.thread);
}

bool wakers_are_the_runtimes(const server_profile& profile) {
    return profile.wakeups_recorded && profile.call_graph == "fp";
}

std::optional<double> recorded_mb_per_min(const server_profile& profile) {
    if (profile.recorded_s <= 0) return std::nullopt;
    return mb_of(profile.recorded_bytes) / (profile.recorded_s / 60);
}

double profile_busy_s(const server_profile& profile, bool whole_run) {
    double busy = whole_run ? 0 : profile.unattributed_s + profile.left_out_s;
    for (const auto& s : stacks_of(profile, whole_run)) busy += s.total_s();
    return busy;
}

profile_line describe_stack(const profile_stack& stack, double busy_s) {
    profile_line line;
    line.stack = &stack;
    line.share = busy_s > 0 ? stack.total_s() / busy_s : 0;
    const auto& frames = stack.frames;
    const auto own = std::find_if(frames.begin(), frames.end(), [](const profile_frame& f) { return f.own; });
    // What the thread was in: the call the server's own code made (usleep, pthread_mutex_lock), or
    // the innermost frame when it is the server's own or none is.
    std::vector<std::string> parts;
    const profile_frame* entry = nullptr;
    if (own != frames.end()) {
        line.own = *own;
        if (own != frames.begin()) entry = &*std::prev(own);
        if (entry) parts.push_back(entry->function);
        int shown = 0;
        for (auto f = own; f != frames.end() && f->own && shown < 3; ++f, ++shown) parts.push_back(where(*f));
    } else {
        for (std::size_t i = 0; i < frames.size() && i < 3; ++i) {
            const auto& f = frames[i];
            parts.push_back(f.file.empty() ? f.function : f.function + " (" + f.file + ")");
        }
    }
    const profile_frame& named = entry ? *entry : (frames.empty() ? profile_frame{} : frames.front());
    line.doing = doing_of(stack, named);
    line.phrase = line.doing + " in ";
    for (std::size_t i = 0; i < parts.size(); ++i) line.phrase += (i ? " ← " : "") + parts[i];
    // "asleep in usleep called from nap_between_reads (server.c:23) ← serve (server.c:47)": the
    // call, then the server's own frames out to three, so that a helper is named with its user.
    std::string chain;
    if (line.own) {
        const auto first = entry ? own : std::next(own);
        int shown = 0;
        for (auto f = first; f != frames.end() && f->own && shown < 3; ++f, ++shown)
            chain += (shown ? " ← " : "") + where(*f);
    }
    if (line.own && entry)
        line.called_from = line.doing + " in " + entry->function + " called from " + chain;
    else if (line.own)
        line.called_from =
            line.doing + " in " + where(*line.own) + (chain.empty() ? "" : " called from " + chain);
    else
        line.called_from = line.doing + " in " + (parts.empty() ? std::string("[unknown]") : parts.front()) +
                           " (no frame of the server's own code: a runtime's or the C library's)";
    line.off_s = stack.off_cpu_s;
    for (const auto& w : stack.woken_by) line.woken_by.emplace_back(waker_words(w), w.off_cpu_s);
    line.woken = woken_text(line);
    return line;
}

std::vector<profile_line> top_profile_lines(const server_profile& profile, std::size_t count,
                                            bool whole_run) {
    // Stacks that differ only below what the words show (the kernel's way into a call, a frame
    // deep in the C library) are one line, with the largest one's stack.
    std::vector<profile_line> lines;
    const double busy = profile_busy_s(profile, whole_run);
    for (const auto& s : stacks_of(profile, whole_run)) {
        profile_line line = describe_stack(s, busy);
        const auto same = std::find_if(lines.begin(), lines.end(),
                                       [&](const profile_line& l) { return l.phrase == line.phrase; });
        if (same != lines.end()) {
            same->share += line.share;
            same->off_s += line.off_s;
            for (const auto& waker : line.woken_by) {
                const auto w = std::find_if(same->woken_by.begin(), same->woken_by.end(),
                                            [&](const auto& x) { return x.first == waker.first; });
                if (w != same->woken_by.end())
                    w->second += waker.second;
                else
                    same->woken_by.push_back(waker);
            }
        } else {
            lines.push_back(std::move(line));
        }
    }
    for (auto& l : lines) {
        std::stable_sort(l.woken_by.begin(), l.woken_by.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        l.woken = woken_text(l);
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.share > b.share; });
    if (lines.size() > count) lines.resize(count);
    return lines;
}

void write_folded_stacks(const server_profile& profile, text_sink& out) {
    for (const auto& s : profile.while_waiting) {
        const auto us = static_cast<long long>(std::llround(s.total_s() * 1e6));
        if (us <= 0) continue;
        std::string line;
        for (auto f = s.frames.rbegin(); f != s.frames.rend(); ++f) {
            // The names are the server binary's (or a saved report's): valid UTF-8 with every
            // control character written out, as the text report shows them, so that the file
            // holds no byte a terminal or a flame-graph tool obeys. The format splits on ';' and
            // on the last space: neither may stand in a name.
            std::string name = one_line_safe(f->function);
            std::replace(name.begin(), name.end(), ';', ':');
            std::replace(name.begin(), name.end(), ' ', '_');
            if (!line.empty()) line += ';';
            line += name;
        }
        line += " " + std::to_string(us) + "\n";
        out.write(line);
    }
}

std::string folded_stacks(const server_profile& profile) {
    string_sink text;
    write_folded_stacks(profile, text);
    return text.take();
}

void name_profiled_functions(std::vector<hint>& hints, const server_profile& profile,
                             const hint_figures& figures) {
    if (!profile.available || profile.while_waiting.empty()) return;
    const double busy = profile_busy_s(profile);
    if (busy <= 0) return;
    // The largest line of the kind each hint is about, stacks that read the same merged.
    const std::vector<profile_line> lines = top_profile_lines(profile, profile.while_waiting.size());
    const auto largest = [&](auto&& wanted) -> std::optional<profile_line> {
        for (const auto& line : lines)
            if (wanted(line)) return line;
        return std::nullopt;
    };
    bool top_named = false;
    const profile_line& top = lines.front();
    for (auto& h : hints) {
        // The kinds of line its rule is about; none for a hint of no rule of these.
        const hint_rule* rule = hint_rule_of(h.id);
        if (rule == nullptr || rule->profile_doing.empty()) continue;
        const std::optional<profile_line> line = largest([&](const profile_line& l) {
            return std::find(rule->profile_doing.begin(), rule->profile_doing.end(), l.doing) !=
                   rule->profile_doing.end();
        });
        if (!line || line->share <= 0) continue;
        h.text += "; the profile puts " + percent_text(line->share) +
                  " of the busy thread time there: " + line->called_from +
                  (wakers_are_the_runtimes(profile) ? std::string() : line->woken);
        h.figures.push_back({"profile_share", line->share, "", ""});
        if (line->phrase == top.phrase) top_named = true;
    }
    // A stack of the runtime's or the C library's frames alone is not where to look first: the
    // server's code is not in it (its line says what the runtime was doing).
    if (!top_named && top.own && clients_waited(figures) && top.share >= PROFILE_HINT_SHARE)
        hints.push_back({"profile_hot_stack",
                         "while its clients waited, " + percent_text(top.share) +
                             " of the server's busy thread time was " + top.called_from +
                             ": look there first",
                         {{"profile_share", top.share, "", format(">= %.2f", PROFILE_HINT_SHARE)},
                          {"blocked_sample_share", figures.blocked_sample_share, "",
                           format(">= %.2f", WAITED_SHARE_MIN)}}});
}

}  // namespace loadrun
