#include "report/schema.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "figures/activity_shares.hpp"
#include "figures/figure_list.hpp"
#include "figures/figures.hpp"
#include "figures/profile_figures.hpp"
#include "model/status.hpp"
#include "report/report.hpp"
#include "report/shared.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

using json = nlohmann::json;

// How a field is written when it holds its type's empty value (an empty string or list, 0,
// nullopt, a block that was not measured). Every field is read alike: absent or null is that
// empty value, so the reader needs no rule of its own.
enum class when { always, not_empty, null_if_empty };

// Where a field lies, for messages: its name and the object that holds it ("clients[0]"). It
// only points at the names, which outlive it, and an element at its list: the words are put
// together only for a message, not for every number read.
struct place {
    std::string_view where;
    std::string_view name;  // the field's, or for an element its list's
    int version = REPORT_VERSION;
    const place* list = nullptr;  // an element's list
    std::size_t index = 0;

    std::string field() const {
        return list == nullptr ? std::string(name) : list->field() + "[" + std::to_string(index) + "]";
    }
    std::string path() const { return where.empty() ? field() : std::string(where) + "." + field(); }
    place element(std::size_t i) const { return {where, name, version, this, i}; }
    std::string of_where() const { return where.empty() ? std::string() : " of " + std::string(where); }
    [[noreturn]] void wrong(const char* expected) const {
        throw bad_field("the field \"" + field() + "\"" + of_where() + " is not " + expected);
    }
};

// The name a field had in a report of `version`, from the list of older names.
const char* name_in(int version, const std::string& where, const char* name) {
    for (const legacy_field& f : LEGACY_FIELDS)
        if (version <= f.last_version && where == f.where && std::strcmp(name, f.name) == 0)
            return f.old_name;
    return name;
}

// The name now of a key that a report of `version` wrote (where the keys are names, as the
// hints' figures are).
std::string name_now(int version, std::string_view where, const std::string& name) {
    for (const legacy_field& f : LEGACY_FIELDS)
        if (version <= f.last_version && where == f.where && name == f.old_name) return f.name;
    return name;
}

// The fields of `j`, at `where`, that are still written under an old name as well.
void write_old_names(std::string_view where, json& j) {
    for (const legacy_field& f : LEGACY_FIELDS)
        if (f.last_version == 0 && where == f.where && j.contains(f.name)) j[f.old_name] = j[f.name];
}

template <typename T>
struct schema_of;  // the fields of each structure, below

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};
template <typename T>
struct is_pair : std::false_type {};
template <typename A, typename B>
struct is_pair<std::pair<A, B>> : std::true_type {};

// The enums by their names.
template <typename E>
struct enum_names;
template <>
struct enum_names<client_end> {
    static constexpr const char* what = "a client's end";
    static constexpr client_end all[] = {client_end::finished, client_end::server_closed,
                                         client_end::stalled,  client_end::never_connected,
                                         client_end::failed,   client_end::stopped};
    static const char* name(client_end e) { return end_name(e); }
};
template <>
struct enum_names<server_end_kind> {
    static constexpr const char* what = "a server's end";
    static constexpr server_end_kind all[] = {server_end_kind::running, server_end_kind::exited,
                                              server_end_kind::killed, server_end_kind::external};
    static const char* name(server_end_kind e) { return end_name(e); }
};
template <>
struct enum_names<stream_kind> {
    static constexpr const char* what = "a client's stream";
    static constexpr stream_kind all[] = {stream_kind::store, stream_kind::lookup};
    static const char* name(stream_kind s) { return stream_name(s); }
};
template <>
struct enum_names<server_kind> {
    static constexpr const char* what = "a server's kind";
    static constexpr server_kind all[] = {server_kind::loadcheck, server_kind::command,
                                          server_kind::external};
    static const char* name(server_kind k) {
        return k == server_kind::loadcheck ? "loadcheck" : k == server_kind::command ? "command" : "external";
    }
};

template <typename T>
bool is_empty(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || is_vector<T>::value)
        return v.empty();
    else if constexpr (is_optional<T>::value)
        return !v.has_value();
    else if constexpr (std::is_arithmetic_v<T>)
        return v == T{};
    else if constexpr (requires { schema_of<T>::empty(v); })
        return schema_of<T>::empty(v);
    else
        return false;
}

template <typename T>
json encode(const T& v);
template <typename T>
T decode(const json& j, const place& at);

// Walks a structure's fields to write them.
struct writer {
    static constexpr bool reading = false;
    json& j;

    template <typename T>
    void operator()(const char* name, const T& v, when w = when::always) {
        if (w != when::always && is_empty(v)) {
            if (w == when::null_if_empty) j[name] = nullptr;
            return;
        }
        j[name] = encode(v);
    }
    // A field written only when `written` holds: the reader tells that case by its presence.
    template <typename T>
    bool written_if(bool written, const char* name, const T& v) {
        if (written) j[name] = encode(v);
        return written;
    }
    // An object of fields of the structure's own (not a structure of the model).
    template <typename F>
    bool object_if(bool written, const char* name, F&& fields) {
        if (!written) return false;
        writer sub{j[name]};
        sub.j = json::object();
        fields(sub);
        return true;
    }
    // A list written as an object, each element under its `key` (a name of its own), the other
    // fields of the element its value.
    template <typename E>
    void keyed(const char* name, const std::vector<E>& list, std::string E::*key) {
        json& object = j[name] = json::object();
        for (const E& e : list) object[e.*key] = encode(e);
    }
};

