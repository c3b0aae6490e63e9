#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "HistoryFixtures.h"
#include "Measurement/HistoryCodec.h"
#include "Measurement/HistoryDatabase.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

namespace fs = std::filesystem;

namespace tavrix {
namespace {

using test::LogCapture;
using test::TestFolder;

std::string journalMode(const fs::path& file) {
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    return db.execAndGet("PRAGMA journal_mode").getString();
}

std::string tableSql(const fs::path& file) {
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'buffer'").getString();
}

int rowCount(const fs::path& file) {
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM buffer").getInt();
}

void insertRow(const fs::path& file, const std::string& serial, double ts) {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    SQLite::Statement q(db, "INSERT INTO buffer (serial, timestamp, value) VALUES (?, ?, ?)");
    const std::string none = HistoryCodec::encodeNone();
    q.bind(1, serial);
    q.bind(2, ts);
    q.bind(3, none.data(), static_cast<int>(none.size()));
    q.exec();
}

PendingRow row(const std::string& serial, double ts) { return {serial, ts, HistoryCodec::encodeNone()}; }

TEST(HistoryDatabase, FirstStartMakesTheFileQuietly) {
    TestFolder folder;
    const fs::path file = folder / "buffer.db";
    LogCapture log;
    HistoryDatabase db(file);
    EXPECT_EQ(journalMode(file), "wal");
    EXPECT_EQ(tableSql(file),
              "CREATE TABLE buffer (\n"
              "                        serial TEXT,\n"
              "                        timestamp REAL,\n"
              "                        value BLOB\n"
              "                        )");
    EXPECT_EQ(rowCount(file), 0);
    EXPECT_FALSE(log.contains("ERROR", file.string()));
}

TEST(HistoryDatabase, GoodFileIsKept) {
    TestFolder folder;
    const fs::path file = folder / "buffer.db";
    HistoryDatabase::init_buffer_db(file.string());
    insertRow(file, "kept", 100.0);
    HistoryDatabase db(file);
    EXPECT_EQ(rowCount(file), 1);
}

// Makes the integrity check list problems without SQLite failing: an index whose definition
// no longer matches its entries.
void writeInconsistentDatabase(const fs::path& file) {
    SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t(x, y)");
    db.exec("INSERT INTO t VALUES (1, 20), (2, 10), (3, 30)");
    db.exec("CREATE INDEX i ON t(x)");
    db.exec("PRAGMA writable_schema=ON");
    db.exec("UPDATE sqlite_master SET sql = 'CREATE INDEX i ON t(y)' WHERE name = 'i'");
}

void writeTable(const fs::path& file, const char* createSql) {
    SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(createSql);
    db.exec("INSERT INTO buffer DEFAULT VALUES");
}

TEST(HistoryDatabase, UnusableFileIsMovedAsideAndReplacedByAnEmptyOne) {
    struct Case {
        const char* what;
        void (*make)(const fs::path&);
        std::string expectedStart;  // beginning of the error line; {path} stands for the file
    };
    const std::vector<Case> cases = {
        {"not a database",
         [](const fs::path& f) { test::writeFile(f, std::string(4096, 'x')); },
         "Database error at {path}: file is not a database \u2014 moving it aside and recreating"},
        {"integrity problems", writeInconsistentDatabase, "Buffer integrity failed resetting buffer db ["},
        {"other columns", [](const fs::path& f) { writeTable(f, "CREATE TABLE buffer (id INTEGER, data TEXT)"); },
         "Buffer table has another layout (id INTEGER, data TEXT), resetting buffer db"},
        {"other column types",
         [](const fs::path& f) { writeTable(f, "CREATE TABLE buffer (serial TEXT, timestamp TEXT, value BLOB)"); },
         "Buffer table has another layout (serial TEXT, timestamp TEXT, value BLOB)"},
        {"an extra column",
         [](const fs::path& f) {
             writeTable(f, "CREATE TABLE buffer (serial TEXT, timestamp REAL, value BLOB, more INTEGER)");
         },
         "Buffer table has another layout ("},
    };
    for (const auto& c : cases) {
        TestFolder folder;
        const fs::path file = folder / "buffer.db";
        c.make(file);
        const std::string original = test::readFile(file);
        for (const char* suffix : {"-journal", "-wal", "-shm"}) test::writeFile(file.string() + suffix, "stray " + std::string(suffix));
        test::writeFile(file.string() + ".bad", "an older copy");
        LogCapture log;
        HistoryDatabase::init_buffer_db(file.string());

        std::string expected = c.expectedStart;
        if (auto p = expected.find("{path}"); p != std::string::npos) expected.replace(p, 6, file.string());
        bool found = false;
        for (const auto& m : log.messages("ERROR")) found = found || m.rfind(expected, 0) == 0;
        EXPECT_TRUE(found) << c.what << ": no line starting " << expected;
        EXPECT_TRUE(log.contains("INFO", "reset buffer db")) << c.what;
        EXPECT_TRUE(log.contains("WARNING", "Moved the unusable history file aside as " + file.string() + ".bad"))
            << c.what;
        EXPECT_EQ(tableSql(file).rfind("CREATE TABLE buffer", 0), 0u) << c.what;
        EXPECT_EQ(rowCount(file), 0) << c.what;
        EXPECT_EQ(journalMode(file), "wal") << c.what;
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            const fs::path companion = file.string() + suffix;
            EXPECT_TRUE(!fs::exists(companion) || test::readFile(companion).find("stray") == std::string::npos)
                << c.what << " " << suffix;
        }
        // The copy is the file as it was, not the older copy.
        EXPECT_EQ(test::readFile(file.string() + ".bad"), original) << c.what;
    }
}

TEST(HistoryDatabase, TheCopyKeepsItsCompanionsWhereSQLiteLooksForThem) {
    TestFolder folder;
    const std::string file = (folder / "buffer.db").string();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) test::writeFile(file + suffix, std::string("old") + suffix);
    test::writeFile(file + ".bad", "an older copy");
    test::writeFile(file + ".bad-wal", "an older copy's journal");
    LogCapture log;
    HistoryDatabase::_move_db_files_aside(file);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(fs::exists(file + suffix)) << suffix;
        EXPECT_EQ(test::readFile(file + ".bad" + suffix), std::string("old") + suffix);
    }
    EXPECT_TRUE(log.contains("WARNING", "Moved the unusable history file aside as " + file + ".bad"));

    // Only a companion left: it goes too, and no older copy's companion stays beside the new one.
    test::writeFile(file + "-wal", "lone");
    HistoryDatabase::_move_db_files_aside(file);
    EXPECT_EQ(test::readFile(file + ".bad-wal"), "lone");
    EXPECT_FALSE(fs::exists(file + ".bad"));
}

