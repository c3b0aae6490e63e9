/*
 * Checks the logger from the line it writes down to the files that hold it: format, levels,
 * filtering, escaping of outside text, rotation with plain and compressed backups, threads,
 * batches and the time shown. The tests work in a temporary folder and read the files back, so
 * they judge what reached the disk. Rotation at the real limit uses sparse files that are large in
 * size only, while other tests pass a small limit. Where many threads write, each line carries its
 * thread and a running number, so that lost, mixed or reordered lines show up.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "foundation/CompressedRotatingFileHandler.h"
#include "foundation/LoggerClass.h"
#include "foundation/RotatingFileHandler.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

using tavrix::CompressedRotatingFileHandler;
using tavrix::LoggerClass;
using tavrix::RotatingFileHandler;
using tavrix::test::readFile;
using tavrix::test::TestFolder;
using tavrix::test::writeFile;
namespace fs = std::filesystem;

namespace {

// 50 times 1,048,576 bytes.
constexpr std::uintmax_t fiftyMiB = 52428800;

// A final newline adds no empty entry, so the size is the number of lines written.
std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(readFile(file));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// A file of `size` bytes that takes no disk space.
void sparseFile(const fs::path& file, std::uintmax_t size) {
    // The file has to exist before it can be resized. The added bytes read as zeros and count in
    // file_size(), which is what rotation by size needs.
    writeFile(file, "");
    fs::resize_file(file, size);
}

std::string gunzip(const std::string& data) {
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib accept only the gzip format, so a backup
    // in another format fails here.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    // Room for one MiB of output. Longer data would not reach Z_STREAM_END and would fail the
    // check below.
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

}  // namespace

TEST(Logger, LineFormatAndMessageText) {
    TestFolder dir;
    LoggerClass log(dir / "logs");
    log.info("a", 5);
    log.info();
    // Percent signs and braces are ordinary text: the pieces are joined with blanks, not put into
    // a format.
    log.debug("100% {braces} %s", 1.0, true, std::nullopt);
    log.warning("two\nlines");
    auto lines = linesOf(dir / "logs" / "debug.log");
    // Four calls give five lines, because the newline in the warning's literal text is kept.
    ASSERT_EQ(lines.size(), 5u);
    std::regex format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ([A-Z]+) - (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, format)) << lines[0];
    EXPECT_EQ(m[1], "INFO");
    EXPECT_EQ(m[2], "a 5");
    EXPECT_TRUE(lines[1].ends_with(" - INFO - ")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(" - DEBUG - 100% {braces} %s 1.0 True None")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with(" - WARNING - two")) << lines[3];
    EXPECT_EQ(lines[4], "lines");
}

// Text that comes from outside (a request name, a serial, a peer's answer, an error's message)
// never starts a line of its own: a forged line stays inside the line that logs it.
TEST(Logger, OutsideTextCannotForgeALine) {
    TestFolder dir;
    LoggerClass log(dir / "logs");
    // Holds a complete imitation of a log line after a newline, then a carriage return, an escape,
    // a delete character and a tab.
    const std::string forged = "x\n2024-05-01 13:45:07,123 - ERROR - forged\r\n\x1b[2J\x7f\tend";
    const std::runtime_error failure(forged);
    log.error("request", forged);
    log.error(std::string_view(forged));
    // what() gives a character pointer, not an array as a literal is, and its text is escaped like
    // that of a string.
    log.error("failure:", failure.what());
    log.error("failure:", failure);
    log.error(tavrix::Json(forged));
    // Both kinds in one call: the literal keeps its line break, the outside text after it does
    // not.
    log.warning("own\nbreak", forged);
    for (const char* file : {"debug.log", "warning.log", "error.log"}) {
        SCOPED_TRACE(file);
        const auto lines = linesOf(dir / "logs" / file);
        int forgedLines = 0;
        // Adds one for each line that starts with the forged time.
        for (const auto& line : lines) forgedLines += line.starts_with("2024-05-01 13:45:07,123");
        EXPECT_EQ(forgedLines, 0);
        if (std::string(file) == "error.log") {
            ASSERT_EQ(lines.size(), 5u);
            // Control characters appear as visible escapes, but the tab is left as it is.
            EXPECT_TRUE(lines[0].ends_with(
                " - ERROR - request x\\n2024-05-01 13:45:07,123 - ERROR - forged\\r\\n\\x1b[2J\\x7f\tend"))
                << lines[0];
        }
    }
    // The service's own words may still break a line.
    const auto lines = linesOf(dir / "logs" / "warning.log");
    // Five errors with one line each, and one warning that its own literal splits in two.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[6].substr(0, 6), "break ");
}

TEST(Logger, LogTypesSwitchInfoLines) {
    struct Case { const char* type; bool written; };
    // Only the first type is switched off. A name that the logger does not know counts as on, so a
    // new type is not silently lost.
    const Case cases[] = {{"Kelvora", false}, {"readWrite", true}, {"interpreting", true},
                          {"connection", true}, {"afd", true}, {"general", true}, {"noSuchType", true}};
    for (const auto& c : cases) {
        TestFolder dir;
        LoggerClass log(dir / "logs");
        log.infoType(c.type, "typed line");
        EXPECT_EQ(linesOf(dir / "logs" / "debug.log").size(), c.written ? 1u : 0u) << c.type;
    }
    // Only info lines are filtered.
    TestFolder dir;
    LoggerClass log(dir / "logs");
    EXPECT_FALSE(LoggerClass::typeEnabled("Kelvora"));
    // Here the name is only the message. A filter that looked at the text or at other levels would
    // lose one of these two lines.
    log.debug("Kelvora");
    log.warning("Kelvora");
    EXPECT_EQ(linesOf(dir / "logs" / "debug.log").size(), 2u);
}

TEST(Logger, LevelsReachTheirFiles) {
    TestFolder dir;
    LoggerClass log(dir / "logs");
    EXPECT_TRUE(fs::exists(dir / "logs" / "debug.log"));
    EXPECT_TRUE(fs::exists(dir / "logs" / "warning.log"));
    log.debug("d");
    log.info("i");
    // Expected below as an ordinary line of level INFO.
    log.addMessage("status line");
    // Leaves no line in any file: the expected lists below hold nothing for it.
    log.showNotifier();
    log.warning("w");
    EXPECT_FALSE(fs::exists(dir / "logs" / "error.log")) << "error.log opens with its first line";
    log.error("e");
    auto messages = [&](const char* file) {
        std::vector<std::string> out;
        for (const auto& line : linesOf(dir / "logs" / file)) out.push_back(tavrix::test::parseLogLine(line).message);
        return out;
    };
    // A line goes to the file of its own level and to those of the lower levels, so an error is
    // written three times.
    EXPECT_EQ(messages("debug.log"), (std::vector<std::string>{"d", "i", "status line", "w", "e"}));
    EXPECT_EQ(messages("warning.log"), (std::vector<std::string>{"w", "e"}));
    EXPECT_EQ(messages("error.log"), (std::vector<std::string>{"e"}));
    EXPECT_EQ(tavrix::test::parseLogLine(linesOf(dir / "logs" / "debug.log")[2]).level, "INFO");
}

TEST(Logger, ARestartAppendsToTheOldFiles) {
    TestFolder dir;
    // Stands for the log of an earlier run. The logger must open it for appending and not empty
    // it.
    writeFile(dir / "logs" / "debug.log", "old line\n");
    {
        LoggerClass log(dir / "logs");
        log.info("new line");
    }
    auto lines = linesOf(dir / "logs" / "debug.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line");
}

TEST(Logger, AFileThatCannotBeWrittenMissesOnlyItsLine) {
    TestFolder dir;
    LoggerClass log(dir / "logs");
    // A folder under that name makes opening fail. It can be put there after the logger is built
    // because error.log is opened only with its first line.
    fs::create_directory(dir / "logs" / "error.log");  // error.log cannot be opened
    testing::internal::CaptureStderr();
    log.error("lost in one file");
    std::string reported = testing::internal::GetCapturedStderr();
    // The failure is reported on stderr with the name of the file, and the error does not reach
    // the caller of log.error().
    EXPECT_NE(reported.find("error.log"), std::string::npos) << reported;
    EXPECT_EQ(linesOf(dir / "logs" / "warning.log").size(), 1u);
    EXPECT_EQ(linesOf(dir / "logs" / "debug.log").size(), 1u);
}

TEST(Logger, BuildingFailsWhenTheFolderCannotBeMade) {
    TestFolder dir;
    writeFile(dir / "logs", "a file where the folder belongs");
    EXPECT_ANY_THROW(LoggerClass log(dir / "logs"));
}

TEST(Logger, LinesOfManyThreadsStayWhole) {
    TestFolder dir;
    LoggerClass log(dir / "logs");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread repeats its own letter, so a line mixed from two threads would show two
            // letters or one that does not match its number.
            for (int i = 0; i < 200; ++i) log.info("thread", t, std::string(100, static_cast<char>('a' + t)), i);
        });
    for (auto& th : threads) th.join();
    auto lines = linesOf(dir / "logs" / "debug.log");
    // Four threads with 200 lines each.
    ASSERT_EQ(lines.size(), 800u);
    std::regex whole(R"(.* - INFO - thread (\d) ([a-d]{100}) \d+)");
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        EXPECT_EQ(m[2].str(), std::string(100, static_cast<char>('a' + std::stoi(m[1].str()))));
    }
}

TEST(RotatingFile, RotatesWhenTheLineWouldReachTheLimit) {
    const std::string line = "0123456789\n";
    struct Case { std::uintmax_t size; bool rotated; };
    // The line has 11 bytes. Where it would bring the file to exactly the limit, the file rotates
    // first; with one byte less it still fits and the file ends at the limit minus one. A file
    // already over the limit rotates as well.
    const Case cases[] = {{fiftyMiB - line.size(), true}, {fiftyMiB - line.size() - 1, false}, {fiftyMiB + 5, true}};
    for (const auto& c : cases) {
        TestFolder dir;
        sparseFile(dir / "debug.log", c.size);
        RotatingFileHandler file(dir / "debug.log", fiftyMiB, 2, false);
        file.emit(line);
        if (c.rotated) {
            EXPECT_EQ(fs::file_size(dir / "debug.log.1"), c.size);
            EXPECT_EQ(readFile(dir / "debug.log"), line);
        } else {
            EXPECT_FALSE(fs::exists(dir / "debug.log.1"));
            EXPECT_EQ(fs::file_size(dir / "debug.log"), fiftyMiB - 1);
        }
    }
}

TEST(RotatingFile, BackupsShiftAndTheOldestIsDropped) {
    TestFolder dir;
    writeFile(dir / "debug.log.1", "older");
    writeFile(dir / "debug.log.2", "oldest");
    // Already at the limit, so the first line written starts the rotation.
    sparseFile(dir / "debug.log", fiftyMiB);
    RotatingFileHandler file(dir / "debug.log", fiftyMiB, 2, false);
    file.emit("x\n");
    // Backup 1 has moved to 2, and the former 2 is gone. The shift has to begin with the oldest,
    // or a newer backup would be overwritten on the way.
    EXPECT_EQ(readFile(dir / "debug.log.2"), "older");
    EXPECT_EQ(fs::file_size(dir / "debug.log.1"), fiftyMiB);
    EXPECT_EQ(readFile(dir / "debug.log"), "x\n");
    EXPECT_FALSE(fs::exists(dir / "debug.log.3"));

    // One backup: the current file replaces it.
    writeFile(dir / "warning.log.1", "previous");
    sparseFile(dir / "warning.log", fiftyMiB);
    RotatingFileHandler warning(dir / "warning.log", fiftyMiB, 1, false);
    warning.emit("y\n");
    EXPECT_EQ(fs::file_size(dir / "warning.log.1"), fiftyMiB);
    EXPECT_EQ(readFile(dir / "warning.log"), "y\n");
    EXPECT_FALSE(fs::exists(dir / "warning.log.2"));
}

TEST(RotatingFile, ALineLongerThanTheLimitGoesIntoAnEmptyFile) {
    TestFolder dir;
    RotatingFileHandler file(dir / "f.log", 10, 1, false);
    const std::string longLine(25, 'L');
    // 26 bytes against a limit of 10. Rotating an empty file would gain nothing, so the line is
    // written whole and the file goes over its limit.
    file.emit(longLine + "\n");
    EXPECT_FALSE(fs::exists(dir / "f.log.1"));
    // Now the file has content and is over the limit, so even this short line rotates it.
    file.emit("next\n");
    EXPECT_EQ(readFile(dir / "f.log.1"), longLine + "\n");
    EXPECT_EQ(readFile(dir / "f.log"), "next\n");
}

TEST(RotatingFile, ALoggerRotatesItsDebugLogAtFiftyMiB) {
    TestFolder dir;
    fs::create_directories(dir / "logs");
    // Leaves ten bytes, fewer than the time at the start of a line takes, so the first message
    // must rotate the file.
    sparseFile(dir / "logs" / "debug.log", fiftyMiB - 10);
    LoggerClass log(dir / "logs");
    log.info("rotates");
    EXPECT_TRUE(fs::exists(dir / "logs" / "debug.log.1"));
    EXPECT_TRUE(readFile(dir / "logs" / "debug.log").ends_with(" - INFO - rotates\n"));
}

TEST(CompressedRotatingFile, MeasuresTheCompressedSize) {
    TestFolder dir;
    CompressedRotatingFileHandler file(dir / "c.log", 200, 2, false);
    const std::string line = "the same compressible line of text\n";
    std::uintmax_t largest = 0;
    // Stops at the first backup. The count is only a bound, so that a handler which does not
    // rotate fails the check below and does not loop forever.
    for (int i = 0; i < 2000 && !fs::exists(dir / "c.log.1.gz"); ++i) {
        file.emit(line);
        // After the line that rotates, the file is small again, so this keeps the plain size
        // reached just before the rotation.
        largest = std::max(largest, fs::file_size(dir / "c.log"));
    }
    ASSERT_TRUE(fs::exists(dir / "c.log.1.gz"));
    // The limit is 200, yet the plain file grew to more than five times that, because repeated
    // lines compress well.
    EXPECT_GT(largest, 1000u) << "the plain size must not decide";
    std::string backup = readFile(dir / "c.log.1.gz");
    EXPECT_GE(backup.size(), 200u);
    std::string restored = gunzip(backup);
    // The backup holds everything written before the rotation. The line that caused it is the
    // first one in the new file.
    EXPECT_EQ(restored.size(), largest);
    EXPECT_EQ(restored.substr(0, line.size()), line);
    EXPECT_EQ(readFile(dir / "c.log"), line);
    // The uncompressed copy must not stay beside the compressed one.
    EXPECT_FALSE(fs::exists(dir / "c.log.1"));
}

TEST(CompressedRotatingFile, BackupsShift) {
    TestFolder dir;
    writeFile(dir / "c.log", "current");
    // Not real gzip data: older backups are only renamed, so "one" is read back unchanged below
    // and only the current file is compressed.
    writeFile(dir / "c.log.1.gz", "one");
    writeFile(dir / "c.log.2.gz", "two");
    CompressedRotatingFileHandler file(dir / "c.log", 1000, 2, true);
    // Called directly, so the rollover happens although the file is far below its limit of 1000.
    file.doRollover();
    EXPECT_EQ(readFile(dir / "c.log.2.gz"), "one");
    EXPECT_EQ(gunzip(readFile(dir / "c.log.1.gz")), "current");
    EXPECT_TRUE(fs::exists(dir / "c.log")) << "reopened even when built with delayed opening";
    EXPECT_EQ(fs::file_size(dir / "c.log"), 0u);
}

TEST(CompressedRotatingFile, NoBackupsOnlyReopens) {
    TestFolder dir;
    // The limit of 30 is passed early, but with no backups to keep the file is only reopened for
    // appending. All 50 lines stay, so the limit does not bound the file in this case.
    CompressedRotatingFileHandler file(dir / "c.log", 30, 0, false);
    for (int i = 0; i < 50; ++i) file.emit("line " + std::to_string(i) + "\n");
    EXPECT_FALSE(fs::exists(dir / "c.log.1.gz"));
    EXPECT_EQ(linesOf(dir / "c.log").size(), 50u);
}

TEST(CompressedRotatingFile, RolloverTestAnswersNoWhenItCannotTell) {
    TestFolder dir;
    // Built with delayed opening, so the handler does not create the file that is meant to be
    // missing.
    CompressedRotatingFileHandler missing(dir / "missing.log", 1, 1, true);
    EXPECT_FALSE(missing.shouldRollover("x"));
    fs::create_directory(dir / "folder.log");
    // A folder under the log's name exists but cannot be read as a file.
    CompressedRotatingFileHandler unreadable(dir / "folder.log", 1, 1, true);
    EXPECT_FALSE(unreadable.shouldRollover("x"));
    writeFile(dir / "some.log", "content");
    // A limit of zero switches rotation off, however large the file is.
    CompressedRotatingFileHandler noLimit(dir / "some.log", 0, 1, true);
    EXPECT_FALSE(noLimit.shouldRollover("x"));
    CompressedRotatingFileHandler small(dir / "some.log", 1, 1, true);
    // The content alone is over one byte when compressed, so the answer is yes even for an empty
    // line.
    EXPECT_TRUE(small.shouldRollover(""));
}

// Lines from many threads at once: each is written once and whole, each thread's lines in the
// order it wrote them, the file rotates at the same points as line by line, and drain()
// returns only once every line is in the file.
TEST(Logger, LinesFromManyThreadsAreWrittenWholeInOrderAndRotated) {
    TestFolder dir;
    const fs::path file = dir / "many.log";
    constexpr int threads = 8;
    constexpr int perThread = 2000;
    constexpr std::uintmax_t maxBytes = 64 * 1024;
    {
        // The 16,000 lines come to roughly 700 kB, or about eleven files. With 100 backups allowed
        // none is dropped, so every line can be accounted for.
        RotatingFileHandler handler(file, maxBytes, 100, false);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&handler, t] {
                for (int i = 0; i < perThread; ++i)
                    handler.emit("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                 std::string(static_cast<std::size_t>(i % 50), 'x') + "\n");
            });
        for (auto& w : writers) w.join();
        handler.drain();

        // Oldest backup first, the current file last.
        std::vector<fs::path> files;
        // A higher number means an older backup, so counting down gives the order in which the
        // lines were written.
        for (int i = 100; i >= 1; --i)
            if (fs::exists(fs::path(file.string() + "." + std::to_string(i)))) files.emplace_back(file.string() + "." + std::to_string(i));
        files.push_back(file);
        // At least two rotations, or the test would say little about order across files.
        ASSERT_GT(files.size(), 2u);
        // The number expected next from each thread. It carries over from file to file, so a line
        // lost or doubled at a rotation is noticed.
        std::vector<int> next(threads, 0);
        const std::regex form(R"(thread (\d+) line (\d+) (x*))");
        for (std::size_t f = 0; f < files.size(); ++f) {
            const std::uintmax_t size = fs::file_size(files[f]);
            // A file rotates away before the line that would bring it to maxBytes.
            EXPECT_LT(size, maxBytes) << files[f];
            if (f + 1 < files.size()) {
                // The longest line has about 70 bytes, so a file rotated at the right moment ends
                // well within 200 bytes of the limit. The current file is left out because it may
                // be short.
                EXPECT_GT(size, maxBytes - 200) << files[f];
            }
            for (const auto& line : linesOf(files[f])) {
                std::smatch m;
                ASSERT_TRUE(std::regex_match(line, m, form)) << line;
                const int t = std::stoi(m[1]);
                const int i = std::stoi(m[2]);
                EXPECT_EQ(i, next[t]) << "thread " << t;
                EXPECT_EQ(m[3].length(), static_cast<std::size_t>(i % 50));
                next[t] = i + 1;
            }
        }
        for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], perThread) << "thread " << t;
    }
}

namespace {

// The lines of every file of a logger's folder, the timestamps cut off: file name -> lines.
std::map<std::string, std::vector<std::string>> messagesByFile(const fs::path& folder) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        auto& lines = out[entry.path().filename().string()];
        // The date has hyphens without blanks around them, so the first " - " is the one after the
        // time.
        for (const auto& line : linesOf(entry.path())) lines.push_back(line.substr(line.find(" - ")));
    }
    return out;
}

}  // namespace

// A batch's lines reach every file as they would line by line: the same lines in the same
// order, each level in its files, and rotations at the same lines.
TEST(Logger, ABatchWritesWhatItsLinesWouldWriteOneByOne) {
    TestFolder dir;
    auto writeAll = [](LoggerClass& log, bool batched) {
        for (int round = 0; round < 60; ++round) {
            // Destroyed at the end of each round, after the inner one, so a round's lines belong
            // to one batch.
            std::optional<LoggerClass::Batch> batch;
            if (batched) batch.emplace(log);
            for (int i = 0; i <= round % 4; ++i) log.info("round", round, "line", i, std::string(round % 7 * 10, 'x'));
            if (round % 5 == 0) log.warning("round", round, "warning");
            if (round % 9 == 0) log.error("round", round, "error");
            // A batch within a batch holds nothing of its own.
            LoggerClass::Batch inner(log);
            // In the run without batches the inner batch is the only one and holds just this line.
            log.info("round", round, "last");
        }
    };
    {
        // A limit of 2000 bytes makes 60 rounds rotate the files several times. Both loggers are
        // gone at the end of the block, before the folders are compared.
        LoggerClass oneByOne(dir / "one", 2000);
        writeAll(oneByOne, false);
        LoggerClass batched(dir / "batched", 2000);
        writeAll(batched, true);
    }
    auto expected = messagesByFile(dir / "one");
    ASSERT_TRUE(expected.count("debug.log.2")) << "the rounds rotate debug.log twice";
    ASSERT_TRUE(expected.count("error.log"));
    // The time has a fixed width, so lines have the same length in both runs and the rotations can
    // be compared as well. Files are matched by name, backups included.
    EXPECT_EQ(messagesByFile(dir / "batched"), expected);
}

TEST(Logger, BatchesOfManyThreadsKeepEachThreadsLinesWholeAndInOrder) {
    TestFolder dir;
    LoggerClass log(dir / "logs");
    constexpr int threads = 4;
    constexpr int batches = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&log, t] {
            for (int b = 0; b < batches; ++b) {
                LoggerClass::Batch batch(log);
                for (int i = 0; i < 3; ++i) log.info("thread", t, "line", b * 3 + i, std::string(80, static_cast<char>('a' + t)));
            }
        });
    for (auto& w : writers) w.join();
    std::vector<int> next(threads, 0);
    const std::regex form(R"(.* - INFO - thread (\d) line (\d+) ([a-d]{80}))");
    for (const auto& line : linesOf(dir / "logs" / "debug.log")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        const int t = std::stoi(m[1]);
        // Lines of different threads may alternate. Only the order within one thread is required.
        EXPECT_EQ(std::stoi(m[2]), next[t]) << "thread " << t;
        EXPECT_EQ(m[3].str(), std::string(80, static_cast<char>('a' + t)));
        next[t] = std::stoi(m[2]) + 1;
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], 3 * batches) << "thread " << t;
}

namespace {

// The time a line starts with, made the slow way for each instant.
std::string timeTextOf(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // Whole seconds go to the calendar conversion, and the remainder is added as milliseconds
    // below. The division fits instants from 1970 on.
    const std::time_t second = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&second, &tm);
    char text[48];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    // Continues where strftime stopped, with three digits: 7 ms becomes ",007".
    std::snprintf(text + n, sizeof text - n, ",%03d", static_cast<int>(ms % 1000));
    return text;
}

}  // namespace

// The date and time of a second are kept from one line to the next: a line of another second,
// later or earlier (the clock set back), shows its own.
TEST(Logger, EachLineShowsItsOwnTimeWhateverTheLineBeforeShowed) {
    using namespace std::chrono;
    const system_clock::time_point base{seconds{1714570000}};
    // The order matters: each instant is asked for right after the one above it, so a second kept
    // from the line before would show in the result.
    const std::vector<std::pair<const char*, system_clock::time_point>> steps{
        {"a second's first millisecond", base},
        {"later in that second", base + milliseconds{7}},
        {"its last millisecond", base + milliseconds{999}},
        {"the next second", base + milliseconds{1000}},
        {"the clock set back a second", base + milliseconds{42}},
        {"a minute, an hour and a day later", base + days{1} + hours{1} + minutes{1} + milliseconds{305}},
        {"back to the first second", base + milliseconds{80}},
        {"the turn of a year", system_clock::time_point{seconds{1735689599}} + milliseconds{999}},
        {"one millisecond later", system_clock::time_point{seconds{1735689600}}},
    };
    for (const auto& [what, at] : steps) EXPECT_EQ(tavrix::logLineTime(at), timeTextOf(at)) << what;
    // Another thread keeps a second of its own.
    std::string other;
    // Joined at once, so the result is complete when it is compared and the calls of the two
    // threads do not overlap.
    std::thread([&] { other = tavrix::logLineTime(base + milliseconds{1500}); }).join();
    EXPECT_EQ(other, timeTextOf(base + milliseconds{1500}));
    // Back on the first thread, whose last instant was months away from this one. The other
    // thread's call must not have changed what it shows.
    EXPECT_EQ(tavrix::logLineTime(base + milliseconds{2001}), timeTextOf(base + milliseconds{2001}));
}

// A message handed over whole is written as the same pieces would be: made one line, with the
// level and the time before it.
TEST(Logger, AMessageHandedOverWholeMakesTheLineItsPiecesWould) {
    TestFolder dir;
    LoggerClass log(dir / "logs");
    const std::string peer = "12345 677 read: b'#1;' \nforged";
    // Each call is made once with a temporary string and once with a named one. The logger may
    // treat them differently inside, but the line has to be the same.
    log.infoType("readWrite", std::string(peer));
    log.infoType("readWrite", peer);
    log.error(std::string(peer));
    log.error(peer);
    const auto lines = linesOf(dir / "logs" / "debug.log");
    ASSERT_EQ(lines.size(), 4u);
    const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ([A-Z]+) - (.*))");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
        EXPECT_EQ(m[1], i < 2 ? "INFO" : "ERROR");
        // Escaped even though the message is a single piece. The quotes in it are left alone.
        EXPECT_EQ(m[2], "12345 677 read: b'#1;' \\nforged");
    }
    // Only the two errors reach this file, and each stays on one line.
    EXPECT_EQ(linesOf(dir / "logs" / "error.log").size(), 2u);
}