// Walks the same fields to read them: each into its member, through decode, the one place a
// field's value is checked.
struct reader {
    static constexpr bool reading = true;
    const json& j;
    std::string where;
    int version;
    std::string scope;  // the structure's place in LEGACY_FIELDS: a field of an older name is read by it

    const json* find(const char* name) const {
        const auto it = j.find(name_in(version, scope, name));
        return it == j.end() || it->is_null() ? nullptr : &*it;
    }
    template <typename T>
    void operator()(const char* name, T& v, when = when::always) {
        if (const json* f = find(name)) v = decode<T>(*f, {where, name, version});
    }
    template <typename T>
    bool written_if(bool, const char* name, T& v) {
        (*this)(name, v);
        return find(name) != nullptr;
    }
    template <typename F>
    bool object_if(bool, const char* name, F&& fields) {
        const json* f = find(name);
        if (f == nullptr) return false;
        const place at{where, name, version};
        if (!f->is_object()) at.wrong("an object");
        reader sub{*f, at.path(), version, scope.empty() ? std::string(name) : scope + "." + name};
        fields(sub);
        return true;
    }
    // The keys of an older report that were renamed since are read by their name now.
    template <typename E>
    void keyed(const char* name, std::vector<E>& list, std::string E::*key) {
        const json* f = find(name);
        if (f == nullptr) return;
        const place at{where, name, version};
        if (!f->is_object()) at.wrong("an object");
        const std::string at_path = at.path();
        const std::string key_scope = scope + "." + name;
        for (const auto& [k, value] : f->items()) {
            E e = decode<E>(value, {at_path, k, version});
            e.*key = name_now(version, key_scope, k);
            list.push_back(std::move(e));
        }
    }
};

template <typename T>
json encode(const T& v) {
    if constexpr (is_optional<T>::value) {
        return v ? encode(*v) : json();
    } else if constexpr (is_vector<T>::value) {
        json list = json::array();
        for (const auto& e : v) list.push_back(encode(e));
        return list;
    } else if constexpr (is_pair<T>::value) {
        return json::array({encode(v.first), encode(v.second)});
    } else if constexpr (std::is_enum_v<T>) {
        return enum_names<T>::name(v);
    } else if constexpr (std::is_same_v<T, json> || std::is_arithmetic_v<T> ||
                         std::is_same_v<T, std::string>) {
        return json(v);
    } else {
        json j = json::object();
        writer w{j};
        schema_of<T>::fields(w, v);
        if constexpr (requires { schema_of<T>::derived(j, v); }) schema_of<T>::derived(j, v);
        return j;
    }
}

// The range of each number of a report, by the field's name, for the numbers that have one
// narrower than any finite number of at most 1e18 in size: what lies outside it no run measured
// (a negative time or count, a pair that is no whole number of clients). A saved report is a
// file from anyone; nothing past here has to fear its numbers.
struct number_range {
    const char* name;
    double least, most;
};
constexpr double ANY_SECONDS = 1e9, ANY_BYTES = 1e15, ANY_COUNT = 1e15, ANY_KIB = 1e12;
constexpr number_range NUMBER_RANGES[] = {
    {"pair", 1, 1e6},
    {"round", 0, 1e6},
    {"runs", 0, 1e6},
    {"warmup", 0, 1e6},
    {"processors", 0, 1e6},
    {"exit_status", 0, 255},
    {"signal", 0, 128},
    {"pid", 0, 1e9},
    {"wall_s", 0, ANY_SECONDS},
    {"user_s", 0, ANY_SECONDS},
    {"sys_s", 0, ANY_SECONDS},
    {"cpu_s", 0, ANY_SECONDS},
    {"connect_s", 0, ANY_SECONDS},
    {"half_s", 0, ANY_SECONDS},
    {"finish_s", 0, ANY_SECONDS},
    {"waited_s", 0, ANY_SECONDS},
    {"setup_s", 0, ANY_SECONDS},
    {"run_s", 0, ANY_SECONDS},
    {"prepare_s", 0, ANY_SECONDS},
    {"seconds", 0, ANY_SECONDS},
    {"waiting_span_s", 0, ANY_SECONDS},
    {"busiest_thread_cpu_s", 0, ANY_SECONDS},
    {"other_threads_cpu_s", 0, ANY_SECONDS},
    {"max_rss_kb", 0, ANY_KIB},
    {"rss_kb", 0, ANY_KIB},
    {"bytes", 0, ANY_BYTES},
    {"bytes_sent", 0, ANY_BYTES},
    {"records", 0, ANY_BYTES},
    {"unread_max_bytes", 0, ANY_BYTES},
    {"unread_mean_bytes", 0, ANY_BYTES},
    {"unread_at_end_bytes", 0, ANY_BYTES},
    {"connect_failures", 0, ANY_COUNT},
    {"samples", 0, ANY_COUNT},
    {"waited_samples", 0, ANY_COUNT},
    {"waiting_samples", 0, ANY_COUNT},
    {"thread_samples", 0, ANY_COUNT},
    {"unreadable_thread_samples", 0, ANY_COUNT},
    {"threads", 0, ANY_COUNT},
    {"processes", 0, ANY_COUNT},
    {"max_threads", 0, ANY_COUNT},
    {"max_processes", 0, ANY_COUNT},
    {"running_waiting_for_cpu", 0, 1},
    {"busiest_thread_cores", 0, 1e6},
    {"other_threads_cores", 0, 1e6},
};

