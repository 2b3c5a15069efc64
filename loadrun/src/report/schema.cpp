#include "report/schema.hpp"

#include <algorithm>
#include <cmath>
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
#include "util/shown_text.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// The most bytes a saved report's strings keep (string_bound below): a name or a label, a
// server's or a client's output, any other text.
constexpr std::size_t NAME_MOST = 256, OUTPUT_MOST = std::size_t{64} * 1024, TEXT_MOST = 4096;

using json = nlohmann::json;

// How a field is written when it holds its type's empty value (an empty string or list, 0,
// nullopt, a block that was not measured). Every field is read alike: absent or null is that
// empty value, so the reader needs no rule of its own.
enum class when { always, not_empty, null_if_empty };

// Where a field lies, for messages: its name and the object that holds it ("clients[0]"). It
// only points at the names, which outlive it, and an element at its list: the words are put
// together only for a message, not for every number read.
struct place {
    // The path of the holder, without the field. It is a view, so the string behind it must be a
    // named one that lives as long as the place, not the temporary that path() returns.
    std::string_view where;
    std::string_view name;  // the field's, or for an element its list's
    int version = REPORT_VERSION;
    // Set by element() to the place it was called on, which must therefore stay alive while the
    // element's place is in use; null for a field of an object.
    const place* list = nullptr;  // an element's list
    std::size_t index = 0;

    // Recurses through the lists, so elements of elements come out right: the second number of the
    // fifth row of "unread" is "unread[4][1]".
    std::string field() const {
        return list == nullptr ? std::string(name) : list->field() + "[" + std::to_string(index) + "]";
    }
    // Puts the holder in front once, however deep the element lies: "clients[0].unread[4][1]".
    std::string path() const { return where.empty() ? field() : std::string(where) + "." + field(); }
    // Keeps the list's own name and holder, so range_of_field must look at `list`, not at the
    // name, to tell an element from the list's field.
    place element(std::size_t i) const { return {where, name, version, this, i}; }
    std::string of_where() const { return where.empty() ? std::string() : " of " + std::string(where); }
    // Ends the read with, for instance, "the field "pair" of clients[0] is not a whole number". As
    // it does not return, the callers go on below it as if their test had held.
    [[noreturn]] void wrong(const char* expected) const {
        throw bad_field("the field \"" + field() + "\"" + of_where() + " is not " + expected);
    }
};

// The name a field had in a report of `version`, from the list of older names.
const char* name_in(int version, const std::string& where, const char* name) {
    // An entry holds for reports up to and including its last_version: one with last_version 1
    // gives the old name for version 1 and is passed over for version 2. `where` is the scope
    // without indexes, such as "clients[]", not the path of one element.
    for (const legacy_field& f : LEGACY_FIELDS)
        if (version <= f.last_version && where == f.where && std::strcmp(name, f.name) == 0)
            return f.old_name;
    // Not renamed, or renamed before this version: the name stands as it is.
    return name;
}

// The name now of a key that a report of `version` wrote (where the keys are names, as the
// hints' figures are).
std::string name_now(int version, std::string_view where, const std::string& name) {
    // The reverse of name_in, needed where a key is itself data to keep and not a field the reader
    // asks for.
    for (const legacy_field& f : LEGACY_FIELDS)
        if (version <= f.last_version && where == f.where && name == f.old_name) return f.name;
    return name;
}

// A server figure of the summary is written under the name it had before as well, its row's old
// metric name after the owner's.
void write_old_figure_names(json& server) {
    constexpr std::string_view owner = "server.";
    for (const figure_row& row : figure_rows()) {
        const std::string_view old = row.old_name;
        if (row.owner == figure_owner::server && old.starts_with(owner) && server.contains(row.key))
            server[std::string(old.substr(owner.size()))] = server[row.key];
    }
}

// A specialization gives `scope`, its place in LEGACY_FIELDS, and fields(), run for both
// directions. It may add empty(), which lets when::not_empty and null_if_empty leave the structure
// out, and derived(), run only when writing.
template <typename T>
struct schema_of;  // the fields of each structure, below

// These traits pick the branch for a template's instances in is_empty, encode and decode, where a
// plain std::is_same_v cannot name them all.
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
// decode() finds an enum's value by comparing the text with name() of each entry in `all`. A value
// added to the enum but not to `all` would still be written, and the report would then be refused
// when read.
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

// An optional is empty only without a value: one that holds 0 is not, while a plain 0 or false is.
// A type that fits no branch, such as an enum or a structure without empty(), counts as not empty
// and is written whatever its `when`.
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

// Declared ahead of writer and reader, which call them, while their definitions in turn build a
// writer or a reader for nested structures.
template <typename T>
json encode(const T& v);
template <typename T>
T decode(const json& j, const place& at);

