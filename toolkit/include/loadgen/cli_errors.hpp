// Usage errors as one line a person can act on: "loadrun: unknown option --sever (did you mean
// --server?)". CLI11's own messages are kept where they already name the option, put on one
// line and given the program's name; an unknown option gets the nearest known one.
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen::cli {

// Edits (insert, delete, replace, or swap two neighbours) from one text to the other.
inline std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// Every long option of the program, with its dashes ("--server").
inline std::vector<std::string> long_options(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options())
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    return names;
}

// The known option a mistyped one most likely meant, or empty when none is close: the only one
// it begins, or the one fewest edits away (at most a third of its letters, one at least, and
// fewer than the typed word has).
inline std::string nearest_option(const std::vector<std::string>& known, std::string_view typed) {
    std::string_view bare = typed;
    while (!bare.empty() && bare.front() == '-') bare.remove_prefix(1);
    if (const auto eq = bare.find('='); eq != std::string_view::npos) bare = bare.substr(0, eq);
    if (bare.empty()) return {};
    std::string begun;
    int begins = 0;
    for (const auto& name : known)
        if (std::string_view(name).substr(2).starts_with(bare)) {
            begun = name;
            ++begins;
        }
    if (begins == 1) return begun;
    std::string best;
    std::size_t best_distance = 0;
    for (const auto& name : known) {
        const std::size_t distance = edit_distance(bare, std::string_view(name).substr(2));
        if (best.empty() || distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    const std::size_t allowed = std::max<std::size_t>(1, (best.size() - 1) / 3);
    return best_distance <= allowed && best_distance < bare.size() ? best : std::string();
}

// The one line (without the program's name) that says what is wrong with the command line.
inline std::string usage_error(const CLI::App& app, const CLI::ParseError& error) {
    const std::string help = " (" + app.get_name() + " --help lists the options)";
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        const std::vector<std::string> extras = app.remaining();
        for (const auto& word : extras) {
            if (word.size() < 2 || word[0] != '-') continue;
            const std::string name = word.substr(0, word.find('='));
            const std::string near = nearest_option(long_options(app), name);
            return "unknown option " + name + (near.empty() ? help : " (did you mean " + near + "?)");
        }
        const std::string first = extras.empty() ? std::string() : extras.front();
        return "unexpected argument '" + first + "': every value follows the option it is for" + help;
    }
    std::string text = error.what();
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // CLI11 says "--pairs: 1 required N missing" for an option given without its value.
    if (const auto colon = text.find(": "); colon != std::string::npos && text.starts_with("--") &&
                                            text.find("required") != std::string::npos &&
                                            text.ends_with("missing"))
        return text.substr(0, colon) + ": needs a value";
    return text;
}

// For the catch of app.parse(): help goes to standard output as CLI11 writes it (status 0);
// anything else is one line on standard error, and the status is `status`.
inline int exit_for(CLI::App& app, const CLI::ParseError& error, int status) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
    std::fprintf(stderr, "%s: %s\n", app.get_name().c_str(), usage_error(app, error).c_str());
    return status;
}

}  // namespace loadgen::cli