// The range of a field by its name; a list's elements have none of their own.
const number_range* range_of_field(const place& at) {
    static const std::unordered_map<std::string_view, const number_range*> ranges = [] {
        std::unordered_map<std::string_view, const number_range*> by_name;
        for (const number_range& r : NUMBER_RANGES) by_name.emplace(r.name, &r);
        return by_name;
    }();
    if (at.list != nullptr) return nullptr;
    const auto it = ranges.find(at.name);
    return it == ranges.end() ? nullptr : it->second;
}

// `v`, read from `j` at `at`, when it lies in its field's range.
template <typename T>
T in_range(T v, const json& j, const place& at) {
    const number_range* r = range_of_field(at);
    const double least = r != nullptr ? r->least : -1e18, most = r != nullptr ? r->most : 1e18;
    const auto d = static_cast<double>(v);
    if (!(d >= least && d <= most))  // a NaN too
        throw bad_field("the field \"" + at.field() + "\"" + at.of_where() + " holds " + j.dump() +
                        format(", out of its range (%g to %g)", least, most));
    return v;
}

template <typename I>
I decode_integer(const json& j, const place& at) {
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            at.wrong("a whole number in range");
        return static_cast<I>(v);
    }
    if (!j.is_number_integer())
        at.wrong(std::is_signed_v<I> ? "a whole number" : "a whole number, 0 or more");
    const auto v = j.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
        if (v < 0) at.wrong("a whole number, 0 or more");
    } else {
        if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
            at.wrong("a whole number in range");
    }
    return static_cast<I>(v);
}

template <typename T>
T decode(const json& j, const place& at) {
    if constexpr (is_optional<T>::value) {
        if (j.is_null()) return std::nullopt;
        return decode<typename T::value_type>(j, at);
    } else if constexpr (is_vector<T>::value) {
        if (!j.is_array()) at.wrong("a list");
        T list;
        list.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i)
            list.push_back(decode<typename T::value_type>(j[i], at.element(i)));
        return list;
    } else if constexpr (is_pair<T>::value) {
        if (!j.is_array() || j.size() != 2) at.wrong("a pair");
        return {decode<typename T::first_type>(j[0], at.element(0)),
                decode<typename T::second_type>(j[1], at.element(1))};
    } else if constexpr (std::is_enum_v<T>) {
        if (!j.is_string()) at.wrong("text");
        const auto name = j.get<std::string>();
        for (const T e : enum_names<T>::all)
            if (name == enum_names<T>::name(e)) return e;
        throw bad_field(std::string(enum_names<T>::what) + " \"" + name + "\" is none that loadrun knows (" +
                        at.path() + ")");
    } else if constexpr (std::is_same_v<T, json>) {
        return j;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) at.wrong("true or false");
        return j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        return in_range(decode_integer<T>(j, at), j, at);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) at.wrong("a number");
        return in_range(j.get<T>(), j, at);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) at.wrong("text");
        return j.get<std::string>();
    } else {
        if (!j.is_object()) at.wrong("an object");
        T v{};
        reader r{j, at.path(), at.version, schema_of<T>::scope};
        schema_of<T>::fields(r, v);
        return v;
    }
}

// ---- the fields of each structure ----------------------------------------------------------------
// `S` is the structure, const when it is written. Derived figures go in derived(), written only.

template <>
struct schema_of<flood_figures> {
    static constexpr const char* scope = "clients[].flood";
    template <typename IO, typename S>
    static void fields(IO& io, S& f) {
        io("bytes", f.bytes);
        io("records", f.records);
        io("seconds", f.seconds);
        io("first_start_ns", f.first_start_ns, when::not_empty);
        io("last_return_ns", f.last_return_ns, when::not_empty);
    }
    static void derived(json& j, const flood_figures& f) {
        j["mb_per_s"] = optional(mb_per_s(f));
        j["records_per_s"] = optional(records_per_s(f));
    }
};

