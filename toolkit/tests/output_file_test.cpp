// Report files written safely: a new file, one already there with other content and mode, a
// device, a FIFO, and the places where nothing can be written; a failure never costs the file
// that was there.
#include "loadgen/output_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "testsupport/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::temp_dir;

void put_file(const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names in `dir`: a temporary file left behind would show here.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct output_case {
    const char* name;
    // Prepares the directory and gives the path to write.
    std::function<std::string(const fs::path& dir)> prepare;
    const char* error;  // the failure's reason, or nullptr when the write succeeds
    bool check_fails;   // whether check_writable() already sees the failure
};

void PrintTo(const output_case& c, std::ostream* os) { *os << c.name; }

class WriteOutput : public ::testing::TestWithParam<output_case> {
  protected:
    void SetUp() override { old_mask_ = ::umask(022); }
    void TearDown() override { ::umask(old_mask_); }
    mode_t old_mask_ = 0;
};

TEST_P(WriteOutput, WritesOrSaysWhy) {
    const output_case& c = GetParam();
    temp_dir dir;
    const std::string path = c.prepare(dir.path());
    const bool existed = fs::exists(fs::symlink_status(path));
    const std::string before = existed && fs::is_regular_file(path) ? read_file(path) : "";
    const auto names_before = names_in(dir.path());

    const std::string checked = loadgen::check_writable(path);
    // The check neither creates, truncates nor leaves anything behind.
    EXPECT_EQ(names_in(dir.path()), names_before);
    if (existed && fs::is_regular_file(path)) {
        EXPECT_EQ(read_file(path), before);
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), existed);
    if (c.check_fails) {
        EXPECT_EQ(checked, path + ": " + c.error);
    } else {
        EXPECT_EQ(checked, "");
    }

    const std::string text = "time_s,store_records,lookup_records\n0.1,100,200\n";
    const std::string written = loadgen::write_output(path, text);
    if (c.error == nullptr) {
        EXPECT_EQ(written, "");
        EXPECT_EQ(read_file(path), text);
    } else {
        EXPECT_EQ(written, path + ": " + c.error);
        if (existed && fs::is_regular_file(path)) {
            EXPECT_EQ(read_file(path), before);
        }
    }
    // Success or not, no temporary file is left.
    auto names_after = names_in(dir.path());
    if (!existed && c.error == nullptr) std::erase(names_after, fs::path(path).filename().string());
    EXPECT_EQ(names_after, names_before);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WriteOutput,
    ::testing::Values(
        output_case{"NewFile", [](const fs::path& d) { return (d / "report.json").string(); }, nullptr,
                    false},
        output_case{"NewFileInWorkingDirectoryTerms",
                    [](const fs::path& d) { return (d / "." / "report.json").string(); }, nullptr, false},
        output_case{"ExistingFileWithOtherContent",
                    [](const fs::path& d) {
                        put_file(d / "report.json", std::string(5000, 'o'), 0640);
                        return (d / "report.json").string();
                    },
                    nullptr, false},
        output_case{"ThroughASymbolicLink",
                    [](const fs::path& d) {
                        put_file(d / "target.json", "old\n", 0600);
                        fs::create_symlink("target.json", d / "link.json");
                        return (d / "link.json").string();
                    },
                    nullptr, false},
        output_case{"DeviceFull", [](const fs::path&) { return std::string("/dev/full"); },
                    "No space left on device", false},
        output_case{"UnderANonDirectory",
                    [](const fs::path& d) {
                        put_file(d / "plain", "x", 0644);
                        return (d / "plain" / "report.json").string();
                    },
                    "Not a directory", true},
        output_case{"MissingDirectory",
                    [](const fs::path& d) { return (d / "nowhere" / "report.json").string(); },
                    "No such file or directory", true},
        // /proc takes no new files, not even from root.
        output_case{"DirectoryThatTakesNoFiles",
                    [](const fs::path&) { return std::string("/proc/loadgen-report.json"); },
                    "No such file or directory", true},
        output_case{"ADirectory", [](const fs::path& d) { return d.string(); }, "Is a directory", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteOutputModes, ANewFileGetsTheUmaskAndAnExistingOneKeepsItsMode) {
    temp_dir dir;
    const mode_t old_mask = ::umask(027);
    EXPECT_EQ(loadgen::write_output((dir / "new.csv").string(), "a\n"), "");
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir / "new.csv"), 0640U);

    put_file(dir / "kept.csv", "old\n", 0604);
    EXPECT_EQ(loadgen::write_output((dir / "kept.csv").string(), "new\n"), "");
    EXPECT_EQ(mode_of(dir / "kept.csv"), 0604U);
    EXPECT_EQ(read_file(dir / "kept.csv"), "new\n");
}

