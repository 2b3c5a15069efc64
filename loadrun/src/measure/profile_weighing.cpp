#include "measure/profile_weighing.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "measure/profile.hpp"

namespace loadrun {

namespace {

using span = std::pair<std::int64_t, std::int64_t>;

// The parts of [from, to) inside `intervals` (sorted, disjoint), and the parts outside.
void split(std::int64_t from, std::int64_t to, const std::vector<span>& intervals,
           const std::function<void(std::int64_t, std::int64_t, bool)>& piece) {
    auto it = std::upper_bound(intervals.begin(), intervals.end(), from,
                               [](std::int64_t t, const span& s) { return t < s.second; });
    std::int64_t at = from;
    while (at < to) {
        if (it == intervals.end() || it->first >= to) {
            piece(at, to, false);
            return;
        }
        if (it->first > at) {
            piece(at, it->first, false);
            at = it->first;
        }
        const std::int64_t end = std::min(to, it->second);
        if (end > at) piece(at, end, true);
        at = end;
        ++it;
    }
}

bool inside(std::int64_t t, const std::vector<span>& intervals) {
    const auto it = std::upper_bound(intervals.begin(), intervals.end(), t,
                                     [](std::int64_t v, const span& s) { return v < s.second; });
    return it != intervals.end() && it->first <= t;
}

bool idle_at(const profile_timeline& timeline, pid_t tid, std::int64_t t) {
    const auto found = timeline.threads.find(tid);
    if (found == timeline.threads.end() || found->second.empty()) return false;
    const auto& marks = found->second;
    const auto after =
        std::lower_bound(marks.begin(), marks.end(), t,
                         [](const profile_timeline::mark& m, std::int64_t v) { return m.t_ns < v; });
    if (after == marks.begin()) return after->idle;
    if (after == marks.end()) return marks.back().idle;
    const auto before = std::prev(after);
    return (t - before->t_ns <= after->t_ns - t) ? before->idle : after->idle;
}

struct stack_table {
    std::map<std::string, std::size_t> index;
    std::vector<profile_stack> stacks;

    profile_stack& of(const std::vector<perf_frame>& frames) {
        // The server's own callers by their call site as well: two branches of one function that
        // call the same one are two stacks, each resolved to its own line. The innermost frame
        // stays one by its function, wherever in it the samples fell.
        std::string key;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto& f = frames[i];
            key += f.function + '\x1f' + f.dso;
            if (i > 0 && own_frame(f.function, f.dso)) key += '\x1f' + std::to_string(f.address);
            key += '\x1e';
        }
        const auto [it, added] = index.try_emplace(key, stacks.size());
        if (added) {
            profile_stack stack;
            for (const auto& f : frames)
                stack.frames.push_back(
                    {f.function, {}, std::nullopt, own_frame(f.function, f.dso), f.dso, f.address});
            if (stack.frames.empty())
                stack.frames.push_back({"[kernel]", {}, std::nullopt, false, "[kernel]", 0});
            stacks.push_back(std::move(stack));
        }
        return stacks[it->second];
    }

