// The live display on standard error: on a terminal one line per client (a bar, the percentage,
// the time so far and the current rate), redrawn in place a few times a second and never wider
// than the terminal; otherwise a plain line per client at every tenth of the run and at its end.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "engine/run.hpp"

namespace loadrun {

class progress_view final : public run_observer {
  public:
    // On a terminal, every line is cut to its width, read now and again after each SIGWINCH.
    progress_view(std::FILE* out, bool terminal);

    // A line above the client lines, such as which run of several this is.
    void note(const std::string& text);

    void run_started(const std::string& label, const std::vector<client_result>& clients) override;
    void status_line(std::size_t index, const client_result& client) override;
    void client_ended(std::size_t index, const client_result& client) override;
    void tick(clock_type::time_point now) override;
    void run_ended() override;

  private:
    struct shown_client {
        std::string name;
        stream_kind stream = stream_kind::store;
        int percent = -1;  // -1 until connected
        clock_type::time_point started;
        std::deque<std::pair<clock_type::time_point, int>> recent;  // for the current rate
        std::string end;                                            // once ended
        double wall_s = 0;
        bool said_waiting = false;  // off a terminal: the quiet spell has been reported
    };
    std::string client_line(const shown_client& client, clock_type::time_point now) const;
    std::string stream_line(stream_kind stream, clock_type::time_point now) const;
    void redraw(clock_type::time_point now);
    std::string fitted(const std::string& line);

    std::FILE* out_;
    bool terminal_;
    int columns_ = 0;  // the terminal's width; 0 when unknown
    std::vector<shown_client> clients_;
    bool per_client_ = true;
    std::size_t drawn_lines_ = 0;
    clock_type::time_point next_draw_;
};

}  // namespace loadrun