template <>
struct schema_of<client_result> {
    static constexpr const char* scope = "clients[]";
    template <typename IO, typename S>
    static void fields(IO& io, S& c) {
        io("program", c.program);
        io("stream", c.stream);
        io("pair", c.pair);
        io("end", c.end);
        const bool exited = io.written_if(c.exited, "exit_status", c.exit_status);
        io.written_if(!c.exited, "signal", c.signal);
        if constexpr (IO::reading) c.exited = exited;
        io("wall_s", c.wall_s);
        io("user_s", c.user_s);
        io("sys_s", c.sys_s);
        io("max_rss_kb", c.max_rss_kb);  // KiB, as the kernel counts it
        io("connect_failures", c.connect_failures);
        io("connect_s", c.connect_s);
        io("half_s", c.half_s);
        io("finish_s", c.finish_s);
        // The status lines as two lists of the same length: when, and the text of each.
        std::vector<double> times;
        std::vector<std::string> texts;
        if constexpr (!IO::reading)
            for (const auto& line : c.lines) {
                times.push_back(line.at_s);
                texts.push_back(line.text);
            }
        io("progress_s", times);
        io("status_lines", texts);
        if constexpr (IO::reading) {
            if (texts.size() != times.size())
                throw bad_field("a client's \"status_lines\" and \"progress_s\" differ in length (" +
                                io.where + ")");
            for (std::size_t i = 0; i < times.size(); ++i) c.lines.push_back({times[i], texts[i]});
        }
        io("diagnosis", c.diagnosis, when::null_if_empty);
        io("stderr", c.stderr_text);
        io("bytes_sent", c.bytes_sent);
        // The wait's figures as derived from the samples; read back, they are kept as saved, since
        // the unread rows alone cannot give them again.
        saved_wait wait;
        std::vector<std::pair<double, std::uint64_t>> unread;  // (seconds since the run's start, bytes)
        if constexpr (!IO::reading) {
            const wait_figures w = wait_figures_of(c);
            wait = {w.samples, w.blocked_samples, w.waited_s};
            for (const connection_sample& s : c.sampled.samples)
                if (s.connected) unread.emplace_back(s.t_s, s.unread_bytes);
        }
        io("samples", wait.samples);
        io("waited_samples", wait.blocked_samples);
        io("waited_s", wait.waited_s);  // null: unknown, its system call could not be read
        io("unread_at_end_bytes", c.unread_at_end_bytes);
        io("unread", unread);  // one per sample while connected
        if constexpr (IO::reading) {
            c.saved = wait;
            for (const auto& [t, bytes] : unread) c.sampled.samples.push_back({t, true, bytes, false});
        }
        io("flood", c.flood, when::not_empty);
    }
    static void derived(json& j, const client_result& c) {
        j["max_rss_mib"] = mib_of_kib(c.max_rss_kb);
        const wait_figures w = wait_figures_of(c);
        j["unread_max_bytes"] = w.unread_max_bytes;
        j["unread_mean_bytes"] = w.unread_mean_bytes;
        json percent = json::array();
        for (const auto& [t, p] : percent_curve(c)) percent.push_back({t, p});
        j["percent"] = percent;
        j["last_line"] = c.lines.empty() ? json() : json(c.lines.back().text);
    }
};

template <>
struct schema_of<resource_sample> {
    static constexpr const char* scope = "server.resources.samples[]";
    template <typename IO, typename S>
    static void fields(IO& io, S& s) {
        io("t_s", s.t_s);
        io("cpu_s", s.cpu_s);
        io("rss_kb", s.rss_kb);  // KiB
        io("threads", s.threads);
        io("processes", s.processes);
    }
    static void derived(json& j, const resource_sample& s) { j["rss_mib"] = mib_of_kib(s.rss_kb); }
};

template <>
struct schema_of<server_resources> {
    static constexpr const char* scope = "server.resources";
    static bool empty(const server_resources& r) { return !r.measured || r.samples.empty(); }
    template <typename IO, typename S>
    static void fields(IO& io, S& r) {
        if constexpr (IO::reading) r.measured = true;
        io("user_s", r.user_s);
        io("sys_s", r.sys_s);
        io("samples", r.samples);
    }
    static void derived(json& j, const server_resources& r) {
        // Cores busy over the interval that ends at each sample; null where it ends none.
        const auto cores = cores_per_sample(r);
        for (std::size_t i = 0; i < r.samples.size(); ++i) j["samples"][i]["cores"] = optional(cores[i]);
    }
};

template <>
struct schema_of<activity_share> {
    static constexpr const char* scope = "server.activity_while_waiting[]";
    template <typename IO, typename S>
    static void fields(IO& io, S& s) {
        io("what", s.what);
        io("on", s.on, when::not_empty);
        io("thread_samples", s.thread_samples);  // its "share" is derived, beside the list
        io("housekeeping", s.housekeeping, when::not_empty);
        io("contended", s.contended, when::not_empty);
    }
};

// The activity's figures; its shares while clients waited lie beside it, in the server's
// "activity_while_waiting".
template <>
struct schema_of<server_activity> {
    static constexpr const char* scope = "server.activity";
    static bool empty(const server_activity& a) { return !a.measured; }
    template <typename IO, typename S>
    static void fields(IO& io, S& a) {
        if constexpr (IO::reading) a.measured = true;
        io("samples", a.samples);
        io("waiting_samples", a.waiting_samples);
        io("thread_samples", a.thread_samples);
        io("unreadable_thread_samples", a.unreadable_thread_samples);
        io("waiting_span_s", a.waiting_span_s);
        io("busiest_thread_cpu_s", a.busiest_thread_cpu_s);
        io("other_threads_cpu_s", a.other_threads_cpu_s);
        if constexpr (IO::reading)
            if (io.version < 2) {
                // Version 1 saved them in cores over the span in which clients waited.
                double busiest = 0, others = 0;
                io("busiest_thread_cores", busiest);
                io("other_threads_cores", others);
                a.busiest_thread_cpu_s = busiest * a.waiting_span_s;
                a.other_threads_cpu_s = others * a.waiting_span_s;
            }
        io("busiest_thread", a.busiest_thread);
        // Saved as the share the report shows; read back as that part of a whole of 1.
        double waiting_for_cpu = 0;
        if constexpr (!IO::reading) waiting_for_cpu = running_waiting_for_cpu_of(a);
        io("running_waiting_for_cpu", waiting_for_cpu);
        if constexpr (IO::reading) {
            a.running_waiting_ns = waiting_for_cpu;
            a.running_runnable_ns = 1;
        }
        // null when they were not measured
        std::optional<std::uint64_t> voluntary, involuntary;
        if constexpr (!IO::reading)
            if (a.switches_measured) {
                voluntary = a.voluntary_switches;
                involuntary = a.involuntary_switches;
            }
        io("voluntary_switches", voluntary);
        io("involuntary_switches", involuntary);
        if constexpr (IO::reading) {
            a.switches_measured = voluntary.has_value();
            a.voluntary_switches = voluntary.value_or(0);
            a.involuntary_switches = involuntary.value_or(0);
        }
        // 0 (absent) in a report from before the version was saved: shown as it was classified.
        io("classification_version", a.classification_version);
        io("quiet_samples", a.quiet_samples);
        io("parked_samples", a.parked_samples);
        io("parked_on", a.parked_on, when::not_empty);
        io("parked_unread_bytes", a.parked_unread_bytes);
        // null when they were not counted
        const bool calls = io.object_if(a.calls_measured, "system_calls", [&](auto& c) {
            c("read_calls", a.read_calls);
            c("write_calls", a.write_calls);
            c("read_bytes", a.read_bytes);
            c("write_bytes", a.write_bytes);
        });
        if constexpr (IO::reading) a.calls_measured = calls;
    }
    static void derived(json& j, const server_activity& a) {
        if (!j.contains("system_calls")) j["system_calls"] = nullptr;
        if (!a.calls_measured) return;
        const call_figures calls = call_figures_of(a);
        j["system_calls"].update({{"read_calls_per_mb", optional(calls.read_calls_per_mb)},
                                  {"write_calls_per_mb", optional(calls.write_calls_per_mb)},
                                  {"bytes_per_read", optional(calls.bytes_per_read)}});
    }
};