    std::vector<profile_stack> sorted() && {
        std::erase_if(stacks, [](const profile_stack& s) { return s.total_s() <= 0; });
        for (auto& s : stacks) {
            std::stable_sort(s.woken_by.begin(), s.woken_by.end(),
                             [](const auto& a, const auto& b) { return a.off_cpu_s > b.off_cpu_s; });
            if (s.woken_by.size() > WAKERS_KEPT) s.woken_by.resize(WAKERS_KEPT);
        }
        std::stable_sort(stacks.begin(), stacks.end(), [](const profile_stack& a, const profile_stack& b) {
            return a.total_s() > b.total_s();
        });
        return std::move(stacks);
    }
};

std::vector<profile_frame> frames_of(const std::vector<perf_frame>& frames) {
    std::vector<profile_frame> out;
    out.reserve(frames.size());
    for (const auto& f : frames)
        out.push_back({f.function, {}, std::nullopt, own_frame(f.function, f.dso), f.dso, f.address});
    return out;
}

bool same_waker(const profile_waker& a, const profile_waker& b) {
    return a.thread == b.thread && a.outside == b.outside &&
           std::equal(a.frames.begin(), a.frames.end(), b.frames.begin(), b.frames.end(),
                      [](const profile_frame& x, const profile_frame& y) {
                          return x.function == y.function && x.dso == y.dso;
                      });
}

void add_off(profile_stack& stack, double seconds, char state, const profile_waker* waker = nullptr) {
    stack.off_cpu_s += seconds;
    if (state == 'R')
        stack.preempted_s += seconds;
    else if (state == 'D')
        stack.disk_s += seconds;
    else
        stack.asleep_s += seconds;
    if (waker == nullptr || state == 'R') return;
    const auto same = std::find_if(stack.woken_by.begin(), stack.woken_by.end(),
                                   [&](const profile_waker& w) { return same_waker(w, *waker); });
    if (same != stack.woken_by.end()) {
        same->off_cpu_s += seconds;
        return;
    }
    stack.woken_by.push_back(*waker);
    stack.woken_by.back().off_cpu_s = seconds;
}

// What a thread blocked in `frames` was woken by when no thread of the server's tree woke it: a
// sleep ends by a timer, a read or a wait for input by the peer's write (the clients are outside
// the recorded tree, and only the server's threads' wakings are recorded).
std::string woken_from_outside(const std::vector<perf_frame>& frames) {
    for (const auto& f : frames) {
        if (own_frame(f.function, f.dso)) break;
        const std::string& n = f.function;
        if (n.find("sleep") != std::string::npos) return "a timer";
        for (const char* input : {"read", "recv", "poll", "select", "accept"})
            if (n.find(input) != std::string::npos) return "a client's write";
    }
    return "outside the server's tree";
}

// Where a piece of a thread's time goes: while clients waited or not, idle or not.
struct bucket {
    pid_t tid = 0;
    bool waiting = false, idle = false;
    bool operator<(const bucket& o) const {
        return std::tie(tid, waiting, idle) < std::tie(o.tid, o.waiting, o.idle);
    }
};

// One recording weighed against loadrun's timeline, a step at a time: each thread's switches
// give its whole time off a processor in every bucket, the sampled switches split that time
// among their stacks, and a bucket that no sampled switch fell in takes its thread's mix.
class weighing {
  public:
    weighing(const perf_trace& trace, const profile_timeline& timeline)
        : trace_(trace), timeline_(timeline), recorded_(timeline.recorded) {
        profile_.requested = true;
        profile_.available = true;
        profile_.gated = timeline.gated;
        profile_.wakeups_recorded = trace.wakings_recorded;
    }

    server_profile weigh() && {
        order_switches();
        total_off_time();
        order_wakings();
        take_samples();
        scale_sampled();
        spread_over_unsampled();
        return std::move(*this).finished();
    }

  private:
    // A sampled switch's time off a processor in one bucket, before it is scaled.
    struct sampled_piece {
        const perf_sample* sample;
        bucket where;
        double seconds;
        const profile_waker* waker;
    };

    bool in_recording(std::int64_t t) const { return recorded_.empty() || inside(t, recorded_); }

    std::int64_t recording_end(std::int64_t t) const {
        const auto it = std::upper_bound(recorded_.begin(), recorded_.end(), t,
                                         [](std::int64_t v, const span& s) { return v < s.second; });
        return it != recorded_.end() ? it->second : t;
    }

    // Every thread's switches, in time order: its spans off a processor.
    void order_switches() {
        for (const auto& s : trace_.switches) switches_[s.tid].push_back(s);
        for (auto& [tid, list] : switches_)
            std::stable_sort(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.t_ns < b.t_ns; });
    }

    // A span ends where the thread ran again, or where the recording stopped: perf saw nothing
    // of it after that.
    std::int64_t ran_again(pid_t tid, std::int64_t t) const {
        const std::int64_t end = recorded_.empty() ? INT64_MAX : recording_end(t);
        const auto found = switches_.find(tid);
        if (found != switches_.end())
            for (auto it = std::upper_bound(found->second.begin(), found->second.end(), t,
                                            [](std::int64_t v, const perf_switch&s) { return v < s.t_ns; });
                 it != found->second.end() && it->t_ns <= end; ++it)
                if (it->in) return it->t_ns;
        return end == INT64_MAX ? t : end;
    }

