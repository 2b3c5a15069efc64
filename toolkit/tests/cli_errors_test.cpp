// Usage errors as the user meets them: one line, the option named, and for a typo the option
// that was most likely meant.
#include "loadgen/cli_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a small program with options like loadrun's says for `args`; empty when they parse.
std::string error_for(std::vector<std::string> args) {
    // The second argument is the program name that the "prog --help" hint repeats.
    CLI::App app{"test program", "prog"};
    std::string server, dir;
    int pairs = 1;
    bool baseline = false, keep = false;
    auto* s = app.add_option("--server", server);
    auto* d = app.add_option("--dir", dir);
    // Makes CLI11 refuse the two options together, for the last row of the table below.
    s->excludes(d);
    app.add_option("--pairs", pairs);
    app.add_flag("--baseline", baseline);
    app.add_flag("--keep", keep);
    std::reverse(args.begin(), args.end());  // CLI11 takes them from the back
    try {
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        return loadgen::cli::usage_error(app, e);
    }
    return {};
}

TEST(CliErrors, EachUsageErrorIsOneLineThatNamesTheOption) {
    struct row {
        std::vector<std::string> args;
        const char* said;
    };
    // said need only occur within the message, so "--pairs abc" checks the option's name and
    // leaves the rest of the wording open. "--sevrer=./x" shows that the value after '=' is left
    // out of the name. "--base" is four letters short of "--baseline" and still gets a suggestion,
    // while "--completely-different" gets the help hint.
    const row rows[] = {
        {{"--sever", "./x"}, "unknown option --sever (did you mean --server?)"},
        {{"--sevrer=./x"}, "unknown option --sevrer (did you mean --server?)"},
        {{"--base"}, "unknown option --base (did you mean --baseline?)"},
        {{"--keeep"}, "unknown option --keeep (did you mean --keep?)"},
        {{"--pears", "2"}, "unknown option --pears (did you mean --pairs?)"},
        {{"--dri", "/tmp"}, "unknown option --dri (did you mean --dir?)"},
        {{"-x"}, "unknown option -x (prog --help lists the options)"},
        {{"--completely-different"}, "unknown option --completely-different (prog --help lists the options)"},
        {{"./server"}, "unexpected argument './server': every value follows the option it is for"},
        {{"--pairs"}, "--pairs: needs a value"},
        {{"--pairs", "abc"}, "--pairs"},
        {{"--server", "a", "--dir", "b"}, "--server excludes --dir"},
    };
    for (const auto& r : rows) {
        const std::string said = error_for(r.args);
        EXPECT_NE(said.find(r.said), std::string::npos) << r.args.front() << ": " << said;
        EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    }
    // Guards against an error_for that reports a fault for correct arguments too.
    EXPECT_EQ(error_for({"--server", "x", "--baseline"}), "");
}

// "sevrer" becomes "server" by swapping two neighbours, which would cost 2 as separate
// substitutions. An empty word costs one insertion per letter. "pairs" and "plot" share only the
// p: three substitutions and one deletion make 4.
TEST(CliErrors, EditDistanceCountsASwapAsOneEdit) {
    EXPECT_EQ(loadgen::cli::edit_distance("server", "server"), 0U);
    EXPECT_EQ(loadgen::cli::edit_distance("sever", "server"), 1U);
    EXPECT_EQ(loadgen::cli::edit_distance("sevrer", "server"), 1U);
    EXPECT_EQ(loadgen::cli::edit_distance("", "dir"), 3U);
    EXPECT_EQ(loadgen::cli::edit_distance("pairs", "plot"), 4U);
}

}  // namespace