// --profile's stacks: frames innermost first, the server's own with their file and line.
template <>
struct schema_of<profile_frame> {
    static constexpr const char* scope = "server.profile.while_waiting[].frames[]";
    template <typename IO, typename S>
    static void fields(IO& io, S& f) {
        io("function", f.function);
        io("file", f.file);
        io("line", f.line, when::null_if_empty);
        io("own", f.own);
        io("inlined", f.inlined);  // false in a report written before it was said
    }
};

// Who ended a stack's time off a processor: a thread of the server's with its stack, or what did
// from outside the server's tree (`outside`, in words); `share` of the stack's off-CPU time is
// derived.
template <>
struct schema_of<profile_waker> {
    static constexpr const char* scope = "server.profile.while_waiting[].woken_by[]";
    template <typename IO, typename S>
    static void fields(IO& io, S& w) {
        io("frames", w.frames);
        io("thread", w.thread, when::null_if_empty);
        io("outside", w.outside, when::null_if_empty);
        io("off_cpu_s", w.off_cpu_s);
    }
};

template <>
struct schema_of<profile_stack> {
    static constexpr const char* scope = "server.profile.while_waiting[]";
    template <typename IO, typename S>
    static void fields(IO& io, S& s) {
        io("frames", s.frames);
        io("woken_by", s.woken_by);  // largest first; empty where the wakeups were not recorded
        io("on_cpu_s", s.on_cpu_s);
        io("off_cpu_s", s.off_cpu_s);
        io("asleep_s", s.asleep_s);
        io("disk_s", s.disk_s);
        io("preempted_s", s.preempted_s);
    }
};

// The profile: null without --profile. Each stack's share (of the thread time not idle while
// clients waited), what it was doing and its words are derived.
template <>
struct schema_of<server_profile> {
    static constexpr const char* scope = "server.profile";
    static bool empty(const server_profile& p) { return !p.requested; }
    template <typename IO, typename S>
    static void fields(IO& io, S& p) {
        if constexpr (IO::reading) p.requested = true;
        io("available", p.available);
        io("reason", p.reason, when::null_if_empty);
        io("note", p.note, when::null_if_empty);
        // ["on_cpu", "off_cpu"]; a report written before it was said recorded both, or nothing.
        std::vector<std::string> recorded;
        if (p.on_cpu_recorded) recorded.emplace_back("on_cpu");
        if (p.off_cpu_recorded) recorded.emplace_back("off_cpu");
        if (p.wakeups_recorded) recorded.emplace_back("wakeups");
        io("recorded", recorded);
        if constexpr (IO::reading) {
            const auto has = [&](const char* part) {
                return std::find(recorded.begin(), recorded.end(), part) != recorded.end();
            };
            // A profile that was taken recorded the stacks on a processor at least.
            const bool said = !recorded.empty();
            p.on_cpu_recorded = said ? has("on_cpu") : p.available;
            p.off_cpu_recorded = said ? has("off_cpu") : p.available;
            p.wakeups_recorded = has("wakeups");
        }
        io("missing", p.missing, when::null_if_empty);
        io("call_graph", p.call_graph, when::null_if_empty);  // "dwarf" or "fp"; null before it was said
        io("samples", p.samples);
        io("gated", p.gated);
        io("recorded_s", p.recorded_s);
        io("recorded_bytes", p.recorded_bytes);
        io("perf_cpu_s", p.perf_cpu_s);
        io("processing_s", p.processing_s);
        io("symbolizing_s", p.symbolizing_s);  // 0 in a report written before it was said
        io("idle_s", p.idle_s);
        io("unattributed_s", p.unattributed_s);
        io("left_out_s", p.left_out_s);
        io("while_waiting", p.while_waiting);  // largest first
        io("whole_run", p.whole_run);          // null when recorded only while clients waited
    }
    static void stacks_derived(json& list, const std::vector<profile_stack>& stacks, double busy) {
        for (std::size_t i = 0; i < stacks.size() && i < list.size(); ++i) {
            const profile_line line = describe_stack(stacks[i], busy);
            list[i].update({{"share", line.share}, {"doing", line.doing}, {"text", line.phrase}});
            auto& wakers = list[i]["woken_by"];
            for (std::size_t k = 0; k < stacks[i].woken_by.size() && k < wakers.size(); ++k)
                wakers[k]["share"] = waker_share(stacks[i], stacks[i].woken_by[k]);
        }
    }
    static void derived(json& j, const server_profile& p) {
        const double busy = profile_busy_s(p);
        j["busy_s"] = busy;
        j["recorded_mb_per_min"] = optional(recorded_mb_per_min(p));
        stacks_derived(j["while_waiting"], p.while_waiting, busy);
        if (p.whole_run) stacks_derived(j["whole_run"], *p.whole_run, profile_busy_s(p, true));
    }
};

