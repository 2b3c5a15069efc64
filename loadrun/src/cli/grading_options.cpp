/*
 * Gives servers their labels and looks servers up by them. Typed labels from --label and NAME=FILE
 * must all pass label_problem, while labels derived from file names are bent until they fit. Each
 * of the two routes sees only its own servers, so check_names compares the names of both before
 * checks and the reference are matched against them. Apart from the lookup by index, failures come
 * back as a sentence for the user, and an empty string means success.
 */
#include "cli/grading_options.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "util/text.hpp"

namespace loadrun {

namespace {

bool exists(const std::string& path) {
    // lstat does not follow links, so a dangling symlink counts as existing and its name is not
    // split at '='.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::string label_problem(std::string_view label) {
    if (label.empty()) return "a label is letters, digits, '.', '_' and '-', not empty";
    if (label.size() > LABEL_MOST) return "a label is at most 64 characters";
    if (!std::all_of(label.begin(), label.end(), label_char))
        return "'" + std::string(label) + "': a label is letters, digits, '.', '_' and '-' only";
    // Both pass the character test above, since '.' is allowed, so they need a test of their own.
    if (label == "." || label == "..")
        return "'" + std::string(label) + "' is no label: it reads as a folder";
    // The comparison is exact: "baseline" is refused, "Baseline" is not.
    for (const char* own : {"baseline", "readonly", "loadcheck"})
        if (label == own)
            return "'" + std::string(label) + "' is the name of loadrun's own " + own + " server";
    return {};
}

// Walks the options once, remembering which server came last. For --server, --vs, --vs, --label c,
// vs_count is 2 at the label, so vs_labels becomes {nullopt, c}. On an error the slots filled so
// far stay filled.
std::string pair_labels(const std::vector<std::string>& given, const std::vector<std::string>& labels,
                        std::optional<std::string>& server_label,
                        std::vector<std::optional<std::string>>& vs_labels) {
    std::size_t next_label = 0;
    // The server a --label names: none yet, --server, or the n-th --vs.
    enum class last_kind { none, server, vs } last = last_kind::none;
    std::size_t vs_count = 0;
    std::vector<std::string> taken;
    for (const auto& option : given) {
        if (option == "--server") {
            last = last_kind::server;
        } else if (option == "--vs") {
            last = last_kind::vs;
            ++vs_count;
            // Growing here, not at the label, gives a --vs without a label its empty entry and
            // keeps vs_labels[vs_count - 1] in range.
            if (vs_labels.size() < vs_count) vs_labels.resize(vs_count);
        } else if (option == "--label") {
            if (next_label >= labels.size()) break;
            const std::string& label = labels[next_label++];
            if (last == last_kind::none) return "--label names the server of the --server or --vs before it";
            if (const std::string problem = label_problem(label); !problem.empty())
                return "--label " + problem;
            std::optional<std::string>& slot =
                last == last_kind::server ? server_label : vs_labels[vs_count - 1];
            if (slot)
                return "--label '" + label + "': one --label for each --server or --vs (that one is '" +
                       *slot + "')";
            if (std::find(taken.begin(), taken.end(), label) != taken.end())
                return "--label '" + label + "' is given twice: each server's label is its own";
            taken.push_back(label);
            slot = label;
        }
    }
    return {};
}

std::string label_of_name(std::string_view name) {
    std::string label;
    for (const char c : name) label += label_char(c) ? c : '_';
    if (label.size() > LABEL_MOST) label.resize(LABEL_MOST);
    if (label.empty() || label == "." || label == "..") label = "report";
    return label;
}

std::string saved_sources(const std::vector<std::string>& given, std::vector<report_source>& out) {
    namespace fs = std::filesystem;
    out.clear();
    for (const auto& argument : given) {
        report_source source;
        const auto eq = argument.find('=');
        // The split is at the first '=', so a path may hold more of them; "=x" has no name before
        // it and is taken as a path.
        if (!exists(argument) && eq != std::string::npos && eq > 0) {
            source.label = argument.substr(0, eq);
            source.path = argument.substr(eq + 1);
            source.named = true;
            if (std::string problem = label_problem(source.label); !problem.empty())
                return "--from " + argument + ": " + std::move(problem);
        } else {
            source.path = argument;
        }
        // What the file is, and whether it can be read, the reader of reports says.
        out.push_back(std::move(source));
    }
    // Files of the same name (alice/run.json, bob/run.json) are told apart by their folders.
    std::map<std::string, std::set<std::string>> stems;  // each stem's files (a file twice is one)
    for (const auto& s : out)
        if (!s.named)
            stems[fs::path(s.path).stem().string()].insert(fs::path(s.path).lexically_normal().string());
    std::vector<std::string> taken;
    // Typed labels are reserved before any is derived: with run.json and run=b.json, the first
    // file becomes "run-2" whatever the order.
    for (const auto& s : out)
        if (s.named) taken.push_back(s.label);
    for (auto& s : out) {
        if (s.named) continue;
        std::error_code ignored;
        // A bare "run.json" has no folder until it is made absolute, and normalizing turns ".."
        // into a real folder name. If this fails the path is empty and the label becomes "report".
        const fs::path path = fs::absolute(s.path, ignored).lexically_normal();
        const std::string stem = path.stem().string();
        std::string label =
            label_of_name(stems[stem].size() > 1 ? path.parent_path().filename().string() : stem);
        // After label_of_name only a name of loadrun's own servers can still be refused:
        // baseline.json becomes "baseline_".
        if (!label_problem(label).empty() && label.size() < LABEL_MOST) label += "_";
        std::string unique = label;
        // Cutting to 60 characters leaves room for the hyphen and three digits within LABEL_MOST.
        // The same file given twice yields "run" and "run-2".
        for (int n = 2; std::find(taken.begin(), taken.end(), unique) != taken.end(); ++n)
            unique = label.substr(0, LABEL_MOST - 4) + "-" + std::to_string(n);
        taken.push_back(unique);
        s.label = unique;
    }
    return {};
}

}  // namespace loadrun

namespace loadrun {

std::string check_names(const invocation& runs, const saved_reports& saved, const std::vector<check>& checks,
                        const std::string& reference) {
    std::vector<std::string> names;
    for (const auto* servers : {&runs.servers, &saved.runs.servers})
        for (const auto& s : *servers) {
            if (std::find(names.begin(), names.end(), s.name) != names.end())
                return "'" + s.name +
                       "' is the label of two servers: give one of them another (--label, or NAME=FILE)";
            names.push_back(s.name);
        }
    std::string known;
    for (const auto& n : names) known += (known.empty() ? "" : ", ") + n;
    const auto unknown = [&](const std::string& label) {
        return "no server is labelled " + label + " (the servers are " + known + ")";
    };
    // A check with an empty target names no server, so there is nothing to look up.
    for (const auto& c : checks)
        if (!c.target.empty() && std::find(names.begin(), names.end(), c.target) == names.end())
            return "--check '" + c.text + "': " + unknown(c.target);
    if (!reference.empty() && std::find(names.begin(), names.end(), reference) == names.end())
        return "--reference " + unknown(reference);
    return {};
}

// An unknown label also gives nullopt; check_names is what reports it. The index is a position in
// runs.servers, so judge asks for it after take_saved has settled that list.
std::optional<std::size_t> reference_index(const invocation& runs, const std::string& reference) {
    if (reference.empty()) return std::nullopt;
    for (std::size_t s = 0; s < runs.servers.size(); ++s)
        if (runs.servers[s].name == reference) return s;
    return std::nullopt;
}

}  // namespace loadrun