// The lists a document made to be written leaves out (lists_left_out), on this thread.
using element_out = json_document::element_out;
using list_out = std::function<void(const element_out&)>;
thread_local std::vector<list_out>* left_out = nullptr;

// A left-out list's place in the tree: a binary value of this subtype holding the list's number,
// which no parsed report holds.
constexpr std::uint64_t LEFT_OUT_SUBTYPE = 0x4c52;  // "LR"

// A list given element by element by `each`: the list itself, or where lists are left out, the
// place of `each`, which then gives the elements when the document is written.
json list_json(list_out each) {
    if (left_out == nullptr) {
        json list = json::array();
        each([&list](const json& e) { list.push_back(e); });
        return list;
    }
    const std::uint64_t number = left_out->size();
    left_out->push_back(std::move(each));
    std::vector<std::uint8_t> bytes(sizeof number);
    std::memcpy(bytes.data(), &number, sizeof number);
    return json::binary(std::move(bytes), LEFT_OUT_SUBTYPE);
}

// Walks a structure's fields to write them.
struct writer {
    // Lets fields() choose by `if constexpr`. A plain `if` would not do: the structure is const
    // when written, and an assignment to it would not compile even in a branch that is not taken.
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
    // A list of many elements, given one by one by `each` (list_json): left out of a document
    // made to be written.
    template <typename F>
    void list(const char* name, F each) {
        j[name] = list_json(list_out(std::move(each)));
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
    // The object being read is held by reference, so it must outlive the reader.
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
            e.*key = cut_text(name_now(version, key_scope, k), NAME_MOST);
            list.push_back(std::move(e));
        }
    }
};

template <typename T>
json encode(const T& v) {
    if constexpr (is_optional<T>::value) {
        // A missing value becomes null, even for a field marked when::always; to have no key at
        // all it takes when::not_empty.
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
        // After fields(), because derived() adds to lists and objects that fields() has just put
        // into `j`, such as the cores of each sample.
        if constexpr (requires { schema_of<T>::derived(j, v); }) schema_of<T>::derived(j, v);
        return j;
    }
}

// The range of each number of a report, by the field's name, for the numbers that have one
// narrower than any finite number of at most 1e18 in size: what lies outside it no run measured
// (a negative time or count, a pair that is no whole number of clients). A saved report is a
// file from anyone; nothing past here has to fear its numbers.
struct number_range {
    // The bare name of the field, without its structure: an entry holds wherever that name is
    // read, so "pid" covers a crash, a process left running and "served_by" alike. A new field
    // that reuses a listed name takes over its range.
    const char* name;
    // Both ends belong to the range.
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
    {"sample_interval_s", 0, ANY_SECONDS},
    {"kept_interval_s", 0, ANY_SECONDS},
    {"sample_read_s", 0, ANY_SECONDS},
    {"most_threads_read", 0, ANY_COUNT},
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
    {"clients_cpu_wait_share", 0, 1},
    {"runnable_mean", 0, 1e6},
    {"busiest_thread_cores", 0, 1e6},
    {"other_threads_cores", 0, 1e6},
};

// The range of a field by its name; a list's elements have none of their own.
const number_range* range_of_field(const place& at) {
    // Built once, at the first number read. The keys are views of the names in NUMBER_RANGES,
    // which last as long as the program; emplace would keep the first of two entries with one
    // name.
    static const std::unordered_map<std::string_view, const number_range*> ranges = [] {
        std::unordered_map<std::string_view, const number_range*> by_name;
        for (const number_range& r : NUMBER_RANGES) by_name.emplace(r.name, &r);
        return by_name;
    }();
    // An element carries its list's name, so without this test it would be held to a range meant
    // for a single number of that name.
    if (at.list != nullptr) return nullptr;
    const auto it = ranges.find(at.name);
    return it == ranges.end() ? nullptr : it->second;
}

// `v`, read from `j` at `at`, when it lies in its field's range.
template <typename T>
T in_range(T v, const json& j, const place& at) {
    const number_range* r = range_of_field(at);
    // Without an entry only the size is limited, to 1e18 either way. That is below the largest
    // 64-bit integers, so a whole number that its type could hold can still be refused here.
    const double least = r != nullptr ? r->least : -1e18, most = r != nullptr ? r->most : 1e18;
    // The conversion may round a large integer, which does not matter against bounds this wide.
    // The test below asks for "not inside" because a NaN compares false with both bounds. A "pair"
    // of 0 fails 0 >= 1 and gives "holds 0, out of its range (1 to 1e+06)".
    const auto d = static_cast<double>(v);
    if (!(d >= least && d <= most))  // a NaN too
        throw bad_field("the field \"" + at.field() + "\"" + at.of_where() + " holds " + j.dump() +
                        format(", out of its range (%g to %g)", least, most));
    return v;
}