template <>
struct schema_of<member_crash> {
    static constexpr const char* scope = "server.crashes[]";
    template <typename IO, typename S>
    static void fields(IO& io, S& m) {
        io("pid", m.pid);
        io("command", m.command);
        io("signal", m.signal);
        io("at_s", m.at_s);
        io("served", m.served);
    }
};

template <>
struct schema_of<member_left> {
    static constexpr const char* scope = "server.left_running[]";
    template <typename IO, typename S>
    static void fields(IO& io, S& m) {
        io("pid", m.pid);
        io("command", m.command);
        io("error", m.error);
    }
};

template <>
struct schema_of<member_killed> {
    static constexpr const char* scope = "server.killed_at_end[]";
    template <typename IO, typename S>
    static void fields(IO& io, S& m) {
        io("pid", m.pid);
        io("command", m.command);
    }
};

template <>
struct schema_of<server_result> {
    static constexpr const char* scope = "server";
    template <typename IO, typename S>
    static void fields(IO& io, S& s) {
        io("kind", s.kind);
        io("command", s.command, when::null_if_empty);
        io("end", s.end);
        const bool exited = io.written_if(s.exited, "exit_status", s.exit_status);
        if constexpr (IO::reading) s.exited = exited;
        io("signal", s.signal, when::not_empty);
        io("ended_s", s.ended_s, when::not_empty);
        io("ended_during_run", s.ended_during_run);
        io("after_last_client_s", s.after_last_client_s, when::not_empty);
        io("answer_to_term", s.answer_to_term, when::not_empty);
        io("needed_kill", s.needed_kill);
        io("went_background", s.went_background);
        io.object_if(s.served_by_pid != 0, "served_by", [&](auto& by) {
            by("pid", s.served_by_pid);
            by("command", s.served_by_command);
        });
        io("crashes", s.crashes);
        io("left_running", s.left_running);
        io("killed_at_end", s.killed_at_end, when::not_empty);
        io("held_by", s.held_by, when::not_empty);
        io("no_cgroup_reason", s.no_cgroup_reason, when::not_empty);
        io("run_as", s.run_as, when::not_empty);
        io("failed", s.failed);
        io.written_if(s.failed, "failure", s.failure);
        io("stderr_tail", s.stderr_tail);
        io("stdout_tail", s.stdout_tail);
        io("resolved", s.resolved, when::not_empty);
        io("stderr_path", s.stderr_path, when::not_empty);
        io("resources", s.resources, when::null_if_empty);
        io("activity", s.activity, when::null_if_empty);
        io("activity_while_waiting", s.activity.while_waiting);  // largest first
        io("profile", s.profile, when::null_if_empty);
    }
    static void derived(json& j, const server_result& s) {
        j["stopped"] = !s.answer_to_term.empty();
        if (j.contains("activity_while_waiting") && j["activity_while_waiting"].is_array())
            for (std::size_t i = 0; i < s.activity.while_waiting.size(); ++i)
                j["activity_while_waiting"][i]["share"] =
                    activity_share_of(s.activity, s.activity.while_waiting[i]);
    }
};

template <>
struct schema_of<machine_info> {
    static constexpr const char* scope = "machine";
    template <typename IO, typename S>
    static void fields(IO& io, S& m) {
        io("processors", m.processors, when::null_if_empty);
        io("cpu_flags", m.cpu_flags, when::not_empty);
        io("started_at", m.started_at, when::not_empty);
    }
};

template <>
struct schema_of<run_result> {
    static constexpr const char* scope = "";
    template <typename IO, typename S>
    static void fields(IO& io, S& run) {
        io("name", run.name);
        io("round", run.round);
        io("label", run.label);
        io("dir", run.dir);
        io("set_up", run.set_up);
        io("setup_error", run.setup_error, when::not_empty);
        io("stopped", run.stopped);
        io("stop_reason", run.stop_reason, when::not_empty);
        io("setup_s", run.setup_s);
        io("run_s", run.run_s);
        io("machine", run.machine);
        io("clients", run.clients);
        io("server", run.server);
        if constexpr (IO::reading) run.server.dir = run.dir;
        // A flood's figures per stream are derived; the time it took to make its streams is not.
        const bool flood =
            io.object_if(run.flood, "flood", [&](auto& f) { f("prepare_s", run.flood_prepare_s); });
        if constexpr (IO::reading) run.flood = flood;
        io("loadcheck", run.loadcheck, when::not_empty);  // loadcheck's own report, as it wrote it
        io("loadcheck_text", run.loadcheck_text, when::not_empty);
    }

