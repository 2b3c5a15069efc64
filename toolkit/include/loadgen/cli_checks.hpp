// Checks of numeric command-line values whose messages a person can act on: what was wrong and
// the range allowed, never a limit of the value's type.
#pragma once

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace loadgen::cli {

constexpr double WEEK_SECONDS = 604800;

namespace detail {

// The value as the user typed it, cut short if it is long.
inline std::string quoted(const std::string& text) {
    constexpr std::size_t most = 24;
    return "'" + (text.size() > most ? text.substr(0, most) + "..." : text) + "'";
}

inline std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

}  // namespace detail

// A number greater than 0 and at most `most`, in `unit` (said in the message, e.g. "MB/s").
inline CLI::Validator positive_number(double most, const std::string& unit) {
    return CLI::Validator(
        [most, unit](std::string& text) -> std::string {
            const char* begin = text.c_str();
            char* end = nullptr;
            errno = 0;
            const double value = std::strtod(begin, &end);
            if (text.empty() || end != begin + text.size() || std::isnan(value))
                return detail::quoted(text) + " is not a number";
            if (value <= 0) return "must be greater than 0";
            // Overflow gives HUGE_VAL (ERANGE), which is too large as well.
            if (value > most) return "must be at most " + detail::number_text(most) + " " + unit;
            // An underflow to 0 or a denormal is positive as written but means nothing here.
            if (errno == ERANGE) return "must be greater than 0";
            return {};
        },
        "", "POSITIVE");
}

// A number of seconds: greater than 0 and at most a week.
inline CLI::Validator seconds() { return positive_number(WEEK_SECONDS, "seconds (a week)"); }

// A whole number from `lo` to `hi`, written in decimal. Give it with ->transform(), not ->check():
// it puts the text in canonical form, and CLI11's own conversion would read a leading zero as
// octal ("010" as 8).
inline CLI::Validator whole_count(std::uint64_t lo, std::uint64_t hi) {
    return CLI::Validator(
        [lo, hi](std::string& text) -> std::string {
            std::string range = "must be between " + std::to_string(lo) + " and " + std::to_string(hi);
            std::size_t at = 0;
            bool negative = false;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
            if (at == text.size()) return detail::quoted(text) + " is not a whole number";
            std::uint64_t value = 0;
            bool overflow = false;
            for (std::size_t i = at; i < text.size(); ++i) {
                const char c = text[i];
                if (c < '0' || c > '9') return detail::quoted(text) + " is not a whole number";
                const auto digit = static_cast<std::uint64_t>(c - '0');
                if (value > (UINT64_MAX - digit) / 10) overflow = true;
                if (!overflow) value = value * 10 + digit;
            }
            if (overflow || (negative && value != 0) || value < lo || value > hi) return range;
            text = std::to_string(value);
            return {};
        },
        "", "WHOLE");
}

}  // namespace loadgen::cli
