// cli/: argv to one checked plan of the invocation. The options as given, parsed by CLI11.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/grading_options.hpp"

namespace loadrun {

inline constexpr int EXIT_SETUP = 2;
inline constexpr int MOST_PAIRS = 64;

struct options {
    std::string server;
    bool server_given = false;
    std::string dir;
    bool baseline = false;
    std::string bin;
    double connect_timeout_s = 10;
    double stall_timeout_s = 30;
    double timeout_s = 0;
    double grace_s = 2;
    double sample_interval_s = 0.1;
    std::string json_path, csv_path, plot_path, html_path;
    std::vector<std::string> from;
    bool keep = false;
    bool no_shell = false;
    int pairs = 1;
    int runs = 1;
    int warmup = 0;
    std::vector<std::string> vs;
    std::string markdown_path;
    std::vector<std::string> checks;
    bool flood = false;
    std::string write_size;
    bool sha256 = false;
    std::string server_user;  // --server-user
    // Grading: --label after --server or --vs (paired into `names`), --expect-stdout, --sort and
    // --reference.
    std::vector<std::string> labels, expect_stdout;
    server_names names;
    std::string sort, reference;
    bool profile = false;             // --profile
    std::string profile_folded_path;  // --profile-folded
    std::string junit_path;           // --junit
};

// Parses argv into `opt`, with the checks each option makes alone and the options that do not go
// with --from. nullopt to go on, or the exit status to end with (--help, a usage error).
std::optional<int> parse_options(int argc, char** argv, options& opt);

// "loadrun: MESSAGE" on standard error; the status of a set-up error.
int fail_setup(const std::string& message);

}  // namespace loadrun