TEST(HistoryDatabase, AFileOfOurLayoutWrittenInOtherCaseIsKept) {
    TestFolder folder;
    const fs::path file = folder / "buffer.db";
    {
        SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE buffer (Serial text, TimeStamp real, Value blob)");
    }
    insertRow(file, "kept", 100.0);
    LogCapture log;
    HistoryDatabase db(file);
    EXPECT_EQ(rowCount(file), 1);
    EXPECT_FALSE(fs::exists(file.string() + ".bad"));
    EXPECT_TRUE(log.messages("ERROR").empty());
}

TEST(HistoryDatabase, CompanionFolderIsMovedAsideWithTheFile) {
    TestFolder folder;
    const fs::path file = folder / "buffer.db";
    test::writeFile(file, std::string(4096, 'x'));
    fs::create_directories(file.string() + "-journal/inside");
    HistoryDatabase db(file);
    EXPECT_EQ(rowCount(file), 0);
    EXPECT_TRUE(fs::exists(file.string() + ".bad-journal/inside"));
    EXPECT_FALSE(fs::exists(file.string() + "-journal"));
}

TEST(HistoryDatabase, FlushWritesTheQueuedRowsInOrder) {
    TestFolder folder;
    HistoryDatabase db(folder / "buffer.db");
    db.queueRow(row("A", 1.5));
    db.queueRows({row("B", 0.5), row("A", 2.5)});
    db._flush_pending_db_rows();
    EXPECT_EQ(db.pendingCount(), 0u);
    auto rows = test::fileRows(folder / "buffer.db");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].serial, "A");
    EXPECT_EQ(rows[0].timestamp, 1.5);
    EXPECT_EQ(rows[1].serial, "B");
    EXPECT_EQ(rows[2].timestamp, 2.5);
    EXPECT_TRUE(rows[2].isNull);
}

