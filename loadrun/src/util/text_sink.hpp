// Where an output's text goes as it is made, piece by piece: a file (cli/ writes each into a
// temporary file renamed into place at the end), standard output, or a string (the tests, the
// fuzzer).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace loadrun {

class text_sink {
  public:
    virtual ~text_sink() = default;
    virtual void write(std::string_view text) = 0;
};

// Everything written, kept whole.
class string_sink final : public text_sink {
  public:
    void write(std::string_view text) override { text_.append(text); }
    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

// Text made by appending (`out += row`), passed on to a sink in pieces of some size, so that code
// that builds an output row by row writes it as a stream and holds no more than a piece of it.
class sink_buffer {
  public:
    explicit sink_buffer(text_sink& out) : out_(out) {}
    ~sink_buffer() { flush(); }
    sink_buffer(const sink_buffer&) = delete;
    sink_buffer& operator=(const sink_buffer&) = delete;

    sink_buffer& operator+=(std::string_view text) {
        buffer_.append(text);
        if (buffer_.size() >= PIECE) flush();
        return *this;
    }
    sink_buffer& operator+=(char c) { return *this += std::string_view(&c, 1); }
    void flush() {
        if (buffer_.empty()) return;
        out_.write(buffer_);
        buffer_.clear();
    }

  private:
    static constexpr std::size_t PIECE = std::size_t{1} << 16;
    text_sink& out_;
    std::string buffer_;
};

}  // namespace loadrun