    // A flood run's figures per stream: its senders together and the slowest, and each sender.
    static void flood_derived(json& j, const run_result& run) {
        for (const stream_kind stream : STREAMS) {
            const stream_figures f = stream_figures_of(run, stream);
            json senders = json::array();
            std::string end = "finished";
            for (const auto& c : run.clients) {
                if (c.stream != stream) continue;
                if (c.end != client_end::finished) end = end_name(c.end);
                json sender = {{"pair", c.pair}, {"end", end_name(c.end)}};
                if (c.flood)
                    sender.update({{"bytes", c.flood->bytes},
                                   {"seconds", c.flood->seconds},
                                   {"mb_per_s", optional(mb_per_s(*c.flood))},
                                   {"records_per_s", optional(records_per_s(*c.flood))}});
                senders.push_back(sender);
            }
            json part;
            part["bytes"] = f.flood_bytes;
            // Together: every byte over the span of all the senders; beside it the senders' own
            // rates added up, which versions before 2 gave as mb_per_s.
            part["seconds"] = optional(f.flood_seconds);
            part["mb_per_s"] = optional(f.flood_mb_per_s);
            part["records_per_s"] = optional(f.flood_records_per_s);
            part["sum_mb_per_s"] = optional(f.flood_sum_mb_per_s);
            part["slowest_mb_per_s"] = optional(f.slowest_mb_per_s);
            part["end"] = f.clients > 0 ? end : "not_run";
            if (senders.size() > 1) part["senders"] = senders;
            j[stream_name(stream)] = part;
        }
    }

    static void derived(json& j, const run_result& run) {
        json& server = j["server"];
        if (const server_figures f = server_figures_of(run); f.measured)
            server["resources"].update({{"cpu_s", f.cpu_s},
                                        {"startup_cpu_s", f.startup_cpu_s},
                                        {"span_s", f.span_s},
                                        {"span_cpu_s", f.span_cpu_s},
                                        {"bytes_received", f.bytes_received},
                                        {"cpu_s_per_gb", optional(f.cpu_s_per_gb)},
                                        {"cores", optional(f.cores_busy)},
                                        {"max_rss_mib", f.max_rss_mib},
                                        // KiB, the name and unit of older reports
                                        {"max_rss_kb", f.max_rss_kb},
                                        {"max_threads", f.max_threads},
                                        {"max_processes", f.max_processes}});
        if (run.server.activity.measured) {
            const thread_cores cores = thread_cores_of(run.server.activity);
            server["activity"]["busiest_thread_cores"] = optional(cores.busiest);
            server["activity"]["other_threads_cores"] = optional(cores.others);
            const switch_figures per_mb = switches_per_mb_of(run);
            server["activity"]["voluntary_switches_per_mb"] = optional(per_mb.voluntary_per_mb);
            server["activity"]["involuntary_switches_per_mb"] = optional(per_mb.involuntary_per_mb);
        }
        if (run.flood) flood_derived(j["flood"], run);
    }
};

json range_json(const std::optional<figure_range>& r) {
    if (!r) return nullptr;
    return {{"median", r->median}, {"min", r->min}, {"max", r->max}, {"rounds", r->count}};
}

// A hint's figure, under its name in the hint's "figures".
template <>
struct schema_of<hint_figure> {
    static constexpr const char* scope = "hints[].figures.*";
    template <typename IO, typename S>
    static void fields(IO& io, S& f) {
        io("value", f.value);
        io("unit", f.unit, when::not_empty);
        io("threshold", f.threshold, when::not_empty);
    }
};

template <>
struct schema_of<hint> {
    static constexpr const char* scope = "hints[]";
    template <typename IO, typename S>
    static void fields(IO& io, S& h) {
        io("id", h.id);
        io("text", h.text);
        io.keyed("figures", h.figures, &hint_figure::name);
    }
};

// A check as given (its text, parsed again when read) and what it found.
template <>
struct schema_of<check_result> {
    static constexpr const char* scope = "checks[]";
    template <typename IO, typename S>
    static void fields(IO& io, S& r) {
        std::string text = r.c.text;
        // --expect-stdout: the check's text is its expression.
        bool expect_stdout = !r.c.pattern.empty();
        io("check", text);
        io("value", r.value);
        io("passed", r.passed);
        io("expect_stdout", expect_stdout, when::not_empty);
        io("run_failed", r.of_failed_run, when::not_empty);
        // Why it was not measured, where the runs tell; of a measured value, nothing.
        std::string not_measured = r.value ? std::string() : r.not_measured;
        io("not_measured", not_measured, when::not_empty);
        if constexpr (IO::reading) {
            std::string error;
            auto parsed = expect_stdout ? stdout_check(text, error) : parse_check(text, error);
            if (!parsed) throw bad_field(format("the check '%s': %s", text.c_str(), error.c_str()));
            r.c = std::move(*parsed);
            // A saved report's text is anyone's: its reason is shown as text, and a failed run
            // never holds.
            r.not_measured = std::move(not_measured);
            if (r.of_failed_run) r.passed = false;
        }
    }
};