// The most bytes a string of a saved report keeps, by the field's name (a list's elements by the
// list's); a longer one is cut with a note (cut_text). A name or a label that every row of a
// table repeats is kept short; a server's or a client's output as long as loadrun keeps it of a
// run; loadcheck's own text as long as loadrun reads it.
struct string_bound {
    const char* name;
    std::size_t most;
};
constexpr string_bound STRING_BOUNDS[] = {
    {"label", NAME_MOST},
    {"name", NAME_MOST},
    {"order", NAME_MOST},
    {"program", NAME_MOST},
    {"what", NAME_MOST},
    {"on", NAME_MOST},
    {"id", NAME_MOST},
    {"unit", NAME_MOST},
    {"stderr_tail", OUTPUT_MOST},
    {"stdout_tail", OUTPUT_MOST},
    {"stderr", OUTPUT_MOST},
    {"text", OUTPUT_MOST},
    {"loadcheck_text", std::size_t{16} * 1024 * 1024},
};

std::size_t string_most(const place& at) {
    for (const string_bound& b : STRING_BOUNDS)
        if (at.name == b.name) return b.most;
    return TEXT_MOST;
}

// An object kept as the report holds it (loadcheck's own), with its strings and keys cut as the
// report's own are; it nests no deeper than the document, whose depth was checked.
json cut_strings(const json& j) {
    if (j.is_string()) return cut_text(j.get_ref<const std::string&>(), TEXT_MOST);
    if (j.is_array()) {
        json list = json::array();
        for (const json& e : j) list.push_back(cut_strings(e));
        return list;
    }
    if (j.is_object()) {
        json object = json::object();
        for (const auto& [key, value] : j.items()) object[cut_text(key, NAME_MOST)] = cut_strings(value);
        return object;
    }
    return j;
}

// Checks that the number fits `I` before it is cast, as a cast would silently change it:
// 3000000000 is refused for a 32-bit int, whose largest value is 2147483647. A number written with
// a fraction or exponent, even 4.0, is not a whole number here.
template <typename I>
I decode_integer(const json& j, const place& at) {
    // The parser keeps whole numbers of 0 or more as unsigned. They are compared as such, since
    // one above the largest int64 would turn negative if it were fetched as signed.
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            at.wrong("a whole number in range");
        return static_cast<I>(v);
    }
    if (!j.is_number_integer())
        at.wrong(std::is_signed_v<I> ? "a whole number" : "a whole number, 0 or more");
    // What is left is stored as signed: a negative number, or one that was put into the JSON from
    // a signed variable.
    const auto v = j.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
        if (v < 0) at.wrong("a whole number, 0 or more");
    } else {
        if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
            at.wrong("a whole number in range");
    }
    return static_cast<I>(v);
}

// The lists of a report that hold most of a long run (the server's samples, each client's unread
// rows, progress times and status lines, the profile's stacks, the activity's shares) are read
// into their values while the text is parsed (parse_document), not kept as a tree of JSON values:
// the document holds them as bytes, tagged as what they are.
enum bulk_tag : std::uint64_t {
    BULK_VALUES = 1,  // the values, one after the other (put_bulk)
    BULK_REFUSED = 2  // the first element that could not be read: its index, then its JSON text
};
template <typename T>
constexpr bool is_bulk =
    std::is_same_v<T, resource_sample> || std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, std::pair<double, std::uint64_t>> || std::is_same_v<T, profile_stack> ||
    std::is_same_v<T, activity_share>;

template <typename T>
void put_bulk(std::vector<std::uint8_t>& bytes, const T& v);
template <typename T>
void get_bulk(const std::vector<std::uint8_t>& bytes, std::size_t& at, T& v);

// A structure's fields one after the other: plain ones only, as the lists' elements have (a
// structure whose fields read or write apart, by IO::reading, does not compile here).
struct bulk_out {
    std::vector<std::uint8_t>& bytes;
    template <typename V>
    void operator()(const char*, const V& v, when = when::always) {
        put_bulk(bytes, v);
    }
};
struct bulk_in {
    const std::vector<std::uint8_t>& bytes;
    std::size_t& at;
    template <typename V>
    void operator()(const char*, V& v, when = when::always) {
        get_bulk(bytes, at, v);
    }
};

template <typename T>
void put_bulk(std::vector<std::uint8_t>& bytes, const T& v) {
    if constexpr (is_pair<T>::value) {
        put_bulk(bytes, v.first);
        put_bulk(bytes, v.second);
    } else if constexpr (std::is_same_v<T, std::string>) {
        put_bulk(bytes, static_cast<std::uint64_t>(v.size()));
        bytes.insert(bytes.end(), v.begin(), v.end());
    } else if constexpr (is_vector<T>::value) {
        put_bulk(bytes, static_cast<std::uint64_t>(v.size()));
        for (const auto& e : v) put_bulk(bytes, e);
    } else if constexpr (is_optional<T>::value) {
        put_bulk(bytes, v.has_value());
        if (v) put_bulk(bytes, *v);
    } else if constexpr (std::is_arithmetic_v<T>) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&v);
        bytes.insert(bytes.end(), raw, raw + sizeof(T));
    } else {
        bulk_out out{bytes};
        schema_of<T>::fields(out, v);
    }
}

