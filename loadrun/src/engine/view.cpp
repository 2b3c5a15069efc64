#include "engine/view.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "loadgen/records.hpp"
#include "model/status.hpp"
#include "util/shown_text.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

using namespace std::chrono_literals;

constexpr auto DRAW_STEP = 250ms;
constexpr auto RATE_WINDOW = 3s;
constexpr int BAR_WIDTH = 30;  // in a terminal wide enough; narrower ones get a shorter bar, or none
constexpr int LEAST_BAR_WIDTH = 5;
constexpr int CLIENT_LINE_BESIDE_BAR = 52;  // the client line without its bar, with room for its end
constexpr double WAITING_AFTER_S = 2;       // a client this long without a status line is shown waiting
constexpr std::size_t MOST_PAIRS_SHOWN_ONE_BY_ONE = 4;

// Set by SIGWINCH: the terminal's width is read again before the next line is drawn.
std::atomic<bool> resized{false};

extern "C" void on_resize(int) { resized.store(true); }

// The columns of the terminal behind `fd`, or 0 when it does not say.
int columns_of(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

// The line cut to `columns` characters (UTF-8 sequences kept whole); 0 leaves it as it is.
std::string cut_to(const std::string& line, int columns) {
    if (columns <= 0) return line;
    int shown = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if ((byte & 0xC0) == 0x80) continue;  // the rest of a character already counted
        if (shown == columns) return line.substr(0, i);
        ++shown;
    }
    return line;
}

std::string rate_text(double records_per_second) {
    if (records_per_second >= 1e6) return format("%.2fM rec/s", records_per_second / 1e6);
    if (records_per_second >= 1e3) return format("%.0fk rec/s", records_per_second / 1e3);
    return format("%.0f rec/s", records_per_second);
}

}  // namespace

progress_view::progress_view(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {
    if (!terminal_) return;
    struct sigaction action {};
    action.sa_handler = on_resize;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGWINCH, &action, nullptr);
    columns_ = columns_of(::fileno(out_));
}

std::string progress_view::fitted(const std::string& line) {
    if (resized.exchange(false)) columns_ = columns_of(::fileno(out_));
    // A line that fills the last column makes some terminals wrap: one column is left free.
    return cut_to(line, columns_ > 1 ? columns_ - 1 : columns_);
}

void progress_view::note(const std::string& text) {
    const std::string line = "loadrun: " + one_line_safe(text);  // a server's command, too
    std::fprintf(out_, "%s\n", terminal_ ? fitted(line).c_str() : line.c_str());
    std::fflush(out_);
    drawn_lines_ = 0;
}

void progress_view::run_started(const std::string& label, const std::vector<client_result>& clients) {
    clients_.clear();
    const auto now = clock_type::now();
    const bool several = clients.size() > 2;
    for (const auto& c : clients) {
        shown_client shown;
        shown.name = several ? c.program + " " + std::to_string(c.pair) : c.program;
        shown.stream = c.stream;
        shown.started = now;
        clients_.push_back(std::move(shown));
    }
    per_client_ = clients.size() <= 2 * MOST_PAIRS_SHOWN_ONE_BY_ONE;
    note("running storeload and fetchload against " + label +
         (several ? format(" (%zu pairs)", clients.size() / 2) : std::string()));
    next_draw_ = now;
    if (terminal_) redraw(now);
}

void progress_view::status_line(std::size_t index, const client_result& client) {
    auto& shown = clients_[index];
    const auto percent = percent_of(program_of(client.stream), client.lines.back().text);
    if (!percent) return;
    const auto now = clock_type::now();
    const int before = shown.percent;
    shown.percent = std::min(*percent, 99);
    shown.recent.emplace_back(now, shown.percent);
    shown.said_waiting = false;
    while (shown.recent.size() > 2 && now - shown.recent.front().first > RATE_WINDOW)
        shown.recent.pop_front();
    if (!terminal_ && shown.percent / 10 > std::max(before, 0) / 10)
        std::fprintf(out_, "loadrun: %s %d %% at %.1f s\n", shown.name.c_str(), shown.percent,
                     client.lines.back().at_s);
}

