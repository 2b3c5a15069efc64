// Headless Chromium for the tests of the HTML report: the DOM of a page once its scripts have
// run, every console message it caused, and a screenshot, with the colours found in it.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/fixture.hpp"

namespace loadrun_tests {

// The browser to use: $LOADGEN_CHROMIUM, else chromium on PATH; empty when there is none.
inline std::string find_chromium() {
    if (const char* given = std::getenv("LOADGEN_CHROMIUM"); given != nullptr && *given != '\0')
        return ::access(given, X_OK) == 0 ? std::string(given) : std::string();
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const auto end = std::min(dirs.find(':', at), dirs.size());
        for (const char* name : {"chromium", "chromium-browser"}) {
            std::string candidate = dirs.substr(at, end - at) + "/" + name;
            if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        at = end + 1;
    }
    return {};
}

// The number of distinct colours in a PNG of 8-bit RGB or RGBA (what Chromium writes), up to
// `enough`; 0 for a file that is not such a PNG.
inline std::size_t png_colours(const std::string& png, std::size_t enough = 64) {
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t{static_cast<unsigned char>(png[at])} << 24) |
               (std::uint32_t{static_cast<unsigned char>(png[at + 1])} << 16) |
               (std::uint32_t{static_cast<unsigned char>(png[at + 2])} << 8) |
               std::uint32_t{static_cast<unsigned char>(png[at + 3])};
    };
    if (png.size() < 33 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return 0;
    std::uint32_t width = 0, height = 0;
    int channels = 0;
    std::string idat;
    for (std::size_t at = 8; at + 8 <= png.size();) {
        const std::uint32_t length = be32(at);
        const std::string type = png.substr(at + 4, 4);
        if (at + 12 + length > png.size()) return 0;
        if (type == "IHDR") {
            width = be32(at + 8);
            height = be32(at + 12);
            const int depth = static_cast<unsigned char>(png[at + 16]);
            const int colour = static_cast<unsigned char>(png[at + 17]);
            const int interlace = static_cast<unsigned char>(png[at + 20]);
            if (depth != 8 || interlace != 0 || (colour != 2 && colour != 6)) return 0;
            channels = colour == 6 ? 4 : 3;
        } else if (type == "IDAT") {
            idat.append(png, at + 8, length);
        }
        at += 12 + length;
    }
    if (width == 0 || height == 0 || channels == 0) return 0;
    const std::size_t stride = std::size_t{width} * channels;
    std::vector<unsigned char> raw((stride + 1) * height);
    uLongf size = raw.size();
    if (::uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        size != raw.size())
        return 0;
    // Undo each row's filter, then count the pixels' colours.
    std::vector<unsigned char> previous(stride, 0), row(stride);
    std::set<std::uint32_t> colours;
    for (std::uint32_t y = 0; y < height; ++y) {
        const unsigned char* in = &raw[y * (stride + 1)];
        const int filter = in[0];
        for (std::size_t x = 0; x < stride; ++x) {
            const int a = x >= static_cast<std::size_t>(channels) ? row[x - channels] : 0;
            const int b = previous[x];
            const int c = x >= static_cast<std::size_t>(channels) ? previous[x - channels] : 0;
            int predicted = 0;
            if (filter == 1) predicted = a;
            if (filter == 2) predicted = b;
            if (filter == 3) predicted = (a + b) / 2;
            if (filter == 4) {
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            row[x] = static_cast<unsigned char>(in[1 + x] + predicted);
        }
        for (std::size_t x = 0; x + 3 <= stride; x += channels)
            colours.insert((std::uint32_t{row[x]} << 16) | (std::uint32_t{row[x + 1]} << 8) | row[x + 2]);
        if (colours.size() >= enough) return colours.size();
        previous = row;
    }
    return colours.size();
}

struct rendered_page {
    std::string dom;                   // after its scripts ran
    std::vector<std::string> console;  // every console message: errors, refused loads, anything
    std::size_t colours = 0;           // in a screenshot of 1200 x 2400 pixels
};

// Chromium on `page` from disk with `extra` arguments, in a fresh profile under `work` named by
// `label`, with the network features that would reach out turned off: its output and its log.
inline std::pair<std::string, std::string> run_chromium(const std::string& chromium,
                                                        const std::filesystem::path& page,
                                                        const std::filesystem::path& work,
                                                        const std::string& label,
                                                        const std::vector<std::string>& extra) {
    using namespace std::chrono_literals;
    std::vector<std::string> args{"--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + (work / (label + "-profile")).string()};
    // Chromium's sandbox refuses to run as root; anywhere else it stays on.
    if (::geteuid() == 0) args.emplace_back("--no-sandbox");
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("file://" + std::filesystem::absolute(page).string());
    testsupport::spawn_options options;
    options.args = std::move(args);
    options.env = {{"HOME", work.string()}};
    testsupport::process browser(chromium, work, label, options);
    const auto result = browser.wait(240s);
    if (!result.exited || result.status != 0)
        throw std::runtime_error("chromium " + label + ": " + testsupport::describe(result) + "\n" +
                                 browser.stderr_text());
    return {browser.stdout_text(), browser.stderr_text()};
}

// Renders `page` from disk twice, once for its DOM and console, once for a screenshot, each in
// a fresh profile under `work`.
inline rendered_page render_page(const std::string& chromium, const std::filesystem::path& page,
                                 const std::filesystem::path& work) {
    rendered_page out;
    const auto [dom, log] =
        run_chromium(chromium, page, work, "dom", {"--enable-logging=stderr", "--v=0", "--dump-dom"});
    out.dom = dom;
    for (const auto& line : testsupport::split_lines(log))
        if (line.find(":CONSOLE") != std::string::npos) out.console.push_back(line);
    const auto shot = work / "page.png";
    run_chromium(chromium, page, work, "shot",
                 {"--screenshot=" + shot.string(), "--window-size=1200,2400", "--hide-scrollbars"});
    out.colours = png_colours(testsupport::read_file(shot));
    return out;
}

// The DOM of `page` once its scripts ran in a window of `width` x `height` pixels (scrollbars
// shown, as a reader's window has them), and its console messages.
inline rendered_page render_dom_at(const std::string& chromium, const std::filesystem::path& page,
                                   const std::filesystem::path& work, int width, int height) {
    rendered_page out;
    const auto [dom, log] =
        run_chromium(chromium, page, work, "sized",
                     {"--enable-logging=stderr", "--v=0", "--dump-dom",
                      "--window-size=" + std::to_string(width) + "," + std::to_string(height)});
    out.dom = dom;
    for (const auto& line : testsupport::split_lines(log))
        if (line.find(":CONSOLE") != std::string::npos) out.console.push_back(line);
    return out;
}

}  // namespace loadrun_tests
