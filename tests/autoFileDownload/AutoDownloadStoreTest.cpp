/*
 * Exercises the store of downloaded meter files against a real database and real files in the
 * fixture's folder. A test usually opens a store, inserts rows with or without a copy on disk,
 * calls the store and then checks the row's status, the copy, the log and the pushed events. Two
 * listings steer the outcome: devFiles is what the store holds for a meter, onMeter is what a
 * fresh read returns. Rows marked deleted stay as guards while the meter may still have the file.
 * Start-up repairs rows, so tests about it insert them before the store is made or reopen the
 * store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

#include "support/AfdFixture.h"
#include "autoFileDownload/StorePath.h"
#include "foundation/Paths.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/SqliteCounts.h"

namespace fs = std::filesystem;

namespace tavrix {
namespace {

using test::eventually;
using test::LogCapture;
using test::readFile;
using test::Row;
using test::sqlite3Cli;
using test::TestStore;
using test::writeFile;

// There is no SetUp here, so a test decides for itself whether its rows exist before the store
// opens or arrive afterwards.
struct StoreTest : test::AfdFixture, ::testing::Test {};

// --- construction ---

TEST_F(StoreTest, StartUpRepairsRowsAndMarksVanishedCopies) {
    // The tables are made by hand because the rows must be there before the store's constructor
    // runs its repair.
    init_database(dbPath);
    const auto downloading = insert({.path = "/A", .status = "downloading"});
    const auto current = insert({.path = "/B", .status = "current"});
    const auto failed = insert({.path = "/C", .status = "failed"});
    const auto kept = insert({.path = "/D"});
    // With false the row is inserted without a copy on disk. The row says downloaded, so start-up
    // finds the copy missing and marks it deleted.
    const auto vanished = insert({.path = "/E"}, false);
    const auto otherMeter = insert({.path = "/A", .serial = "777", .status = "downloading"});
    auto s = makeStore();
    EXPECT_EQ(status(downloading), "disconnected");
    EXPECT_EQ(status(current), "disconnected");
    EXPECT_EQ(status(otherMeter), "disconnected");
    EXPECT_EQ(status(failed), "failed");
    EXPECT_EQ(status(kept), "downloaded");
    EXPECT_EQ(status(vanished), "deleted");
    EXPECT_TRUE(fs::is_directory(store));
}

// A store made by earlier versions: its copy's path may not be NULL, and its one refused file
// names its copy by the empty text. The store opens it, serves its copy and takes more refusals.
TEST_F(StoreTest, AStoreOfTheEarlierLayoutOpensWithItsCopiesAndTakesAnyNumberOfRefusals) {
    const fs::path copy = store / "1" / "A.KXL_2024-01-01-00-00-00";
    fs::create_directories(copy.parent_path());
    writeFile(copy, "0123456789");
    sqlite3Cli(dbPath,
               "CREATE TABLE file (id INTEGER PRIMARY KEY AUTOINCREMENT, onDevicePath TEXT NOT NULL, date_created "
               "TEXT NOT NULL, device_serial TEXT NOT NULL, deviceType TEXT NOT NULL, afdPath TEXT UNIQUE NOT NULL, "
               "onDeviceSize INTEGER NOT NULL, status TEXT NOT NULL, dateDownloaded TEXT, fileAddressOnDevice "
               "INTEGER NOT NULL, fileDiskOnDevice INTEGER NOT NULL);"
               "CREATE TABLE syncdate (id INTEGER PRIMARY KEY AUTOINCREMENT, device_serial TEXT NOT NULL UNIQUE, "
               "lastSyncDate TEXT, lastAutoFileDownloadedDate TEXT);"
               "INSERT INTO syncdate (device_serial, lastSyncDate) VALUES ('1', '2024-01-03 00:00:00');"
               "INSERT INTO file VALUES (3, '/A.KXL', '2024-01-01 00:00:00', '1', 't', '" + copy.string() +
                   "', 10, 'downloaded', '2024-01-02 00:00:00.000000', 5, 0);"
               "INSERT INTO file VALUES (4, '/B.KXL', '2024-01-01 00:00:01', '1', 't', '', 99, 'failed', NULL, 6, 0);");
    // Opening has to convert the old table: its afdPath is NOT NULL and UNIQUE, so the empty text
    // could stand for just one refused file. SQLite lets NULL repeat in a UNIQUE column, which
    // makes room for more.
    auto s = makeStore();
    EXPECT_TRUE(s->isFileDownloaded("1", "/A.KXL"));
    EXPECT_EQ(s->getDownloadedFile("1", "/A.KXL"), "0123456789");
    EXPECT_EQ(s->getCurrentSize(), 10);
    {
        // The block gives the write and the lease back before the database is read from outside.
        const auto lease = s->catalogue();
        EXPECT_EQ(lease->lastSyncDate("1"), "2024-01-03 00:00:00");
        const auto write = lease->write();
        for (const char* path : {"/C.KXL", "/D.KXL"}) {
            // afdPath is left unset, so both refusals are stored without a copy's path and do not
            // collide.
            File refused;
            refused.onDevicePath = path;
            refused.date_created = "2024-01-01 00:00:02";
            refused.device_serial = "1";
            refused.deviceType = "t";
            refused.onDeviceSize = 1;
            refused.status = statusText(FileStatus::Failed);
            lease->insert(refused);
        }
        write->commit();
        // The old refusal /B.KXL and the two new ones make three.
        EXPECT_EQ(lease->meterRows("1", {FileStatus::Failed}).size(), 3u);
    }
    // Three NULLs means that the old row's empty text was converted too, not just the new rows
    // written differently.
    EXPECT_EQ(sqlite3Cli(dbPath, "SELECT count(*) FROM file WHERE afdPath IS NULL"), "3");
}

TEST_F(StoreTest, AStoreSettingThatIsNoTextFallsBackToTheDataFolder) {
    LogCapture log;
    // A JSON null stands for a setting of the wrong type. It is logged as an error, but the store
    // still starts.
    TestStore s(Json(nullptr), dbPath, settings, options());
    EXPECT_EQ(s.folder(), basePath() / "afd");
    EXPECT_TRUE(fs::is_directory(basePath() / "afd"));
    EXPECT_TRUE(log.contains("ERROR", "The store folder setting is not a text: null"));
    EXPECT_TRUE(log.contains("INFO", "afd path: " + (basePath() / "afd").string()));
}

// Copies would land beside the settings (".") or outside the folder chosen ("..").
TEST_F(StoreTest, AStoreFolderThatNamesNoFolderBelowItsRootFallsBackToTheDataFolder) {
    // Some of these only turn out bad once resolved: a/../.. climbs one level above its start, and
    // /.. is the root itself.
    for (const std::string folder : {"..", "../x", "a/../..", ".", "", "/.."}) {
        SCOPED_TRACE(folder);
        LogCapture log;
        TestStore s(Json(folder), dbPath, settings, options());
        EXPECT_EQ(s.folder(), basePath() / "afd");
        const std::string warning = "The store folder setting " + toJsonText(Json(folder)) +
                                    " names no folder below its root: the default folder is used";
        const auto warnings = log.messages("WARNING");
        // The warning must appear exactly once for a start, hence the count instead of a plain
        // search.
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 1);
    }
}

TEST_F(StoreTest, AStoreFolderThatCannotBeMadeFailsTheStart) {
    // A regular file stands where a parent folder is needed, so the folder cannot be created.
    // Unlike an unusable setting, this has no fallback.
    writeFile(dir / "blocked", "a file");
    EXPECT_THROW(TestStore(Json((dir / "blocked" / "afd").string()), dbPath, settings, options()), fs::filesystem_error);
}

// --- rows of a meter ---

TEST_F(StoreTest, RegistrationReopensTheMetersCutOffCopiesAndKeepsItsSyncDates) {
    auto s = makeStore();
    const auto mine = insert({.path = "/A", .status = "disconnected"});
    const auto other = insert({.path = "/A", .serial = "777", .status = "disconnected"});
    // Registering turns the meter's disconnected rows back to downloading and adds its syncdate
    // row with both dates NULL. The same path on meter 777 is left alone.
    s->registerDeviceRows("12345");
    EXPECT_EQ(status(mine), "downloading");
    EXPECT_EQ(status(other), "disconnected");
    EXPECT_EQ(sqlite3Cli(dbPath, "SELECT device_serial, lastSyncDate IS NULL, lastAutoFileDownloadedDate IS NULL "
                                 "FROM syncdate"),
              "12345|1|1");
    sqlite3Cli(dbPath, "UPDATE syncdate SET lastSyncDate = '2024-05-06 07:08:10', lastAutoFileDownloadedDate = "
                       "'2024-05-01 00:00:00'");
    // A second registration must find the existing syncdate row and keep it; replacing it would
    // lose both dates.
    s->registerDeviceRows("12345");
    EXPECT_EQ(sqlite3Cli(dbPath, "SELECT device_serial, lastSyncDate, lastAutoFileDownloadedDate FROM syncdate"),
              "12345|2024-05-06 07:08:10|2024-05-01 00:00:00");
}

TEST_F(StoreTest, WritesWaitTheirTurnBehindAnotherWriteOfTheStoreHoweverLongItTakes) {
    auto s = makeStore();
    const auto removed = insert({.path = "/A"});
    const auto open = insert({.path = "/B", .serial = "555", .status = "downloading"}, false);
    // A removal whose write stays open (it asks for the meter's listing inside it) until the
    // test lets it go: under load a write of the service can last that long.
    std::promise<void> asked;
    // Two promises order the threads: asked reports that the removal is inside its write, letGo
    // allows it to finish.
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    // Runs on the removal thread in the middle of deleteFile, so blocking here keeps that write
    // open.
    s->whileListingIsAsked = [&] {
        asked.set_value();
        released.wait();
    };
    std::thread removal([&] { s->deleteFile(row(removed), "12345"); });
    // Without this wait the writers could start before the removal holds its write, and nothing
    // would be tested.
    asked.get_future().wait();

    // A new meter registers and another one leaves meanwhile.
    struct Writer {
        // done is atomic because the test polls it while the thread runs. failure is a plain
        // string and is read only after the threads are joined.
        std::function<void()> write;
        std::atomic<bool> done{false};
        std::string failure{};
    };
    std::array<Writer, 2> writers{Writer{[&] { s->registerDeviceRows("777"); }},
                                  Writer{[&] { s->deviceDisconnected("555"); }}};
    std::vector<std::thread> threads;
    for (Writer& w : writers)
        threads.emplace_back([&w] {
            // An exception leaving a thread function would end the whole process, so it is kept as
            // text for the check below.
            try {
                w.write();
            } catch (const std::exception& e) {
                w.failure = e.what();
            }
            w.done = true;
        });
    // Well past the time a connection waits for another connection's lock, neither has given up.
    EXPECT_FALSE(eventually([&] { return writers[0].done && writers[1].done; },
                            std::chrono::milliseconds(AFD_BUSY_TIMEOUT_MS) + 3s, 50ms));
    letGo.set_value();
    for (std::thread& t : threads) t.join();
    removal.join();
    for (const Writer& w : writers) EXPECT_EQ(w.failure, "");
    // No listing is held for 12345, so the removed file keeps its row as deleted.
    EXPECT_EQ(status(removed), "deleted");
    // 777 is the one meter that was registered; a removal or a disconnection adds no syncdate row.
    EXPECT_EQ(sqlite3Cli(dbPath, "SELECT device_serial FROM syncdate"), "777");
    EXPECT_EQ(status(open), "disconnected");
}

TEST_F(StoreTest, ADisconnectionClosesOnlyTheMetersOpenCopies) {
    auto s = makeStore();
    std::vector<std::pair<std::int64_t, std::string>> expected;
    // Each status gets a row, paired with what it should become: downloading and current turn into
    // disconnected, the finished ones stay as they are.
    for (const char* st : {"downloading", "current", "downloaded", "deleted", "failed"})
        expected.emplace_back(insert({.path = std::string("/") + st, .status = st}, false),
                              std::string(st) == "downloading" || std::string(st) == "current" ? "disconnected"
                                                                                               : st);
    // An open copy of another meter must stay open.
    expected.emplace_back(insert({.path = "/x", .serial = "777", .status = "downloading"}, false), "downloading");
    s->deviceDisconnected("12345");
    for (const auto& [id, st] : expected) EXPECT_EQ(status(id), st) << id;
}

TEST_F(StoreTest, FinishedRowsAreTheMetersDownloadedAndDeletedOnes) {
    auto s = makeStore();
    insert({.path = "/A"});
    insert({.path = "/B", .status = "deleted"});
    insert({.path = "/C", .status = "downloading"});
    insert({.path = "/D", .serial = "777"});
    std::vector<std::string> paths;
    for (const File& f : s->finishedRows("12345")) paths.push_back(f.onDevicePath);
    // Sorted first, so the test does not depend on the order in which the rows come back.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/A", "/B"}));
}

// --- size limit ---

TEST_F(StoreTest, TheStoresSizeCountsCompleteCopiesOfEveryMeter) {
    auto s = makeStore();
    EXPECT_EQ(s->getCurrentSize(), 0);
    insert({.path = "/A", .size = 1000});
    insert({.path = "/B", .serial = "777", .size = 24});
    // Rows in other states add nothing, whatever size they carry: the sum is 1000 + 24 = 1024
    // across both meters.
    for (const char* st : {"downloading", "current", "disconnected", "failed", "deleted"})
        insert({.path = std::string("/") + st, .size = 5000, .status = st}, false);
    EXPECT_EQ(s->getCurrentSize(), 1024);
}

TEST_F(StoreTest, TheSizeLimitInBytesFollowsItsUnit) {
    struct Case {
        Json storage;
        double bytes;
    } cases[] = {
        {Json::object(), 10.0 * 1073741824},
        {{{"value", 3}, {"unit", "MB"}}, 3.0 * 1048576},
        {{{"value", 3}, {"unit", "mb"}}, 3.0 * 1048576},
        {{{"value", 2}, {"unit", "Kb"}}, 2048},
        {{{"value", 1}, {"unit", "tb"}}, 1073741824},
        {{{"value", 1}, {"unit", ""}}, 1073741824},
        {{{"value", 2.5}, {"unit", "gb"}}, 2684354560.0},
        {{{"value", 0.3}, {"unit", "kb"}}, 0.3 * 1024},
    };
    // The unit's letter case does not matter, and a unit that is not known, such as tb or an empty
    // text, counts as gigabytes: 1 tb gives 1073741824 bytes. Without a setting the limit is 10
    // GB. Fractions survive, so 2.5 gb is 2684354560.
    for (const auto& c : cases)
        EXPECT_EQ(AutoDownloadStore::storageLimitBytes({{"storageClearing", {{"storage", c.storage}}}}), c.bytes)
            << c.storage;
    // The default also applies when the whole storageClearing section is absent.
    EXPECT_EQ(AutoDownloadStore::storageLimitBytes(Json::object()), 10.0 * 1073741824);
    // A value that is no number is an error and does not fall back to the default.
    EXPECT_THROW(AutoDownloadStore::storageLimitBytes({{"storageClearing", {{"storage", {{"value", "big"}}}}}}),
                 std::invalid_argument);
}

struct SizeLimit : StoreTest {
    // Made while the fixture is constructed, so before SetUp switches the limit on. The setting
    // must therefore take effect in a store that is already open.
    std::unique_ptr<TestStore> s = makeStore();
    std::int64_t oldest, middle, newest;
    void SetUp() override {
        setAutoDownload("/storageClearing/storage/enabled", true);
        // Three complete copies of 100 bytes, the oldest of another meter.
        oldest = insert({.path = "/O", .serial = "777", .downloaded = "2024-05-01 00:00:00.000000"});
        middle = insert({.path = "/M", .downloaded = "2024-05-02 00:00:00.000000"});
        newest = insert({.path = "/N", .downloaded = "2024-05-03 00:00:00.000000"});
    }
};

TEST_F(SizeLimit, AFileThatFitsExactlyEvictsNothing) {
    // 300 bytes stored plus 100 new ones is 400, which reaches the limit without passing it.
    s->checkSizeLimit("/F", 100, "12345", 400);
    EXPECT_EQ(s->getCurrentSize(), 300);
}

TEST_F(SizeLimit, OneByteMoreEvictsTheOldestCopyOfAnyMeter) {
    const std::string copy = row(oldest).afdPath;
    // 300 + 101 = 401 is one byte over. Without the oldest copy it is 301, so eviction stops after
    // one, and it picks by age even though that copy belongs to another meter.
    s->checkSizeLimit("/F", 101, "12345", 400);
    // No listing of meter 777 is held, so its row stays as a guard.
    EXPECT_EQ(status(oldest), "deleted");
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(status(middle), "downloaded");
    EXPECT_EQ(status(newest), "downloaded");
}

TEST_F(SizeLimit, EvictionRemovesAsManyCopiesAsNeededOldestFirst) {
    s->devFiles["777"] = {};  // the meter no longer has its file: its row goes
    // 300 + 250 = 550, then 450 after the first eviction and 350 after the second, which fits. The
    // second row stays as deleted because no listing of 12345 is held.
    s->checkSizeLimit("/F", 250, "12345", 400);
    EXPECT_EQ(status(oldest), std::nullopt);
    EXPECT_EQ(status(middle), "deleted");
    EXPECT_EQ(status(newest), "downloaded");
}

TEST_F(SizeLimit, AFileLargerThanTheLimitEvictsNothingAndIsRefused) {
    try {
        // A file that could not fit even into an empty store has to be refused before eviction
        // starts, or the copies would be lost for nothing.
        s->checkSizeLimit("/SUB/BIG.KXL", 401, "12345", 400);
        FAIL();
    } catch (const StoreLimitExceeded& e) {
        EXPECT_EQ(std::string(e.what()), "File /SUB/BIG.KXL (401 bytes) is larger than the store limit (400 bytes)");
    }
    EXPECT_EQ(s->getCurrentSize(), 300);
    // The limit may be a fraction of a byte count: 2 is larger than 1.5. Cutting the limit to a
    // whole number is not what decides here.
    EXPECT_THROW(s->checkSizeLimit("/X", 2, "12345", 1.5), StoreLimitExceeded);
}

TEST_F(SizeLimit, WhenNothingIsLeftToEvictTheDownloadGoesAhead) {
    // The total falls from 400 to 300, 200 and 100 as the three copies go, and the file then fits
    // exactly, so the call returns without an exception.
    s->checkSizeLimit("/F", 100, "12345", 100);
    EXPECT_EQ(s->getCurrentSize(), 0);
}

TEST_F(SizeLimit, ACopyBeingWrittenIsPassedOver) {
    const File o = row(oldest);
    // The claim is held until the end of the test and marks the copy as in use. Eviction must go
    // on to the next oldest instead of stopping or waiting.
    auto claim = s->claimCopy(AutoDownloadStore::keyOf(o));
    ASSERT_TRUE(claim);
    s->checkSizeLimit("/F", 101, "12345", 400);
    EXPECT_EQ(status(oldest), "downloaded");
    EXPECT_TRUE(fs::exists(o.afdPath));
    EXPECT_EQ(status(middle), "deleted");
}

TEST_F(SizeLimit, OffEvictsNothingButStillReadsTheStore) {
    setAutoDownload("/storageClearing/storage/enabled", false);
    // The store is closed and opened again so that the counter is in place before the new store
    // runs its statements.
    s.reset();
    test::SqliteCounts counts;
    s = makeStore();
    // The file is far larger than the limit of 400, yet with the limit off it is neither refused
    // nor does it push out a copy.
    s->checkSizeLimit("/F", 10000, "12345", 400);
    EXPECT_TRUE(counts.anyRan("SUM(onDeviceSize)"));
    EXPECT_EQ(s->getCurrentSize(), 300);
}

// --- removal ---

TEST_F(StoreTest, RemovalKeepsADeletedRowWhileTheMeterHoldsTheFile) {
    auto s = makeStore();
    test::Pushes pushes(*s);
    const auto id = insert({.path = "/SUB/A.KXL"});
    const File f = row(id);
    // The held listing contains an entry matching the row, so the row must survive as a guard that
    // says the file was already fetched and removed.
    s->devFiles["12345"] = {test::listedOf(f)};
    LogCapture log;
    s->deleteFile(f, "12345");
    EXPECT_FALSE(fs::exists(f.afdPath));
    EXPECT_EQ(status(id), "deleted");
    EXPECT_TRUE(log.contains("INFO", "Afd removed file: " + f.afdPath));
    // Exactly one event goes out. It has no download process and carries the record with its new
    // status.
    ASSERT_EQ(pushes.files.size(), 1u);
    EXPECT_EQ(pushes.files[0]["downloadProcess"], nullptr);
    EXPECT_EQ(pushes.files[0]["file"]["status"], "deleted");
    EXPECT_EQ(pushes.files[0]["file"]["id"], id);
}

TEST_F(StoreTest, RemovalDropsTheRowOfAFileTheMeterNoLongerHas) {
    auto s = makeStore();
    test::Pushes pushes(*s);
    const auto id = insert({.path = "/A.KXL"});
    const File f = row(id);
    // Same path and size, created one second apart: another file.
    s->devFiles["12345"] = {{f.onDevicePath, f.onDeviceSize, "2024-05-06 07:08:11"}};
    s->deleteFile(f, "12345");
    EXPECT_EQ(status(id), std::nullopt);
    ASSERT_EQ(pushes.files.size(), 1u);
    // The row is gone, so there is no new status to report: the event carries the record as it was
    // before the removal.
    EXPECT_EQ(pushes.files[0]["file"]["status"], "downloaded");
    EXPECT_EQ(pushes.files[0]["file"]["dateDownloaded"], "2024-05-07 10:00:00.000000");
}

TEST_F(StoreTest, RemovalOfAMissingCopyWarnsAndStillSettlesTheRow) {
    auto s = makeStore();
    const auto id = insert({.path = "/A.KXL", .status = "disconnected"}, false);
    const File f = row(id);
    LogCapture log;
    // The missing copy is only a warning. The row must still leave its old status, or it would
    // keep pointing at a file that does not exist.
    s->deleteFile(f, "12345");  // no listing: the row stays
    EXPECT_TRUE(log.contains("WARNING", "Afd file not found: " + f.afdPath));
    EXPECT_EQ(status(id), "deleted");
}

TEST_F(StoreTest, ARowGoneMeanwhileIsRemovedByTheRecordHandedIn) {
    auto s = makeStore();
    test::Pushes pushes(*s);
    const auto id = insert({.path = "/A.KXL"});
    const File f = row(id);
    // The row vanishes behind the store's back, after the caller has read it.
    sqlite3Cli(dbPath, "DELETE FROM file");
    // The record handed in is enough to find the copy and to fill the event, and no row is created
    // again.
    s->deleteFile(f, "12345");
    EXPECT_FALSE(fs::exists(f.afdPath));
    EXPECT_EQ(sqlite3Cli(dbPath, "SELECT count(*) FROM file"), "0");
    ASSERT_EQ(pushes.files.size(), 1u);
    EXPECT_EQ(pushes.files[0]["file"]["afdPath"], f.afdPath);
}

TEST_F(StoreTest, ACopyBeingWrittenIsNotRemoved) {
    auto s = makeStore();
    test::Pushes pushes(*s);
    const auto id = insert({.path = "/A.KXL", .status = "disconnected"});
    const File f = row(id);
    // Holding the claim plays the part of a running download of the same copy.
    auto claim = s->claimCopy(AutoDownloadStore::keyOf(f));
    LogCapture log;
    // Refused as a whole: the copy, the row's status and the listeners are all left untouched, so
    // the caller can simply try again later.
    s->deleteFile(f, "12345");
    EXPECT_TRUE(fs::exists(f.afdPath));
    EXPECT_EQ(status(id), "disconnected");
    EXPECT_TRUE(log.contains("WARNING", "Afd file is being downloaded, not removed: " + f.afdPath));
    EXPECT_TRUE(pushes.files.empty());
    // Giving the claim back is all it takes for the same call to succeed.
    claim.reset();
    s->deleteFile(f, "12345");
    EXPECT_FALSE(fs::exists(f.afdPath));
}

TEST_F(StoreTest, OnlyRegularFilesInsideTheirPathAreRemoved) {
    auto s = makeStore();
    writeFile(dir / "victim", "keep me");
    fs::create_directories(store / "12345");
    // The path starts inside the store, but its dot segments lead back out to the victim file, so
    // comparing the beginning of the text would not be enough.
    const auto escaping = insert({.path = "/A", .afdPath = (store / "12345" / ".." / ".." / "victim").string()}, false);
    const fs::path link = store / "12345" / "link";
    // Neither the link nor the file it points to may be removed.
    fs::create_symlink(dir / "victim", link);
    const auto linked = insert({.path = "/B", .afdPath = link.string()}, false);
    const fs::path folder = store / "12345" / "folder";
    fs::create_directories(folder);
    const auto folderRow = insert({.path = "/C", .afdPath = folder.string()}, false);
    LogCapture log;
    // None of the three calls may throw: an unusable path is handled like a copy that is not
    // there.
    for (auto id : {escaping, linked, folderRow}) s->deleteFile(row(id), "12345");
    EXPECT_EQ(readFile(dir / "victim"), "keep me");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(log.contains("WARNING", "Unsafe name for the store: " + row(escaping).afdPath));
    // The rows are settled as for a missing copy.
    EXPECT_EQ(status(linked), "deleted");
}

TEST_F(StoreTest, WithoutAnEventManagerNothingIsPushed) {
    auto s = makeStore();
    const auto id = insert({.path = "/A.KXL"});
    // No event recorder is attached here, and the removal must still settle the row.
    EXPECT_NO_THROW(s->deleteFile(row(id), "12345"));
    EXPECT_EQ(status(id), "deleted");
}

TEST_F(StoreTest, AFileDeletedOnTheMeterLosesItsGuardRowAndListingEntry) {
    auto s = makeStore();
    const auto guard = insert({.path = "/SUB/A.KXL", .status = "deleted"}, false);
    const auto complete = insert({.path = "/SUB/B.KXL"});
    const auto otherMeter = insert({.path = "/SUB/A.KXL", .serial = "777", .status = "deleted"}, false);
    // The path to be deleted is listed twice, with different sizes, to show that one deletion
    // takes out one entry.
    s->devFiles["12345"] = {{"/SUB/A.KXL", 1, "x"}, {"/SUB/B.KXL", 1, "x"}, {"/SUB/A.KXL", 2, "y"}};
    s->fileDeletedFromDevice("12345", "/SUB/A.KXL");
    EXPECT_EQ(status(guard), std::nullopt);
    EXPECT_EQ(status(otherMeter), "deleted");
    EXPECT_EQ(s->devFiles["12345"].size(), 2u);
    // The first entry of the path is gone and the second, of size 2, has moved up to index 1.
    EXPECT_EQ(s->devFiles["12345"][1].size, 2);
    s->fileDeletedFromDevice("12345", "/SUB/B.KXL");
    // A complete copy outlives its original on the meter; only the listing entry goes, which
    // leaves one.
    EXPECT_EQ(status(complete), "downloaded");
    // A path that is not listed is accepted silently and changes nothing.
    s->fileDeletedFromDevice("12345", "/NOT/LISTED");
    EXPECT_EQ(s->devFiles["12345"].size(), 1u);
}

TEST_F(StoreTest, AFileDeletedOnAMeterWithoutListingChangesNothing) {
    auto s = makeStore();
    const auto guard = insert({.path = "/A.KXL", .status = "deleted"}, false);
    // Without a held listing the call fails, and the guard row must still be there afterwards.
    EXPECT_THROW(s->fileDeletedFromDevice("12345", "/A.KXL"), std::out_of_range);
    EXPECT_EQ(status(guard), "deleted");
}

// --- lookups ---

TEST_F(StoreTest, OnlyACompleteCopyOfThatMeterAndExactPathCounts) {
    auto s = makeStore();
    // These rows do have a copy on disk, so it is their status alone that disqualifies them.
    for (const char* st : {"downloading", "current", "deleted", "failed", "disconnected"})
        insert({.path = std::string("/") + st + ".KXL", .status = st});
    insert({.path = "/OTHER.KXL", .serial = "777"});
    insert({.path = "/SUB/L0001.KXL", .size = 5});
    LogCapture log;
    for (const char* st : {"downloading", "current", "deleted", "failed", "disconnected"}) {
        const std::string path = std::string("/") + st + ".KXL";
        EXPECT_FALSE(s->isFileDownloaded("12345", path)) << st;
        EXPECT_THROW(s->getDownloadedFile("12345", path), std::runtime_error);
    }
    // The path is compared as plain text: backslashes, a missing leading slash or other letter
    // case make it a different file.
    for (const char* path : {"/OTHER.KXL", "\\SUB\\L0001.KXL", "SUB/L0001.KXL", "/sub/l0001.kxl"})
        EXPECT_FALSE(s->isFileDownloaded("12345", path)) << path;
    EXPECT_TRUE(s->isFileDownloaded("12345", "/SUB/L0001.KXL"));
    EXPECT_EQ(s->getDownloadedFile("12345", "/SUB/L0001.KXL"), "xxxxx");
    EXPECT_TRUE(log.contains("INFO", "Checking if file is downloaded: " + store.string() + ", 12345, /SUB/L0001.KXL, True"));
    EXPECT_TRUE(log.contains("INFO", "Checking if file is downloaded: " + store.string() + ", 12345, /OTHER.KXL, False"));
    try {
        s->getDownloadedFile("12345", "/NONE");
        FAIL();
    } catch (const std::runtime_error& e) {
        // Callers see this fixed text, not a description of the path.
        EXPECT_EQ(std::string(e.what()), "gettingNonExistingFile");
    }
}

// An archive entry of a copy is dated with the meter's creation time the row keeps.
TEST_F(StoreTest, ACompleteCopyGivesTheMetersCreationTime) {
    using namespace std::chrono;
    auto s = makeStore();
    insert({.path = "/A.KXL", .created = "2024-03-01 10:00:13"});
    insert({.path = "/B.KXL", .created = "2024-03-01 10:00:13", .status = "downloading"});
    // The stored wall-clock time is taken over as it stands, without a time zone shift: 10:00:13
    // stays 10:00:13.
    EXPECT_EQ(s->downloadedFileCreated("12345", "/A.KXL"), sys_days{2024y / March / 1} + 10h + 13s);
    EXPECT_EQ(s->downloadedFileCreated("12345", "/B.KXL"), std::nullopt);
    EXPECT_EQ(s->downloadedFileCreated("777", "/A.KXL"), std::nullopt);
}

TEST_F(StoreTest, ACopyGoneFromTheDiskIsAFileSystemErrorUntilTheNextStart) {
    auto s = makeStore();
    const auto id = insert({.path = "/A.KXL"});
    const auto empty = insert({.path = "/E.KXL", .size = 0});
    // An empty file is a valid copy and reads as an empty text, which must not be confused with a
    // missing one.
    EXPECT_EQ(s->getDownloadedFile("12345", "/E.KXL"), "");
    fs::remove(row(id).afdPath);
    // The lookup goes by the row and does not look at the disk, so it still says yes. The read is
    // what notices the loss, with an error other than the one for an unknown file.
    EXPECT_TRUE(s->isFileDownloaded("12345", "/A.KXL"));
    EXPECT_THROW(s->getDownloadedFile("12345", "/A.KXL"), fs::filesystem_error);
    s.reset();
    // The start-up repair marks the lost copy deleted, while the empty copy passes because it
    // exists.
    s = makeStore();
    EXPECT_EQ(status(id), "deleted");
    EXPECT_EQ(status(empty), "downloaded");
    EXPECT_FALSE(s->isFileDownloaded("12345", "/A.KXL"));
}

TEST_F(StoreTest, AStoredPathWithDotSegmentsIsNeverRead) {
    auto s = makeStore();
    writeFile(dir / "secret", "secret");
    fs::create_directories(store / "12345");
    insert({.path = "/A.KXL", .afdPath = (store / "12345" / ".." / ".." / "secret").string()}, false);
    // A doubled slash is refused as well, although the system would resolve it to an ordinary
    // place inside the store.
    insert({.path = "/B.KXL", .afdPath = (store / "12345").string() + "//B.KXL"}, false);
    LogCapture log;
    // Such a row counts as no copy: the downloads fetch the file from the meter instead.
    for (const char* path : {"/A.KXL", "/B.KXL"}) {
        EXPECT_FALSE(s->isFileDownloaded("12345", path)) << path;
        EXPECT_THROW(s->getDownloadedFile("12345", path), std::runtime_error) << path;
    }
    EXPECT_TRUE(log.contains("WARNING", "Unsafe name for the store: " + (store / "12345" / ".." / ".." / "secret").string()));
    // A good copy of the same file beside it is served.
    insert({.path = "/A.KXL", .created = "2024-05-06 07:08:11", .size = 3});
    EXPECT_EQ(s->getDownloadedFile("12345", "/A.KXL"), "xxx");
}

// A meter that was erased names its next file as an old one: only a copy made of the entry the
// meter lists now stands for it; without an entry (the meter is gone) the latest copy does.
TEST_F(StoreTest, ACopyStandsForTheMetersFileOnlyWhenMadeOfItsEntry) {
    auto s = makeStore();
    const auto old = insert({.path = "/L0001.KXL", .created = "2024-05-06 07:08:10", .size = 20});
    // The content is replaced by a letter of its own, so that a read shows which copy it came
    // from.
    writeFile(row(old).afdPath, std::string(20, 'o'));
    // Gives 07:08 and the chosen second on 2024-05-06: created(10) matches the creation time in
    // the old row.
    const auto created = [](int second) {
        return std::chrono::sys_seconds(std::chrono::sys_days{std::chrono::year(2024) / 5 / 6}.time_since_epoch() +
                                        std::chrono::hours(7) + std::chrono::minutes(8) + std::chrono::seconds(second));
    };
    const MeterEntry oldEntry{20, created(10)};
    const MeterEntry newEntry{5, created(40)};
    EXPECT_EQ(s->getDownloadedFile("12345", "/L0001.KXL", oldEntry), std::string(20, 'o'));
    // The entries differ from the copy in both size and time, in time alone and in size alone. One
    // difference is enough to rule the copy out.
    for (const MeterEntry& other : {newEntry, MeterEntry{20, created(11)}, MeterEntry{21, created(10)}}) {
        EXPECT_FALSE(s->isFileDownloaded("12345", "/L0001.KXL", other));
        EXPECT_THROW(s->getDownloadedFile("12345", "/L0001.KXL", other), std::runtime_error);
        EXPECT_THROW(s->downloadedFileSize("12345", "/L0001.KXL", other), std::runtime_error);
    }
    // The new file's copy beside the old one: each entry reads its own.
    const auto fresh = insert({.path = "/L0001.KXL", .created = "2024-05-06 07:08:40", .size = 5});
    writeFile(row(fresh).afdPath, "fresh");
    EXPECT_EQ(s->getDownloadedFile("12345", "/L0001.KXL", newEntry), "fresh");
    EXPECT_EQ(s->downloadedFileSize("12345", "/L0001.KXL", newEntry), 5);
    EXPECT_EQ(s->getDownloadedFile("12345", "/L0001.KXL", oldEntry), std::string(20, 'o'));
    // With no entry to match, the copy with the later creation time wins, here 07:08:40 over
    // 07:08:10.
    EXPECT_EQ(s->getDownloadedFile("12345", "/L0001.KXL"), "fresh");
    std::string piece;
    // Reads from offset 3, so the first three letters of fresh are skipped. The pieces are
    // appended, because the reader may be called more than once.
    s->readDownloadedFile("12345", "/L0001.KXL", 3, [&](std::string p) { piece += p; }, newEntry);
    EXPECT_EQ(piece, "sh");
}

// --- age clearing ---

struct AgeCheck : StoreTest {
    std::unique_ptr<TestStore> s = makeStore();
    void SetUp() override {
        setAutoDownload("/storageClearing/date/enabled", true);
        // The age limit is 10 days; the tests place their copies on either side of it.
        setAutoDownload("/storageClearing/date/value", 10);
        now = std::chrono::system_clock::now();
    }
    // Takes fractions of a day, so 0.5 is twelve hours before now, and returns the stored form
    // with microseconds.
    std::string daysAgo(double days) {
        return formatDateB(toLocalTime(now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                 std::chrono::duration<double>(days * 86400))));
    }
};

TEST_F(AgeCheck, RemovesTheMetersOldCopiesAndForgetsGuardsOfFilesGoneFromIt) {
    const auto old = insert({.path = "/OLD", .downloaded = daysAgo(11)});
    const auto young = insert({.path = "/YOUNG", .downloaded = daysAgo(9)});
    const auto otherMeter = insert({.path = "/OLD", .serial = "777", .downloaded = daysAgo(30)});
    const auto guardKept = insert({.path = "/G1", .status = "deleted"}, false);
    const auto guardGone = insert({.path = "/G2", .status = "deleted"}, false);
    // The removed copy's file is in the held listing, which keeps its row as deleted. It must be
    // in the fresh listing too, or the clean-up of guards would drop that row in the same run.
    s->devFiles["12345"] = {test::listedOf(row(old))};
    s->onMeter["12345"] = {test::listedOf(row(old)), test::listedOf(row(guardKept))};
    LogCapture log;
    s->oldFileCheck("12345");
    EXPECT_EQ(status(old), "deleted");
    EXPECT_FALSE(fs::exists(row(old).afdPath));
    EXPECT_EQ(status(young), "downloaded");
    EXPECT_EQ(status(otherMeter), "downloaded");
    EXPECT_EQ(status(guardKept), "deleted");
    // G2 is missing from the fresh listing, so its guard has nothing left to protect against and
    // the row goes.
    EXPECT_EQ(status(guardGone), std::nullopt);
    EXPECT_TRUE(log.contains("INFO", "Periodic old file check for device: 12345, found 1 files to delete."));
}

TEST_F(AgeCheck, ZeroDaysClearsEveryCopyAndUnitsOtherThanDaysAreIgnored) {
    setAutoDownload("/storageClearing/date/value", 0);
    setAutoDownload("/storageClearing/date/unit", "months");
    // A thousandth of a day is about 86 seconds, which is already too old when the limit is zero.
    const auto a = insert({.path = "/A", .downloaded = daysAgo(0.001)});
    const auto b = insert({.path = "/B", .downloaded = daysAgo(0.5)});
    // Both files are still on the meter, so their rows remain and the status can be checked.
    s->onMeter["12345"] = {test::listedOf(row(a)), test::listedOf(row(b))};
    s->oldFileCheck("12345");
    EXPECT_EQ(status(a), "deleted");
    EXPECT_EQ(status(b), "deleted");
}

// An age beyond every date (a request may store any number) is refused before anything is
// removed, as is one whose limit lies beyond the clock's range.
TEST_F(AgeCheck, AnAgeBeyondEveryDateRemovesNothing) {
    const auto old = insert({.path = "/OLD", .downloaded = daysAgo(11)});
    const auto young = insert({.path = "/YOUNG", .downloaded = daysAgo(0.5)});
    s->onMeter["12345"] = {test::listedOf(row(old)), test::listedOf(row(young))};
    // The values run from numbers no integer type can hold down to 2e5 days, about 547 years. A
    // clock counting nanoseconds in 64 bits reaches back only about 292 years from 1970, so that
    // limit cannot be expressed either.
    for (double days : {1e300, -1e300, 1e17, -1e17, 1e9, -4e6, 2e5}) {
        SCOPED_TRACE(days);
        setAutoDownload("/storageClearing/date/value", days);
        EXPECT_THROW(s->oldFileCheck("12345"), std::overflow_error);
        // The copy is 11 days old and would be the first to go if the limit were computed wrongly
        // or after the removals had begun.
        EXPECT_EQ(status(old), "downloaded");
        EXPECT_EQ(status(young), "downloaded");
    }
}

TEST_F(AgeCheck, AMeterThatIsGoneLosesItsOldCopiesThenTheRunFails) {
    const auto old = insert({.path = "/OLD", .downloaded = daysAgo(11)});
    // No fresh listing is set for the meter, so reading it fails. Old copies are removed before
    // that read, so they are cleared even when the meter has left.
    EXPECT_THROW(s->oldFileCheck("12345"), std::runtime_error);
    EXPECT_EQ(status(old), "deleted");
}

TEST_F(StoreTest, TheAgeCheckRunsAtOnceThenAfterEachPauseWhileTheAgeLimitIsOn) {
    // A pause of a day: the first run comes at once, the next not yet.
    setAutoDownload("/storageClearing/date/enabled", true);
    auto daily = makeStore();
    // An empty listing still means that the meter answers. Without this entry the run would fail
    // and end its task.
    daily->onMeter["12345"] = {};
    daily->startPeriodicOldFileCheck("12345");
    ASSERT_TRUE(eventually([&] { return daily->freshReads == 1; }));
    EXPECT_TRUE(daily->ageCheckRunning("12345"));
    // Stopping first makes the count final, so no run can slip in between the wait and the check.
    daily->stopThreads();
    EXPECT_EQ(daily->freshReads, 1);

    // Short pauses with the age limit off: the runs read nothing but the setting, and go on
    // until the limit is switched on.
    setAutoDownload("/storageClearing/date/enabled", false);
    auto o = options();
    o.ageCheckEvery = std::chrono::milliseconds(20);
    auto s = makeStore(o);
    s->onMeter["12345"] = {};
    s->startPeriodicOldFileCheck("12345");
    // Long enough for about ten pauses of 20 ms, so a run that read the meter despite the setting
    // would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(s->freshReads, 0);
    setAutoDownload("/storageClearing/date/enabled", true);
    // At least two reads prove that the task survived the idle runs and keeps repeating.
    EXPECT_TRUE(eventually([&] { return s->freshReads >= 2; }));
    EXPECT_TRUE(s->ageCheckRunning("12345"));
}

TEST_F(StoreTest, ANewRegistrationEndsTheOlderAgeCheckOfTheSerial) {
    // Declared before the store and so destroyed after it: the store is given a pointer to it.
    TimedTasks tasks;
    auto o = options();
    o.tasks = &tasks;
    auto s = makeStore(o);
    s->startPeriodicOldFileCheck("12345");
    // The same serial again: this must replace the first task, not run beside it.
    s->startPeriodicOldFileCheck("12345");
    s->startPeriodicOldFileCheck("777");
    // Two tasks wait: the newer one of 12345 and the one of 777.
    EXPECT_TRUE(eventually([&] { return tasks.tasks() == 2; }));
    EXPECT_TRUE(s->ageCheckRunning("12345"));
    EXPECT_TRUE(s->ageCheckRunning("777"));
    // The checks that follow do not wait, so stopping must have removed the tasks by the time it
    // returns.
    s->stopThreads();
    EXPECT_FALSE(s->ageCheckRunning("12345"));
    EXPECT_FALSE(s->ageCheckRunning("777"));
    EXPECT_EQ(tasks.tasks(), 0u);
}

TEST_F(StoreTest, AFailingAgeCheckIsLoggedAndEndsItsTask) {
    auto s = makeStore();
    setAutoDownload("/storageClearing/date/enabled", true);
    // Capturing starts before the check does, because its first run comes at once on another
    // thread.
    LogCapture log;
    s->startPeriodicOldFileCheck("12345");  // no listing of the meter can be read
    // The failure must stay inside the task, where it is logged, and the task must not be
    // scheduled again.
    ASSERT_TRUE(eventually([&] { return !s->ageCheckRunning("12345"); }));
    EXPECT_TRUE(log.contains("ERROR", "Periodic old file check failed for device: 12345 with error: The meter is gone"));
}

}  // namespace
}  // namespace tavrix
