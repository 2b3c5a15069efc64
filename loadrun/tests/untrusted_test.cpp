// Text and files loadrun did not make itself: bytes a server printed made fit for a terminal and
// for every file, and files read back only when they are regular and small enough.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/fixture.hpp"
#include "util/cells.hpp"
#include "util/child.hpp"
#include "util/file_read.hpp"
#include "util/shown_text.hpp"
#include "util/stale_dirs.hpp"

namespace {

using namespace loadrun;
namespace fs = std::filesystem;

// Checks the functions that make foreign text fit for a terminal, an SVG, Markdown or CSV, those
// that read files within a bound and without hanging, and the removal of folders whose owner is
// gone. The text tests are tables of input and exact output. The file tests share a fixture with a
// temporary directory and set real traps there, such as FIFOs, link loops and swapped names. The
// last test forks a child, because it needs a pid that is known to have ended.
TEST(ShownText, BrokenUtf8BecomesOneReplacementPerBrokenPiece) {
    struct row {
        std::string in, out;
    };
    const std::string fffd = "\xef\xbf\xbd";
    // A sequence cut short is one piece, but where the second byte cannot follow the lead byte,
    // each byte is a piece of its own: ED A0 80 gives three. Some literals are split because a hex
    // escape would take a following b as another digit.
    const row rows[] = {
        {"plain ascii", "plain ascii"},
        {"µs ✓ …", "µs ✓ …"},  // well-formed: kept
        {"\xff", fffd},        // never a lead byte
        {"a\xfe\xff"
         "b",
         "a" + fffd + fffd + "b"},  // one for each
        {"\xe2\x9c", fffd},         // cut short at the end
        {"\xe2\x9c"
         "x",
         fffd + "x"},                                     // cut short by an ASCII byte
        {"\xc0\xaf", fffd + fffd},                        // overlong '/'
        {"\xed\xa0\x80", fffd + fffd + fffd},             // a surrogate
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},         // U+1F600
    };
    for (const row& r : rows) EXPECT_EQ(valid_utf8(r.in), r.out) << r.in;
}

// A long text from anyone keeps its start, whole characters only, and says how long it was.
TEST(ShownText, ALongTextIsCutWhereACharacterBeginsWithANote) {
    EXPECT_EQ(cut_text("short", 64), "short");
    EXPECT_EQ(cut_text(std::string(64, 'a'), 64), std::string(64, 'a'));
    const std::string cut = cut_text(std::string(4'000'000, 'a'), 256);
    EXPECT_EQ(cut, std::string(256 - std::string("… (cut from 4,000,000 bytes)").size(), 'a') +
                       "… (cut from 4,000,000 bytes)");
    EXPECT_EQ(cut_text(cut, 256), cut);  // read back from a report written with it
    // Characters of two and three bytes at every offset: the cut never splits one.
    const auto repeated = [](const char* character, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += character;
        return text;
    };
    for (const std::string& text : {repeated("é", 200), "x" + repeated("é", 200), repeated("✓", 150),
                                    "x" + repeated("✓", 150), "xy" + repeated("✓", 150)}) {
        for (std::size_t most = 64; most < 80; ++most) {
            const std::string c = cut_text(text, most);
            EXPECT_LE(c.size(), most) << most;
            EXPECT_EQ(valid_utf8(c), c) << most;
            EXPECT_TRUE(c.ends_with(" bytes)")) << c;
        }
    }
}