// The exit flush runs beside the periodic one: when it returns, every row queued before it is
// in the file, also the rows the other flush took but had not yet written.
TEST(HistoryDatabase, AFlushReturnsOnlyOnceEveryRowQueuedBeforeItIsWritten) {
    TestFolder folder;
    const fs::path file = folder / "buffer.db";
    HistoryDatabase db(file);
    std::atomic<bool> stop{false};
    std::thread periodic([&] {
        while (!stop) db._flush_pending_db_rows();
    });
    for (int i = 0; i < 1000; ++i) {
        db.queueRows({row("S", i), row("S", i + 0.5)});
        db._flush_pending_db_rows();
        ASSERT_EQ(rowCount(file), 2 * (i + 1)) << "after round " << i;
    }
    stop = true;
    periodic.join();
}

TEST(HistoryDatabase, FailedBatchIsRolledBackAndDropped) {
    TestFolder folder;
    const fs::path file = folder / "buffer.db";
    HistoryDatabase db(file);
    {
        SQLite::Database other(file, SQLite::OPEN_READWRITE);
        other.exec("CREATE TRIGGER refuse BEFORE INSERT ON buffer WHEN NEW.serial = 'bad' "
                   "BEGIN SELECT RAISE(ABORT, 'refused row'); END");
    }
    LogCapture log;
    db.queueRows({row("good", 1.0), row("bad", 2.0), row("good", 3.0)});
    db._flush_pending_db_rows();
    EXPECT_TRUE(log.contains("ERROR", "Error batch saving to database: refused row"));
    EXPECT_EQ(rowCount(file), 0);       // the row before the failure is rolled back too
    EXPECT_EQ(db.pendingCount(), 0u);  // and the batch is not queued again
    db.queueRow(row("next", 4.0));
    db._flush_pending_db_rows();
    auto rows = test::fileRows(file);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].serial, "next");
}

TEST(HistoryDatabase, EmptyFlushLeavesTheFileAlone) {
    TestFolder folder;
    const fs::path file = folder / "buffer.db";
    HistoryDatabase db(file);
    SQLite::Database other(file, SQLite::OPEN_READWRITE);
    SQLite::Transaction lockIt(other, SQLite::TransactionBehavior::EXCLUSIVE);
    LogCapture log;
    db._flush_pending_db_rows();  // nothing queued: must not even wait for the file
    EXPECT_FALSE(log.contains("ERROR", "Error batch saving to database"));
    db.queueRow(row("A", 1.0));
    db._flush_pending_db_rows();
    EXPECT_TRUE(log.contains("ERROR", "Error batch saving to database: database is locked"));
}

TEST(HistoryDatabase, CleanupFlushesDeletesOldRowsAndTruncatesTheJournal) {
    TestFolder folder;
    const fs::path file = folder / "buffer.db";
    HistoryDatabase db(file);
    db.queueRows({row("A", 99.0), row("A", 100.0), row("A", 100.5)});
    db.cleanup(100.0);
    auto rows = test::fileRows(file);
    ASSERT_EQ(rows.size(), 2u);  // a row exactly at the limit stays
    EXPECT_EQ(rows[0].timestamp, 100.0);
    EXPECT_EQ(rows[1].timestamp, 100.5);
    EXPECT_EQ(fs::file_size(file.string() + "-wal"), 0u);
}