// One value from `bytes` at `at`, which moves past it; they were written by put_bulk.
template <typename T>
void get_bulk(const std::vector<std::uint8_t>& bytes, std::size_t& at, T& v) {
    if constexpr (is_pair<T>::value) {
        get_bulk(bytes, at, v.first);
        get_bulk(bytes, at, v.second);
    } else if constexpr (std::is_same_v<T, std::string>) {
        std::uint64_t size = 0;
        get_bulk(bytes, at, size);
        if (size > bytes.size() - at) throw bad_field("a list read aside is cut short");
        v.assign(reinterpret_cast<const char*>(bytes.data() + at), size);
        at += size;
    } else if constexpr (is_vector<T>::value) {
        std::uint64_t size = 0;
        get_bulk(bytes, at, size);
        if (size > bytes.size() - at) throw bad_field("a list read aside is cut short");
        v.resize(size);
        for (auto& e : v) get_bulk(bytes, at, e);
    } else if constexpr (is_optional<T>::value) {
        bool has = false;
        get_bulk(bytes, at, has);
        if (has) get_bulk(bytes, at, v.emplace());
    } else if constexpr (std::is_arithmetic_v<T>) {
        if (sizeof(T) > bytes.size() - at) throw bad_field("a list read aside is cut short");
        std::memcpy(&v, bytes.data() + at, sizeof(T));
        at += sizeof(T);
    } else {
        bulk_in in{bytes, at};
        schema_of<T>::fields(in, v);
    }
}

// A list that parse_document read aside: its values, or the message of its first element that
// could not be read, given now that its place is known.
template <typename T>
std::vector<T> decode_bulk(const json& j, const place& at) {
    const auto& bytes = j.get_binary();
    std::size_t offset = 0;
    if (bytes.subtype() == BULK_REFUSED) {
        std::uint64_t index = 0;
        get_bulk(bytes, offset, index);
        const json element =
            json::parse(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end(), nullptr, false);
        decode<T>(element, at.element(index));  // throws, as it did when it was parsed
        at.wrong("a list");
    }
    std::vector<T> list;
    while (offset < bytes.size()) get_bulk(bytes, offset, list.emplace_back());
    return list;
}

