// The options that name and grade servers: --label after --server or --vs, the labels of the
// saved reports of --from (their file's name, their folder's, or NAME=FILE), --check with a label
// before it, --expect-stdout, --sort and --reference.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "figures/checks.hpp"
#include "report/from_json.hpp"

namespace loadrun {

inline constexpr std::size_t LABEL_MOST = 64;

// Why a label cannot be one: empty when it is letters, digits, '.', '_' and '-', at most 64 of
// them, and none of the names loadrun gives its own servers (baseline, readonly, loadcheck).
std::string label_problem(std::string_view label);

// The labels of the server options in the order given: `given` is every option of --server,
// --vs and --label as it came on the command line (by its name), `labels` the values of --label
// in order. Fills the label of --server (nullopt when none) and of each --vs; an error in words.
std::string pair_labels(const std::vector<std::string>& given, const std::vector<std::string>& labels,
                        std::optional<std::string>& server_label,
                        std::vector<std::optional<std::string>>& vs_labels);

struct server_names {
    std::optional<std::string> server;           // of --server
    std::vector<std::optional<std::string>> vs;  // of each --vs, in order
};

// The --from arguments as files with their labels: NAME=FILE where the whole argument is not an
// existing file; else the file's name without ".json", or, where several files share that name,
// the name of the folder each is in. Every label made so, unique. An error in words, naming the
// argument (what a file is, and whether it is a report, the reader of reports says).
std::string saved_sources(const std::vector<std::string>& given, std::vector<report_source>& out);

// Every label a check or --reference names is a server of the invocation (`runs` the servers run
// now, `saved` those read), and no label is two servers'. An error in words.
std::string check_names(const invocation& runs, const saved_reports& saved, const std::vector<check>& checks,
                        const std::string& reference);

// The index of the server labelled `reference`; none for an empty one (the default).
std::optional<std::size_t> reference_index(const invocation& runs, const std::string& reference);

// A label made of a file's or folder's name: what a label may not hold becomes '_', at most 64.
std::string label_of_name(std::string_view name);

}  // namespace loadrun