// The bytes the calling thread has handed to write calls so far: SQLite writes on the thread
// that runs the statement.
std::uint64_t bytesThisThreadWrote() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    ADD_FAILURE() << "no write count in /proc/thread-self/io";
    return 0;
}

// A full ring of seconds as the service keeps it: a row a meter-second, a flush every 5 s with
// the limit of the hour, a clean-up (and its checkpoint) every minute. What the history writes
// for it (the rows' pages, the write-ahead log, the checkpoints) stays within a small multiple
// of the rows' own bytes: every page is written twice at least (log, then file), at about
// three rows a page. Deleting the old rows in their own statement once a minute, with the
// freed pages zeroed, wrote 4.5 times the rows.
TEST(HistoryDatabase, AFullRingWritesLittleMoreThanItsRows) {
    // With 50 meters a flush's pages overflowed the writer's cache and half-filled pages were
    // logged twice: 3.17 times the rows (3.25 at 100 meters).
    for (const int meters : {10, 50, 100}) {
        SCOPED_TRACE(std::to_string(meters) + " meters");
        TestFolder folder;
        HistoryDatabase db(folder / "buffer.db");
        constexpr int keep = 600, flushEvery = 5;
        std::string value(1245, '\0');
        for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>((i * 7919 + 13) % 251);
        std::uint64_t rowBytes = 0;
        auto seconds = [&](int from, int to, bool counted) {
            for (int t = from; t < to; ++t) {
                std::vector<PendingRow> rows;
                for (int m = 0; m < meters; ++m) {
                    rows.push_back({std::to_string(70001 + m), static_cast<double>(t), value});
                    if (counted) rowBytes += rows.back().serial.size() + sizeof(double) + value.size();
                }
                db.queueRows(std::move(rows));
                if ((t + 1) % flushEvery == 0) db._flush_pending_db_rows(static_cast<double>(t - keep));
                if ((t + 1) % 60 == 0) db.cleanup(static_cast<double>(t - keep));
            }
        };
        seconds(0, keep + 120, false);  // the ring full, its first clean-ups behind
        const std::uint64_t before = bytesThisThreadWrote();
        seconds(keep + 120, keep + 420, true);
        const double ratio = static_cast<double>(bytesThisThreadWrote() - before) / static_cast<double>(rowBytes);
        RecordProperty("writtenPerRowByte" + std::to_string(meters), std::to_string(ratio));
        EXPECT_LT(ratio, 3.0);
        EXPECT_EQ(rowCount(folder / "buffer.db"), meters * (keep + 1));
    }
}

// ---- a ring whose writer is killed in the middle of its writes ----

constexpr int kRingMeters = 10;
constexpr int kRingKeep = 120;