template <typename T>
T decode(const json& j, const place& at) {
    if constexpr (is_optional<T>::value) {
        if (j.is_null()) return std::nullopt;
        return decode<typename T::value_type>(j, at);
    } else if constexpr (is_vector<T>::value) {
        if constexpr (is_bulk<typename T::value_type>)
            if (j.is_binary()) return decode_bulk<typename T::value_type>(j, at);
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
        const auto& name = j.get_ref<const std::string&>();
        for (const T e : enum_names<T>::all)
            if (name == enum_names<T>::name(e)) return e;
        throw bad_field(std::string(enum_names<T>::what) + " \"" + cut_text(name, NAME_MOST) +
                        "\" is none that loadrun knows (" + at.path() + ")");
    } else if constexpr (std::is_same_v<T, json>) {
        return cut_strings(j);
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
        return cut_text(j.get_ref<const std::string&>(), string_most(at));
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
        // Left out when 0, and then read back as 0.
        io("first_start_ns", f.first_start_ns, when::not_empty);
        io("last_return_ns", f.last_return_ns, when::not_empty);
    }
    // Rates follow from the bytes, records and seconds above, so they are written for whoever
    // reads the JSON and computed again after loading.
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
        if constexpr (!IO::reading) {
            io.list("progress_s", [&c](const element_out& out) {
                for (const auto& line : c.lines) out(encode(line.at_s));
            });
            io.list("status_lines", [&c](const element_out& out) {
                for (const auto& line : c.lines) out(encode(line.text));
            });
        } else {
            std::vector<double> times;
            std::vector<std::string> texts;
            io("progress_s", times);
            io("status_lines", texts);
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
        if constexpr (!IO::reading) {
            wait = wait_figures_of(c);  // its counts, the shares left to derive again
        }
        io("samples", wait.samples);
        io("waited_samples", wait.blocked_samples);
        io("waited_s", wait.waited_s);  // null: unknown, its system call could not be read
        io("unread_at_end_bytes", c.unread_at_end_bytes);
        // One row per sample while connected: (seconds since the run's start, bytes).
        if constexpr (!IO::reading) {
            io.list("unread", [&c](const element_out& out) {
                for (const connection_sample& s : c.sampled.samples)
                    if (s.connected) out(encode(std::pair<double, std::uint64_t>(s.t_s, s.unread_bytes)));
            });
        } else {
            std::vector<std::pair<double, std::uint64_t>> unread;
            io("unread", unread);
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
        j["percent"] = list_json([&c](const element_out& out) {
            for (const auto& [t, p] : percent_curve(c)) out(json{t, p});
        });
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
        io("minor_faults", s.minor_faults, when::not_empty);
    }
    static void derived(json& j, const resource_sample& s) { j["rss_mib"] = mib_of_kib(s.rss_kb); }
};

template <>
struct schema_of<server_resources> {
    static constexpr const char* scope = "server.resources";
    template <typename IO, typename S>
    static void fields(IO& io, S& r) {
        io("user_s", r.user_s);
        io("sys_s", r.sys_s);
        if constexpr (IO::reading) {
            io("samples", r.samples);
        } else {
            // Beside each sample's own fields, derived: the cores busy over the interval that
            // ends at it, null where it ends none.
            io.list("samples", [&r](const element_out& out) {
                const auto cores = cores_per_sample(r);
                for (std::size_t i = 0; i < r.samples.size(); ++i) {
                    json sample = encode(r.samples[i]);
                    sample["cores"] = optional(cores[i]);
                    out(sample);
                }
            });
        }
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
        // The samples' pace, absent from reports saved before it was kept.
        io("sample_interval_s", a.asked_interval_s, when::not_empty);
        io("kept_interval_s", a.kept_interval_s, when::not_empty);
        io("sample_read_s", a.sample_read_s, when::not_empty);
        io("most_threads_read", a.most_threads_read, when::not_empty);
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
            c("listening_read_calls", a.listening_read_calls);
            c("listening_read_bytes", a.listening_read_bytes);
        });
        if constexpr (IO::reading) a.calls_measured = calls;
    }
    // The calls per MB need what the clients delivered: the run's (schema_of<run_result>).
    static void derived(json& j, const server_activity&) {
        if (!j.contains("system_calls")) j["system_calls"] = nullptr;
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
        if constexpr (IO::reading) {
            io("while_waiting", p.while_waiting);
            io("whole_run", p.whole_run);
        } else {
            // Largest first; whole_run is null when recorded only while clients waited.
            io.list("while_waiting",
                    [&p](const element_out& out) { stacks_out(out, p.while_waiting, profile_busy_s(p)); });
            if (p.whole_run)
                io.list("whole_run", [&p](const element_out& out) {
                    stacks_out(out, *p.whole_run, profile_busy_s(p, true));
                });
            else
                io("whole_run", p.whole_run);
        }
    }
    // Each stack with, derived beside its own fields, its share, what it was doing and its words,
    // and each of its wakers' share of its time off a processor.
    static void stacks_out(const element_out& out, const std::vector<profile_stack>& stacks, double busy) {
        for (const profile_stack& stack : stacks) {
            json j = encode(stack);
            const profile_line line = describe_stack(stack, busy);
            j.update({{"share", line.share}, {"doing", line.doing}, {"text", line.phrase}});
            auto& wakers = j["woken_by"];
            for (std::size_t k = 0; k < stack.woken_by.size() && k < wakers.size(); ++k)
                wakers[k]["share"] = waker_share(stack, stack.woken_by[k]);
            out(j);
        }
    }
    static void derived(json& j, const server_profile& p) {
        j["busy_s"] = profile_busy_s(p);
        j["recorded_mb_per_min"] = optional(recorded_mb_per_min(p));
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
        // Largest first, each with its share derived beside its own fields.
        if constexpr (IO::reading) {
            io("activity_while_waiting", s.activity.while_waiting);
        } else {
            io.list("activity_while_waiting", [&s](const element_out& out) {
                const std::int64_t all = activity_samples_of(s.activity);
                for (const activity_share& share : s.activity.while_waiting) {
                    json j = encode(share);
                    j["share"] = activity_share_of(share, all);
                    out(j);
                }
            });
        }
        io("profile", s.profile, when::null_if_empty);
    }
    static void derived(json& j, const server_result& s) { j["stopped"] = !s.answer_to_term.empty(); }
};

template <>
struct schema_of<machine_info> {
    static constexpr const char* scope = "machine";
    template <typename IO, typename S>
    static void fields(IO& io, S& m) {
        io("processors", m.processors, when::null_if_empty);
        io("cpu_flags", m.cpu_flags, when::not_empty);
        io("started_at", m.started_at, when::not_empty);
        // null when it was not measured (a report from before it was saved)
        const bool load = io.object_if(m.load_measured, "load", [&](auto& l) {
            l("runnable_mean", m.runnable_mean);
            l("clients_cpu_wait_share", m.clients_cpu_wait_share);
        });
        if constexpr (IO::reading) m.load_measured = load;
    }
    static void derived(json& j, const machine_info& m) {
        if (!j.contains("load")) j["load"] = nullptr;
        if (const auto busy = busy_machine_of(m)) j["load"]["busy"] = busy->busy;
    }
};

