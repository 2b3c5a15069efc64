#include "report/exporter.hpp"

#include <stdlib.h>

#include <iterator>
#include <memory>
#include <string_view>

#include "figures/profile_figures.hpp"
#include "report/grade.hpp"
#include "report/html.hpp"
#include "report/page_view.hpp"
#include "util/file_read.hpp"
#include "util/shown_text.hpp"

namespace loadrun {

namespace {

// An output written by `Write(in, out)`, which cannot fail.
template <typename Write>
class simple_exporter final : public exporter {
  public:
    explicit simple_exporter(Write write) : write_(write) {}
    std::string write(const report_input& in, text_sink& out) const override {
        write_(in, out);
        return {};
    }

  private:
    Write write_;
};

template <typename Write>
std::unique_ptr<exporter> simple(Write write) {
    return std::make_unique<simple_exporter<Write>>(write);
}

// What nlohmann's serializer writes, passed on to a sink.
class json_output final : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    explicit json_output(text_sink& out) : text_(out) {}
    void write_character(char c) override { text_ += c; }
    void write_characters(const char* s, std::size_t length) override {
        text_ += std::string_view(s, length);
    }

  private:
    sink_buffer text_;
};

// The largest image read back from gnuplot: a plot of a thousand rounds is a few MB.
constexpr std::size_t PLOT_LIMIT = std::size_t{256} * 1000 * 1000;

// gnuplot draws into a folder of its own in the work directory, made for it, since a server's
// processes could have put anything in the work directory; the image is read back from there,
// only as a regular file and with a bound.
class gnuplot_exporter final : public exporter {
  public:
    explicit gnuplot_exporter(std::string format) : format_(std::move(format)) {}
    std::string write(const report_input& in, text_sink& out) const override {
        std::string dir = in.work_dir + "/plot-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) return "cannot make a folder for gnuplot in " + in.work_dir;
        const std::string drawn = dir + "/plot." + format_;
        if (std::string error = render_plot(in.runs, in.summary, drawn, dir); !error.empty()) return error;
        std::string error;
        const auto copied = copy_regular_file(drawn, PLOT_LIMIT, links::refuse, out, error);
        if (!copied || *copied == 0) return "gnuplot drew nothing into " + drawn;
        return {};
    }

  private:
    std::string format_;
};

}  // namespace

const json_document& report_input::document() const {
    const outcome& now = verdict.result;
    if (!made_document || made_document->first.status != now.status || made_document->first.text != now.text)
        made_document.emplace(now, render_json_document(runs, summary, verdict));
    return made_document->second;
}

rendered exporter::render(const report_input& in) const {
    string_sink out;
    std::string error = write(in, out);
    if (!error.empty()) return {{}, std::move(error)};
    return {out.take(), {}};
}

namespace {

// A json_document written as nlohmann::json::dump lays out its tree, indented or compact, the
// lists left out written in their places element by element. Every value but the objects and
// arrays that hold such a place is nlohmann's own dump, and so is every key, as a string: the
// same numbers, escapes and indents.
class document_writer {
  public:
    document_writer(const json_document& document, text_sink& out, int indent)
        : document_(document),
          output_(std::make_shared<json_output>(out)),
          serializer_(output_, ' ', nlohmann::json::error_handler_t::replace),
          pretty_(indent >= 0),
          step_(pretty_ ? static_cast<unsigned int>(indent) : 0) {}

    void value(const nlohmann::json& v, unsigned int at) {
        if (const auto list = left_out_list(v)) return left_out(*list, at);
        if (v.is_object() && !v.empty()) {
            write(pretty_ ? "{\n" : "{");
            bool first = true;
            for (auto it = v.cbegin(); it != v.cend(); ++it) {
                if (!first) write(pretty_ ? ",\n" : ",");
                first = false;
                indent(at + step_);
                serializer_.dump(nlohmann::json(it.key()), false, false, 0);
                write(pretty_ ? ": " : ":");
                value(it.value(), at + step_);
            }
            end(at, '}');
        } else if (v.is_array() && !v.empty()) {
            write(pretty_ ? "[\n" : "[");
            bool first = true;
            for (const auto& e : v) {
                if (!first) write(pretty_ ? ",\n" : ",");
                first = false;
                indent(at + step_);
                value(e, at + step_);
            }
            end(at, ']');
        } else {
            serializer_.dump(v, pretty_, false, step_, at);
        }
    }

