// The HTML report rendered in a real browser: the page of a run, of a comparison over rounds and
// of saved reports shows the document's figures and charts, loads nothing and logs nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "browser.hpp"
#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

// Where the page carries its report.
const std::string REPORT_TAG = "<script type=\"application/json\" id=\"loadrun-report\">";

// What every page must be, whatever it shows: self-contained, quiet, drawn.
void expect_page(const std::string& html, const rendered_page& page, const std::vector<std::string>& charts) {
    // Nothing refers to a place on the network.
    static const std::regex remote(R"((src|href|action|url)\s*[=(]\s*["']?\s*(https?:)?//)",
                                   std::regex::icase);
    EXPECT_FALSE(std::regex_search(html, remote)) << "the page refers to the network";
    // No address at all, but in the report's own strings (what a server wrote could hold one).
    const auto data = html.find(REPORT_TAG), data_end = html.find("</script>", data);
    ASSERT_NE(data, std::string::npos);
    const std::string code = html.substr(0, data) + html.substr(data_end);
    for (const char* scheme : {"http://", "https://", "ftp://", "file://"})
        EXPECT_EQ(code.find(scheme), std::string::npos) << scheme;
    EXPECT_NE(html.find("Content-Security-Policy\" content=\"default-src 'none'"), std::string::npos);
    // No console message at all: no error, no load the page's policy refused.
    EXPECT_EQ(page.console, std::vector<std::string>{});
    EXPECT_NE(page.dom.find("data-rendered=\"yes\""), std::string::npos)
        << "the page's script did not finish";
    for (const std::string& chart : charts) {
        std::smatch found;
        const std::regex drawn("data-chart=\"" + chart +
                               "\" data-points=\"([0-9]+)\"><figcaption>[^<]*</figcaption>" +
                               "<div class=\"canvas-box\"><canvas");
        ASSERT_TRUE(std::regex_search(page.dom, found, drawn)) << "no chart " << chart;
        EXPECT_GT(std::stoi(found[1]), 0) << chart;
    }
    EXPECT_GT(page.colours, 8U) << "the screenshot is all but blank";
}