template <>
struct schema_of<run_result> {
    // Empty because a run is the root for its fields: nested scopes such as "server" and
    // "clients[]" begin at the run, not at the round that holds it.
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
        // The server block has no directory of its own in the report, so it is taken from the run;
        // "dir" must be read before this.
        if constexpr (IO::reading) run.server.dir = run.dir;
        // A flood's figures per stream are derived; the time it took to make its streams is not.
        const bool flood =
            io.object_if(run.flood, "flood", [&](auto& f) { f("prepare_s", run.flood_prepare_s); });
        // An object in the report means the run was a flood. When writing, the same object is
        // filled further by flood_derived().
        if constexpr (IO::reading) run.flood = flood;
        io("loadcheck", run.loadcheck, when::not_empty);  // loadcheck's own report, as it wrote it
        io("loadcheck_text", run.loadcheck_text, when::not_empty);
    }

    // A flood run's figures per stream: its senders together and the slowest, and each sender.
    static void flood_derived(json& j, const run_result& run) {
        for (const stream_kind stream : STREAMS) {
            const stream_figures f = stream_figures_of(run, stream);
            json senders = json::array();
            // Stays "finished" only if each sender of the stream finished. With several other ends
            // the last in the clients' order is shown: finished, stalled, failed gives "failed".
            std::string end = "finished";
            for (const auto& c : run.clients) {
                if (c.stream != stream) continue;
                if (c.end != client_end::finished) end = end_name(c.end);
                json sender = {{"pair", c.pair}, {"end", end_name(c.end)}};
                // A sender without figures, one that did not get as far as reporting them, is
                // listed with its pair and end alone.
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
            // Two senders that each move 100 MB in 1 s, one after the other, give 200 MB over 2 s:
            // 100 MB/s here and 200 MB/s in sum_mb_per_s.
            part["mb_per_s"] = optional(f.flood_mb_per_s);
            part["records_per_s"] = optional(f.flood_records_per_s);
            part["sum_mb_per_s"] = optional(f.flood_sum_mb_per_s);
            part["slowest_mb_per_s"] = optional(f.slowest_mb_per_s);
            // With no client on this stream the loop leaves "finished" standing, which would be
            // untrue, hence the test.
            part["end"] = f.clients > 0 ? end : "not_run";
            // With a single sender the list would only say the same as the stream's own figures.
            if (senders.size() > 1) part["senders"] = senders;
            j[stream_name(stream)] = part;
        }
    }

    static void derived(json& j, const run_result& run) {
        json& server = j["server"];
        if (const std::optional<server_figures> f = server_figures_of(run)) {
            json& resources = server["resources"];
            // Every server figure of the figure list, as in one run; beside them what they come from.
            for (const figure_row& row : figure_rows()) {
                if (!row.of_run) continue;
                const std::optional<double> value = row.of_run(run, *f);
                resources[row.key] = value && row.whole
                                         ? json(static_cast<std::int64_t>(std::llround(*value)))
                                         : optional(value);
            }
            resources.update({{"span_s", f->span_s},
                              {"span_cpu_s", f->span_cpu_s},
                              {"bytes_received", f->bytes_received},
                              // KiB, the name and unit of older reports
                              {"max_rss_kb", f->max_rss_kb},
                              {"max_processes", f->max_processes}});
        }
        if (run.server.activity.measured) {
            const thread_cores cores = thread_cores_of(run.server.activity);
            server["activity"]["busiest_thread_cores"] = optional(cores.busiest);
            server["activity"]["other_threads_cores"] = optional(cores.others);
            const switch_figures per_mb = switches_per_mb_of(run);
            server["activity"]["voluntary_switches_per_mb"] = optional(per_mb.voluntary_per_mb);
            server["activity"]["involuntary_switches_per_mb"] = optional(per_mb.involuntary_per_mb);
            if (run.server.activity.calls_measured) {
                const call_figures calls = call_figures_of(run);
                server["activity"]["system_calls"].update(
                    {{"read_calls_per_mb", optional(calls.read_calls_per_mb)},
                     {"write_calls_per_mb", optional(calls.write_calls_per_mb)},
                     {"bytes_per_read", optional(calls.bytes_per_read)},
                     {"per_mb_of", calls.write_calls_per_mb ? json(calls_per_mb_of(calls)) : json(nullptr)}});
            }
        }
        if (run.flood) flood_derived(j["flood"], run);
    }
};

