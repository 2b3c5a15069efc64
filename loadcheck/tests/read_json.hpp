// loadcheck's JSON report for the process tests. Kept out of the shared test support library so
// that it does not depend on nlohmann_json.
#pragma once

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace loadcheck_tests {

// The parsed file; null if it cannot be opened, a discarded value if it is not JSON.
inline nlohmann::json read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace loadcheck_tests
