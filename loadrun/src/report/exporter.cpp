#include "report/exporter.hpp"

#include <fstream>
#include <iterator>

#include "figures/profile_figures.hpp"
#include "report/html.hpp"

namespace loadrun {

namespace {

template <output_kind Kind, typename Render>
class simple_exporter final : public exporter {
  public:
    simple_exporter(const char* option, Render render) : option_(option), render_(render) {}
    output_kind kind() const override { return Kind; }
    const char* option() const override { return option_; }
    rendered render(const report_input& in) const override { return {render_(in), {}}; }

  private:
    const char* option_;
    Render render_;
};

template <output_kind Kind, typename Render>
std::unique_ptr<exporter> simple(const char* option, Render render) {
    return std::make_unique<simple_exporter<Kind, Render>>(option, render);
}

// gnuplot draws into the work directory; the image is read back from there.
class plot_exporter final : public exporter {
  public:
    explicit plot_exporter(std::string format) : format_(std::move(format)) {}
    output_kind kind() const override { return output_kind::plot; }
    const char* option() const override { return "--plot"; }
    rendered render(const report_input& in) const override {
        const std::string drawn = in.work_dir + "/plot." + format_;
        if (std::string error = render_plot(in.runs, in.summary, drawn, in.work_dir); !error.empty())
            return {{}, std::move(error)};
        std::ifstream image_file(drawn, std::ios::binary);
        std::string image(std::istreambuf_iterator<char>(image_file), {});
        if (!image_file.is_open() || image_file.bad() || image.empty())
            return {{}, "gnuplot drew nothing into " + drawn};
        return {std::move(image), {}};
    }

  private:
    std::string format_;
};

}  // namespace

std::unique_ptr<exporter> make_exporter(output_kind kind, const std::string& path) {
    switch (kind) {
        case output_kind::text:
            return simple<output_kind::text>("standard output", [](const report_input& in) {
                return render_text(in.runs, in.summary, in.verdict);
            });
        case output_kind::json:
            return simple<output_kind::json>("--json", [](const report_input& in) {
                return render_json(in.runs, in.summary, in.verdict).dump(2) + "\n";
            });
        case output_kind::csv:
            return simple<output_kind::csv>("--csv",
                                            [](const report_input& in) { return render_csv(in.runs); });
        case output_kind::markdown:
            return simple<output_kind::markdown>("--export-markdown", [](const report_input& in) {
                return render_markdown(in.summary, static_cast<int>(in.runs.rounds.size()));
            });
        case output_kind::html:
            return simple<output_kind::html>("--html", [](const report_input& in) {
                return render_html(render_json(in.runs, in.summary, in.verdict));
            });
        case output_kind::plot:
            return std::make_unique<plot_exporter>(plot_format(path));
        case output_kind::folded:
            // The first server's stacks while its clients waited, first round; none when no
            // profile was taken (the report says why).
            return simple<output_kind::folded>("--profile-folded", [](const report_input& in) {
                if (in.runs.rounds.empty() || in.runs.rounds.front().runs.empty()) return std::string();
                return folded_stacks(in.runs.rounds.front().runs.front().server.profile);
            });
    }
    return nullptr;
}

}  // namespace loadrun