json range_json(const std::optional<figure_range>& r) {
    // No range, as when no round gave the figure, is null rather than zeros that would look
    // measured.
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
        io("explains", h.explains, when::not_empty);
        io("explains_from", h.explains_from, when::not_empty);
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

// A tree of JSON values built from the parser's events, as json::parse builds it (a key given
// twice keeps its last value).
// (A json held by value is taken to throw from the members made for it; none of them is called
// where a throw may not pass.)
// NOLINTNEXTLINE(bugprone-exception-escape)
class tree_builder {
  public:
    json root;

    bool open() const { return !containers_.empty(); }
    void value(json&& v) { *slot() = std::move(v); }
    void start(json&& container, bool object) {
        json* at = slot();
        *at = std::move(container);
        containers_.push_back(at);
        path_.emplace_back(object ? "" : "[]");
    }
    void end() {
        containers_.pop_back();
        path_.pop_back();
    }
    void key(std::string& k) { path_.back() = std::move(k); }
    // Where the next value goes: each open object's key, "[]" for a list.
    const std::vector<std::string>& path() const { return path_; }

  private:
    json* slot() {
        if (containers_.empty()) return &root;
        json& in = *containers_.back();
        if (in.is_array()) return &in.emplace_back();
        return &in[path_.back()];
    }
    // Each a value of its parent that is not added to while it is open, so it stays in place.
    std::vector<json*> containers_;
    std::vector<std::string> path_;
};

// The lists parse_document reads aside, by where they lie in a run.
enum class bulk_list { none, samples, unread, times, texts, stacks, shares, derived };

bulk_list bulk_list_at(const std::vector<std::string>& path) {
    // Where a run lies: the document itself, the runs beside it, each server of each round.
    static const std::vector<std::vector<std::string>> runs = {
        {}, {"baseline"}, {"readonly"}, {"rounds", "[]", "servers", "[]"}};
    static const std::pair<std::vector<std::string>, bulk_list> lists[] = {
        {{"server", "resources", "samples"}, bulk_list::samples},
        {{"clients", "[]", "unread"}, bulk_list::unread},
        {{"clients", "[]", "progress_s"}, bulk_list::times},
        {{"clients", "[]", "status_lines"}, bulk_list::texts},
        {{"server", "profile", "while_waiting"}, bulk_list::stacks},
        {{"server", "profile", "whole_run"}, bulk_list::stacks},
        {{"server", "activity_while_waiting"}, bulk_list::shares},
        {{"clients", "[]", "percent"}, bulk_list::derived},  // written only, never read back
    };
    for (const auto& run : runs) {
        if (path.size() <= run.size() || !std::equal(run.begin(), run.end(), path.begin())) continue;
        for (const auto& [tail, list] : lists)
            if (path.size() == run.size() + tail.size() &&
                std::equal(tail.begin(), tail.end(), path.begin() + static_cast<std::ptrdiff_t>(run.size())))
                return list;
    }
    return bulk_list::none;
}

// The parser's events into a tree, but for the lists above, whose elements are each read as it
// ends (by the same decode as the tree's) and kept as bytes.
// NOLINTNEXTLINE(bugprone-exception-escape): as tree_builder
class document_builder : public nlohmann::json_sax<json> {
  public:
    tree_builder tree;

    bool null() override { return scalar(json()); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override { return scalar(json(std::move(v))); }
    bool binary(binary_t& v) override { return scalar(json::binary(std::move(v))); }
    bool key(string_t& k) override {
        (list_ != bulk_list::none ? element_ : tree).key(k);
        return true;
    }
    bool start_object(std::size_t) override { return start(json::object(), true); }
    bool start_array(std::size_t) override { return start(json::array(), false); }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool scalar(json&& v) {
        if (list_ == bulk_list::none)
            tree.value(std::move(v));
        else if (element_.open())
            element_.value(std::move(v));
        else
            take(v);
        return true;
    }
    bool start(json&& container, bool object) {
        if (list_ != bulk_list::none) {
            element_.start(std::move(container), object);
            return true;
        }
        if (!object) {
            // Found where the run's reader looks for it.
            if ((list_ = bulk_list_at(tree.path())) != bulk_list::none) {
                bytes_.clear();
                index_ = 0;
                refused_ = false;
                return true;
            }
        }
        tree.start(std::move(container), object);
        return true;
    }
    bool end() {
        if (list_ == bulk_list::none) {
            tree.end();
            return true;
        }
        if (element_.open()) {
            element_.end();
            if (!element_.open()) {
                take(element_.root);
                element_.root = json();
            }
            return true;
        }
        // The list itself ends: into the tree in its place.
        if (list_ != bulk_list::derived) {
            bytes_.shrink_to_fit();
            tree.value(json::binary(std::move(bytes_), refused_ ? BULK_REFUSED : BULK_VALUES));
        }
        bytes_ = {};
        list_ = bulk_list::none;
        return true;
    }
    template <typename T>
    void read_one(const json& element) {
        // Named as the reader names the list, for its elements' bounds.
        const place list{"", name_of(list_), REPORT_VERSION};
        put_bulk(bytes_, decode<T>(element, list.element(index_)));
    }
    static const char* name_of(bulk_list list) {
        switch (list) {
            case bulk_list::samples:
                return "samples";
            case bulk_list::unread:
                return "unread";
            case bulk_list::times:
                return "progress_s";
            case bulk_list::texts:
                return "status_lines";
            case bulk_list::stacks:
                return "while_waiting";
            case bulk_list::shares:
                return "activity_while_waiting";
            case bulk_list::none:
            case bulk_list::derived:
                break;
        }
        return "";
    }
    void take(const json& element) {
        if (refused_ || list_ == bulk_list::derived) return;
        try {
            switch (list_) {
                case bulk_list::samples:
                    read_one<resource_sample>(element);
                    break;
                case bulk_list::unread:
                    read_one<std::pair<double, std::uint64_t>>(element);
                    break;
                case bulk_list::times:
                    read_one<double>(element);
                    break;
                case bulk_list::texts:
                    read_one<std::string>(element);
                    break;
                case bulk_list::stacks:
                    read_one<profile_stack>(element);
                    break;
                case bulk_list::shares:
                    read_one<activity_share>(element);
                    break;
                case bulk_list::none:
                case bulk_list::derived:
                    break;
            }
            ++index_;
        } catch (const bad_field&) {
            refuse(element);
        } catch (const json::exception&) {
            refuse(element);
        }
    }
    // The element is read again, for its message, when the reader knows where it lies.
    void refuse(const json& element) {
        refused_ = true;
        bytes_.clear();
        put_bulk(bytes_, static_cast<std::uint64_t>(index_));
        const std::string text = element.dump(-1, ' ', false, json::error_handler_t::replace);
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }

    bulk_list list_ = bulk_list::none;
    tree_builder element_;
    std::vector<std::uint8_t> bytes_;
    std::size_t index_ = 0;
    bool refused_ = false;
};

}  // namespace

json parse_document(std::string_view text) {
    document_builder builder;
    if (!json::sax_parse(text.begin(), text.end(), &builder)) return json(json::value_t::discarded);
    return std::move(builder.tree.root);
}

lists_left_out::lists_left_out(lists& into) : before_(left_out) { left_out = &into; }
lists_left_out::~lists_left_out() { left_out = before_; }

std::optional<std::size_t> left_out_list(const json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    std::uint64_t number = 0;
    if (!bytes.has_subtype() || bytes.subtype() != LEFT_OUT_SUBTYPE || bytes.size() != sizeof number)
        return std::nullopt;
    std::memcpy(&number, bytes.data(), sizeof number);
    return static_cast<std::size_t>(number);
}

json run_json(const run_result& run) { return encode(run); }

run_result run_from_json(const json& j, int version, const std::string& where) {
    // The one field a run cannot do without. The reader would take a missing or null list as a run
    // without clients, so an unrelated object such as {} would pass for a run; it is refused here
    // instead.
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
        write_old_figure_names(one["server"]);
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
    // round.order holds indexes into `servers`, each of which must be valid. Names are written
    // instead: the order 1, 0 of servers "a" and "b" becomes ["b", "a"].
    json ran = json::array();
    for (const std::size_t s : round.order) ran.push_back(servers[s].name);
    json runs = json::array();
    for (const auto& run : round.runs) runs.push_back(run_json(run));
    return {{"round", round.number}, {"order", ran}, {"servers", runs}};
}

saved_round round_from_json(const json& j, int version, std::size_t i) {
    // Needs a name of its own: `at` points to it for its path, such as "rounds[2]". The index `i`
    // serves only that.
    const place rounds{"", "rounds", version};
    const place at = rounds.element(i);
    if (!j.is_object()) at.wrong("an object");
    const std::string at_path = at.path();
    reader r{j, at_path, version, "rounds[]"};
    saved_round round;
    r("round", round.number);
    // The order stays a list of names here; it is not turned back into indexes.
    r("order", round.order);
    if (const json* servers = r.find("servers")) {
        const place list{at_path, "servers", version};
        if (!servers->is_array()) list.wrong("a list");
        // Each run is told its full path, such as "rounds[2].servers[0]", so that a message about
        // one of its fields says which run it was in.
        for (std::size_t s = 0; s < servers->size(); ++s)
            round.runs.push_back(run_from_json((*servers)[s], version, list.element(s).path()));
    }
    return round;
}

}  // namespace loadrun