  private:
    // A list left out: "[]" when it has no element, as nlohmann writes an empty list.
    void left_out(std::size_t list, unsigned int at) {
        bool first = true;
        document_.lists.at(list)([&](const nlohmann::json& e) {
            write(first ? (pretty_ ? "[\n" : "[") : (pretty_ ? ",\n" : ","));
            first = false;
            indent(at + step_);
            serializer_.dump(e, pretty_, false, step_, at + step_);
        });
        if (first)
            write("[]");
        else
            end(at, ']');
    }
    void end(unsigned int at, char close) {
        if (pretty_) {
            write("\n");
            indent(at);
        }
        output_->write_character(close);
    }
    void indent(unsigned int n) {
        if (!pretty_) return;
        if (spaces_.size() < n) spaces_.resize(n, ' ');
        output_->write_characters(spaces_.data(), n);
    }
    void write(std::string_view text) { output_->write_characters(text.data(), text.size()); }

    const json_document& document_;
    std::shared_ptr<json_output> output_;
    nlohmann::detail::serializer<nlohmann::json> serializer_;
    bool pretty_;
    unsigned int step_;
    std::string spaces_;
};

}  // namespace

void write_json(const json_document& document, text_sink& out, int indent) {
    document_writer(document, out, indent).value(document.tree, 0);
}

void write_json(const nlohmann::json& document, text_sink& out, int indent) {
    // As nlohmann::json::dump makes it, into the sink instead of one string. A server's bytes that
    // are no UTF-8 become U+FFFD, as on the page, rather than stop the dump.
    nlohmann::detail::serializer<nlohmann::json> serializer(std::make_shared<json_output>(out), ' ',
                                                            nlohmann::json::error_handler_t::replace);
    if (indent >= 0)
        serializer.dump(document, true, false, static_cast<unsigned int>(indent));
    else
        serializer.dump(document, false, false, 0);
}

std::string json_text(const nlohmann::json& document) {
    string_sink out;
    write_json(document, out, 2);
    out.write("\n");
    return out.take();
}

std::unique_ptr<exporter> text_exporter(const std::string&) {
    // What a server printed, as every string of a saved report, shows on a terminal as text: the
    // report holds no control character but its line breaks.
    return simple([](const report_input& in, text_sink& out) {
        out.write(terminal_safe(render_text(in.runs, in.summary, in.verdict)));
    });
}

std::unique_ptr<exporter> json_exporter(const std::string&) {
    return simple([](const report_input& in, text_sink& out) {
        write_json(in.document(), out, 2);
        out.write("\n");
    });
}

const std::vector<std::string>& csv_row_kinds() {
    static const std::vector<std::string> kinds{"line", "server", "unread", "activity", "flood", "grade"};
    return kinds;
}

std::unique_ptr<exporter> csv_exporter(const std::string&) {
    return simple([](const report_input& in, text_sink& out) {
        // The runs' columns and then the grade's, under one header: every row by its columns' names.
        std::vector<std::string> columns = csv_columns();
        for (auto& column : grade_csv_columns(in.verdict.grades)) columns.push_back(std::move(column));
        csv_writer csv(std::move(columns), out);
        write_csv_rows(csv, in.runs);
        write_grade_rows(csv, in.verdict.grades);
    });
}

std::unique_ptr<exporter> markdown_exporter(const std::string&) {
    return simple([](const report_input& in, text_sink& out) {
        // The grading table first.
        out.write(render_grade_markdown(in.verdict.grades));
        out.write(render_markdown(in.runs, in.summary));
    });
}

std::unique_ptr<exporter> plot_exporter(const std::string& path) {
    return std::make_unique<gnuplot_exporter>(plot_format(path));
}

std::unique_ptr<exporter> html_exporter(const std::string&) {
    return simple([](const report_input& in, text_sink& out) {
        render_html(in.document(), page_view(in.runs, in.summary, in.verdict), out);
    });
}

std::unique_ptr<exporter> folded_exporter(const std::string&) {
    // The first server's stacks while its clients waited, first round; none when no profile was
    // taken (the report says why).
    return simple([](const report_input& in, text_sink& out) {
        if (in.runs.rounds.empty() || in.runs.rounds.front().runs.empty()) return;
        write_folded_stacks(in.runs.rounds.front().runs.front().server.profile, out);
    });
}

}  // namespace loadrun