// The value a meter stores for a second: its bytes tell which row they are.
std::string ringValue(int meter, int second) {
    std::string value(1245, '\0');
    for (std::size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<char>((static_cast<std::size_t>(meter) * 131 + static_cast<std::size_t>(second) * 7 + i) % 251);
    return value;
}

// Runs only as the child of HistoryDatabase.AWriterKilledAnywhereLeavesTheRingOfAWholeFlush: writes a
// ring of seconds as fast as it can, a flush every 5 of them, a clean-up every 60, and names
// each second flushed on the descriptor it was given.
TEST(HistoryRingChild, WritesUntilKilled) {
    const char* folder = std::getenv("TAVRIX_RING_CHILD_FOLDER");
    const char* fd = std::getenv("TAVRIX_RING_CHILD_FD");
    if (!folder || !fd) GTEST_SKIP() << "runs as a child process only";
    const int progress = std::atoi(fd);
    HistoryDatabase db(fs::path(folder) / "buffer.db");
    for (int t = 0;; ++t) {
        std::vector<PendingRow> rows;
        for (int m = 0; m < kRingMeters; ++m) rows.push_back({"M" + std::to_string(m), static_cast<double>(t), ringValue(m, t)});
        db.queueRows(std::move(rows));
        if ((t + 1) % 5 != 0) continue;
        db._flush_pending_db_rows(static_cast<double>(t - kRingKeep));
        if ((t + 1) % 60 == 0) db.cleanup(static_cast<double>(t - kRingKeep));
        const std::string line = std::to_string(t) + "\n";
        if (::write(progress, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(1);
    }
}

// A power cut or a kill at any moment of a flush (the old seconds deleted, the new ones half
// written, a checkpoint under way) leaves the file as one whole flush left it: every flush
// reported done is there, no second is half there, and the seconds that left the ring went in
// the same flush that added the new ones.
TEST(HistoryDatabase, AWriterKilledAnywhereLeavesTheRingOfAWholeFlush) {
    std::mt19937 random(61);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestFolder folder;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::setenv("TAVRIX_RING_CHILD_FOLDER", folder.path().c_str(), 1);
            ::setenv("TAVRIX_RING_CHILD_FD", std::to_string(fds[1]).c_str(), 1);
            ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=HistoryRingChild.WritesUntilKilled",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        const int target = 200 + static_cast<int>(random() % 300);
        int flushed = -1;
        std::string text;
        while (flushed < target) {
            char buffer[256];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            const auto end = text.rfind('\n');
            if (end == std::string::npos) continue;
            const auto start = text.rfind('\n', end == 0 ? 0 : end - 1);
            flushed = std::stoi(text.substr(start == std::string::npos || end == 0 ? 0 : start + 1));
            text.erase(0, end + 1);
        }
        // Somewhere inside the next flushes.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        ASSERT_GE(flushed, target) << "the writer ended by itself";

        SQLite::Database db(folder / "buffer.db", SQLite::OPEN_READWRITE);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
        std::map<int, int> rowsASecond;
        int wrongValues = 0;
        SQLite::Statement q(db, "SELECT serial, timestamp, value FROM buffer ORDER BY rowid");
        while (q.executeStep()) {
            const int meter = std::stoi(q.getColumn(0).getString().substr(1));
            const int second = static_cast<int>(q.getColumn(1).getDouble());
            ++rowsASecond[second];
            const auto value = q.getColumn(2);
            if (std::string(static_cast<const char*>(value.getBlob()), static_cast<std::size_t>(value.getBytes())) !=
                ringValue(meter, second))
                ++wrongValues;
        }
        ASSERT_FALSE(rowsASecond.empty());
        const int first = rowsASecond.begin()->first;
        const int last = rowsASecond.rbegin()->first;
        EXPECT_GE(last, flushed);
        EXPECT_EQ((last + 1) % 5, 0) << "the newest second " << last << " is not the end of a flush";
        EXPECT_EQ(first, last - kRingKeep);
        EXPECT_EQ(rowsASecond.size(), static_cast<std::size_t>(kRingKeep + 1));
        for (const auto& [second, count] : rowsASecond) EXPECT_EQ(count, kRingMeters) << "second " << second;
        EXPECT_EQ(wrongValues, 0);
    }
}

// In the order they were written, as the history had them: a meter's gap seconds counted to the
// writer's time come before a second queued earlier, and a clock set back does not reorder.
// Between the full looks a clean-up reads only the rows before the first one that stays: an
// old row written after a younger one (a clock set back) stays until the next full look, an
// hour of clean-ups later. Rows without a usable time are never deleted.
TEST(HistoryDatabase, CleanupDeletesTheFirstOldRowsAndTheOthersAtTheHourlyLook) {
    TestFolder folder;
    const fs::path file = folder / "buffer.db";
    HistoryDatabase db(file);
    db.cleanup(0.0);  // the first clean-up looks at every row
    {
        SQLite::Database other(file, SQLite::OPEN_READWRITE);
        other.exec("INSERT INTO buffer VALUES ('A', 10.0, x'f6')");
        other.exec("INSERT INTO buffer VALUES ('A', NULL, x'f6')");
        other.exec("INSERT INTO buffer VALUES ('B', 11.0, x'f6')");
    }
    db.queueRows({row("A", 100.0), row("A", 50.0), row("B", 101.0), row("A", 60.0)});
    auto times = [&] {
        std::vector<double> out;
        SQLite::Database reader(file, SQLite::OPEN_READONLY);
        SQLite::Statement q(reader, "SELECT coalesce(timestamp, -1) FROM buffer ORDER BY rowid");
        while (q.executeStep()) out.push_back(q.getColumn(0).getDouble());
        return out;
    };
    db.cleanup(100.0);
    EXPECT_EQ(times(), (std::vector<double>{-1.0, 100.0, 50.0, 101.0, 60.0}));
    for (int i = 2; i < 60; ++i) db.cleanup(100.0);
    EXPECT_EQ(times(), (std::vector<double>{-1.0, 100.0, 50.0, 101.0, 60.0}));
    db.cleanup(100.0);  // the 61st: a full look
    EXPECT_EQ(times(), (std::vector<double>{-1.0, 100.0, 101.0}));
    // Every row old: all go.
    db.cleanup(1000.0);
    EXPECT_EQ(times(), (std::vector<double>{-1.0}));
}

TEST(HistoryDatabase, StartupRowsAreTheYoungerOnesInTheOrderWritten) {
    TestFolder folder;
    const fs::path file = folder / "buffer.db";
    HistoryDatabase db(file);
    db.queueRows({row("B", 30.0), row("A", 10.0), row("A", 20.0), row("A", 20.0), row("C", 5.0)});
    db._flush_pending_db_rows();
    auto rows = db.startupRows(10.0);
    std::vector<std::pair<std::string, double>> seen;
    while (auto r = rows->next()) {
        EXPECT_TRUE(r->problem.empty());
        EXPECT_FALSE(HistoryCodec::decode(r->value).has_value());
        seen.emplace_back(r->serial, r->timestamp);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"B", 30.0}, {"A", 20.0}, {"A", 20.0}}));
    EXPECT_EQ(rows->counts(), (std::unordered_map<std::string, std::size_t>{{"A", 2}, {"B", 1}}));
}