TEST(WriteOutputModes, ALinkStaysALinkAndItsFileIsReplaced) {
    temp_dir dir;
    put_file(dir / "target.json", "old\n", 0600);
    fs::create_symlink("target.json", dir / "link.json");
    EXPECT_EQ(loadgen::write_output((dir / "link.json").string(), "new\n"), "");
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_file(dir / "target.json"), "new\n");
}

// A write that fails half-way (here the file size limit, which holds for root too) leaves the
// old report whole and no temporary file.
TEST(WriteOutputFailure, AFailedWriteLeavesTheOldContent) {
    temp_dir dir;
    const std::string old_text = "the report of an earlier run\n";
    put_file(dir / "report.json", old_text, 0644);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string result = loadgen::write_output((dir / "report.json").string(), std::string(4000, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, (dir / "report.json").string() + ": File too large");
    EXPECT_EQ(read_file(dir / "report.json"), old_text);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.json"});
}

// A FIFO is written in place; checking it neither blocks for a reader nor gives one an end.
TEST(WriteOutputFifo, IsWrittenInPlace) {
    temp_dir dir;
    const std::string path = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(loadgen::check_writable(path), "");
    std::string received;
    std::thread reader([&] { received = read_file(path); });
    EXPECT_EQ(loadgen::write_output(path, "through the fifo\n"), "");
    reader.join();
    EXPECT_EQ(received, "through the fifo\n");
    EXPECT_TRUE(fs::is_fifo(path));
}

// A report written as a stream in pieces, more than one write's worth: the old file stays whole
// until the commit, which puts every piece in place at once and leaves no temporary file.
TEST(OutputStream, TheOldFileStaysUntilTheCommitPutsEveryPieceInPlace) {
    temp_dir dir;
    const fs::path path = dir / "report.csv";
    put_file(path, "old\n", 0640);
    std::string expected;
    {
        loadgen::output_stream out(path.string());
        for (int i = 0; i < 40; ++i) {
            const std::string piece = std::to_string(i) + "," + std::string(5000, 'x') + "\n";
            out.write(piece);
            expected += piece;
        }
        EXPECT_EQ(out.error(), "");
        EXPECT_EQ(read_file(path), "old\n");
        EXPECT_EQ(out.commit(), "");
    }
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(mode_of(path), 0640U);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.csv"});
}

// A stream given up (an output that could not be made) leaves the old file and nothing else.
TEST(OutputStream, NotCommittedLeavesTheOldFileAndNothingElse) {
    temp_dir dir;
    put_file(dir / "report.json", "old\n", 0644);
    {
        loadgen::output_stream out((dir / "report.json").string());
        out.write(std::string(200'000, 'n'));
        EXPECT_EQ(out.error(), "");
    }
    EXPECT_EQ(read_file(dir / "report.json"), "old\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.json"});
    {
        loadgen::output_stream out((dir / "new.json").string());
        out.write("made, then given up\n");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.json"});
}

// A write that fails part way through the stream is kept as its error, and the commit then puts
// nothing in place.
TEST(OutputStream, AWriteThatFailsMidwayIsTheStreamsErrorAndNothingIsPutInPlace) {
    temp_dir dir;
    const std::string old_text = "the report of an earlier run\n";
    put_file(dir / "report.json", old_text, 0644);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 100'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string during, result;
    {
        loadgen::output_stream out((dir / "report.json").string());
        for (int i = 0; i < 10; ++i) out.write(std::string(30'000, 'n'));
        during = out.error();
        result = out.commit();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(during, (dir / "report.json").string() + ": File too large");
    EXPECT_EQ(result, during);
    EXPECT_EQ(read_file(dir / "report.json"), old_text);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.json"});
}

// A device gets nothing while the stream is made: what it refuses shows at the commit.
TEST(OutputStream, ADeviceGetsTheWholeStreamAtTheCommit) {
    loadgen::output_stream out("/dev/full");
    for (int i = 0; i < 10; ++i) out.write(std::string(30'000, 'n'));
    EXPECT_EQ(out.error(), "");
    EXPECT_EQ(out.commit(), "/dev/full: No space left on device");
}

// Standard output on a full device: the loss is seen at the end, not only by a missing report.
TEST(FinishStdout, ReportsAStandardOutputThatCannotBeWritten) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int full = ::open("/dev/full", O_WRONLY);
        if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) ::_exit(3);
        std::fputs("a report\n", stdout);
        const std::string error = loadgen::finish_stdout();
        [[maybe_unused]] const auto n = ::write(pipe_fds[1], error.data(), error.size());
        ::_exit(error.empty() ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(message, "standard output: No space left on device");
}

}  // namespace
