#include "figures/profile_figures.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <unordered_map>

#include "figures/figures.hpp"
#include "figures/hints.hpp"
#include "util/shown_text.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// File and line are given for the server's own code alone; a frame from elsewhere, or one without
// a file, is just its function. Without a line number "serve (server.c:47)" becomes "serve
// (server.c)".
std::string where(const profile_frame& f) {
    if (!f.own || f.file.empty()) return f.function;
    return f.line ? format("%s (%s:%d)", f.function.c_str(), f.file.c_str(), *f.line)
                  : format("%s (%s)", f.function.c_str(), f.file.c_str());
}

// Time on a processor wins a tie with time off it. Off it, the largest of asleep, disk and
// preempted decides, a tie going to preempted and then to disk: 1 s on and 4 s off, of which 3 s
// disk and 1 s asleep, gives "waiting on the disk". The tests for more than zero keep a stack with
// all three at zero from being put down to either.
std::string doing_of(const profile_stack& s, const profile_frame& entry) {
    if (s.on_cpu_s >= s.off_cpu_s) return "running";
    const double most = std::max({s.asleep_s, s.disk_s, s.preempted_s});
    if (most == s.preempted_s && s.preempted_s > 0) return "waiting for a processor";
    if (most == s.disk_s && s.disk_s > 0) return "waiting on the disk";
    // The function's name alone tells a nap from a lock: usleep contains "sleep" and gives
    // "asleep", pthread_mutex_lock gives "blocked". name_profiled_functions() compares these words
    // exactly, so a change here must be made there too.
    return entry.function.find("sleep") != std::string::npos ? "asleep" : "blocked";
}

// The result is a reference, so a profile without a whole-run record needs an empty list that
// outlives the call: the static one.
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

// Example: 10 MB recorded in 30 s is 10 / 0.5 = 20 MB a minute.
std::optional<double> recorded_mb_per_min(const server_profile& profile) {
    if (profile.recorded_s <= 0) return std::nullopt;
    return mb_of(profile.recorded_bytes) / (profile.recorded_s / 60);
}

