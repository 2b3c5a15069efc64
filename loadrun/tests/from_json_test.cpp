// Reading a report document back into an invocation, and the page that carries the document.
#include <gtest/gtest.h>

#include <string>

#include "figures/compare.hpp"
#include "report/from_json.hpp"
#include "report/html.hpp"
#include "report/report.hpp"

namespace {

using namespace loadrun;

// A run of one server as the harness would have it after the clients ended.
invocation one_run() {
    invocation runs;
    runs.servers.push_back({"server", {}});
    runs.servers.back().spec.kind = server_kind::command;
    runs.servers.back().spec.command = "./my-server --threads 4";
    round_result round;
    round.number = 1;
    round.order = {0};
    run_result run;
    run.name = "server";
    run.label = "./my-server --threads 4";
    run.set_up = true;
    run.server.kind = server_kind::command;
    run.server.command = run.label;
    run.server.end = "exited";
    run.server.exited = true;
    run.server.ended_s = 4.5;
    run.server.after_last_client_s = 0.2;
    // A server's standard error is whatever it wrote, markup and broken UTF-8 included.
    run.server.stderr_tail = "warning: </script><script>alert(1)</script> \xff\xfe\n";
    run.server.resources.measured = true;
    run.server.resources.user_s = 1.5;
    run.server.resources.sys_s = 0.5;
    run.server.resources.max_rss_kb = 20480;
    run.server.resources.samples = {
        {0.1, 0.0, 10240, 1, 1}, {0.2, 0.05, 20480, 2, 1}, {0.3, 0.15, 20480, 2, 1}};
    for (const stream_kind stream : {stream_kind::store, stream_kind::lookup}) {
        client_result c;
        c.program = stream == stream_kind::store ? "storeload" : "fetchload";
        c.stream = stream;
        c.end = client_end::finished;
        c.exited = true;
        c.wall_s = stream == stream_kind::store ? 4.25 : 3.5;
        c.lines = {{0.01, stream == stream_kind::store ? "PUT CONNECTED." : "WAITING "},
                   {2.0, stream == stream_kind::store ? "P 50" : "G 50"}};
        c.bytes_sent = 1000;
        c.unread = {{0.1, 4096}, {0.2, 0}};
        run.clients.push_back(c);
    }
    round.runs.push_back(run);
    runs.rounds.push_back(round);
    return runs;
}

nlohmann::json report_of(const invocation& runs) {
    verdict_parts verdict;
    verdict.result = decide(runs, false, {});
    return render_json(runs, summarize(runs), verdict);
}

TEST(FromJson, ADocumentReadBackGivesTheSameDocument) {
    const nlohmann::json report = report_of(one_run());
    saved_reports saved;
    ASSERT_EQ(invocation_from_json(report, saved), "");
    EXPECT_EQ(report_of(saved.runs), report);
    const auto& store = report.at("clients")[0];
    EXPECT_EQ(store.at("percent"), nlohmann::json::parse("[[0.01, 0], [2.0, 50], [4.25, 100]]"));
    EXPECT_EQ(store.at("unread"), nlohmann::json::parse("[[0.1, 4096], [0.2, 0]]"));
    const auto& samples = report.at("server").at("resources").at("samples");
    EXPECT_DOUBLE_EQ(samples[2].at("cores").get<double>(), 1.0);  // 0.1 s of CPU in 0.1 s
}

TEST(FromJson, WhatIsNotAReportOfThisVersionIsRefused) {
    const nlohmann::json report = report_of(one_run());
    const auto changed = [&](const char* pointer, const nlohmann::json& value) {
        nlohmann::json j = report;
        j[nlohmann::json::json_pointer(pointer)] = value;
        return j;
    };
    nlohmann::json unversioned = report;
    unversioned.erase("version");
    struct row {
        nlohmann::json document;
        std::string said;
    };
    for (const row& r : {
             row{nlohmann::json::array({1, 2}), "not a loadrun report"},
             row{nlohmann::json{{"status", 0}}, "not a loadrun report"},
             row{changed("/format", "loadcheck-report"), "not a loadrun report"},
             row{unversioned, "a loadrun report without a version"},
             row{changed("/version", 3), "a report of version 3; this loadrun reads versions 1 to 2"},
             row{changed("/version", 0), "a report of version 0; this loadrun reads versions 1 to 2"},
             row{changed("/version", "1"), "a loadrun report without a version"},
             row{changed("/clients", "none"), "a damaged report: a run without its \"clients\""},
             row{changed("/clients/0/stream", "both"), "a damaged report: a client's stream \"both\""},
             row{changed("/clients/0/status_lines", nlohmann::json::array()),
                 "a damaged report: a client's \"status_lines\" and \"progress_s\" differ in length"},
             row{changed("/checks", nlohmann::json::array({{{"check", "store.speed > 1"}}})),
                 "a damaged report: the check 'store.speed > 1'"},
         }) {
        saved_reports saved;
        const std::string error = invocation_from_json(r.document, saved);
        EXPECT_TRUE(error.starts_with(r.said)) << r.document.dump().substr(0, 80) << "\n" << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_TRUE(saved.runs.rounds.empty());
    }
}

TEST(FromJson, ThePageCarriesTheDocumentWhateverItsStringsHold) {
    const nlohmann::json report = report_of(one_run());
    const std::string page = render_html(report);
    // The document, the library and the page's own script: three elements, each closed once.
    std::size_t closings = 0;
    for (auto at = page.find("</script>"); at != std::string::npos; at = page.find("</script>", at + 1))
        ++closings;
    EXPECT_EQ(closings, 3U);
    const std::string open = "<script type=\"application/json\" id=\"loadrun-report\">";
    const auto begin = page.find(open);
    ASSERT_NE(begin, std::string::npos);
    const auto from = begin + open.size();
    const auto carried = nlohmann::json::parse(page.substr(from, page.find("</script>", from) - from));
    // Equal but for the bytes that were not UTF-8, which the page carries as U+FFFD.
    EXPECT_EQ(carried.at("server").at("stderr_tail"),
              "warning: </script><script>alert(1)</script> \xef\xbf\xbd\xef\xbf\xbd\n");
    nlohmann::json rest = carried, expected = report;
    rest["server"].erase("stderr_tail");
    expected["server"].erase("stderr_tail");
    EXPECT_EQ(rest, expected);
    EXPECT_NE(page.find("<title>loadrun: result: every client finished (status 0)</title>"),
              std::string::npos);
}

}  // namespace
