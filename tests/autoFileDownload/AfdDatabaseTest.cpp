/*
 * Checks how the download database is created, upgraded, recovered or refused when it is opened.
 * Each test works in its own temporary folder, prepares a file, usually runs init_database on it,
 * and reads the result back through sqlite3Cli, independently of the connections under test. The
 * cases separate three treatments of an existing file: a usable one is kept and if needed
 * migrated, an unreadable one is set aside under ".bad" and replaced, and a locked or unreachable
 * one raises an exception without recovery. The last tests look at the connections from
 * openAfdDatabase, which must wait for other writers and respect the unique columns.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/AfdFixture.h"
#include "autoFileDownload/StoreCatalogue.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

namespace fs = std::filesystem;

namespace tavrix {
namespace {

using test::LogCapture;
using test::readFile;
using test::sqlite3Cli;
using test::TestFolder;
using test::writeFile;

// SQLite keeps the text of a CREATE TABLE statement, so this is compared character by character,
// spacing included. The tables stand in name order, one per line, as schema() returns them.
const char* const TABLES =
    "CREATE TABLE file (id INTEGER PRIMARY KEY AUTOINCREMENT, onDevicePath TEXT NOT NULL, date_created TEXT "
    "NOT NULL, device_serial TEXT NOT NULL, deviceType TEXT NOT NULL, afdPath TEXT UNIQUE, "
    "onDeviceSize INTEGER NOT NULL, status TEXT NOT NULL, dateDownloaded TEXT, fileAddressOnDevice INTEGER "
    "NOT NULL, fileDiskOnDevice INTEGER NOT NULL)\n"
    "CREATE TABLE refusal (fileId INTEGER PRIMARY KEY, reason TEXT NOT NULL)\n"
    "CREATE TABLE syncdate (id INTEGER PRIMARY KEY AUTOINCREMENT, device_serial TEXT NOT NULL UNIQUE, "
    "lastSyncDate TEXT, lastAutoFileDownloadedDate TEXT)\n"
    "CREATE TABLE userRequestedFile (id INTEGER PRIMARY KEY AUTOINCREMENT, device_serial TEXT NOT NULL, path "
    "TEXT NOT NULL)";

// sqlite_sequence is left out because SQLite creates it by itself for AUTOINCREMENT tables.
// Sorting by name makes the result independent of the order of creation.
std::string schema(const fs::path& db) {
    return sqlite3Cli(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
                          "ORDER BY name");
}

TEST(AfdDatabase, MakesItsTablesInWriteAheadMode) {
    TestFolder dir;
    const fs::path db = dir / "database.db";
    LogCapture log;
    init_database(db.string());
    EXPECT_EQ(schema(db), TABLES);
    // Write-ahead mode is recorded in the database file, so a separate connection can see it.
    EXPECT_EQ(sqlite3Cli(db, "PRAGMA journal_mode"), "wal");
    EXPECT_FALSE(log.contains("ERROR", "Database error at"));
}

// Reads SQLite's query plans. The first lookup also filters by status, yet must choose the index
// on device and path; the size sum must be answered from its index alone, without visiting the
// table rows.
TEST(AfdDatabase, TheFrequentLookupsUseAnIndex) {
    TestFolder dir;
    const fs::path db = dir / "database.db";
    init_database(db.string());
    const std::string lookup = sqlite3Cli(
        db, "EXPLAIN QUERY PLAN SELECT * FROM file WHERE status = 'downloaded' AND device_serial = '1' AND "
            "onDevicePath = '/A'");
    EXPECT_NE(lookup.find("USING INDEX file_device_path"), std::string::npos) << lookup;
    const std::string size = sqlite3Cli(
        db, "EXPLAIN QUERY PLAN SELECT COALESCE(SUM(onDeviceSize), 0) FROM file WHERE status = 'downloaded'");
    EXPECT_NE(size.find("USING COVERING INDEX file_status_size"), std::string::npos) << size;
}

// Opening an existing database a second time must neither empty the known tables nor drop one that
// the code does not know.
TEST(AfdDatabase, AnExistingFileKeepsItsTablesAndRows) {
    TestFolder dir;
    const fs::path db = dir / "database.db";
    init_database(db.string());
    sqlite3Cli(db, "INSERT INTO syncdate (device_serial, lastSyncDate) VALUES ('12345', '2024-05-06 07:08:10')");
    // A table of another shape is used as it stands.
    sqlite3Cli(db, "CREATE TABLE extra (x)");
    init_database(db.string());
    EXPECT_EQ(sqlite3Cli(db, "SELECT device_serial, lastSyncDate FROM syncdate"), "12345|2024-05-06 07:08:10");
    EXPECT_EQ(sqlite3Cli(db, "SELECT count(*) FROM sqlite_master WHERE name = 'extra'"), "1");
}

// A store made when a row had to name a copy: at open its rows stay as they were under their
// ids, a refused file's empty store path becomes none, and more refused rows fit beside it.
TEST(AfdDatabase, AStoreWhosePathsMustBeSetIsMigratedWithEveryRow) {
    TestFolder dir;
    const fs::path db = dir / "database.db";
    // The table as earlier versions made it.
    std::string old = TABLES;
    // Derives the old schema from the current one by adding NOT NULL to the store path, so the two
    // differ in this constraint only.
    old.replace(old.find("afdPath TEXT UNIQUE"), std::string("afdPath TEXT UNIQUE").size(), "afdPath TEXT UNIQUE NOT NULL");
    // The text up to the first line break is the file table alone. Row 7 is inserted and deleted
    // again to push the AUTOINCREMENT counter to 7 while the highest remaining id is 5. It has to
    // go before row 5 comes in, since both have an empty store path and the column is unique.
    sqlite3Cli(db, old.substr(0, old.find('\n')) + ";" +
                       "CREATE INDEX file_device_path ON file (device_serial, onDevicePath);"
                       "INSERT INTO file VALUES (3, '/A.KXL', '2024-01-01 00:00:00', '1', 't', '/s/1/A.KXL', 10, "
                       "'downloaded', '2024-01-02 00:00:00.000000', 5, 0);"
                       "INSERT INTO file VALUES (7, '/B.KXL', '2024-01-01 00:00:01', '1', 't', '', 99, 'failed', "
                       "NULL, 6, 0);"
                       "DELETE FROM file WHERE id = 7; INSERT INTO file VALUES (5, '/B.KXL', '2024-01-01 00:00:01', "
                       "'1', 't', '', 99, 'failed', NULL, 6, 0);");
    // Makes sure that the old form really is in place; otherwise the migration checks below would
    // pass without a migration.
    EXPECT_NE(sqlite3Cli(db, "SELECT sql FROM sqlite_master WHERE name = 'file'").find("UNIQUE NOT NULL"), std::string::npos);
    init_database(db.string());
    // The third column is 1 where the store path is NULL: 0 for the downloaded row, 1 for the
    // refused one. The missing download date prints as nothing after the last bar.
    EXPECT_EQ(sqlite3Cli(db, "SELECT id, onDevicePath, afdPath IS NULL, onDeviceSize, status, dateDownloaded FROM file ORDER BY id"),
              "3|/A.KXL|0|10|downloaded|2024-01-02 00:00:00.000000\n5|/B.KXL|1|99|failed|");
    EXPECT_EQ(sqlite3Cli(db, "SELECT afdPath FROM file WHERE id = 3"), "/s/1/A.KXL");
    EXPECT_EQ(sqlite3Cli(db, "SELECT sql FROM sqlite_master WHERE name = 'file'").find("NOT NULL, onDeviceSize"), std::string::npos);
    // Two more refusals fit; a second row naming the same copy still does not; a removed id is not given again.
    SQLite::Database conn = openAfdDatabase(db.string());
    const std::string refused =
        "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, status, "
        "fileAddressOnDevice, fileDiskOnDevice) VALUES ('/C', '2024-01-01 00:00:00', '1', 't', NULL, 1, 'failed', 0, 0)";
    // SQL treats NULLs as distinct in a unique column, so the same refused row can be inserted
    // twice. With empty strings the second would fail.
    conn.exec(refused);
    conn.exec(refused);
    EXPECT_THROW(conn.exec("INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, "
                           "onDeviceSize, status, fileAddressOnDevice, fileDiskOnDevice) VALUES ('/D', "
                           "'2024-01-01 00:00:00', '1', 't', '/s/1/A.KXL', 1, 'failed', 0, 0)"),
                 SQLite::Exception);
    // The highest id left was 5, but the counter had reached 7, so the next one is 8. A migration
    // that copied the rows and lost the counter would give 6 here.
    EXPECT_EQ(sqlite3Cli(db, "SELECT min(id) FROM file WHERE onDevicePath = '/C'"), "8");
    // An index goes when its table is dropped, so the lookup is checked again on the migrated
    // table.
    const std::string lookup = sqlite3Cli(
        db, "EXPLAIN QUERY PLAN SELECT * FROM file WHERE device_serial = '1' AND onDevicePath = '/A'");
    EXPECT_NE(lookup.find("USING INDEX file_device_path"), std::string::npos) << lookup;
    // A second open leaves the migrated table as it is.
    const std::string before = schema(db);
    init_database(db.string());
    EXPECT_EQ(schema(db), before);
}

// This table lacks the columns that the file indexes and the migration work on. Opening must still
// succeed, leave the table alone and add the other tables.
TEST(AfdDatabase, AFileTableWithoutAColumnIsLeftAsItIs) {
    TestFolder dir;
    const fs::path db = dir / "database.db";
    sqlite3Cli(db, "CREATE TABLE file (id INTEGER PRIMARY KEY, onDevicePath TEXT)");
    init_database(db.string());
    EXPECT_EQ(sqlite3Cli(db, "SELECT sql FROM sqlite_master WHERE name = 'file'"),
              "CREATE TABLE file (id INTEGER PRIMARY KEY, onDevicePath TEXT)");
    EXPECT_EQ(sqlite3Cli(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('syncdate', 'userRequestedFile')"),
              "2");
}

TEST(AfdDatabase, ANonDatabaseIsMovedAsideWithItsCompanionsAndMadeAnew) {
    TestFolder dir;
    const std::string db = (dir / "database.db").string();
    // 4096 bytes without the SQLite header, so the content is not recognised as a database at all.
    writeFile(db, std::string(4096, 'J'));
    writeFile(db + "-wal", "wal");
    writeFile(db + "-journal", "journal");
    // Left from an earlier recovery: must not pair with the new file set aside.
    writeFile(db + ".bad-shm", "old shm");
    writeFile(db + ".bad", "old bad");
    LogCapture log;
    init_database(db);

    EXPECT_EQ(readFile(db + ".bad"), std::string(4096, 'J'));
    // The broken file had no "-shm" of its own, so nothing replaces the old one; it has to be
    // removed explicitly.
    EXPECT_FALSE(fs::exists(db + ".bad-shm"));
    EXPECT_FALSE(fs::exists(db + "-journal"));
    EXPECT_EQ(schema(db), TABLES);
    EXPECT_EQ(sqlite3Cli(db, "SELECT count(*) FROM file"), "0");

    // Counts the matching error lines, so that a recovery that is reported twice or not at all is
    // noticed. rfind with position 0 tests for the prefix.
    int lines = 0;
    for (const auto& m : log.messages("ERROR"))
        if (m.rfind("Database error at " + db + ": ", 0) == 0) {
            ++lines;
            EXPECT_EQ(m.substr(m.size() - std::string(" \u2014 deleting and recreating").size()),
                      " \u2014 deleting and recreating");
        }
    EXPECT_EQ(lines, 1);
}

TEST(AfdDatabase, CompanionsAreSetAsideWithTheFileReplacingAnEarlierSet) {
    TestFolder dir;
    const std::string db = (dir / "database.db").string();
    // Each file's content names its suffix: "database.db-wal" holds "new-wal", which must turn up
    // again in "database.db.bad-wal". A mix-up between companions would show.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) writeFile(db + suffix, std::string("new") + suffix);
    writeFile(db + ".bad", "old");
    writeFile(db + ".bad-journal", "old-journal");
    _move_db_files_aside(db);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(fs::exists(db + suffix)) << suffix;
        EXPECT_EQ(readFile(db + ".bad" + suffix), std::string("new") + suffix);
    }
    // A set without companions leaves no stale ones beside it.
    writeFile(db, "newer");
    _move_db_files_aside(db);
    EXPECT_EQ(readFile(db + ".bad"), "newer");
    for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(db + ".bad" + suffix)) << suffix;
}

// Unlike a file that is no database at all, this one keeps a valid header, so the damage only
// shows once SQLite reads the schema behind it.
TEST(AfdDatabase, ADamagedDatabaseIsMovedAside) {
    TestFolder dir;
    const std::string db = (dir / "database.db").string();
    init_database(db);
    // Leaving write-ahead mode brings the content into the main file, so that no log beside it can
    // supply an intact copy of the damaged page.
    sqlite3Cli(db, "PRAGMA journal_mode=DELETE");
    // 200 paths of 200 characters come to about 40,000 bytes, so the file is well beyond the 4096
    // bytes overwritten below.
    sqlite3Cli(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                   "INSERT INTO userRequestedFile (device_serial, path) SELECT '1', printf('%0200d', i) FROM n");
    ASSERT_EQ(sqlite3Cli(db, "SELECT count(*) FROM userRequestedFile"), "200");
    // Scribble over the schema page behind the 100-byte file header.
    std::string bytes = readFile(db);
    for (std::size_t i = 100; i < 4096; ++i) bytes[i] = static_cast<char>(0xA5);
    writeFile(db, bytes);

    init_database(db);
    EXPECT_TRUE(fs::exists(db + ".bad"));
    // The table exists again but is empty: the damaged rows are set aside with the old file, not
    // carried over.
    EXPECT_EQ(sqlite3Cli(db, "SELECT count(*) FROM userRequestedFile"), "0");
}

TEST(AfdDatabase, ALockedDatabaseIsKeptAndTheErrorReachesTheCaller) {
    TestFolder dir;
    const std::string db = (dir / "database.db").string();
    {
        // The inner block closes this connection before another one takes the lock.
        SQLite::Database c(db, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        c.exec("CREATE TABLE keep (x)");
        c.exec("INSERT INTO keep VALUES (42)");
    }
    SQLite::Database holder(db, SQLite::OPEN_READWRITE);
    // The file is in SQLite's default rollback journal mode, where an exclusive transaction keeps
    // out readers as well as writers.
    holder.exec("BEGIN EXCLUSIVE");
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    try {
        init_database(db);
        FAIL() << "a locked file was taken";
    } catch (const SQLite::Exception& e) {
        // The low byte holds the primary result code, so extended variants of the busy error are
        // accepted too.
        EXPECT_EQ(e.getErrorCode() & 0xff, SQLITE_BUSY);
    }
    // It waited for the lock before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
    // The lock has to be released before sqlite3Cli can read the table.
    holder.exec("ROLLBACK");
    EXPECT_FALSE(fs::exists(db + ".bad"));
    EXPECT_EQ(sqlite3Cli(db, "SELECT x FROM keep"), "42");
    EXPECT_FALSE(log.contains("ERROR", "Database error at"));
}

// A path that cannot be opened is no sign of damage, so nothing is set aside, no folder is made
// and the exception reaches the caller.
TEST(AfdDatabase, AMissingFolderFailsWithoutRecovery) {
    TestFolder dir;
    const std::string db = (dir / "nowhere" / "database.db").string();
    LogCapture log;
    EXPECT_THROW(init_database(db), SQLite::Exception);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_FALSE(log.contains("ERROR", "Database error at"));
}

TEST(AfdDatabase, AConnectionWaitsForAWriterInsteadOfFailing) {
    TestFolder dir;
    const std::string db = (dir / "database.db").string();
    init_database(db);
    SQLite::Database writer(db, SQLite::OPEN_READWRITE);
    // Takes the write lock right away, before the other connection is opened, so that its insert
    // is certain to meet it.
    writer.exec("BEGIN IMMEDIATE");
    writer.exec("INSERT INTO syncdate (device_serial) VALUES ('A')");
    // The commit comes from a second thread because this one is blocked in the insert meanwhile.
    // After the thread starts, only it uses the writer until the join.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writer.exec("COMMIT");
    });
    SQLite::Database conn = openAfdDatabase(db);
    EXPECT_NO_THROW(conn.exec("INSERT INTO syncdate (device_serial) VALUES ('B')"));
    release.join();
    // "A" has the lower id, so the second insert went through only after the first writer had
    // committed.
    EXPECT_EQ(sqlite3Cli(db, "SELECT device_serial FROM syncdate ORDER BY id"), "A\nB");
}

// Repeating the same file row fails on its store path, the column declared unique; its device path
// and serial alone would not refuse it. In syncdate the serial is unique, which allows one row per
// device.
TEST(AfdDatabase, UniqueColumnsRefuseASecondRow) {
    TestFolder dir;
    const std::string db = (dir / "database.db").string();
    init_database(db);
    SQLite::Database conn = openAfdDatabase(db);
    const std::string insertFile =
        "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, status, "
        "fileAddressOnDevice, fileDiskOnDevice) VALUES ('/A', '2024-01-01 00:00:00', '1', 't', '/s/1/A', 1, "
        "'downloading', 0, 0)";
    conn.exec(insertFile);
    EXPECT_THROW(conn.exec(insertFile), SQLite::Exception);
    conn.exec("INSERT INTO syncdate (device_serial) VALUES ('1')");
    EXPECT_THROW(conn.exec("INSERT INTO syncdate (device_serial) VALUES ('1')"), SQLite::Exception);
}

}  // namespace
}  // namespace tavrix
