// The output table against what is made from it: --help, the plan's checks before a run, the
// manual's list, and the kinds of CSV row --help names against those the CSV holds.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/execute.hpp"
#include "cli/options.hpp"
#include "cli/outputs.hpp"
#include "cli/plan.hpp"
#include "report/exporter.hpp"
#include "report/from_json.hpp"

namespace {

using namespace loadrun;

std::string file_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string help_text() {
    std::vector<std::string> words{"loadrun", "--help"};
    std::vector<char*> argv;
    argv.reserve(words.size());
    for (auto& w : words) argv.push_back(w.data());
    options opt;
    testing::internal::CaptureStdout();
    const auto status = parse_options(static_cast<int>(argv.size()), argv.data(), opt);
    std::string help = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    return help;
}

// The first cell of every record of a CSV (a line break inside quotes is a cell's).
std::set<std::string> csv_kinds(const std::string& csv) {
    std::set<std::string> kinds;
    std::string cell;
    bool quoted = false, first = true, header = true;
    for (const char c : csv) {
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == ',' || c == '\n')) {
            if (first && !header) kinds.insert(cell);
            first = c == '\n';
            header = header && c != '\n';
            cell.clear();
            continue;
        }
        if (first) cell += c;
    }
    return kinds;
}

TEST(OutputTable, HelpOffersEveryOutputAndNamesTheCsvKindsTheCsvHolds) {
    const std::string help = help_text();
    for (const output_row& row : output_table())
        EXPECT_NE(help.find(row.option + " " + row.value), std::string::npos) << row.option;

    // A saved flood with the grading table has a row of every kind.
    saved_reports saved;
    ASSERT_EQ(read_report_text(file_text(FLOOD_REPORT_FIXTURE), saved), "");
    invocation runs;
    rubric given;
    take_saved(runs, saved, given, false);
    const judgement judged = judge(runs, given, {}, saved);
    const report_input in{runs, judged.summary, judged.verdict, "/nonexistent"};
    const std::set<std::string> written = csv_kinds(csv_exporter()->render(in).bytes);

    std::smatch said;
    ASSERT_TRUE(std::regex_search(help, said, std::regex(R"(column kind: ([a-z, ]+)\))"))) << help;
    std::set<std::string> offered;
    std::stringstream list(said[1].str());
    for (std::string kind; std::getline(list >> std::ws, kind, ',');) offered.insert(kind);
    EXPECT_EQ(offered, written);
}

TEST(OutputTable, EveryOutputIsCheckedBeforeTheRun) {
    for (const output_row& row : output_table()) {
        options opt;
        opt.from = {FLOOD_REPORT_FIXTURE};  // nothing to run, so nothing else to find first
        opt.*row.path = "/nonexistent-loadrun-dir/out";
        plan p;
        EXPECT_NE(make_plan(opt, p).find("/nonexistent-loadrun-dir/out"), std::string::npos) << row.option;
    }
}

// The manual's synopsis of saved reports lists every output, and each has its entry.
TEST(OutputTable, TheManualListsEveryOutput) {
    const std::string page = file_text(LOADRUN_MAN_PAGE);
    std::smatch line;
    ASSERT_TRUE(std::regex_search(page, line, std::regex(R"(\n\*loadrun\* \*--from\*[^\n]*)")));
    std::set<std::string> listed;
    const std::string synopsis = line.str();
    const std::regex option(R"(\[\*(--[a-z-]+)\*)");
    for (auto it = std::sregex_iterator(synopsis.begin(), synopsis.end(), option);
         it != std::sregex_iterator(); ++it)
        if ((*it)[1] != "--check" && (*it)[1] != "--sort") listed.insert((*it)[1]);
    std::set<std::string> table;
    for (const output_row& row : output_table()) {
        table.insert(row.option);
        EXPECT_NE(page.find("\n*" + row.option + "* _"), std::string::npos) << row.option << " has no entry";
    }
    EXPECT_EQ(listed, table);
}

}  // namespace
