// The fixtures of loadcheck's process tests: its JSON report, and loadcheck itself in a scratch
// directory, ready once it listens. Kept out of the shared test support library so that it does
// not depend on nlohmann_json.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loadgen/sockdiag.hpp"
#include "testsupport/fixture.hpp"

namespace loadcheck_tests {

// The parsed file; null if it cannot be opened, a discarded value if it is not JSON.
inline nlohmann::json read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
}

// Whether loadcheck listens on both socket files in `dir`, within `timeout`. The files appear at
// bind(), a moment before listen(): a test that connected once in between would be refused.
inline bool listening(const std::filesystem::path& dir, std::chrono::milliseconds timeout) {
    return testsupport::wait_until(
        [&] {
            std::string error;
            const auto table = loadgen::socket_table::read(error);
            return table && table->listener_at((dir / "server_put_socket").string()) != nullptr &&
                   table->listener_at((dir / "server_get_socket").string()) != nullptr;
        },
        timeout);
}

// loadcheck in a scratch directory with a JSON report and the given options.
struct run {
    static constexpr std::chrono::seconds SOCKET_WAIT{20};

    testsupport::temp_dir dir;
    std::unique_ptr<testsupport::process> checker;

    explicit run(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--dir", dir.path().string(), "--json",
                                         (dir / "report.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        checker = std::make_unique<testsupport::process>(LOADCHECK_BIN, dir.path(), "loadcheck",
                                                         testsupport::with_args(std::move(args)));
    }
    bool ready() const { return listening(dir.path(), SOCKET_WAIT); }
    std::filesystem::path store_path() const { return dir / "server_put_socket"; }
    std::filesystem::path lookup_path() const { return dir / "server_get_socket"; }
    nlohmann::json report() const { return read_json(dir / "report.json"); }
};

}  // namespace loadcheck_tests