std::string fixed(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// The figure as the page shows it: "12.34 s".
std::string seconds_shown(const nlohmann::json& v) { return ">" + fixed(v.get<double>(), 2) + " s<"; }

// The document the page carries is the one --json wrote.
nlohmann::json carried(const std::string& html) {
    const auto from = html.find(REPORT_TAG);
    if (from == std::string::npos) return nullptr;
    const auto begin = from + REPORT_TAG.size();
    return nlohmann::json::parse(html.substr(begin, html.find("</script>", begin) - begin));
}

// The page `html` carrying `report` in place of its own, written to `to`: its text.
std::string page_carrying(const fs::path& html, const nlohmann::json& report, const fs::path& to) {
    std::string text = testsupport::read_file(html);
    const auto begin = text.find(REPORT_TAG) + REPORT_TAG.size();
    text.replace(begin, text.find("</script>", begin) - begin, report.dump());
    testsupport::write_file(to, text);
    return text;
}

// What the page shows as text: its DOM without the documents it carries, the script, and the
// excerpts of what the server wrote (<pre>), which are shown as they were.
std::string shown_text(std::string dom) {
    for (const auto& [open, close] :
         {std::pair<std::string, std::string>{"<script", "</script>"}, {"<pre", "</pre>"}})
        for (auto at = dom.find(open); at != std::string::npos; at = dom.find(open, at)) {
            const auto end = dom.find(close, at);
            dom.erase(at, end == std::string::npos ? std::string::npos : end + close.size() - at);
        }
    return dom;
}

// The line of the text report that holds `needle`, without its indentation.
std::string text_line(const std::string& text, const std::string& needle) {
    for (const auto& line : testsupport::split_lines(text))
        if (const auto at = line.find(needle); at != std::string::npos)
            return line.substr(line.find_first_not_of(' '));
    return {};
}

// The view the page carries beside the report.
nlohmann::json carried_view(const std::string& html) {
    const std::string open = "<script type=\"application/json\" id=\"loadrun-view\">";
    const auto from = html.find(open);
    if (from == std::string::npos) return nullptr;
    const auto begin = from + open.size();
    return nlohmann::json::parse(html.substr(begin, html.find("</script>", begin) - begin));
}

class HtmlReport : public ::testing::Test {
  protected:
    void SetUp() override {
        chromium = find_chromium();
        if (chromium.empty())
            GTEST_SKIP()
                << "no browser: install Debian's chromium (scripts/bootstrap.sh) or set LOADGEN_CHROMIUM";
    }
    std::string chromium;
    temp_dir browser_dir;
};

TEST_F(HtmlReport, ThePageOfARunShowsTheFiguresOfTheJsonAndItsCharts) {
    loadrun_case run;
    const fs::path html = run.scratch / "run.html";
    run.run({"--server", server_command("--mode read --rate 2"), "--baseline", "--html", html.string()},
            120s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const std::string text = testsupport::read_file(html);
    EXPECT_EQ(carried(text), run.report);
    const auto page = render_page(chromium, html, browser_dir.path());
    expect_page(text, page, {"progress", "unread", "cores", "memory", "threads"});
    EXPECT_NE(page.dom.find("data-status=\"0\""), std::string::npos);
    EXPECT_NE(page.dom.find("result: every client finished (status 0)"), std::string::npos);
    for (const auto* clients : {&run.report.at("clients"), &run.report.at("baseline").at("clients")})
        for (const auto& c : *clients)
            EXPECT_NE(page.dom.find(seconds_shown(c.at("wall_s"))), std::string::npos)
                << c.at("program") << " " << c.at("wall_s");
    EXPECT_NE(page.dom.find("Against the baseline (loadcheck)"), std::string::npos);
    EXPECT_NE(page.dom.find("no findings"), std::string::npos) << "loadcheck's word on the baseline";
}

TEST_F(HtmlReport, ThePageOfAFailedRunSaysWhatWentWrongFirst) {
    loadrun_case run;
    const fs::path html = run.scratch / "failed.html";
    run.run({"--server", server_command("--mode close --stream store --bytes 50000"), "--check",
             "store.wall_s < 1000", "--html", html.string()});
    ASSERT_EQ(run.result.status, 1) << run.out << run.err;
    const auto page = render_page(chromium, html, browser_dir.path());
    // The store client never finished: no curve reaches 100, no figure to finish, and the page
    // still draws everything else.
    expect_page(testsupport::read_file(html), page, {"progress", "cores", "memory"});
    const auto verdict = page.dom.find("data-status=\"1\"");
    ASSERT_NE(verdict, std::string::npos);
    EXPECT_LT(verdict, page.dom.find("<section")) << "the verdict comes first";
    const auto& store = run.client("storeload");
    EXPECT_EQ(store.at("end"), "server_closed");
    EXPECT_NE(page.dom.find(">server_closed<"), std::string::npos);
    EXPECT_NE(page.dom.find(store.at("diagnosis").get<std::string>()), std::string::npos)
        << store.at("diagnosis");
    EXPECT_NE(page.dom.find(run.report.at("result").get<std::string>()), std::string::npos);
    EXPECT_NE(page.dom.find("class=\"fail\">✗</span>"), std::string::npos) << "a check that did not hold";
}

TEST_F(HtmlReport, FieldsThePageDoesNotKnowAreShownAndAbsentOnesLeftOut) {
    loadrun_case run;
    const fs::path html = run.scratch / "run.html";
    run.run({"--server", server_command("--mode read"), "--html", html.string()});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    // The same page carrying a report with what other versions of loadrun add, and without
    // what some leave out.
    nlohmann::json report = carried(testsupport::read_file(html));
    report["server"]["hints"] = {"the server reads one connection at a time"};
    report["server"]["queue_depth"] = {{"state", "sleeping"}};
    report["server"]["stdout_tail"] = "listening\nready\n";
    report["clients"][1].erase("percent");
    report["clients"][1].erase("unread");
    report["server"]["resources"].erase("samples");
    const fs::path changed = run.scratch / "changed.html";
    const std::string page_text = page_carrying(html, report, changed);
    const auto page = render_page(chromium, changed, browser_dir.path());
    expect_page(page_text, page, {"progress"});
    EXPECT_NE(page.dom.find("<h2>Hints</h2>"), std::string::npos);
    EXPECT_NE(page.dom.find("the server reads one connection at a time"), std::string::npos);
    EXPECT_NE(page.dom.find("<code>queue depth</code>: state sleeping"), std::string::npos);
    EXPECT_NE(page.dom.find("<pre>listening\nready\n</pre>"), std::string::npos);
    EXPECT_NE(page.dom.find("data-chart=\"cores\" data-points=\"0\""), std::string::npos)
        << "no samples, no curve";
}

// The shares of a phrase of the text, "asleep in clock_nanosleep 71 %, running 18 %", as rows.
using share_rows = std::vector<std::pair<std::string, std::string>>;
share_rows text_shares(const std::string& phrase) {
    share_rows rows;
    static const std::regex item(R"((.+?) ([0-9.]+ %)(, |$))");
    for (auto at = std::sregex_iterator(phrase.begin(), phrase.end(), item); at != std::sregex_iterator();
         ++at)
        rows.emplace_back((*at)[1].str(), (*at)[2].str());
    return rows;
}

// The rows of the page's activity table of one side, "own" or "housekeeping".
share_rows page_shares(const std::string& dom, const std::string& side) {
    share_rows rows;
    const auto from = dom.find("data-activity=\"" + side + "\"");
    if (from == std::string::npos) return rows;
    const std::string body = dom.substr(from, dom.find("</tbody>", from) - from);
    static const std::regex row(R"(<tr><td class="text">([^<]*)</td><td>([^<]*)</td></tr>)");
    for (auto at = std::sregex_iterator(body.begin(), body.end(), row); at != std::sregex_iterator(); ++at)
        rows.emplace_back((*at)[1].str(), (*at)[2].str());
    return rows;
}

// The page's activity rows are the shares of the text's phrases, a row each: the phrase after
// the line's "): ".
void expect_text_shares(const std::string& text, const std::string& dom) {
    for (const auto& [needle, side] :
         {std::pair<std::string, std::string>{"while its clients waited (", "own"},
          {"apart, the runtime's housekeeping (", "housekeeping"}}) {
        const std::string line = text_line(text, needle);
        const share_rows told = line.empty() ? share_rows{} : text_shares(line.substr(line.find("): ") + 3));
        EXPECT_EQ(page_shares(dom, side), told) << side << ": " << line;
    }
}

// A saved report's activity, which its page shows as the text does: the calls a user looks for
// named, the runtime's housekeeping apart.
TEST_F(HtmlReport, TheActivityNamesTheCallsLookedForAndKeepsTheHousekeepingApart) {
    loadrun_case run;
    run.run({"--server", server_command("--mode read")});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    nlohmann::json report = run.report;
    // An activity of about `value` of the thread-samples: its share is derived from the counts.
    const auto share = [](const char* what, double value) {
        return nlohmann::json{{"what", what}, {"thread_samples", std::lround(value * 10'000)}};
    };
    nlohmann::json list = nlohmann::json::array(
        {share("running", 0.5), share("idle", 0.2), share("read", 0.05), share("accept", 0.04),
         share("poll", 0.03), share("mmap", 0.03), share("brk", 0.02), share("fsync", 0.01),
         share("write", 0.004), share("getpid", 0.0001)});
    nlohmann::json housekeeping = share("nanosleep", 0.1);
    housekeeping["housekeeping"] = true;
    list.push_back(housekeeping);
    report["server"]["activity_while_waiting"] = list;
    report["server"]["activity"]["waiting_samples"] = 40;
    report["server"]["activity"]["thread_samples"] = 80;
    const fs::path saved = run.scratch / "changed.json";
    testsupport::write_file(saved, report.dump());
    const fs::path html = run.scratch / "changed.html";
    const auto from = render_from(run, {"--from", saved.string(), "--html", html.string()});
    ASSERT_EQ(from.result.status, 0) << from.out << from.err;
    const auto page = render_page(chromium, html, browser_dir.path());
    expect_page(testsupport::read_file(html), page, {});
    EXPECT_NE(page.dom.find("What its threads did while its clients waited"), std::string::npos);
    // fsync is 1 % of the busy thread-samples: named, though six larger come before it.
    EXPECT_NE(page.dom.find("<td class=\"text\">fsync</td>"), std::string::npos) << page.dom;
    EXPECT_EQ(page.dom.find("<td class=\"text\">write</td>"), std::string::npos);
    EXPECT_EQ(page.dom.find("<td class=\"text\">getpid</td>"), std::string::npos);
    EXPECT_NE(page.dom.find("Apart, the runtime's housekeeping"), std::string::npos);
    EXPECT_NE(page.dom.find("<td class=\"text\">asleep in nanosleep</td>"), std::string::npos);
    EXPECT_EQ(page.dom.find(">0 %<"), std::string::npos) << "no share shown as 0 %";
    expect_text_shares(from.out, page.dom);
    EXPECT_EQ(page_shares(page.dom, "own").size(), 8U) << "the six largest, fsync and the rest";
}

// The items of the page's list `id` ("hints", "machine"), as the DOM has them.
std::vector<std::string> page_list(const std::string& dom, const std::string& id) {
    std::vector<std::string> items;
    const std::string open = "<ul class=\"facts\" id=\"" + id + "\">";
    const auto from = dom.find(open);
    if (from == std::string::npos) return items;
    const std::string list = dom.substr(from + open.size(), dom.find("</ul>", from) - from - open.size());
    static const std::regex item("<li>(.*?)</li>");
    for (auto at = std::sregex_iterator(list.begin(), list.end(), item); at != std::sregex_iterator(); ++at)
        items.push_back((*at)[1].str());
    return items;
}

// The lines of the text's block under `heading` ("machine"), or its items ("  - ") under a
// heading that starts so ("hints"), without their indentation.
std::vector<std::string> text_block(const std::string& text, const std::string& heading, bool items) {
    std::vector<std::string> lines;
    bool inside = false;
    for (const auto& line : testsupport::split_lines(text)) {
        if (!line.starts_with(" "))
            inside = items ? line.starts_with(heading) : line == heading;
        else if (inside && (!items || line.starts_with("  - ")))
            lines.push_back(line.substr(items ? 4 : 2));
    }
    return lines;
}

// The page gives each hint with the share of the clients' waiting it explains, and a machine
// that was busy while they ran, in the text's own words and order; of a quiet machine, nothing.
TEST_F(HtmlReport, ThePageGivesTheHintsSharesAndABusyMachineAsTheTextDoes) {
    loadrun_case run;
    run.run({"--server", server_command("--mode read")});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto hint = [](const char* id, const char* text, std::optional<double> explains) {
        nlohmann::json h{{"id", id},
                         {"text", text},
                         {"figures", {{"blocked_sample_share", {{"value", 0.5}, {"threshold", ">= 0.10"}}}}}};
        if (explains) h["explains"] = *explains;
        return h;
    };
    // Saved by other rules than these, so shown as saved: the order is the report's.
    const nlohmann::json hints = nlohmann::json::array(
        {hint("sleeps_while_data_waits", "sleeps while data waits", 0.62),
         hint("many_syscalls", "many system calls", 0.254), hint("memory_per_record", "memory grows", 0.0),
         hint("cpu_bound", "CPU-bound", std::nullopt)});
    const std::vector<std::string> expected{
        "(62 % of the waiting) sleeps while data waits [sleeps_while_data_waits]",
        "(25 % of the waiting) many system calls [many_syscalls]", "memory grows [memory_per_record]",
        "CPU-bound [cpu_bound]"};
    const int processors = run.report.at("machine").at("processors").get<int>();
    for (const bool busy : {true, false}) {
        SCOPED_TRACE(busy ? "busy" : "quiet");
        nlohmann::json report = run.report;
        report["hints"] = hints;
        report["hint_rules_version"] = 2;
        report["server"]["hints"] = hints;
        report["server"]["hint_rules_version"] = 2;
        report["machine"]["load"] =
            busy ? nlohmann::json{{"runnable_mean", 4.0 * processors + 1}, {"clients_cpu_wait_share", 0.4}}
                 : nlohmann::json{{"runnable_mean", 0.1}, {"clients_cpu_wait_share", 0.0}};
        const fs::path saved = run.scratch / (busy ? "busy.json" : "quiet.json");
        testsupport::write_file(saved, report.dump());
        const fs::path html = run.scratch / (busy ? "busy.html" : "quiet.html");
        const auto from = render_from(run, {"--from", saved.string(), "--html", html.string()});
        ASSERT_EQ(from.result.status, 0) << from.out << from.err;
        const auto page = render_page(chromium, html, browser_dir.path());
        expect_page(testsupport::read_file(html), page, {});
        EXPECT_EQ(text_block(from.out, "hints", true), expected) << from.out;
        EXPECT_EQ(page_list(page.dom, "hints"), expected) << page.dom;
        EXPECT_NE(page.dom.find("as saved in the report, by the rules of version 2"), std::string::npos);
        const std::vector<std::string> machine = text_block(from.out, "machine", false);
        EXPECT_EQ(page_list(page.dom, "machine"), machine) << from.out;
        EXPECT_EQ(machine.size(), busy ? 1U : 0U) << from.out;
        if (busy) {
            EXPECT_TRUE(machine.front().starts_with("the machine was busy while the clients ran ("))
                << from.out;
            // Beside the hints: the section that follows theirs.
            EXPECT_LT(page.dom.find("<h2>Hints</h2>"), page.dom.find("<h2>Machine</h2>"));
        } else {
            EXPECT_EQ(page.dom.find("<h2>Machine</h2>"), std::string::npos);
        }
    }
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// What the text says of the server, how it ended and the calls it made, the page says as often.
TEST_F(HtmlReport, WhatTheTextSaysOfTheServerThePageSaysAsOften) {
    struct ending {
        std::vector<std::string> args;
        std::vector<std::string> said;
    };
    const std::vector<ending> endings{
        {{"--server", "sh -c '" + server_command("--mode read --exit-when-done") + "; exit 5'"},
         {"the server failed: it exited with status 5"}},
        // Its clients wait on it, so that its threads' activity is shown beside its calls.
        {{"--server", server_command("--mode read --rate 1"), "--timeout", "3"},
         {"the run was stopped by ", "system calls: "}}};
    for (const ending& e : endings) {
        loadrun_case run;
        const fs::path html = run.scratch / "ended.html";
        std::vector<std::string> args = e.args;
        args.insert(args.end(), {"--grace", "1", "--html", html.string()});
        run.run(args, 60s);
        ASSERT_NE(run.result.status, 0) << run.out << run.err;
        const auto page = render_page(chromium, html, browser_dir.path());
        // The body's: the page's title holds the result too.
        const std::string body = shown_text(page.dom.substr(page.dom.find("<body")));
        for (const std::string& said : e.said) {
            const std::size_t told = occurrences(run.out, said);
            ASSERT_GT(told, 0U) << said << " in\n" << run.out;
            EXPECT_EQ(occurrences(body, said), told) << said << "\n" << run.out;
        }
    }
}

// A flood's rates on the page are the text's: the finished senders' together at each server, and
// the text's words for a stream none of whose senders finished. The report was saved from a flood
// with the baseline whose server closed the store connection.
TEST_F(HtmlReport, AFloodsRatesAreTheTexts) {
    temp_dir dir;
    const fs::path html = dir / "flood.html";
    process loadrun(LOADRUN, dir.path(), "loadrun-from",
                    testsupport::with_args({"--from", FLOOD_REPORT_FIXTURE, "--html", html.string()}));
    const auto result = loadrun.wait(60s);
    const std::string text = loadrun.stdout_text();
    ASSERT_EQ(result.status, 1) << text << loadrun.stderr_text();
    std::vector<std::string> said;
    for (const auto& line : testsupport::split_lines(text))
        if (line.starts_with("flood: ") || line.starts_with("store: ") || line.starts_with("lookup: "))
            said.push_back(line);
    ASSERT_EQ(said.size(), 3U) << text;
    EXPECT_TRUE(said[1].starts_with("store: did not finish; loadcheck ")) << said[1];
    const auto page = render_page(chromium, html, browser_dir.path());
    expect_page(testsupport::read_file(html), page, {});
    const std::string dom = shown_text(page.dom);
    for (const auto& line : said) EXPECT_NE(dom.find("<li>" + line + "</li>"), std::string::npos) << line;
}

TEST_F(HtmlReport, AComparisonPageShowsTheMediansOfEveryServerAndEveryRound) {
    loadrun_case run;
    const fs::path html = run.scratch / "rounds.html";
    run.run({"--server", server_command("--mode read"), "--vs", server_command("--mode read --rate 2"),
             "--runs", "2", "--check", "store.wall_s < 1000", "--html", html.string()},
            180s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const std::string text = testsupport::read_file(html);
    const auto page = render_page(chromium, html, browser_dir.path());
    expect_page(text, page, {"rounds", "progress", "unread", "cores", "memory"});
    EXPECT_NE(page.dom.find("loadrun comparison"), std::string::npos);
    EXPECT_NE(page.dom.find("store.wall_s &lt; 1000"), std::string::npos) << "the check";
    for (const auto& s : run.report.at("summary")) {
        const auto& wall = s.at("store").at("wall_s");
        EXPECT_NE(page.dom.find(fixed(wall.at("median").get<double>(), 2) + " s [" +
                                fixed(wall.at("min").get<double>(), 2) + ", " +
                                fixed(wall.at("max").get<double>(), 2) + "]"),
                  std::string::npos)
            << s.at("name");
    }
    const auto& ratio = run.report.at("summary")[1].at("store").at("ratio");
    EXPECT_NE(page.dom.find(fixed(ratio.at("median").get<double>(), 3) + " ["), std::string::npos);
    for (const auto& round : run.report.at("rounds"))
        for (const auto& server : round.at("servers"))
            for (const auto& c : server.at("clients"))
                EXPECT_NE(page.dom.find(seconds_shown(c.at("wall_s"))), std::string::npos) << c.at("wall_s");
}

TEST_F(HtmlReport, APageOfSavedReportsNamesEveryServer) {
    loadrun_case fast, slow;
    fast.run({"--server", server_command("--mode read")});
    slow.run({"--server", server_command("--mode read --rate 2")}, 120s);
    ASSERT_EQ(fast.result.status, 0) << fast.out << fast.err;
    ASSERT_EQ(slow.result.status, 0) << slow.out << slow.err;
    const fs::path saved = fast.scratch / "slow.json";
    fs::copy_file(slow.json, saved);
    const fs::path html = fast.scratch / "saved.html";
    const auto from =
        render_from(fast, {"--from", fast.json.string(), "--from", saved.string(), "--html", html.string()});
    ASSERT_EQ(from.result.status, 0) << from.out << from.err;
    const std::string text = testsupport::read_file(html);
    const auto page = render_page(chromium, html, browser_dir.path());
    // One round of each, read from separate invocations: nothing to draw round by round, and no
    // order of the servers that loadrun never chose.
    expect_page(text, page, {"progress", "unread", "cores", "memory"});
    EXPECT_EQ(page.dom.find("data-chart=\"rounds\""), std::string::npos);
    EXPECT_EQ(shown_text(page.dom).find("order run"), std::string::npos);
    EXPECT_EQ(from.out.find("alternating"), std::string::npos) << from.out;
    for (const std::string& label : {server_command("--mode read"), server_command("--mode read --rate 2")})
        EXPECT_NE(page.dom.find("<span title=\"" + label + "\">"), std::string::npos) << label;
    EXPECT_NE(page.dom.find("slow (" + server_command("--mode read --rate 2") + ")"), std::string::npos);
    for (const auto* report : {&fast.report, &slow.report})
        for (const auto& c : report->at("clients"))
            EXPECT_NE(page.dom.find(seconds_shown(c.at("wall_s"))), std::string::npos) << c.at("wall_s");
}

TEST_F(HtmlReport, ThePageOfAThrottledServerSaysWhatTheTextSaysInItsUnits) {
    loadrun_case run;
    const fs::path html = run.scratch / "throttled.html";
    // Stand-ins without pauses against a server that reads 2 MB a second: the clients wait on it.
    run.run({"--server", server_command("--mode read --rate 2"), "--check", "server.max_rss_mib < 100000",
             "--check", "store.unread_max_bytes >= 0", "--html", html.string()},
            120s, STANDIN_DIR, "0");
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const std::string text = testsupport::read_file(html);
    const auto page = render_page(chromium, html, browser_dir.path());
    expect_page(text, page, {"progress", "unread", "cores", "memory", "threads", "activity"});
    const std::string dom = shown_text(page.dom);

    // The sentences of the text: how the server ended, what its threads did while clients waited.
    for (const char* needle :
         {"loadrun sent it SIGTERM", "while its clients waited (", "context switches: "}) {
        const std::string line = text_line(run.out, needle);
        ASSERT_FALSE(line.empty()) << needle << " in\n" << run.out;
        EXPECT_NE(dom.find(line), std::string::npos) << line;
    }
    // Its activity's rows, the shares of the text's sentence.
    ASSERT_FALSE(page_shares(dom, "own").empty()) << dom;
    expect_text_shares(run.out, dom);
    // Unread bytes in MB as the text gives them, and no KiB anywhere.
    const std::regex unread(R"(up to ([0-9.]+ MB) lay unread \(mean ([0-9.]+ MB)\))");
    int clients = 0;
    for (auto at = std::sregex_iterator(run.out.begin(), run.out.end(), unread); at != std::sregex_iterator();
         ++at) {
        ++clients;
        EXPECT_NE(dom.find(">" + (*at)[1].str() + "<"), std::string::npos) << (*at)[1];
        EXPECT_NE(dom.find(">" + (*at)[2].str() + "<"), std::string::npos) << (*at)[2];
    }
    EXPECT_EQ(clients, 2) << run.out;
    EXPECT_EQ(dom.find("KiB"), std::string::npos);
    // The checks' values with the text's units.
    for (const char* check : {"server.max_rss_mib < 100000", "store.unread_max_bytes >= 0"}) {
        // The checks' own lines, not the grading table's header that names them too.
        const std::string line = text_line(run.out, std::string("✓ ") + check);
        ASSERT_FALSE(line.empty()) << check << " in\n" << run.out;
        const std::string value = line.substr(line.find(check) + std::string(check).size());
        EXPECT_NE(dom.find(">" + value.substr(value.find_first_not_of(' ')) + "<"), std::string::npos)
            << line;
    }
    // No figure has more decimals than the text gives (three, for MB and connecting times).
    // Of what the page shows, its text: the document's exact values in data attributes are not shown.
    const std::string words = std::regex_replace(dom, std::regex("<[^>]*>"), " ");
    std::smatch long_figure;
    EXPECT_FALSE(std::regex_search(words, long_figure, std::regex(R"([0-9]\.[0-9]{4,})")))
        << long_figure.str();

    // The unread chart draws the most that lay unread over each second, in MB.
    const nlohmann::json view = carried_view(text);
    ASSERT_TRUE(view.is_object());
    const auto& drawn = view.at("rounds").at(0).at(0).at("clients").at("unread_mb");
    const auto& samples = run.report.at("clients");
    ASSERT_EQ(drawn.size(), samples.size());
    for (std::size_t c = 0; c < samples.size(); ++c) {
        const auto& unread_samples = samples[c].at("unread");
        ASSERT_EQ(drawn[c].size(), unread_samples.size());
        for (std::size_t i = 0; i < unread_samples.size(); ++i) {
            const double t = unread_samples[i][0].get<double>();
            double most = 0;
            for (std::size_t j = 0; j <= i; ++j)
                if (unread_samples[j][0].get<double>() >= t - 1.0)
                    most = std::max(most, unread_samples[j][1].get<double>());
            EXPECT_DOUBLE_EQ(drawn[c][i][1].get<double>(), most / 1e6) << c << " at " << t;
        }
    }
}

TEST_F(HtmlReport, AOneRoundComparisonShowsSingleFiguresAndNoChartOfRounds) {
    loadrun_case run;
    const fs::path html = run.scratch / "one.html";
    run.run({"--server", server_command("--mode read"), "--vs", server_command("--mode read"), "--html",
             html.string()});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const std::string text = testsupport::read_file(html);
    const auto page = render_page(chromium, html, browser_dir.path());
    expect_page(text, page, {"progress", "unread", "cores", "memory"});
    EXPECT_EQ(page.dom.find("data-chart=\"rounds\""), std::string::npos);
    const std::string dom = shown_text(page.dom);
    std::smatch range;
    EXPECT_FALSE(std::regex_search(dom, range, std::regex(R"(\[[0-9.]+( [A-Za-z]+)?, [0-9.]+)")))
        << range.str();
    for (const auto& s : run.report.at("summary"))
        EXPECT_NE(dom.find(">" + fixed(s.at("store").at("wall_s").at("median").get<double>(), 2) + " s<"),
                  std::string::npos)
            << s.at("name");
}

TEST_F(HtmlReport, ThePageGradesEveryServerFirst) {
    loadrun_case run;
    const fs::path html = run.scratch / "graded.html";
    run.run({"--server", server_command("--mode read --exit-when-done"), "--label", "alice", "--vs",
             server_command("--mode read --hold-mb 64 --exit-when-done"), "--label", "bob", "--check",
             "server.max_rss_mib < 40", "--html", html.string()});
    ASSERT_EQ(run.result.status, 3) << run.out << run.err;
    const auto page = render_page(chromium, html, browser_dir.path());
    expect_page(testsupport::read_file(html), page, {});
    const auto grading = page.dom.find("<div id=\"grading\">");
    ASSERT_NE(grading, std::string::npos) << page.dom;
    // Before anything else of the report but its verdict, with each server's status and check.
    EXPECT_LT(grading, page.dom.find("Checks")) << page.dom;
    const auto bob = page.dom.find(">bob<", grading);
    ASSERT_NE(bob, std::string::npos);
    EXPECT_NE(page.dom.find("data-status=\"3\"", bob), std::string::npos);
    EXPECT_NE(page.dom.find("✗ ", bob), std::string::npos);
    EXPECT_NE(page.dom.find(">alice<", grading), std::string::npos);
}

// Measures a page in the browser once its own script ran, and writes what it found on the root
// element: the widths of the document and of the grading table's box against what the window
// shows of them, the table's order before and after a click on the heading of `column` (twice),
// the keys of that column after each, and whether a folded report shows only once opened.
const char* const CLASS_PROBE = R"(<script>
(function () {
  const root = document.documentElement, box = document.querySelector('#grading .table-box');
  const order = () => Array.from(box.querySelectorAll('tbody tr')).map((r) => r.dataset.server).join('\n');
  root.setAttribute('data-fit', [root.scrollWidth, root.clientWidth, box.scrollWidth, box.clientWidth].join(' '));
  root.setAttribute('data-before', order());
  const heading = Array.from(box.querySelectorAll('th')).find((th) => th.title === 'sort by ' + COLUMN);
  const at = Number(heading.dataset.column);
  heading.click();
  root.setAttribute('data-after', order());
  const keys = () => Array.from(box.querySelectorAll('tbody tr')).map((r) => r.cells[at].dataset.key || '').join(' ');
  root.setAttribute('data-keys', keys());
  heading.click();
  root.setAttribute('data-again', order());
  root.setAttribute('data-keys-again', keys());
  const folded = document.querySelectorAll('#servers details');
  const third = folded[2], pre = third.querySelector('pre');
  const shown = () => (pre.checkVisibility ? pre.checkVisibility() : pre.getClientRects().length > 0) ? 'shown' : 'hidden';
  const closed = shown();
  third.open = true;
  root.setAttribute('data-folded', [folded.length, closed, shown(), third.dataset.server].join(' '));
})();
</script>
</body>)";

// An attribute the probe wrote on the root element.
std::string probed(const std::string& dom, const std::string& name) {
    std::smatch found;
    if (!std::regex_search(dom, found, std::regex(" " + name + "=\"([^\"]*)\""))) return {};
    return found[1];
}

TEST_F(HtmlReport, AClassIsOnePageLedByItsGradingSortableWithEachServersReportFoldedUnderIt) {
    // Saved runs of three kinds, made here: a server that passes, one holding 64 MiB, one that crashes.
    loadrun_case good, heavy, crash;
    good.run({"--server", server_command("--mode read --exit-when-done")});
    heavy.run({"--server", server_command("--mode read --hold-mb 64 --exit-when-done")});
    crash.run({"--server", server_command("--mode crash --bytes 200000")});
    ASSERT_EQ(good.result.status, 0) << good.out << good.err;
    ASSERT_EQ(heavy.result.status, 0) << heavy.out << heavy.err;
    ASSERT_EQ(crash.result.status, 1) << crash.out << crash.err;
    const std::string memory = "server.max_rss_mib < 40";
    const loadrun_case* saved[] = {&good, &heavy, &crash};
    for (const int servers : {4, 40}) {
        SCOPED_TRACE(servers);
        std::vector<std::string> args, labels;
        for (int i = 0; i < servers; ++i) {
            labels.push_back("student-" + std::to_string(i + 1));
            args.insert(args.end(), {"--from", labels.back() + "=" + saved[i % 3]->json.string()});
        }
        const fs::path html = good.scratch / ("class-" + std::to_string(servers) + ".html");
        args.insert(args.end(), {"--check", "store.waited_s < 5", "--check", "lookup.waited_s < 5", "--check",
                                 memory, "--expect-stdout", "ready on port [0-9]+", "--html", html.string()});
        const auto graded = render_from(good, args);
        ASSERT_EQ(graded.result.status, 1) << graded.out << graded.err;
        // One file, self-contained and quiet, as every page.
        const std::string text = testsupport::read_file(html);
        const auto page = render_page(chromium, html, browser_dir.path());
        expect_page(text, page, {});
        // The grading table leads, before the checks and the tables of the comparison.
        const auto table = page.dom.find("<div id=\"grading\">");
        ASSERT_NE(table, std::string::npos) << page.dom;
        EXPECT_LT(table, page.dom.find("Checks")) << page.dom;
        // Above it the servers are named, with their commands only where those stay a few lines.
        const auto sub = page.dom.find("<p class=\"sub\">");
        ASSERT_NE(sub, std::string::npos);
        const std::string named = page.dom.substr(sub, page.dom.find("</p>", sub) - sub);
        EXPECT_NE(named.find(labels.back()), std::string::npos) << named;
        EXPECT_EQ(named.find(FAKE_SERVER) != std::string::npos, servers == 4) << named;
        // In a window 1400 pixels wide, nothing scrolls sideways: neither the page nor the table.
        std::string probing = text;
        std::string probe = CLASS_PROBE;
        probe.replace(probe.find("COLUMN"), std::string_view("COLUMN").size(), "'" + memory + "'");
        probing.replace(probing.rfind("</body>"), std::string_view("</body>").size(), probe);
        const fs::path probe_page = good.scratch / "probe.html";
        testsupport::write_file(probe_page, probing);
        const auto sized = render_dom_at(chromium, probe_page, browser_dir.path(), 1400, 900);
        EXPECT_EQ(sized.console, std::vector<std::string>{});
        std::istringstream fit(probed(sized.dom, "data-fit"));
        int page_scroll = 0, page_client = 0, box_scroll = 0, box_client = 0;
        ASSERT_TRUE(fit >> page_scroll >> page_client >> box_scroll >> box_client)
            << sized.dom.substr(0, 2000);
        EXPECT_LE(page_scroll, page_client);
        EXPECT_LE(box_scroll, box_client);
        EXPECT_LE(page_client, 1400);
        // Sorting by the memory column orders the servers by that figure, the other way round on a
        // second click; the order given was another.
        const auto before = testsupport::split_lines(probed(sized.dom, "data-before"));
        const auto after = testsupport::split_lines(probed(sized.dom, "data-after"));
        const auto again = testsupport::split_lines(probed(sized.dom, "data-again"));
        EXPECT_EQ(before, labels);
        EXPECT_NE(after, before);
        ASSERT_EQ(after.size(), labels.size());
        const auto keys_of = [&](const char* name) {
            std::vector<double> keys;
            std::istringstream text(probed(sized.dom, name));
            for (double k = 0; text >> k;) keys.push_back(k);
            return keys;
        };
        const auto keys = keys_of("data-keys"), keys_again = keys_of("data-keys-again");
        ASSERT_EQ(keys.size(), labels.size());
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        EXPECT_GT(keys.back(), 40.0) << "the heavy servers last";
        EXPECT_TRUE(std::is_sorted(keys_again.rbegin(), keys_again.rend()));
        EXPECT_NE(again, after);
        // Every server's own report is folded under the table, and shows once opened.
        std::istringstream folded(probed(sized.dom, "data-folded"));
        std::size_t count = 0;
        std::string closed, open, third;
        ASSERT_TRUE(folded >> count >> closed >> open >> third) << probed(sized.dom, "data-folded");
        EXPECT_EQ(count, labels.size());
        EXPECT_EQ(closed, "hidden");
        EXPECT_EQ(open, "shown");
        EXPECT_EQ(third, labels[2]);
        const auto details = page.dom.find("<details id=\"server-2\" data-server=\"student-3\">");
        ASSERT_NE(details, std::string::npos);
        const std::string own = page.dom.substr(details, page.dom.find("</details>", details) - details);
        EXPECT_NE(own.find("killed by signal 6"), std::string::npos) << own;
        EXPECT_NE(own.find(server_command("--mode crash --bytes 200000")), std::string::npos) << own;
    }
}

}  // namespace
