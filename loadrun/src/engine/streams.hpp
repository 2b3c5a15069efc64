// The two byte streams of a full run, made once in memory for --flood: what storeload and
// fetchload would write, byte for byte, laid out so that a sender only has to walk through them.
//
// Each stream lives in a sealed memfd, so any number of senders can map it read-only and share
// its pages. The lookup stream is written out as the wire carries it: a batch sent twenty times
// stands there twenty times, a skipped batch not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "loadgen/records.hpp"
#include "util/child.hpp"

namespace loadrun {

inline constexpr int FULL_RUN_CYCLES = TOTAL_RECORDS / RECORDS_PER_BATCH;

struct flood_stream {
    unique_fd fd;             // sealed memfd, close-on-exec; hand it to a sender to inherit
    std::uint64_t bytes = 0;  // the memfd's size
    std::uint64_t records = 0;
    std::uint64_t batches = 0;  // writes of one batch each, as the client makes them
};

struct flood_streams {
    flood_stream store, lookup;
    double seconds = 0;    // the generation of both, sealing included
    bool stopped = false;  // `stop` said so before the streams were whole: no memfd is given
};

// Replays the first `cycles` cycles of both clients (all of them by default) from a fresh rand()
// sequence, which it seeds, and returns both streams. `stop`, when given, is asked every few
// hundred cycles whether to give up (a Ctrl-C must not wait for seconds of drawing). Throws
// std::runtime_error when a memfd cannot be made, written or sealed.
flood_streams make_flood_streams(int cycles = FULL_RUN_CYCLES, const std::function<bool()>& stop = {});

// The command line of loadflood sending one stream ("store" or "lookup") that it reads from
// descriptor 3, writing its figures to `result`; `write_size` empty for its own default.
std::vector<std::string> loadflood_argv(const std::string& program, bool store, const std::string& result,
                                        const std::string& write_size = {});

}  // namespace loadrun