void progress_view::client_ended(std::size_t index, const client_result& client) {
    auto& shown = clients_[index];
    shown.end = end_name(client.end);
    shown.wall_s = client.wall_s;
    if (client.end == client_end::finished) shown.percent = 100;
    if (!terminal_)
        std::fprintf(out_, "loadrun: %s %s after %.1f s\n", shown.name.c_str(), shown.end.c_str(),
                     client.wall_s);
}

void progress_view::tick(clock_type::time_point now) {
    if (!terminal_) {
        // Off a terminal a quiet client is told once per quiet spell, since no bar shows it.
        for (auto& c : clients_) {
            if (!c.end.empty() || c.recent.empty() || c.said_waiting) continue;
            if (seconds_between(c.recent.back().first, now) < WAITING_AFTER_S) continue;
            c.said_waiting = true;
            std::fprintf(out_, "loadrun: %s waiting at %d %%, no status line for %.0f s\n", c.name.c_str(),
                         c.percent, WAITING_AFTER_S);
        }
        return;
    }
    if (now < next_draw_) return;
    redraw(now);
    next_draw_ = now + DRAW_STEP;
}

void progress_view::run_ended() {
    if (terminal_) redraw(clock_type::now());
    drawn_lines_ = 0;
    std::fflush(out_);
}

std::string progress_view::client_line(const shown_client& client, clock_type::time_point now) const {
    const int percent = std::max(client.percent, 0);
    // A narrow terminal shortens the bar first, then drops it: how the client ended matters more.
    const int bar_width = columns_ > 0 ? std::min(columns_ - CLIENT_LINE_BESIDE_BAR, BAR_WIDTH) : BAR_WIDTH;
    std::string bar;
    if (bar_width >= LEAST_BAR_WIDTH) {
        bar.assign(static_cast<std::size_t>(percent * bar_width / 100), '#');
        bar.resize(static_cast<std::size_t>(bar_width), '-');
        bar = "[" + bar + "] ";
    }
    std::string tail;
    if (!client.end.empty()) {
        tail = client.end;
    } else if (client.percent < 0) {
        tail = "connecting";
    } else if (const double quiet = seconds_between(client.recent.back().first, now);
               quiet >= WAITING_AFTER_S) {
        tail = format("waiting, no status line for %.0f s", quiet);
    } else if (client.recent.size() >= 2) {
        const auto& [from_time, from_percent] = client.recent.front();
        const double span = seconds_between(from_time, now);
        if (span > 0) tail = rate_text((client.percent - from_percent) * double{PROGRESS_UNIT} / span);
    }
    const double elapsed = client.end.empty() ? seconds_between(client.started, now) : client.wall_s;
    return format("  %-12s %s%3d %% %7.1f s  %s", client.name.c_str(), bar.c_str(), percent, elapsed,
                  tail.c_str());
}

std::string progress_view::stream_line(stream_kind stream, clock_type::time_point now) const {
    int slowest = 100, fastest = -1, finished = 0, ended = 0, all = 0;
    for (const auto& c : clients_) {
        if (c.stream != stream) continue;
        ++all;
        slowest = std::min(slowest, std::max(c.percent, 0));
        fastest = std::max(fastest, std::max(c.percent, 0));
        if (!c.end.empty()) ++ended;
        if (c.end == "finished") ++finished;
    }
    const double elapsed = clients_.empty() ? 0 : seconds_between(clients_.front().started, now);
    return format("  %-9s slowest %3d %%, fastest %3d %%, %d of %d finished%s %7.1f s",
                  program_of(stream).program, slowest, fastest, finished, all,
                  ended > finished ? format(", %d ended otherwise", ended - finished).c_str() : "", elapsed);
}

void progress_view::redraw(clock_type::time_point now) {
    std::vector<std::string> lines;
    lines.push_back(stream_line(stream_kind::store, now));
    lines.push_back(stream_line(stream_kind::lookup, now));
    if (per_client_) {
        if (clients_.size() <= 2) lines.clear();
        for (const auto& c : clients_) lines.push_back(client_line(c, now));
    }
    std::string text;
    if (drawn_lines_ > 0) text += format("\033[%zuA", drawn_lines_);
    // Every line is cut to the terminal's width: a line that wrapped would take two rows, and
    // the next redraw, which goes up one row per line, would land in the middle of the last one.
    for (const auto& line : lines) text += "\r\033[K" + fitted(line) + "\n";
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
    drawn_lines_ = lines.size();
}

}  // namespace loadrun
