// The numeric option checks as a user meets them through CLI11: the message for each kind of
// wrong value, and the value the program then gets.
#include "loadgen/cli_checks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The strings are not copied, so what they point to must live until the tests have run.
struct value_case {
    const char* text;
    const char* message;  // after "--opt: ", or nullptr when the value is taken
};

// GoogleTest finds this by argument type and uses it to name the parameter in its output. Texts
// over 16 characters are shortened: 300 nines print as '999999...' (300 characters).
void PrintTo(const value_case& c, std::ostream* os) {
    const std::string text = c.text;
    if (text.size() > 16) {
        *os << "'" << text.substr(0, 6) << "...' (" << text.size() << " characters)";
    } else {
        *os << "'" << text << "'";
    }
}

// Parses "--opt TEXT"; gives CLI11's message, empty on success.
template <typename T>
std::string parse(CLI::Validator check, const std::string& text, T& value) {
    CLI::App app;
    // CLI11 lets a transform replace the text before it is converted, while a check can only
    // accept or refuse it. Whole counts go through transform so that a rewritten text reaches the
    // conversion; other types are converted from the text as typed.
    if constexpr (std::is_integral_v<T>) {
        app.add_option("--opt", value)->transform(std::move(check));
    } else {
        app.add_option("--opt", value)->check(std::move(check));
    }
    std::vector<std::string> args{text, "--opt"};  // CLI11 takes them from the back
    try {
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        // CLI11 puts the option's name before a validator's message, which is why the tests expect
        // "--opt: " in front.
        return e.what();
    }
    return {};
}

class Seconds : public ::testing::TestWithParam<value_case> {};

TEST_P(Seconds, SaysWhatIsWrong) {
    // No accepted case is -1, so a value that was never stored fails the comparison below.
    double value = -1;
    const std::string message = parse(loadgen::cli::seconds(), GetParam().text, value);
    if (GetParam().message == nullptr) {
        EXPECT_EQ(message, "");
        // Only accepted texts get here; std::stod would throw on "abc" or "1e999".
        EXPECT_EQ(value, std::stod(GetParam().text));
    } else {
        EXPECT_EQ(message, std::string("--opt: ") + GetParam().message);
    }
}

// 300 nines are still finite as a double but too large for any built-in integer type, so the text
// tests the upper limit in one suite and integer overflow in the other. At namespace scope, its
// c_str() stays valid for all cases.
const std::string long_digits(300, '9');

// The upper limit is included, 7 * 24 * 3600 = 604800, and zero is not. Numbers that a double
// cannot hold are still judged by size: "1e999" is too large and "1e-400" too small, not
// malformed. "inf" counts as too large, but "nan" as no number.
INSTANTIATE_TEST_SUITE_P(
    Values, Seconds,
    ::testing::Values(value_case{"30", nullptr}, value_case{"0.5", nullptr}, value_case{"604800", nullptr},
                      value_case{"0", "must be greater than 0"}, value_case{"-3", "must be greater than 0"},
                      value_case{"604800.5", "must be at most 604800 seconds (a week)"},
                      value_case{long_digits.c_str(), "must be at most 604800 seconds (a week)"},
                      value_case{"1e999", "must be at most 604800 seconds (a week)"},
                      value_case{"inf", "must be at most 604800 seconds (a week)"},
                      value_case{"1e-400", "must be greater than 0"},
                      value_case{"abc", "'abc' is not a number"}, value_case{"nan", "'nan' is not a number"},
                      value_case{"5s", "'5s' is not a number"}, value_case{"", "'' is not a number"}));

class WholeCount : public ::testing::TestWithParam<value_case> {};

TEST_P(WholeCount, SaysWhatIsWrong) {
    // Zero lies outside 1 to 4096, so an untouched value cannot pass for an accepted one.
    std::uint32_t value = 0;
    const std::string message = parse(loadgen::cli::whole_count(1, 4096), GetParam().text, value);
    if (GetParam().message == nullptr) {
        EXPECT_EQ(message, "");
        // std::stoul reads base 10 by default, so "010" must give 10 and not 8.
        EXPECT_EQ(value, std::stoul(GetParam().text));
    } else {
        EXPECT_EQ(message, std::string("--opt: ") + GetParam().message);
    }
}

// Both limits are included. "-1" is a whole number out of range and must not wrap to a large
// unsigned one, while a lone "-" has no digits and is no number.
INSTANTIATE_TEST_SUITE_P(Values, WholeCount,
                         ::testing::Values(value_case{"1", nullptr}, value_case{"4096", nullptr},
                                           // Decimal even with a leading zero, which C would read as octal.
                                           value_case{"010", nullptr}, value_case{"+7", nullptr},
                                           value_case{"0", "must be between 1 and 4096"},
                                           value_case{"4097", "must be between 1 and 4096"},
                                           value_case{"-1", "must be between 1 and 4096"},
                                           value_case{long_digits.c_str(), "must be between 1 and 4096"},
                                           value_case{"abc", "'abc' is not a whole number"},
                                           value_case{"1.5", "'1.5' is not a whole number"},
                                           value_case{"0x10", "'0x10' is not a whole number"},
                                           value_case{"", "'' is not a whole number"},
                                           value_case{"-", "'-' is not a whole number"}));

// The message keeps the first 24 of the 300 characters and puts "..." after them.
TEST(CliChecks, ALongWrongValueIsCutShortInTheMessage) {
    double seconds = 0;
    const std::string text = std::string(300, 'x');
    const std::string message = parse(loadgen::cli::seconds(), text, seconds);
    EXPECT_EQ(message, "--opt: '" + std::string(24, 'x') + "...' is not a number");
}

// The largest 64-bit value must be taken exactly, and the next one, which no longer fits in 64
// bits, must be refused as out of range instead of wrapping to 0.
TEST(CliChecks, AWholeCountUpToTheLargestByteCount) {
    std::uint64_t bytes = 0;
    EXPECT_EQ(parse(loadgen::cli::whole_count(0, UINT64_MAX), "18446744073709551615", bytes), "");
    EXPECT_EQ(bytes, UINT64_MAX);
    EXPECT_EQ(parse(loadgen::cli::whole_count(0, UINT64_MAX), "18446744073709551616", bytes),
              "--opt: must be between 0 and 18446744073709551615");
}

// The unit given to positive_number ends the message; 100001 is just over the limit of 100000.
TEST(CliChecks, AnyUnitInTheMessage) {
    double rate = 0;
    EXPECT_EQ(parse(loadgen::cli::positive_number(100000, "MB/s"), "100001", rate),
              "--opt: must be at most 100000 MB/s");
}

}  // namespace
