#include "report/exporter.hpp"

#include <stdlib.h>

#include <iterator>

#include "figures/profile_figures.hpp"
#include "report/grade.hpp"
#include "report/html.hpp"
#include "report/page_view.hpp"
#include "util/file_read.hpp"
#include "util/shown_text.hpp"

namespace loadrun {

namespace {

template <typename Render>
class simple_exporter final : public exporter {
  public:
    explicit simple_exporter(Render render) : render_(render) {}
    rendered render(const report_input& in) const override { return {render_(in), {}}; }

  private:
    Render render_;
};

template <typename Render>
std::unique_ptr<exporter> simple(Render render) {
    return std::make_unique<simple_exporter<Render>>(render);
}

// The largest image read back from gnuplot: a plot of a thousand rounds is a few MB.
constexpr std::size_t PLOT_LIMIT = std::size_t{256} * 1000 * 1000;

// gnuplot draws into a folder of its own in the work directory, made for it, since a server's
// processes could have put anything in the work directory; the image is read back from there,
// only as a regular file and with a bound.
class gnuplot_exporter final : public exporter {
  public:
    explicit gnuplot_exporter(std::string format) : format_(std::move(format)) {}
    rendered render(const report_input& in) const override {
        std::string dir = in.work_dir + "/plot-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr)
            return {{}, "cannot make a folder for gnuplot in " + in.work_dir};
        const std::string drawn = dir + "/plot." + format_;
        if (std::string error = render_plot(in.runs, in.summary, drawn, dir); !error.empty())
            return {{}, std::move(error)};
        std::string error;
        auto image = read_regular_file(drawn, PLOT_LIMIT, links::refuse, error);
        if (!image || image->empty()) return {{}, "gnuplot drew nothing into " + drawn};
        return {std::move(*image), {}};
    }

  private:
    std::string format_;
};

}  // namespace

const nlohmann::json& report_input::document() const {
    const outcome& now = verdict.result;
    if (!made_document || made_document->first.status != now.status || made_document->first.text != now.text)
        made_document.emplace(now, render_json(runs, summary, verdict));
    return made_document->second;
}

std::string json_text(const nlohmann::json& document) {
    // A server's bytes that are no UTF-8 become U+FFFD, as on the page, rather than stop the dump.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::unique_ptr<exporter> text_exporter(const std::string&) {
    // What a server printed, as every string of a saved report, shows on a terminal as text: the
    // report holds no control character but its line breaks.
    return simple(
        [](const report_input& in) { return terminal_safe(render_text(in.runs, in.summary, in.verdict)); });
}

std::unique_ptr<exporter> json_exporter(const std::string&) {
    return simple([](const report_input& in) { return json_text(in.document()); });
}

const std::vector<std::string>& csv_row_kinds() {
    static const std::vector<std::string> kinds{"line", "server", "unread", "activity", "flood", "grade"};
    return kinds;
}

std::unique_ptr<exporter> csv_exporter(const std::string&) {
    return simple(
        [](const report_input& in) { return with_grade_rows(render_csv(in.runs), in.verdict.grades); });
}

std::unique_ptr<exporter> markdown_exporter(const std::string&) {
    return simple([](const report_input& in) {
        // The grading table first.
        return render_grade_markdown(in.verdict.grades) + render_markdown(in.runs, in.summary);
    });
}

std::unique_ptr<exporter> plot_exporter(const std::string& path) {
    return std::make_unique<gnuplot_exporter>(plot_format(path));
}

std::unique_ptr<exporter> html_exporter(const std::string&) {
    return simple([](const report_input& in) {
        return render_html(in.document(), page_view(in.runs, in.summary, in.verdict));
    });
}

std::unique_ptr<exporter> folded_exporter(const std::string&) {
    // The first server's stacks while its clients waited, first round; none when no profile was
    // taken (the report says why).
    return simple([](const report_input& in) {
        if (in.runs.rounds.empty() || in.runs.rounds.front().runs.empty()) return std::string();
        return folded_stacks(in.runs.rounds.front().runs.front().server.profile);
    });
}

}  // namespace loadrun