TEST(ShownText, EveryControlCharacterIsWrittenOutAndLineBreaksStay) {
    struct row {
        std::string in, terminal, one_line;
    };
    // Line breaks stay for terminal_safe and are written out by one_line_safe. A backslash already
    // in the text is not doubled, so the output cannot always be turned back into the input. The
    // NUL row gives its length, as a string built from the literal alone would end at the NUL.
    const row rows[] = {
        {"title \x1b]0;owned\x07 end", "title \\x1b]0;owned\\x07 end", "title \\x1b]0;owned\\x07 end"},
        {"clear \x1b[2J", "clear \\x1b[2J", "clear \\x1b[2J"},
        {"over\rwrite\b\b", "over\\rwrite\\x08\\x08", "over\\rwrite\\x08\\x08"},
        {std::string("nul \0 here", 10), "nul \\x00 here", "nul \\x00 here"},
        {"tab\tdel\x7f", "tab\\tdel\\x7f", "tab\\tdel\\x7f"},
        {"two\nlines\n", "two\nlines\n", "two\\nlines\\n"},
        {"c1 \xc2\x9b"
         "2J",
         "c1 \\u009b2J", "c1 \\u009b2J"},  // CSI in its 8-bit form
        {"rtl \xe2\x80\xae"
         "txt",
         "rtl \\u202etxt", "rtl \\u202etxt"},  // a right-to-left override
        {"bad \xff", "bad \xef\xbf\xbd", "bad \xef\xbf\xbd"},
        {"kept: µ ✓ \\x1b", "kept: µ ✓ \\x1b", "kept: µ ✓ \\x1b"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(terminal_safe(r.in), r.terminal) << r.in;
        EXPECT_EQ(one_line_safe(r.in), r.one_line) << r.in;
    }
}

// A plot's words end up in an SVG, where "]]>" and control characters are not allowed.
TEST(ShownText, PlotWordsHoldNothingAnSvgRefuses) {
    EXPECT_EQ(plot_words("srv ]]> \x1b[2J\n\xff"), "srv ]] > \\x1b[2J \xef\xbf\xbd");
    EXPECT_EQ(plot_words("./my-server --threads 4"), "./my-server --threads 4");
}

TEST(Cells, MarkdownKeepsEveryCellAndShowsMarkupAsText) {
    struct row {
        std::string in, text, code;
    };
    // The code fence is one backquote longer than the longest run inside, so a run of two needs
    // three. Text that starts and ends with a backquote also gets a blank on each side. The pipe
    // is escaped even in code, since a table is split into cells first.
    const row rows[] = {
        {"./srv --threads 4", "./srv --threads 4", "`./srv --threads 4`"},
        {"srv | cat", "srv \\| cat", "`srv \\| cat`"},
        {"a`b``c", "a\\`b\\`\\`c", "```a`b``c```"},
        {"`x`", "\\`x\\`", "`` `x` ``"},
        {"<b>bold</b> & <script>", "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;script&gt;",
         "`<b>bold</b> & <script>`"},
        {"two\nlines\x1b[2J", "two lines\\\\x1b\\[2J", "`two lines\\x1b[2J`"},
        {"fake_server#2 *x* [a](b)", "fake_server#2 \\*x\\* \\[a\\](b)", "`fake_server#2 *x* [a](b)`"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(markdown_text(r.in), r.text) << r.in;
        EXPECT_EQ(markdown_code(r.in), r.code) << r.in;
    }
}

TEST(Cells, CsvTextIsQuotedAndNeverAFormula) {
    struct row {
        std::string in, out;
    };
    // A spreadsheet may evaluate a cell that begins with one of =, +, -, @, a tab or a carriage
    // return, so an apostrophe goes in front; an = further in needs none. Tabs and line breaks
    // stay raw inside the quotes. The last row needs no apostrophe, as its first character is the
    // written-out override.
    const row rows[] = {
        {"storeload", "\"storeload\""},
        {"a,b\nc \"q\"", "\"a,b\nc \"\"q\"\"\""},
        {"=1+1", "\"'=1+1\""},
        {"+1", "\"'+1\""},
        {"-2", "\"'-2\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tx", "\"'\tx\""},
        {"\rx", "\"'\rx\""},
        {"x=1", "\"x=1\""},
        {"bad \xff", "\"bad \xef\xbf\xbd\""},
        {"a\x1b]0;title\x07"
         "b",
         "\"a\\x1b]0;title\\x07b\""},
        {std::string("n\0l", 3), "\"n\\x00l\""},
        {"\xe2\x80\xae"
         "evil\tok\r\n",
         "\"\\u202eevil\tok\r\n\""},
    };
    for (const row& r : rows) EXPECT_EQ(csv_text(r.in), r.out) << r.in;
}

class FileRead : public ::testing::Test {
  protected:
    testsupport::temp_dir dir;
    std::string at(const char* name) const { return (dir / name).string(); }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a test reads it back.
    void write(const char* name, const std::string& text) const { std::ofstream(dir / name) << text; }
};

TEST_F(FileRead, ARegularFileIsReadWholeWithinItsBound) {
    write("report.json", "{\"a\": 1}\n");
    std::string error;
    const auto text = read_regular_file(at("report.json"), 100, links::refuse, error);
    ASSERT_TRUE(text) << error;
    EXPECT_EQ(*text, "{\"a\": 1}\n");
    // A link to it is followed only when asked.
    fs::create_symlink(dir / "report.json", dir / "link.json");
    EXPECT_TRUE(read_regular_file(at("link.json"), 100, links::follow, error)) << error;
    EXPECT_FALSE(read_regular_file(at("link.json"), 100, links::refuse, error));
    EXPECT_EQ(error, "it is a symbolic link, not a regular file");
}

// A file copied into a sink as a stream (gnuplot's image into the plot's output): in pieces, never
// whole, and every byte.
TEST_F(FileRead, ARegularFileIsCopiedInPiecesWithinItsBound) {
    std::string image;
    for (int i = 0; image.size() < 300'000; ++i) image += std::to_string(i) + (i % 7 == 0 ? '\0' : ' ');
    write("plot.png", image);
    struct pieces final : text_sink {
        std::string whole;
        std::size_t count = 0, largest = 0;
        void write(std::string_view text) override {
            whole += text;
            ++count;
            largest = std::max(largest, text.size());
        }
    } out;
    std::string error;
    EXPECT_EQ(copy_regular_file(at("plot.png"), 1'000'000, links::refuse, out, error), image.size()) << error;
    EXPECT_EQ(out.whole, image);
    EXPECT_GT(out.count, 1U);
    EXPECT_LT(out.largest, image.size());
}

TEST_F(FileRead, WhatIsNotARegularFileOrIsTooLargeIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "loop-a", dir / "loop-b");
    fs::create_symlink(dir / "loop-b", dir / "loop-a");
    fs::create_symlink("/dev/zero", dir / "zero");
    write("big", std::string(1001, 'x'));
    struct row {
        std::string path;
        links follow;
        const char* said;
    };
    const row rows[] = {
        {at("fifo"), links::follow, "it is a FIFO, not a regular file"},
        {at("folder"), links::follow, "it is a directory, not a regular file"},
        {"/dev/null", links::follow, "it is a device, not a regular file"},
        {at("zero"), links::follow, "it is a device, not a regular file"},
        {at("zero"), links::refuse, "it is a symbolic link, not a regular file"},
        {at("loop-a"), links::follow, "cannot open it: Too many levels of symbolic links"},
        {at("missing"), links::follow, "cannot open it: No such file or directory"},
        {at("big"), links::follow, "it holds 1001 bytes, more than the 1000 bytes allowed"},
    };
    for (const row& r : rows) {
        std::string error;
        EXPECT_FALSE(read_regular_file(r.path, 1000, r.follow, error)) << r.path;
        EXPECT_EQ(error, r.said) << r.path;
        // Copied as a stream, the same refusal, and nothing passed on.
        string_sink copied;
        std::string copy_error;
        EXPECT_FALSE(copy_regular_file(r.path, 1000, r.follow, copied, copy_error)) << r.path;
        EXPECT_EQ(copy_error, r.said) << r.path;
        EXPECT_EQ(copied.text(), "") << r.path;
    }
    EXPECT_EQ(read_regular_file(at("fifo"), 1000), "");
}

TEST_F(FileRead, TheEndsOfAnOpenFileAreReadWithoutMovingItsOffset) {
    write("log", "first line\nsecond line\nthird line\n");
    const int fd = ::open(at("log").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tail_of_fd(fd, 11), "third line\n");
    EXPECT_EQ(tail_of_fd(fd, 1000), "first line\nsecond line\nthird line\n");
    // Taking 14 bytes from either end would reach into the second line, yet no piece of it is
    // shown: the result keeps whole lines, with a mark for the gap.
    EXPECT_EQ(head_and_tail_of_fd(fd, 14), "first line\n…\nthird line\n");
    EXPECT_EQ(head_and_tail_of_fd(fd, 1000), "first line\nsecond line\nthird line\n");
    // A plain read() would have moved the offset that later readers of this descriptor start from.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);
}

TEST_F(FileRead, AnOpenFileIsStreamedUpToItsBoundAndSaysWhenItHeldMore) {
    write("out", "one\ntwo\nthree\n");
    const int fd = ::open(at("out").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct row {
        std::size_t limit;
        std::vector<std::string> lines;
        bool cut;
    };
    // The file holds 4 + 4 + 6 = 14 bytes. A limit of 14 is met exactly and cuts nothing, while 6
    // ends inside the second line and leaves "tw" as the last one.
    const row rows[] = {
        {1000, {"one", "two", "three"}, false},
        {14, {"one", "two", "three"}, false},  // the whole file, to its last byte
        {6, {"one", "tw"}, true},
        {0, {}, true},
    };
    for (const row& r : rows) {
        bounded_fd_stream in(fd, r.limit);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        EXPECT_EQ(lines, r.lines) << r.limit;
        EXPECT_EQ(in.cut(), r.cut) << r.limit;
    }
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);
    // A FIFO is never waited on: nothing is read from it.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // On Linux, O_RDWR opens a FIFO without waiting for another process at its other end.
    const int fifo = ::open(at("fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    // With data waiting, the failing getline below shows a refusal and not an empty FIFO.
    ASSERT_EQ(::write(fifo, "x\n", 2), 2);
    bounded_fd_stream from_fifo(fifo, 1000);
    std::string line;
    EXPECT_FALSE(std::getline(from_fifo, line));
    ::close(fifo);
}

// A helper's output is read through the descriptor loadrun opened before it started, not by its
// name, which anyone in the directory could have put something else at since.
TEST_F(FileRead, AHelpersOutputIsReadThroughTheDescriptorNotItsName) {
    unique_fd output;
    // The shell removes its own output file and makes another under the same name. The descriptor
    // still holds the first file, which lives on without a name.
    const std::string problem = run_to_end(
        {"sh", "-c", "echo written; rm sh.stdout; echo swapped > sh.stdout"}, dir.path().string(), output);
    ASSERT_EQ(problem, "");
    bounded_fd_stream in(output.get(), 1000);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "written\n");
    // This shows that the swap took place, without which the check above would prove little.
    EXPECT_EQ(testsupport::read_file(dir / "sh.stdout"), "swapped\n");
}

// The folders of invocations killed outright are removed by a later one; a folder whose
// invocation still runs, one kept with --keep (no mark), and anything else stay.
TEST(StaleDirs, OnlyTheFoldersOfInvocationsThatAreGoneAreRemoved) {
    testsupport::temp_dir root;
    const auto folder = [&](const char* name) {
        fs::create_directory(root / name);
        return (root / name).string();
    };
    // A process that runs until its pipe closes, then is reaped: its pid names nobody after.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) {
        char byte;
        ::close(pipe_fds[1]);
        // The child closed its own copy of the write end first, or this read would never see the
        // end of the pipe. It leaves by _exit to skip the exit handlers inherited from the test
        // program.
        [[maybe_unused]] const auto got = ::read(pipe_fds[0], &byte, 1);
        ::_exit(0);
    }
    ::close(pipe_fds[0]);
    const std::string stale = folder("loadrun-aB3dE9");
    mark_owner(stale, gone);
    fs::create_directories(root / "loadrun-aB3dE9" / "server");
    std::ofstream(root / "loadrun-aB3dE9" / "server" / "server.stdout") << "left\n";
    ::close(pipe_fds[1]);
    int status = 0;
    // Until it is waited for, an ended child stays a zombie and its pid still exists, so the owner
    // could pass for alive.
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);

    const std::string alive = folder("loadrun-Zz0000");
    mark_owner(alive, ::getpid());
    const std::string kept = folder("loadrun-kept01");
    mark_owner(kept, ::getpid());
    unmark_owner(kept);
    const std::string other = folder("loadrun-other1");  // never marked
    const std::string unlike = folder("my-loadrun-aB3dE9");
    mark_owner(unlike, ::getpid());
    // The link's name looks like a run folder's and its target is stale, but the link itself must
    // be neither removed nor listed.
    fs::create_symlink(stale, root / "loadrun-link01");

    EXPECT_EQ(remove_stale_dirs(root.path().string()), std::vector<std::string>{stale});
    EXPECT_FALSE(fs::exists(stale));
    for (const auto& stays : {alive, kept, other, unlike}) EXPECT_TRUE(fs::is_directory(stays)) << stays;
    // Its target is gone by now, so the link itself is examined; fs::exists would follow it and
    // say false.
    EXPECT_TRUE(fs::is_symlink(root / "loadrun-link01"));
}

}  // namespace
