// The rounds of an invocation: every server once a round, each in a fresh run directory of its own
// under the invocation's directory, in an order that alternates from round to round.
#pragma once

#include <string>

#include "engine/run.hpp"
#include "engine/view.hpp"
#include "model/invocation.hpp"

namespace loadrun {

// The directory of the invocation's runs, only for this user, removed with everything in it when
// it goes out of scope unless it is to be kept.
class top_dir {
  public:
    explicit top_dir(bool keep);
    ~top_dir();
    top_dir(const top_dir&) = delete;
    top_dir& operator=(const top_dir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    bool keep_;
};

// Every round: the warm-up ones first, then the counted ones, into `runs.rounds`.
void run_rounds(invocation& runs, const run_options& run_opts, run_control& control, progress_view& view,
                const std::string& top);

}  // namespace loadrun