    // [from, to) of a thread cut at the edges of the waiting intervals, each piece with its bucket.
    void for_each_piece(pid_t tid, std::int64_t from, std::int64_t to,
                        const std::function<void(const bucket&, double)>& take) const {
        split(from, to, timeline_.waiting, [&](std::int64_t a, std::int64_t b, bool waiting) {
            const bucket where{tid, waiting, idle_at(timeline_, tid, a + (b - a) / 2)};
            take(where, static_cast<double>(b - a) / 1e9);
        });
    }

    // The whole off time of each bucket, from the switch records.
    void total_off_time() {
        for (const auto& [tid, list] : switches_)
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i].in) continue;
                const std::int64_t to = ran_again(tid, list[i].t_ns);
                if (to > list[i].t_ns)
                    for_each_piece(tid, list[i].t_ns, to,
                                   [&](const bucket& b, double s) { off_total_[b] += s; });
            }
    }

    // Each thread's wakings by a thread of the server's tree (or by an interrupt while one ran),
    // in time order: the first one in a span off a processor is the one that ended it.
    void order_wakings() {
        for (const auto& sample : trace_.samples)
            if (sample.type == perf_sample::kind::waking && sample.woke > 0 && in_recording(sample.t_ns))
                wakings_[sample.woke].push_back(&sample);
        for (auto& [tid, list] : wakings_)
            std::stable_sort(list.begin(), list.end(),
                             [](const auto* a, const auto* b) { return a->t_ns < b->t_ns; });
    }

    // What ended the span off a processor that `out` began and that lasted until `to`. A span that
    // ended where the recording did was ended by nothing: perf stopped seeing it.
    const profile_waker* waker_of(const perf_sample& out, std::int64_t to) {
        if (out.prev_state == 'R' || !trace_.wakings_recorded) return nullptr;
        profile_waker w;
        const auto found = wakings_.find(out.tid);
        const perf_sample* by = nullptr;
        if (found != wakings_.end()) {
            const auto it =
                std::lower_bound(found->second.begin(), found->second.end(), out.t_ns,
                                 [](const perf_sample* a, std::int64_t t) { return a->t_ns < t; });
            if (it != found->second.end() && (*it)->t_ns <= to) by = *it;
        }
        if (by != nullptr && by->interrupt) {
            w.outside = "a timer";
        } else if (by != nullptr) {
            w.frames = frames_of(by->frames);
            w.thread = by->tid;
        } else {
            if (!recorded_.empty() && to >= recording_end(out.t_ns)) return nullptr;
            w.outside = woken_from_outside(out.frames);
        }
        wakers_.push_back(std::make_unique<profile_waker>(std::move(w)));
        return wakers_.back().get();
    }

    // The recorded samples: one on a processor goes to its stack whole, a switch out is cut into
    // its buckets' pieces, scaled once every bucket's sampled time is known.
    void take_samples() {
        for (const auto& sample : trace_.samples) {
            if (!in_recording(sample.t_ns) || sample.type == perf_sample::kind::waking) continue;
            ++profile_.samples;
            if (sample.type == perf_sample::kind::on_cpu)
                take_on_cpu(sample);
            else
                take_switch_out(sample);
        }
    }

    void take_on_cpu(const perf_sample& sample) {
        const double seconds = static_cast<double>(sample.period) / 1e9;
        const bucket where{sample.tid, inside(sample.t_ns, timeline_.waiting),
                           idle_at(timeline_, sample.tid, sample.t_ns)};
        if (where.waiting && where.idle) profile_.idle_s += seconds;
        if (where.waiting && !where.idle) waiting_stacks_.of(sample.frames).on_cpu_s += seconds;
        if (!where.idle) run_stacks_.of(sample.frames).on_cpu_s += seconds;
    }

    void take_switch_out(const perf_sample& sample) {
        const std::int64_t to = ran_again(sample.tid, sample.t_ns);
        if (to <= sample.t_ns) return;
        const profile_waker* waker = waker_of(sample, to);
        for_each_piece(sample.tid, sample.t_ns, to, [&](const bucket& b, double s) {
            off_sampled_[b] += s;
            sampled_.push_back({&sample, b, s, waker});
        });
    }

    // Off time of a sampled stack: to the stacks while clients waited when they did, and to the
    // whole run's.
    void add_off_time(const sampled_piece& p, bool waiting, double seconds) {
        if (waiting) add_off(waiting_stacks_.of(p.sample->frames), seconds, p.sample->prev_state, p.waker);
        add_off(run_stacks_.of(p.sample->frames), seconds, p.sample->prev_state, p.waker);
    }

    // Each sampled piece stands for its share of its bucket's whole off time.
    void scale_sampled() {
        for (const auto& p : sampled_) {
            const double total = off_total_.count(p.where) ? off_total_[p.where] : p.seconds;
            const double scale = off_sampled_[p.where] > 0 ? total / off_sampled_[p.where] : 1.0;
            if (!p.where.idle) add_off_time(p, p.where.waiting, p.seconds * scale);
        }
    }

    // A bucket no sampled switch fell in (one in SWITCH_PERIOD carries a stack) takes the mix of
    // the stacks its thread switched out in elsewhere in the recording.
    void spread_over_unsampled() {
        std::map<pid_t, double> thread_sampled;
        for (const auto& p : sampled_) thread_sampled[p.where.tid] += p.seconds;
        for (const auto& [where, total] : off_total_) {
            if (where.waiting && where.idle) profile_.idle_s += total;
            if (where.idle || off_sampled_.count(where)) continue;
            const double of_thread = thread_sampled[where.tid];
            if (of_thread <= 0) {
                if (where.waiting) profile_.unattributed_s += total;
                continue;
            }
            for (const auto& p : sampled_)
                if (p.where.tid == where.tid) add_off_time(p, where.waiting, total * p.seconds / of_thread);
        }
    }

    // The stacks largest first, the most that are kept, and the time of those left out.
    server_profile finished() && {
        profile_.while_waiting = std::move(waiting_stacks_).sorted();
        for (std::size_t i = PROFILE_STACKS_KEPT; i < profile_.while_waiting.size(); ++i)
            profile_.left_out_s += profile_.while_waiting[i].total_s();
        if (profile_.while_waiting.size() > PROFILE_STACKS_KEPT)
            profile_.while_waiting.resize(PROFILE_STACKS_KEPT);
        if (!timeline_.gated) {
            profile_.whole_run = std::move(run_stacks_).sorted();
            if (profile_.whole_run->size() > PROFILE_STACKS_KEPT)
                profile_.whole_run->resize(PROFILE_STACKS_KEPT);
        }
        for (const auto& w : recorded_) profile_.recorded_s += static_cast<double>(w.second - w.first) / 1e9;
        return std::move(profile_);
    }

    const perf_trace& trace_;
    const profile_timeline& timeline_;
    const std::vector<span>& recorded_;
    server_profile profile_;
    stack_table waiting_stacks_, run_stacks_;
    std::map<pid_t, std::vector<perf_switch>> switches_;
    std::map<bucket, double> off_total_, off_sampled_;
    std::map<pid_t, std::vector<const perf_sample*>> wakings_;
    // Every waker found, each sampled piece of its span pointing at it.
    std::vector<std::unique_ptr<profile_waker>> wakers_;
    std::vector<sampled_piece> sampled_;
};

}  // namespace

std::vector<span> waiting_timeline(const std::vector<client_waits>& clients, std::int64_t origin_ns) {
    const auto at = [&](double t_s) { return origin_ns + static_cast<std::int64_t>(t_s * 1e9); };
    std::vector<span> spans;
    for (const auto& client : clients)
        for (std::size_t i = 0; i < client.samples.size(); ++i) {
            if (!client.samples[i].blocked_in_write) continue;
            const double until = i + 1 < client.samples.size() ? client.samples[i + 1].t_s : client.end_s;
            if (until > client.samples[i].t_s) spans.emplace_back(at(client.samples[i].t_s), at(until));
        }
    std::sort(spans.begin(), spans.end());
    std::vector<span> waiting;
    for (const auto& s : spans) {
        if (!waiting.empty() && s.first <= waiting.back().second)
            waiting.back().second = std::max(waiting.back().second, s.second);
        else
            waiting.push_back(s);
    }
    return waiting;
}

server_profile weigh_profile(const perf_trace& trace, const profile_timeline& timeline) {
    return weighing(trace, timeline).weigh();
}

}  // namespace loadrun
