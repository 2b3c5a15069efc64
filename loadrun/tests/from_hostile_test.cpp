// Saved reports are files from anyone: whatever --from is given, it ends with one line and
// status 2 or with a true report, in bounded time and memory, and leaves no output behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;
using json = nlohmann::json;

// A list nested `depth` deep: "[[[...]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class FromHostile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        saved = new loadrun_case;
        saved->run({"--server", server_command("--mode read")});
    }
    static void TearDownTestSuite() {
        delete saved;
        saved = nullptr;
    }
    void SetUp() override { ASSERT_EQ(saved->result.status, 0) << saved->out << saved->err; }

    static inline loadrun_case* saved = nullptr;

    fs::path write(const char* name, const std::string& text) const {
        fs::path file = saved->scratch / name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    // The saved report with one change made by `change`.
    fs::path mutated(const char* name, const std::function<void(json&)>& change) const {
        json report = saved->report;
        change(report);
        return write(name, report.dump());
    }
};

// Every one of these is refused in one line naming the file, with status 2, before anything is
// rendered: no output file is left, whatever was asked for.
TEST_F(FromHostile, WhatIsNoSoundReportIsRefusedInOneLineAndLeavesNothing) {
    const fs::path fifo = saved->scratch / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = saved->scratch / "folder.json";
    fs::create_directory(folder);
    fs::create_symlink(saved->scratch / "loop-b.json", saved->scratch / "loop-a.json");
    fs::create_symlink(saved->scratch / "loop-a.json", saved->scratch / "loop-b.json");
    // Larger than any report loadrun reads, without taking the disk: a file with a hole.
    const fs::path huge = saved->scratch / "huge.json";
    write("huge.json", "{");
    ASSERT_EQ(::truncate(huge.c_str(), 300'000'000), 0);
    struct row {
        fs::path file;
        std::string said;
    };
    const std::vector<row> rows{
        {fifo, "it is a FIFO, not a regular file"},
        {folder, "it is a directory, not a regular file"},
        {"/dev/zero", "it is a device, not a regular file"},
        {saved->scratch / "loop-a.json", "cannot open it: Too many levels of symbolic links"},
        {huge, "it holds 300 MB, more than the 256 MB allowed"},
        {write("empty-round.json",
               R"({"format":"loadrun-report","version":1,"rounds":[{"round":1,"servers":[]}]})"),
         "a damaged report: round 1 holds no server"},
        {mutated("deep.json", [](json& r) { r["loadcheck"] = json::parse(nested(1000)); }),
         "a damaged report: lists and objects nested more than 64 deep"},
        {write("deeper.json",
               "{\"format\":\"loadrun-report\",\"version\":1,\"clients\":" + nested(100'000) + "}"),
         "a damaged report: lists and objects nested more than 64 deep"},
        {mutated("pair.json", [](json& r) { r["clients"][0]["pair"] = 1e30; }),
         "a damaged report: the field \"pair\" of clients[0] is not a whole number"},
        {mutated("bytes.json", [](json& r) { r["clients"][0]["bytes_sent"] = -1; }),
         "a damaged report: the field \"bytes_sent\" of clients[0] is not a whole number, 0 or more"},
        {mutated("rss.json", [](json& r) { r["clients"][0]["max_rss_kb"] = 1e300; }),
         "a damaged report: the field \"max_rss_kb\" of clients[0] is not a whole number"},
        {mutated("wall.json", [](json& r) { r["clients"][0]["wall_s"] = -5; }),
         "a damaged report: the field \"wall_s\" of clients[0] holds -5, out of its range (0 to 1e+09)"},
        {mutated("no-pair.json", [](json& r) { r["clients"][0]["pair"] = 0; }),
         "a damaged report: the field \"pair\" of clients[0] holds 0, out of its range (1 to 1e+06)"},
        // The peak is the samples' (a peak saved beside them is never read back).
        {mutated("peak.json",
                 [](json& r) { r["server"]["resources"]["samples"][0]["rss_kb"] = 9'007'199'254'740'993; }),
         "a damaged report: the field \"rss_kb\" of server.resources.samples[0] holds 9007199254740993, out "
         "of "
         "its range"},
        {mutated("version.json", [](json& r) { r["version"] = 4294967297; }),
         "a report of version 4294967297"},
        {mutated("no-clients.json", [](json& r) { r["clients"] = json::array(); }),
         "a damaged report: a run that was set up without its clients"},
    };
    const fs::path out = saved->scratch / "out";
    fs::create_directory(out);
    for (const row& r : rows) {
        const auto refused =
            render_from(*saved, {"--from", r.file.string(), "--json", (out / "o.json").string(), "--csv",
                                 (out / "o.csv").string(), "--export-markdown", (out / "o.md").string(),
                                 "--html", (out / "o.html").string(), "--plot", (out / "o.png").string()});
        ASSERT_FALSE(refused.result.timed_out) << r.file;
        EXPECT_EQ(refused.result.status, 2) << r.file << "\n" << refused.err;
        EXPECT_TRUE(refused.err.starts_with("loadrun: --from " + r.file.string() + ": " + r.said))
            << r.file << "\n"
            << refused.err;
        EXPECT_EQ(testsupport::split_lines(refused.err).size(), 1U) << r.file << "\n" << refused.err;
        EXPECT_EQ(refused.out, "") << r.file;
        EXPECT_TRUE(fs::is_empty(out)) << r.file << ": " << fs::directory_iterator(out)->path();
        fs::remove_all(out);
        fs::create_directory(out);
    }
}

// A report's strings are shown on the terminal with their control characters written out, in a
// message as in the report.
TEST_F(FromHostile, ControlCharactersOfASavedReportAreWrittenOut) {
    const fs::path end =
        mutated("end.json", [](json& r) { r["clients"][0]["end"] = "\x1b]0;owned\x07\x1b[2J"; });
    const auto refused = render_from(*saved, {"--from", end.string()});
    EXPECT_EQ(refused.result.status, 2);
    EXPECT_NE(refused.err.find("\"\\x1b]0;owned\\x07\\x1b[2J\""), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;

    const fs::path label = mutated("label.json", [](json& r) {
        r["label"] = "srv \x1b[2J\r\x08";
        r["server"]["stdout_tail"] = "done\x1b]52;c;aGk=\x07\n";
    });
    const auto shown = render_from(*saved, {"--from", label.string()});
    EXPECT_EQ(shown.result.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("run: srv \\x1b[2J\\r\\x08\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("done\\x1b]52;c;aGk=\\x07\n"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find('\r'), std::string::npos) << shown.out;
}

// The profile's stacks of a saved report are the folded file's: it holds only valid UTF-8 and no
// control byte, whatever the report's names hold.
TEST_F(FromHostile, TheFoldedStacksOfASavedReportHoldNoControlByte) {
    const fs::path profiled = mutated("profiled.json", [](json& r) {
        json frame = {
            {"function", "spin\x1b[2J\x07;\n\t x"}, {"file", "s.c\x1b]0;t\x07"}, {"line", 3}, {"own", true}};
        json marks = {{"function", "\u00e9t\u202e\u009b"}, {"file", ""}, {"line", nullptr}, {"own", false}};
        r["server"]["profile"] = {
            {"available", true},
            {"samples", 2},
            {"gated", true},
            {"recorded", {"on_cpu"}},
            {"while_waiting", {{{"frames", {frame, marks}}, {"on_cpu_s", 0.25}, {"off_cpu_s", 0}}}}};
    });
    const fs::path folded = saved->scratch / "hostile.folded.log";
    const auto shown =
        render_from(*saved, {"--from", profiled.string(), "--profile-folded", folded.string()});
    ASSERT_EQ(shown.result.status, 0) << shown.err;
    const std::string text = testsupport::read_file(folded);
    EXPECT_EQ(text, "\u00e9t\\u202e\\u009b;spin\\x1b[2J\\x07:\\n\\t_x 250000\n");
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        EXPECT_FALSE(static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f) << i;
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
}

// What held a saved server, whom it ran as and what it left to be killed are shown as saved,
// their control characters written out, and the result line says what was left.
TEST_F(FromHostile, WhatASavedServerLeftIsShownAsSavedAndWrittenOut) {
    const fs::path left = mutated("left.json", [](json& r) {
        r["server"]["held_by"] = "cgroup v1";
        r["server"]["run_as"] = "nob\x1b[2Jody (uid 65534, gid 65534)";
        r["server"]["killed_at_end"] = json::array({{{"pid", 12}, {"command", "sleep\x1b]0;owned\x07 600"}},
                                                    {{"pid", 13}, {"command", "sleep 600"}}});
    });
    const auto shown = render_from(*saved, {"--from", left.string()});
    EXPECT_EQ(shown.result.status, 0) << shown.err;
    EXPECT_NE(
        shown.out.find("  2 of its processes were still running once it had ended, and were killed at the "
                       "end: pid 12 (sleep\\x1b]0;owned\\x07 600), pid 13 (sleep 600)\n"),
        std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("  it ran as nob\\x1b[2Jody (uid 65534, gid 65534)\n"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("  its processes were held in a cgroup v1 of their own\n"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("; the server left 2 processes running, killed at the end (status 0)"),
              std::string::npos)
        << shown.out;
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
}

// A saved report's long strings are cut where they are read, each with a note that says how
// long it was: every output holds the cut, the CSV's rows repeat no more than it.
TEST_F(FromHostile, LongStringsOfASavedReportAreCutWithANote) {
    const std::string label(4'000'000, 'L');
    const std::string line = "P 1" + std::string(1'000'000, '!');
    const fs::path file = mutated("long-label.json", [&](json& r) {
        r["label"] = label;
        r["clients"][0]["program"] = std::string(100'000, 'p');
        r["clients"][0]["status_lines"][0] = line;
    });
    const fs::path csv = saved->scratch / "long-label.csv";
    const fs::path again = saved->scratch / "long-label-again.json";
    const auto shown =
        render_from(*saved, {"--from", file.string(), "--csv", csv.string(), "--json", again.string()});
    ASSERT_EQ(shown.result.status, 0) << shown.err;
    const std::string note = "… (cut from 4,000,000 bytes)";
    const std::string cut = std::string(256 - note.size(), 'L') + note;
    EXPECT_NE(shown.out.find("run: " + cut + "\n"), std::string::npos) << shown.out.substr(0, 2000);
    EXPECT_EQ(shown.out.find(std::string(300, 'L')), std::string::npos);
    const std::string rows = testsupport::read_file(csv);
    EXPECT_NE(rows.find(cut), std::string::npos);
    EXPECT_NE(rows.find("… (cut from 100,000 bytes)"), std::string::npos);
    EXPECT_EQ(rows.find(std::string(300, 'L')), std::string::npos);
    EXPECT_EQ(rows.find(std::string(300, 'p')), std::string::npos);
    // The report written from it holds the cut strings, which read back as they are.
    const json written = json::parse(testsupport::read_file(again));
    EXPECT_EQ(written.at("label"), cut);
    const std::string status = written.at("clients")[0].at("status_lines")[0].get<std::string>();
    EXPECT_TRUE(status.starts_with("P 1!!!")) << status.substr(0, 40);
    EXPECT_TRUE(status.ends_with("… (cut from 1,000,003 bytes)")) << status.substr(status.size() - 40);
    EXPECT_LE(status.size(), 4096U);
    // Under the first file's name: one report is labelled by its file.
    const auto twice = render_from(*saved, {"--from", "long-label=" + again.string()});
    EXPECT_EQ(twice.out, shown.out);

    // loadcheck's own object, kept as the report holds it, has its strings cut too.
    const fs::path digest = mutated("long-digest.json", [](json& r) {
        r["server"]["kind"] = "loadcheck";
        r["loadcheck"] = {{"store", {{"sha256", std::string(10'000, 'd')}}}};
    });
    const auto compared = render_from(*saved, {"--from", digest.string(), "--from", digest.string()});
    EXPECT_NE(compared.out.find("store sha256 ddd"), std::string::npos) << compared.out << compared.err;
    EXPECT_NE(compared.out.find("… (cut from 10,000 bytes)"), std::string::npos);
    EXPECT_EQ(compared.out.find(std::string(5000, 'd')), std::string::npos);
}

// loadcheck's own object in a saved report is read only where it holds what loadcheck writes: a
// count that is no count and a digest that is no text are left out, and the rest is shown.
TEST_F(FromHostile, LoadchecksOddFindingCountsAndDigestsAreLeftOut) {
    const fs::path odd = mutated("odd-counts.json", [](json& r) {
        r["server"]["kind"] = "loadcheck";
        r["loadcheck"] = {{"finding_counts", {{"x", "many"}, {"short", 2}, {"negative", -1}}},
                          {"store", {{"xxh128", 5}, {"sha256", "ab"}}},
                          {"lookup", json::array({1})}};
    });
    // Two reports side by side: a comparison, whose text tells loadcheck's word in every round.
    const auto shown = render_from(*saved, {"--from", odd.string(), "--from", odd.string()});
    EXPECT_EQ(shown.err.find("json"), std::string::npos) << shown.err;
    EXPECT_NE(shown.out.find(": 2 findings; store sha256 ab\n"), std::string::npos) << shown.out << shown.err;
}

// A server that never listened has no clients by design: its report stays one to render.
TEST_F(FromHostile, ARunNeverSetUpWithoutClientsIsStillRead) {
    loadrun_case never;
    never.run({"--server", server_command("--mode never-listen"), "--connect-timeout", "0.5"});
    ASSERT_EQ(never.result.status, 2) << never.out << never.err;
    ASSERT_EQ(never.report.at("clients"), json::array()) << never.report.dump(2);
    // Named as it ran: a report alone is otherwise named by its file.
    const auto again = render_from(never, {"--from", "server=" + never.json.string()});
    EXPECT_EQ(again.result.status, 2) << again.err;
    EXPECT_EQ(again.out, never.out);
    EXPECT_EQ(again.err.find("damaged"), std::string::npos) << again.err;
}

}  // namespace