double profile_busy_s(const server_profile& profile, bool whole_run) {
    // Time that no stack stands for is counted while clients waited, or the shares would come out
    // too high: stacks of 6 s with 2 s unattributed make 8 s, and a 4 s stack holds 0.5, not 0.67.
    // Over the whole run the shares are of the stacks alone.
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
    // A saved report may hold any number of stacks: each phrase is found by its hash, not by a
    // walk over the lines so far.
    std::vector<profile_line> lines;
    std::unordered_map<std::string, std::size_t> line_of;
    const double busy = profile_busy_s(profile, whole_run);
    for (const auto& s : stacks_of(profile, whole_run)) {
        profile_line line = describe_stack(s, busy);
        const auto [same, added] = line_of.try_emplace(line.phrase, lines.size());
        if (added) {
            lines.push_back(std::move(line));
            continue;
        }
        profile_line& into = lines[same->second];
        into.share += line.share;
        into.off_s += line.off_s;
        for (const auto& waker : line.woken_by) {
            const auto w = std::find_if(into.woken_by.begin(), into.woken_by.end(),
                                        [&](const auto& x) { return x.first == waker.first; });
            if (w != into.woken_by.end())
                w->second += waker.second;
            else
                into.woken_by.push_back(waker);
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

bool calls_into(const profile_line& line, std::string_view call) {
    if (line.stack == nullptr || call.empty()) return false;
    // The frames the server's code called into, innermost first, up to its own first frame.
    for (const auto& f : line.stack->frames) {
        if (f.own) return false;
        if (names_call(f.function, call)) return true;
    }
    return false;
}

bool names_call(std::string_view function, std::string_view call) {
    std::string name(function);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.ends_with("_nocancel")) name.erase(name.size() - 9);
    if (name == call) return true;
    // The C library's (__GI___libc_write, __write), libuv's (uv__fs_write), Go's (syscall.write,
    // internal/poll.(*FD).Write).
    if (name.size() <= call.size() || !name.ends_with(call)) return false;
    const char before = name[name.size() - call.size() - 1];
    return before == '_' || before == '.';
}

void name_profiled_functions(std::vector<hint>& hints, const server_profile& profile,
                             const hint_figures& figures) {
    if (!profile.available || profile.while_waiting.empty()) return;
    const double busy = profile_busy_s(profile);
    if (busy <= 0) return;
    // Every line, largest first, stacks that read the same merged.
    const std::vector<profile_line> lines = top_profile_lines(profile, profile.while_waiting.size());
    const bool waited = clients_waited(figures);
    bool top_named = false;
    const profile_line& top = lines.front();
    const auto name = [&](hint& h, const profile_line& line, const std::string& where) {
        h.text += "; the profile puts " + where + line.called_from;
        h.figures.push_back({"profile_share", line.share, "", ""});
        if (line.phrase == top.phrase) top_named = true;
    };
    // The hints about a system call first: the lines in that call are theirs, whatever a thread
    // did there (a write runs on a processor, in the kernel), and no other hint's.
    std::set<std::string> claimed;
    std::vector<std::string> claimed_calls;
    // In the table's order: of two hints about one call, the first names its line.
    std::vector<hint*> by_rule;
    for (auto& h : hints)
        if (hint_rule_of(h.id) != nullptr) by_rule.push_back(&h);
    std::stable_sort(by_rule.begin(), by_rule.end(), [](const hint* a, const hint* b) {
        return hint_rule_of(a->id)->rule < hint_rule_of(b->id)->rule;
    });
    for (hint* named : by_rule) {
        hint& h = *named;
        const hint_rule* rule = hint_rule_of(h.id);
        const char* call = rule->profile_call ? rule->profile_call(figures) : nullptr;
        if (call == nullptr) continue;
        double in_call = 0;
        const profile_line* largest = nullptr;
        for (const auto& line : lines)
            if (calls_into(line, call)) {
                in_call += line.share;
                if (largest == nullptr) largest = &line;
                claimed.insert(line.phrase);
            }
        if (largest == nullptr || in_call <= 0) continue;
        // A second hint about the same call (the system time's, after the calls') explains as
        // much, and the first one already names the line.
        if (std::find(claimed_calls.begin(), claimed_calls.end(), call) == claimed_calls.end()) {
            claimed_calls.emplace_back(call);
            name(h, *largest,
                 format("%s of the busy thread time in its %s calls, the largest part (%s) ",
                        percent_text(in_call).c_str(), call, percent_text(largest->share).c_str()));
        }
        if (waited) {
            h.explains = std::min(in_call, 1.0);
            h.explains_from = format("profile: the busy thread time in %s calls while clients waited", call);
        }
    }
    // Then the hints about a kind of time (running, asleep, blocked): the largest line of that
    // kind that no system call hint took.
    for (auto& h : hints) {
        const hint_rule* rule = hint_rule_of(h.id);
        if (rule == nullptr || rule->profile_doing.empty()) continue;
        double of_kind = 0;
        const profile_line* largest = nullptr;
        for (const auto& line : lines) {
            if (claimed.contains(line.phrase) ||
                std::find(rule->profile_doing.begin(), rule->profile_doing.end(), line.doing) ==
                    rule->profile_doing.end())
                continue;
            of_kind += line.share;
            if (largest == nullptr) largest = &line;
        }
        if (largest == nullptr || largest->share <= 0) continue;
        name(h, *largest, percent_text(largest->share) + " of the busy thread time there: ");
        // Who ended those waits, where the server's own threads did.
        if (!wakers_are_the_runtimes(profile)) h.text += largest->woken;
        if (waited) {
            std::string kinds;
            for (const char* kind : rule->profile_doing)
                kinds += (kinds.empty() ? "" : " or ") + std::string(kind);
            std::string outside;
            for (const auto& call : claimed_calls) outside += (outside.empty() ? "" : " and ") + call;
            h.explains = std::min(of_kind, 1.0);
            h.explains_from = "profile: the busy thread time " + kinds + " while clients waited" +
                              (outside.empty() ? "" : ", outside its " + outside + " calls");
        }
    }
    // A stack of the runtime's or the C library's frames alone is not where to look first: the
    // server's code is not in it (its line says what the runtime was doing).
    if (!top_named && top.own && waited && top.share >= PROFILE_HINT_SHARE) {
        hint hot{
            "profile_hot_stack",
            "while its clients waited, " + percent_text(top.share) +
                " of the server's busy thread time was " + top.called_from + ": look there first",
            {{"profile_share", top.share, "", format(">= %.2f", PROFILE_HINT_SHARE)},
             {"blocked_sample_share", figures.blocked_sample_share, "", format(">= %.2f", WAITED_SHARE_MIN)}},
            top.share};
        hot.explains_from = "profile: its largest stack's busy thread time while clients waited";
        hints.push_back(std::move(hot));
    }
    rank_hints(hints);
}

}  // namespace loadrun