// A server's entry of the summary: read back for its name and command only, since --from makes
// the summary again from the runs; its figures are each the figure list's (figure_list.hpp).
template <>
struct schema_of<server_summary> {
    static constexpr const char* scope = "summary[]";
    template <typename IO, typename S>
    static void fields(IO& io, S& s) {
        io("name", s.name);
        io("command", s.command);
    }
    static void derived(json& j, const server_summary& s) {
        j["label"] = s.name;
        j["rounds_counted"] = s.rounds_counted;
        // Every figure of the summary under its owner: "store", "lookup" or "server".
        for (const figure& f : figures_in(IN_SUMMARY))
            j[f.row->owner == figure_owner::stream ? stream_name(f.stream) : "server"][f.row->key] =
                range_json(f.range(s));
        j["server_ends"] = s.bad_ends;
        j["stopped_ends"] = s.stopped_ends;
    }
};

// The invocation's own fields at the top of a report.
template <>
struct schema_of<invocation> {
    static constexpr const char* scope = "";
    template <typename IO, typename S>
    static void fields(IO& io, S& runs) {
        io("warmup", runs.warmup, when::not_empty);
        // Counted rounds asked for; "rounds" holds those that ran, all that an older report says.
        if constexpr (IO::reading) runs.runs = static_cast<int>(runs.rounds.size());
        io("runs", runs.runs);
        io("stop_reason", runs.stop_reason, when::not_empty);
        io("flood_stopped_before_start", runs.flood_stopped, when::not_empty);
        io.object_if(true, "loadrun", [&](auto& own) {
            own("user_s", runs.harness_user_s);
            own("sys_s", runs.harness_sys_s);
        });
        if constexpr (IO::reading) {
            runs.warmups_run = runs.warmup;
            // Stopped before the flood began: a flood's invocation all the same.
            if (runs.flood_stopped) runs.flood = true;
        }
    }
};

}  // namespace

json run_json(const run_result& run) { return encode(run); }

run_result run_from_json(const json& j, int version, const std::string& where) {
    const auto clients = j.is_object() ? j.find("clients") : j.end();
    if (!j.is_object() || clients == j.end() || !clients->is_array())
        throw bad_field("a run without its \"clients\"" +
                        (where.empty() ? std::string() : " (" + where + ")"));
    // The object itself is named by `where`: its fields are read as a structure's.
    reader r{j, where, version, schema_of<run_result>::scope};
    run_result run;
    schema_of<run_result>::fields(r, run);
    return run;
}

json hints_json(const std::vector<hint>& hints) { return encode(hints); }

std::vector<hint> hints_from_json(const json& j, int version) {
    return decode<std::vector<hint>>(j, {"", "hints", version});
}

json checks_json(const std::vector<check_result>& results) { return encode(results); }

std::vector<check_result> checks_from_json(const json& j) {
    return decode<std::vector<check_result>>(j, {"", "checks", REPORT_VERSION});
}

json summary_json(const std::vector<server_summary>& summary, std::size_t reference) {
    json sums = json::array();
    for (std::size_t i = 0; i < summary.size(); ++i) {
        json one = encode(summary[i]);
        // Against the reference, with whether the rounds' ratios lie on both sides of 1.
        if (i != reference)
            for (const stream_kind stream : STREAMS) {
                const stream_summary& st = summary[i].of(stream);
                json ratio = range_json(st.ratio);
                if (!ratio.is_null()) {
                    ratio["within_noise"] = st.within_noise;
                    // Derived: what the ratio tells, a winner only from rounds that agree.
                    ratio["verdict"] = ratio_call_name(st.call);
                }
                one[stream_name(stream)]["ratio"] = ratio;
            }
        write_old_names("summary[].server", one["server"]);
        sums.push_back(one);
    }
    return sums;
}

std::vector<compared_server> summary_servers_from_json(const json& j, int version) {
    std::vector<compared_server> servers;
    for (const server_summary& s : decode<std::vector<server_summary>>(j, {"", "summary", version})) {
        compared_server server;
        server.name = s.name;
        server.setup.kind = s.command == "loadcheck" ? server_kind::loadcheck : server_kind::command;
        if (s.command != "loadcheck") server.setup.command = s.command;
        servers.push_back(std::move(server));
    }
    return servers;
}

void invocation_fields_json(const invocation& runs, json& j) {
    writer w{j};
    schema_of<invocation>::fields(w, runs);
}

void invocation_fields_from_json(const json& j, invocation& runs) {
    reader r{j, "", REPORT_VERSION, schema_of<invocation>::scope};
    schema_of<invocation>::fields(r, runs);
}

json round_json(const round_result& round, const std::vector<compared_server>& servers) {
    json ran = json::array();
    for (const std::size_t s : round.order) ran.push_back(servers[s].name);
    json runs = json::array();
    for (const auto& run : round.runs) runs.push_back(run_json(run));
    return {{"round", round.number}, {"order", ran}, {"servers", runs}};
}

saved_round round_from_json(const json& j, int version, std::size_t i) {
    const place rounds{"", "rounds", version};
    const place at = rounds.element(i);
    if (!j.is_object()) at.wrong("an object");
    const std::string at_path = at.path();
    reader r{j, at_path, version, "rounds[]"};
    saved_round round;
    r("round", round.number);
    r("order", round.order);
    if (const json* servers = r.find("servers")) {
        const place list{at_path, "servers", version};
        if (!servers->is_array()) list.wrong("a list");
        for (std::size_t s = 0; s < servers->size(); ++s)
            round.runs.push_back(run_from_json((*servers)[s], version, list.element(s).path()));
    }
    return round;
}

}  // namespace loadrun