TEST(HistoryDatabase, StartupRowsOfTheWrongKindsAreNamed) {
    TestFolder folder;
    const fs::path file = folder / "buffer.db";
    HistoryDatabase db(file);
    {
        SQLite::Database other(file, SQLite::OPEN_READWRITE);
        other.exec("INSERT INTO buffer VALUES (NULL, 1.0, x'f6')");
        other.exec("INSERT INTO buffer VALUES ('S', 'soon', x'f6')");
        other.exec("INSERT INTO buffer VALUES ('S', 3.0, 'text')");
        other.exec("INSERT INTO buffer VALUES ('S', 4.0, x'f6')");
    }
    auto rows = db.startupRows(0.0);
    std::vector<std::string> problems;
    while (auto r = rows->next()) problems.push_back(r->problem);
    // A text timestamp is younger than any cut-off: it is read, and named.
    EXPECT_EQ(problems, (std::vector<std::string>{"serial is not text", "timestamp is not a number",
                                                  "value is not a blob", ""}));
    EXPECT_EQ(rows->counts(), (std::unordered_map<std::string, std::size_t>{{"S", 3}}));
}

// The start-up read sees the file as it was when it began, and holding it open does not
// hold up the writes and the clean-up.
TEST(HistoryDatabase, StartupReadIsASnapshotBesideTheWrites) {
    TestFolder folder;
    const fs::path file = folder / "buffer.db";
    HistoryDatabase db(file);
    db.queueRows({row("A", 10.0), row("A", 11.0)});
    db._flush_pending_db_rows();
    auto rows = db.startupRows(0.0);
    auto started = std::chrono::steady_clock::now();
    db.queueRow(row("A", 12.0));
    db.cleanup(10.5);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    std::vector<double> seen;
    while (auto r = rows->next()) seen.push_back(r->timestamp);
    EXPECT_EQ(seen, (std::vector<double>{10.0, 11.0}));
    EXPECT_EQ(rowCount(file), 2);
}

}  // namespace
}  // namespace tavrix
