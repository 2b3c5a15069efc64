#include "report/html.hpp"

#include <string_view>

#include "page_assets.hpp"
#include "report/exporter.hpp"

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
class script_text final : public text_sink {
  public:
    explicit script_text(text_sink& out) : out_(out) {}
    void write(std::string_view text) override {
        std::string passed;
        passed.reserve(text.size());
        for (const char c : text) {
            if (c == '<')
                passed += "\\u003c";
            else
                passed += c;
        }
        out_.write(passed);
    }

  private:
    text_sink& out_;
};

template <typename Document>
void write_script_json(const Document& document, text_sink& out) {
    script_text script(out);
    write_json(document, script, -1);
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

// The page of `document`, whose tree is `report`.
template <typename Document>
void write_page(const nlohmann::json& report, const Document& document, const nlohmann::json& view,
                text_sink& out) {
    const std::string result =
        report.contains("result") && report["result"].is_string() ? report["result"].get<std::string>() : "";
    out.write(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        // Nothing from anywhere: only what is inline in this file runs or shows.
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src "
        "'unsafe-inline'; "
        "style-src 'unsafe-inline'; img-src data:\">\n"
        "<meta name=\"generator\" content=\"loadrun\">\n<title>loadrun: " +
        html_escaped(result) + "</title>\n<style>\n");
    out.write(page::report_css);
    out.write("</style>\n</head>\n<body>\n<main id=\"page\"></main>\n");
    out.write("<script type=\"application/json\" id=\"loadrun-report\">");
    write_script_json(document, out);
    out.write("</script>\n<script type=\"application/json\" id=\"loadrun-view\">");
    write_script_json(view, out);
    out.write("</script>\n<script>\n");
    out.write(library_text(page::chart_js));
    out.write("\n</script>\n<script>\n");
    out.write(page::report_js);
    out.write("</script>\n</body>\n</html>\n");
}

}  // namespace

void render_html(const json_document& document, const nlohmann::json& view, text_sink& out) {
    write_page(document.tree, document, view, out);
}

void render_html(const nlohmann::json& report, const nlohmann::json& view, text_sink& out) {
    write_page(report, report, view, out);
}

std::string render_html(const nlohmann::json& report, const nlohmann::json& view) {
    string_sink page;
    render_html(report, view, page);
    return page.take();
}

}  // namespace loadrun
