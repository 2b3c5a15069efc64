#include "report/html.hpp"

#include <string_view>

#include "page_assets.hpp"

namespace loadrun {

namespace {

std::string html_escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The document as the text of a <script> element: JSON has '<' only inside strings, where
// "\u003c" means the same, so no "</script>" of a server's standard error can end the element.
std::string script_json(const nlohmann::json& report) {
    const std::string text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

// The library as inlined: its licence notices (the "/*!" comments at the start of a line) name
// the projects' homes; without the scheme they read the same, and the page then holds no
// address at all outside the report's own strings.
std::string library_text(std::string_view js) {
    std::string out;
    out.reserve(js.size());
    std::size_t at = 0;
    while (at < js.size()) {
        const bool notice = js.compare(at, 3, "/*!") == 0 && (at == 0 || js[at - 1] == '\n');
        const std::size_t end = notice ? js.find("*/", at) : std::string_view::npos;
        if (!notice || end == std::string_view::npos) {
            out += js[at++];
            continue;
        }
        std::string comment(js.substr(at, end - at));
        for (const char* scheme : {"https://", "http://"})
            for (auto found = comment.find(scheme); found != std::string::npos;
                 found = comment.find(scheme, found))
                comment.erase(found, std::string_view(scheme).size());
        out += comment;
        at = end;
    }
    return out;
}

}  // namespace

std::string render_html(const nlohmann::json& report, const nlohmann::json& view) {
    const std::string result =
        report.contains("result") && report["result"].is_string() ? report["result"].get<std::string>() : "";
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        // Nothing from anywhere: only what is inline in this file runs or shows.
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src "
        "'unsafe-inline'; "
        "style-src 'unsafe-inline'; img-src data:\">\n"
        "<meta name=\"generator\" content=\"loadrun\">\n<title>loadrun: " +
        html_escaped(result) + "</title>\n<style>\n";
    page += page::report_css;
    page += "</style>\n</head>\n<body>\n<main id=\"page\"></main>\n";
    page += "<script type=\"application/json\" id=\"loadrun-report\">" + script_json(report) + "</script>\n";
    page += "<script type=\"application/json\" id=\"loadrun-view\">" + script_json(view) + "</script>\n";
    page += "<script>\n";
    page += library_text(page::chart_js);
    page += "\n</script>\n<script>\n";
    page += page::report_js;
    page += "</script>\n</body>\n</html>\n";
    return page;
}

}  // namespace loadrun
