// The JSON report, field by field, in one place: the writer (--json) and the reader (--from) walk
// the same list of fields of each structure, so that what is written is what is read. Adding a
// field is one line in the structure's list in schema.cpp.
//
// A document holds two kinds of field. The raw ones are what a run measured (the model's
// structures): they are written and read back. The derived ones (CPU per GB, cores per sample,
// MiB, rates, the percent curve, the summary over rounds) are written for whoever reads the file,
// and never read back: the reader rebuilds every figure from the raw fields, with the code that
// made them after the run.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures/checks.hpp"
#include "figures/compare.hpp"
#include "figures/hints.hpp"
#include "model/result.hpp"

namespace loadrun {

// What a saved report says it is: readers refuse a document without this format, or of a
// version they do not read.
inline constexpr const char* REPORT_FORMAT = "loadrun-report";
inline constexpr int REPORT_VERSION = 2;
inline constexpr int OLDEST_REPORT_VERSION = 1;

// Fields that older reports hold under another name: the one list of them (a server figure of the
// summary still written under its old name too is its row's, figure_list.hpp). `where` is the field's place
// in the document, or in a run's object for the fields of a run ("clients[]", "server.resources"): the reader
// of each structure reads a field by its old name in a report of that version.
struct legacy_field {
    const char* where;
    const char* old_name;
    const char* name;  // what it is called now
    int last_version;  // the last version whose writer used old_name instead
};
inline constexpr legacy_field LEGACY_FIELDS[] = {
    // The share of samples that found a client blocked, not a share of time.
    {"hints[].figures", "waited_share", "blocked_sample_share", 1},
    // Version 1's summary had no label of its own: "label" held the command.
    {"summary[]", "label", "command", 1},
    // The memory hint's growth, in MiB, under the name it had before it said its unit.
    {"hints[].figures", "rss_growth_mb", "rss_growth_mib", 2},
};

// A field of the wrong kind or shape: the message names the field and where it lies
// ("the field \"wall_s\" of clients[0] is not a number").
struct bad_field : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A report's text parsed as json::parse parses it (discarded when it is not JSON), but for the
// lists that hold most of a long run (the server's samples, each client's unread rows, progress
// times and status lines, the profile's stacks, the activity's shares): those are read into their
// values as they are parsed and held as bytes, which the functions below read as they read the
// lists. The document of a long run then costs about what the run does, not the tree of every
// value in it. Its nesting is not checked here.
nlohmann::json parse_document(std::string_view text);

// While one lives, the documents made on this thread leave their bulky lists out, into `lists`
// (json_document in report.hpp); the model they are made of must then outlive `lists`.
class lists_left_out {
  public:
    using lists = std::vector<std::function<void(const std::function<void(const nlohmann::json&)>&)>>;
    explicit lists_left_out(lists& into);
    ~lists_left_out();
    lists_left_out(const lists_left_out&) = delete;
    lists_left_out& operator=(const lists_left_out&) = delete;

  private:
    lists* before_;
};

// A run: its raw fields and, beside them, its derived figures.
nlohmann::json run_json(const run_result& run);
// A run read back from its raw fields; `where` names it in messages ("rounds[1].servers[0]").
run_result run_from_json(const nlohmann::json& j, int version, const std::string& where);

nlohmann::json hints_json(const std::vector<hint>& hints);
std::vector<hint> hints_from_json(const nlohmann::json& j, int version);

// [{"check": text as given, "value": number or null, "passed": bool}, ...]
nlohmann::json checks_json(const std::vector<check_result>& results);
std::vector<check_result> checks_from_json(const nlohmann::json& j);

// Every server's medians and ranges over the rounds: derived, never read back but for the names
// of the servers of a report stopped before any round. Every server but the `reference` (the
// invocation's reference_of()) has its ratio to it.
nlohmann::json summary_json(const std::vector<server_summary>& summary, std::size_t reference);
std::vector<compared_server> summary_servers_from_json(const nlohmann::json& j, int version);

// A round of a comparison: its number, the servers in the order they ran (by name), and a run
// of each in the servers' order.
nlohmann::json round_json(const round_result& round, const std::vector<compared_server>& servers);
struct saved_round {
    int number = 0;
    std::vector<std::string> order;
    std::vector<run_result> runs;
};
saved_round round_from_json(const nlohmann::json& j, int version, std::size_t index);

// The fields of the invocation that are neither a run nor derived: rounds asked for, warm-up,
// what stopped it, loadrun's own CPU time.
void invocation_fields_json(const invocation& runs, nlohmann::json& j);
void invocation_fields_from_json(const nlohmann::json& j, invocation& runs);

}  // namespace loadrun
