// The engine copying single files into the store: a simulated meter over a real serial link,
// a real "database.db" on a temporary folder, a pause gate of its own.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>

#include "support/AfdFixture.h"
#include "autoFileDownload/autoDownloader.h"
#include "files/AfdConfigController.h"
#include "files/DownloadStepCalculator.h"
#include "files/TaskEvent.h"
#include "foundation/EventManager.h"
#include "links/SerialConnection.h"
#include "protocol/connectionHelper.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/SimulatedMeter.h"
#include "support/ThreadCpuTime.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SimulatedDisk;
using test::SimulatedMeter;
using test::SimulatedMeterModel;

std::string bytesOf(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 17 + seed + i / 97) & 0xFF);
    return s;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class AutoDownloaderTest : public ::testing::Test, protected test::AfdFixture {
protected:
    void SetUp() override {
        FolderParser::clearCache();
        meter = std::make_unique<SimulatedMeter>(test::SimulatedMeterSettings{}, [] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000));
        });
        meter->withModel([&](SimulatedMeterModel& m) {
            m.disk().addFile("/A.KXL", fileA, created);
            return 0;
        });
        helper = std::make_shared<connectionHelper>(std::make_shared<SerialConnection>(meter->servePty()));
        // The download stays off: the sync thread waits at the gate and copies nothing itself;
        // the tests copy at the queued priority, which does not wait there.
        gate = std::make_unique<AfdConfigController>([this] { return settings.get("autoDownload"); }, 3600.0, 50ms);
        engine = std::make_unique<autoDownloader>(Json(store.string()), dbPath, std::make_shared<DownloadStep>(4096),
                                                  settings,
                                                  autoDownloader::Options{options(), gate.get(), 60s, [](auto) {}});
        ASSERT_TRUE(engine->addDevice("12345", "SV 971", helper));
        // The flat listing, as the sync pass hands files on.
        for (const DeviceFile& f : FolderParser(SimulatedDisk::measurementRoot, *helper).FolderFlat())
            if (f.name == "A.KXL") fileOnMeter = f;
        ASSERT_EQ(fileOnMeter.path, "/");
    }
    void TearDown() override {
        engine.reset();
        FolderParser::clearCache();
    }
    std::vector<std::string> reads() {
        std::vector<std::string> out;
        for (const auto& c : meter->commands())
            if (c.rfind("#D,r,", 0) == 0 && c.rfind("#D,r,0,", 0) == 0) out.push_back(c);
        return out;
    }

    const std::chrono::system_clock::time_point created =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'714'557'600));  // 2024-05-01 10:00:00
    const std::string fileA = bytesOf(10000, 1);
    const fs::path copy = store / "12345" / "A_2024-05-01_10-00-00.KXL";
    std::unique_ptr<SimulatedMeter> meter;
    std::shared_ptr<connectionHelper> helper;
    std::unique_ptr<AfdConfigController> gate;
    std::unique_ptr<autoDownloader> engine;
    DeviceFile fileOnMeter;
};

TEST_F(AutoDownloaderTest, ResumesFromTheCopyOnDiskAndRestartsACopyLongerThanTheFile) {
    struct Case {
        const char* what;
        std::string onDisk;
        std::string firstReadAt;
    };
    const Case cases[] = {
        {"no copy", "", "0"},
        {"a part", fileA.substr(0, 4096), "4096"},
        {"longer than the file", fileA + "stale tail", "0"},
    };
    for (const Case& c : cases) {
        fs::remove(copy);
        if (!c.onDisk.empty()) {
            fs::create_directories(copy.parent_path());
            std::ofstream(copy, std::ios::binary) << c.onDisk;
        }
        test::sqlite3Cli(dbPath, "UPDATE file SET status = 'disconnected'");
        meter->clearCommands();
        engine->downloadFile("12345", fileOnMeter, Priority::MEDIUM);
        EXPECT_TRUE(readAll(copy) == fileA) << c.what;
        const auto r = reads();
        ASSERT_FALSE(r.empty()) << c.what;
        // "#D,r,0,<address>,<position>,<length>;"
        const std::string head = r.front().substr(0, r.front().rfind(','));
        EXPECT_EQ(head.substr(head.rfind(',') + 1), c.firstReadAt) << c.what;
        EXPECT_EQ(test::sqlite3Cli(dbPath, "SELECT status, onDeviceSize, afdPath FROM file"),
                  "downloaded|10000|" + copy.string())
            << c.what;
    }
}

// After an erase the meter names a new file as an old one: the new file gets its own row and
// copy beside the old, also when it was made in the same second; each entry reads its own.
TEST_F(AutoDownloaderTest, ANameTheMeterReusesGetsANewRowAndCopyBesideTheOld) {
    engine->downloadFile("12345", fileOnMeter, Priority::MEDIUM);
    ASSERT_TRUE(readAll(copy) == fileA);
    auto replace = [&](const std::string& bytes, std::chrono::system_clock::time_point when) {
        meter->withModel([&](SimulatedMeterModel& m) {
            m.disk().deleteEntry(SimulatedDisk::measurementRoot, "A.KXL");
            m.disk().createFile(SimulatedDisk::measurementRoot, "A.KXL", bytes, when);
            return 0;
        });
        for (const DeviceFile& f : FolderParser(SimulatedDisk::measurementRoot, *helper).FolderFlat())
            if (f.name == "A.KXL") return f;
        ADD_FAILURE() << "A.KXL not listed";
        return DeviceFile{};
    };
    const std::string later = bytesOf(500, 2), sameSecond = bytesOf(700, 3);
    const DeviceFile second = replace(later, created + 1h);
    engine->downloadFile("12345", second, Priority::MEDIUM);
    const DeviceFile third = replace(sameSecond, created + 1h);
    engine->downloadFile("12345", third, Priority::MEDIUM);

    EXPECT_EQ(test::sqlite3Cli(dbPath, "SELECT onDevicePath, date_created, onDeviceSize, status, afdPath FROM file ORDER BY id"),
              "/A.KXL|2024-05-01 10:00:00|10000|downloaded|" + copy.string() + "\n" +
                  "/A.KXL|2024-05-01 11:00:00|500|downloaded|" + (store / "12345" / "A_2024-05-01_11-00-00.KXL").string() +
                  "\n/A.KXL|2024-05-01 11:00:00|700|downloaded|" +
                  (store / "12345" / "A_2024-05-01_11-00-00_1.KXL").string());
    EXPECT_TRUE(readAll(copy) == fileA);
    EXPECT_TRUE(engine->store().getDownloadedFile("12345", "/A.KXL", entryOf(fileOnMeter)) == fileA);
    EXPECT_TRUE(engine->store().getDownloadedFile("12345", "/A.KXL", entryOf(second)) == later);
    EXPECT_TRUE(engine->store().getDownloadedFile("12345", "/A.KXL", entryOf(third)) == sameSecond);
}

TEST_F(AutoDownloaderTest, ASecondWriterOfTheSameCopyIsRefusedAndTouchesNothing) {
    auto claim = engine->store().claimCopy({"12345", "/A.KXL", "2024-05-01 10:00:00"});
    ASSERT_TRUE(claim);
    try {
        engine->downloadFile("12345", fileOnMeter);
        FAIL() << "a second writer ran";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File is already being downloaded: /A.KXL");
    }
    EXPECT_EQ(test::sqlite3Cli(dbPath, "SELECT count(*) FROM file"), "0");
    EXPECT_EQ(test::sqlite3Cli(dbPath, "SELECT count(*) FROM userRequestedFile"), "0");
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(AutoDownloaderTest, AQueuedCopyIsForgottenOnlyWhenComplete) {
    // The meter refuses the file: the request stays for the next start of the sync thread.
    meter->addFault(test::SimulatedFault(test::SimulatedFault::Kind::Refuse, "#D,r,0,"));
    EXPECT_ANY_THROW(engine->downloadFile("12345", fileOnMeter, Priority::MEDIUM));
    EXPECT_EQ(test::sqlite3Cli(dbPath, "SELECT device_serial, path FROM userRequestedFile"), "12345|/A.KXL");
    meter->clearFaults();
    engine->downloadFile("12345", fileOnMeter, Priority::MEDIUM);
    EXPECT_EQ(test::sqlite3Cli(dbPath, "SELECT count(*) FROM userRequestedFile"), "0");
    EXPECT_TRUE(readAll(copy) == fileA);
}

TEST_F(AutoDownloaderTest, DeleteAfterDownloadRemovesOnlyACompletelyCopiedFile) {
    // Meter deletions look the file up in the folder listing, as in the service.
    connectionHelper::setFolderListing(std::make_shared<FolderListing>());
    setAutoDownload("/deleteAfterDownload", true);
    engine->downloadFile("12345", fileOnMeter, Priority::MEDIUM);
    EXPECT_TRUE(readAll(copy) == fileA);
    EXPECT_FALSE(meter->withModel([](SimulatedMeterModel& m) { return m.disk().addressOf("/A.KXL").has_value(); }));
}

TEST_F(AutoDownloaderTest, AnUnsafeSerialIsNotRegistered) {
    EXPECT_FALSE(engine->addDevice("../x", "SV 971", helper));
    EXPECT_FALSE(engine->device("../x"));
    EXPECT_EQ(test::sqlite3Cli(dbPath, "SELECT count(*) FROM syncdate WHERE device_serial = '../x'"), "0");
}

// Every registration restarts the copies clients queued. One that cannot succeed while nothing
// changes is dropped and recorded failed; one the meter refused stays for the next registration.
TEST_F(AutoDownloaderTest, ARestartedQueuedCopyThatCannotSucceedDropsItsRequest) {
    const auto address = meter->withModel([](SimulatedMeterModel& m) { return *m.disk().addressOf("/A.KXL"); });
    const std::string readOfA = "#D,r,0," + std::to_string(address) + ",";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool dropped;
    };
    const Case cases[] = {
        {"larger than the store limit",
         [&] { setAutoDownload("/storageClearing/storage", Json{{"enabled", true}, {"value", 1}, {"unit", "kb"}}); },
         true},
        {"a row naming a copy outside the store",
         [&] { insert({.path = "/A.KXL", .created = "2024-05-01 10:00:00", .afdPath = "/tmp/../etc/A.KXL",
                       .size = 10000, .status = "failed"}, false); },
         true},
        {"refused by the meter",
         [&] { meter->addFault(test::SimulatedFault(test::SimulatedFault::Kind::Refuse, readOfA)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::sqlite3Cli(dbPath, "DELETE FROM file");
        setAutoDownload("/storageClearing/storage", Json{{"enabled", false}, {"value", 10}, {"unit", "gb"}});
        meter->clearFaults();
        meter->clearCommands();
        c.arrange();
        test::sqlite3Cli(dbPath, "INSERT INTO userRequestedFile (device_serial, path) VALUES ('12345', '/A.KXL')");
        ASSERT_TRUE(engine->addDevice("12345", "SV 971", helper));
        if (c.dropped) {
            EXPECT_TRUE(test::eventually(
                [&] { return test::sqlite3Cli(dbPath, "SELECT count(*) FROM userRequestedFile") == "0"; }, 60s, 20ms));
            // The refusal stays to be seen in the store's list, without a copy.
            EXPECT_EQ(test::sqlite3Cli(dbPath, "SELECT status, onDeviceSize FROM file WHERE onDevicePath = '/A.KXL'"),
                      "failed|10000");
            EXPECT_FALSE(fs::exists(copy));
        } else {
            ASSERT_TRUE(test::eventually(
                [&] {
                    for (const auto& command : meter->commands())
                        if (command.rfind(readOfA, 0) == 0) return true;
                    return false;
                },
                60s, 20ms));
            engine->joinTransfers();
            EXPECT_EQ(test::sqlite3Cli(dbPath, "SELECT device_serial, path FROM userRequestedFile"), "12345|/A.KXL");
        }
        test::sqlite3Cli(dbPath, "DELETE FROM userRequestedFile");
    }
}

// Finished threads that nobody joins keep their stacks: one per registration would add up.
TEST_F(AutoDownloaderTest, RestartedQueuedCopiesLeaveNoThreadBehind) {
    // A new allocator arena maps 64 MiB of address space when a thread first allocates, which
    // would read as stacks: the copies' threads share the arenas there are.
    mallopt(M_ARENA_MAX, 1);
    auto mappedKiB = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
        return 0L;
    };
    auto redial = [&] {
        test::sqlite3Cli(dbPath, "INSERT INTO userRequestedFile (device_serial, path) VALUES ('12345', '/A.KXL')");
        ASSERT_TRUE(engine->addDevice("12345", "SV 971", helper));
        ASSERT_TRUE(test::eventually(
            [&] { return test::sqlite3Cli(dbPath, "SELECT count(*) FROM userRequestedFile") == "0"; }, 60s, 20ms));
    };
    // Measured while the engine runs: joinTransfers at its end would hide them.
    for (int k = 0; k < 4; ++k) redial();
    const long before = mappedKiB();
    for (int k = 0; k < 24; ++k) redial();
    // 24 stacks of 8 MiB each would be 192 MiB.
    EXPECT_LT(mappedKiB() - before, 64L * 1024);
}

// A store folder set with "." and empty segments makes its copies under the canonical folder,
// and its rows name them so.
TEST_F(AutoDownloaderTest, AStoreFolderWithDotSegmentsCopiesUnderItsCanonicalForm) {
    engine.reset();
    engine = std::make_unique<autoDownloader>(Json((dir / ".").string() + "//afd/"), dbPath,
                                              std::make_shared<DownloadStep>(4096), settings,
                                              autoDownloader::Options{options(), gate.get(), 60s, [](auto) {}});
    EXPECT_EQ(engine->store().folder(), store);
    ASSERT_TRUE(engine->addDevice("12345", "SV 971", helper));
    engine->downloadFile("12345", fileOnMeter, Priority::MEDIUM);
    EXPECT_TRUE(readAll(copy) == fileA);
    EXPECT_EQ(test::sqlite3Cli(dbPath, "SELECT status, afdPath FROM file"), "downloaded|" + copy.string());
}

TEST_F(AutoDownloaderTest, AMeterThatLeavesTakesItsThreadsEntryAndLinkAlong) {
    ASSERT_TRUE(engine->syncRunning("12345"));
    ASSERT_TRUE(engine->ageCheckRunning("12345"));
    // The sync task's first run reads the meter's folder tree.
    ASSERT_TRUE(test::eventually([&] { return FolderParser::cachedTree("12345") != nullptr; }, 10s, 20ms));
    // Only the fixture, the entry and the sync thread hold the link from here on.
    std::weak_ptr<connectionHelper> link = helper;
    const connectionHelper* registered = helper.get();
    helper.reset();

    // A session that ended after a newer one registered the serial takes nothing away.
    SimulatedMeter second;
    auto again = std::make_shared<connectionHelper>(std::make_shared<SerialConnection>(second.servePty()));
    engine->removeDevice("12345", again.get());
    EXPECT_TRUE(engine->syncRunning("12345"));
    EXPECT_NE(engine->device("12345"), nullptr);

    engine->removeDevice("12345", registered);
    EXPECT_FALSE(engine->syncRunning("12345"));
    EXPECT_FALSE(engine->ageCheckRunning("12345"));
    EXPECT_EQ(engine->device("12345"), nullptr);
    EXPECT_EQ(engine->listing("12345"), nullptr);
    EXPECT_EQ(FolderParser::cachedTree("12345"), nullptr);
    // The tasks let go of the link when they end.
    EXPECT_TRUE(test::eventually([&] { return link.expired(); }, 5s, 20ms));

    // The meter comes back: it gets fresh threads and a fresh entry.
    ASSERT_TRUE(engine->addDevice("12345", "SV 971", again));
    EXPECT_TRUE(engine->syncRunning("12345"));
    EXPECT_TRUE(engine->ageCheckRunning("12345"));
    ASSERT_NE(engine->device("12345"), nullptr);
    EXPECT_EQ(engine->device("12345")->connectionHelper, again);
}

TEST_F(AutoDownloaderTest, ARegistrationThatCannotWriteItsRowsFailsAsAnErrorAndStartsNothing) {
    // Another program keeps the database's write lock longer than a connection waits for it.
    SQLite::Database other(dbPath, SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");
    other.exec("INSERT INTO userRequestedFile (device_serial, path) VALUES ('1', '/x')");
    test::LogCapture log;
    try {
        engine->addDevice("777", "SV 971", helper);
        ADD_FAILURE() << "the registration was taken as done";
    } catch (const SQLite::Exception& e) {
        EXPECT_EQ(e.getErrorCode() & 0xff, SQLITE_BUSY);
    }
    EXPECT_EQ(engine->device("777"), nullptr);
    EXPECT_FALSE(engine->syncRunning("777"));
    EXPECT_FALSE(engine->ageCheckRunning("777"));
    EXPECT_FALSE(log.contains("INFO", "Auto downloader initialized for device: 777"));

    // Once the lock is let go the meter registers as usual.
    other.exec("ROLLBACK");
    ASSERT_TRUE(engine->addDevice("777", "SV 971", helper));
    EXPECT_TRUE(engine->syncRunning("777"));
    EXPECT_EQ(test::sqlite3Cli(dbPath, "SELECT device_serial FROM syncdate ORDER BY id"), "12345\n777");
}

// One pass of the automatic download over meter 12345 (the next would come after an hour).
void onePass(test::AfdFixture& f, const std::shared_ptr<connectionHelper>& helper) {
    AfdConfigController gate([&] { return f.settings.get("autoDownload"); }, 3600.0, 50ms);
    gate.pollOnce();
    test::LogCapture log;
    autoDownloader engine(Json(f.store.string()), f.dbPath, std::make_shared<DownloadStep>(4096), f.settings,
                          autoDownloader::Options{f.options(), &gate, 1h, [](auto) {}});
    ASSERT_TRUE(engine.addDevice("12345", "SV 971", helper));
    ASSERT_TRUE(test::eventually([&] { return log.contains("INFO", "Auto downloader finished sync for device: 12345"); },
                                 30s, 20ms));
}

TEST(AutoDownloaderPass, AFailedFileIsMarkedAndHoldsTheProgressBackForTheNextPass) {
    test::AfdFixture f;
    FolderParser::clearCache();
    SimulatedMeter meter(test::SimulatedMeterSettings{}, [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000));
    });
    const std::string one = bytesOf(3000, 1), two = bytesOf(3000, 2), three = bytesOf(3000, 3);
    const auto day = [](int d) { return std::chrono::system_clock::time_point(std::chrono::seconds(1'714'557'600 + d * 86400)); };
    const auto refused = meter.withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/ONE.KXL", one, day(0));
        m.disk().addFile("/TWO.KXL", two, day(1));
        m.disk().addFile("/THREE.KXL", three, day(2));
        return *m.disk().addressOf("/TWO.KXL");
    });
    meter.addFault(test::SimulatedFault(test::SimulatedFault::Kind::Refuse, "#D,r,0," + std::to_string(refused) + ","));
    auto helper = std::make_shared<connectionHelper>(std::make_shared<SerialConnection>(meter.servePty()));
    f.setAutoDownload("/enabled", true);
    onePass(f, helper);
    EXPECT_EQ(test::sqlite3Cli(f.dbPath, "SELECT onDevicePath, status FROM file ORDER BY id"),
              "/ONE.KXL|downloaded\n/TWO.KXL|failed\n/THREE.KXL|downloaded");
    // The refused file has no copy left, and the next pass starts at it again.
    EXPECT_FALSE(fs::exists(f.store / "12345" / "TWO_2024-05-02_10-00-00.KXL"));
    EXPECT_TRUE(readAll(f.store / "12345" / "THREE_2024-05-03_10-00-00.KXL") == three);
    EXPECT_EQ(test::sqlite3Cli(f.dbPath, "SELECT lastAutoFileDownloadedDate FROM syncdate"), "2024-05-01 10:00:00");
    EXPECT_NE(test::sqlite3Cli(f.dbPath, "SELECT lastSyncDate FROM syncdate"), "");
    FolderParser::clearCache();
}

// A file over the size limit: recorded "failed" once with the reason in the log, never read
// from the meter, while the passes go on copying the others.
TEST(AutoDownloaderPass, AFileTheStoreCannotTakeIsRecordedFailedOnceAndNotReadAgain) {
    test::AfdFixture f;
    FolderParser::clearCache();
    SimulatedMeter meter(test::SimulatedMeterSettings{}, [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000));
    });
    const auto day = [](int d) { return std::chrono::system_clock::time_point(std::chrono::seconds(1'714'557'600 + d * 86400)); };
    const auto big = meter.withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/ONE.KXL", bytesOf(3000, 1), day(0));
        return m.disk().addFile("/BIG.KXL", bytesOf(9000, 2), day(1));
    });
    auto helper = std::make_shared<connectionHelper>(std::make_shared<SerialConnection>(meter.servePty()));
    f.setAutoDownload("/enabled", true);
    f.setAutoDownload("/storageClearing/storage", Json{{"enabled", true}, {"value", 5}, {"unit", "kb"}});
    AfdConfigController gate([&] { return f.settings.get("autoDownload"); }, 3600.0, 50ms);
    gate.pollOnce();
    test::LogCapture log;
    auto count = [&](std::string_view level, std::string_view text) {
        const auto lines = log.messages(level);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    {
        autoDownloader engine(Json(f.store.string()), f.dbPath, std::make_shared<DownloadStep>(4096), f.settings,
                              autoDownloader::Options{f.options(), &gate, 20ms, [](auto) {}});
        ASSERT_TRUE(engine.addDevice("12345", "SV 971", helper));
        ASSERT_TRUE(test::eventually([&] { return count("INFO", "Auto downloader finished sync for device: 12345") >= 3; },
                                     30s, 20ms));
    }
    EXPECT_EQ(test::sqlite3Cli(f.dbPath, "SELECT onDevicePath, onDeviceSize, status FROM file ORDER BY id"),
              "/ONE.KXL|3000|downloaded\n/BIG.KXL|9000|failed");
    EXPECT_EQ(count("ERROR", "File /BIG.KXL (9000 bytes) is larger than the store limit (5120 bytes)"), 1);
    for (const auto& c : meter.commands())
        EXPECT_NE(c.rfind("#D,r,0," + std::to_string(big) + ",", 0), 0u) << c;
    FolderParser::clearCache();
}

// Refusals of every kind, any number of them, leave the meter's other files copied and the
// pass finished: a refused row names no copy, so two of them never collide on the store path.
TEST(AutoDownloaderPass, RefusedFilesOfEveryKindLeaveTheOthersCopied) {
    test::AfdFixture f;
    FolderParser::clearCache();
    SimulatedMeter meter(test::SimulatedMeterSettings{}, [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000));
    });
    const auto day = [](int d) { return std::chrono::system_clock::time_point(std::chrono::seconds(1'714'557'600 + d * 86400)); };
    const std::string one = bytesOf(3000, 1), notes = bytesOf(2000, 2), last = bytesOf(1000, 3);
    meter.withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/L0001.KXL", bytesOf(20000, 4), day(0));
        m.disk().addFile("/ONE.KXL", one, day(1));
        m.disk().addFile("/R0001.WAV", bytesOf(30000, 5), day(2));
        // Names a meter's disk may hold but the store cannot take.
        m.disk().addRawEntry("/", SimulatedDisk::encodeEntry("BAD\x01.TXT", false, 0x7000, 100, day(3), false));
        m.disk().addFile("/NOTES.TXT", notes, day(4));
        m.disk().addRawEntry("/", SimulatedDisk::encodeEntry("A\\B.TXT", false, 0x7100, 100, day(5), false));
        m.disk().addFile("/LAST.KXL", last, day(6));
        return 0;
    });
    auto helper = std::make_shared<connectionHelper>(std::make_shared<SerialConnection>(meter.servePty()));
    f.setAutoDownload("/enabled", true);
    f.setAutoDownload("/storageClearing/storage", Json{{"enabled", true}, {"value", 10}, {"unit", "kb"}});
    test::LogCapture log;
    onePass(f, helper);
    EXPECT_EQ(test::sqlite3Cli(f.dbPath, "SELECT status, count(*), count(afdPath) FROM file GROUP BY status ORDER BY status"),
              "downloaded|3|3\nfailed|4|0");
    // Each refusal keeps its reason.
    EXPECT_EQ(test::sqlite3Cli(f.dbPath, "SELECT onDevicePath, reason FROM file JOIN refusal ON fileId = file.id "
                                         "WHERE status = 'failed' ORDER BY file.id"),
              "/L0001.KXL|File /L0001.KXL (20000 bytes) is larger than the store limit (10240 bytes)\n"
              "/R0001.WAV|File /R0001.WAV (30000 bytes) is larger than the store limit (10240 bytes)\n"
              "/BAD\x01.TXT|Unsafe name for the store: BAD\x01.TXT\n"
              "/A/B.TXT|Unsafe name for the store: A\\B.TXT");
    EXPECT_TRUE(readAll(f.store / "12345" / "ONE_2024-05-02_10-00-00.KXL") == one);
    EXPECT_TRUE(readAll(f.store / "12345" / "NOTES_2024-05-05_10-00-00.TXT") == notes);
    EXPECT_TRUE(readAll(f.store / "12345" / "LAST_2024-05-07_10-00-00.KXL") == last);
    EXPECT_NE(test::sqlite3Cli(f.dbPath, "SELECT lastSyncDate FROM syncdate"), "");
    EXPECT_FALSE(log.contains("ERROR", "UNIQUE constraint failed"));
    FolderParser::clearCache();
}

// A pass over a meter of thousands of files, all copied before, decides that there is nothing
// to copy at a cost that does not grow with the product of files and rows.
TEST(AutoDownloaderPass, APassOverThousandsOfCopiedFilesCostsLittle) {
    constexpr int files = 2000;
    test::AfdFixture f;
    FolderParser::clearCache();
    SimulatedMeter meter(test::SimulatedMeterSettings{}, [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000));
    });
    meter.withModel([&](SimulatedMeterModel& m) {
        for (int i = 0; i < files; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "/L%05d.KXL", i);
            m.disk().addFile(name, std::string(10 + i % 50, 'x'),
                             std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + 60 * i)));
        }
        return 0;
    });
    auto helper = std::make_shared<connectionHelper>(std::make_shared<SerialConnection>(meter.servePty()));
    // The download stays off: the sync thread waits at the gate; the test runs the pass.
    AfdConfigController gate([&] { return f.settings.get("autoDownload"); }, 3600.0, 50ms);
    autoDownloader engine(Json(f.store.string()), f.dbPath, std::make_shared<DownloadStep>(4096), f.settings,
                          autoDownloader::Options{f.options(), &gate, 60s, [](auto) {}});
    FolderParser parser(SimulatedDisk::measurementRoot, *helper);
    const auto listing0 = test::threadCpuTime();
    const std::vector<DeviceFile> listed = parser.FolderFlat();
    const auto listing = test::threadCpuTime() - listing0;
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(files));
    {
        SQLite::Database db(f.dbPath, SQLite::OPEN_READWRITE);
        SQLite::Transaction t(db);
        SQLite::Statement q(db,
                            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, "
                            "onDeviceSize, status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) "
                            "VALUES (?, ?, '12345', 'SV 971', ?, ?, 'downloaded', '2024-05-07 10:00:00.000000', 7, 0)");
        for (const DeviceFile& file : listed) {
            q.bind(1, autoDownloader::meterPathOf(file));
            q.bind(2, autoDownloader::createdText(file));
            q.bind(3, (f.store / "12345" / file.name).string());
            q.bind(4, static_cast<std::int64_t>(file.size));
            q.exec();
            q.reset();
        }
        t.commit();
    }
    ASSERT_TRUE(engine.addDevice("12345", "SV 971", helper));
    test::LogCapture log;
    TaskEvent reload;
    std::stop_source stop;
    const auto cpu0 = test::threadCpuTime();
    EXPECT_EQ(engine.syncPass("12345", parser, reload, stop.get_token()), autoDownloader::PassEnd::Next);
    const auto cpu = test::threadCpuTime() - cpu0;
    EXPECT_TRUE(log.contains("INFO", "already downloaded 2000 files and 0 files to download"));
    // The pass reads the listing and the rows and looks each file up once: some times what the
    // listing alone costs, where comparing each file with each row costs hundreds of times more.
    EXPECT_LT(cpu, 10 * listing + 500ms) << "listing " << std::chrono::duration<double>(listing).count() << " s, pass "
                                         << std::chrono::duration<double>(cpu).count() << " s";
    FolderParser::clearCache();
}

// The filters change while a pass copies: the pass stops before its next file and the file
// list is read again at once, with the new filters, not after the pause between passes.
TEST(AutoDownloaderPass, FiltersChangedUnderAPassAreReadAgainAtOnce) {
    test::AfdFixture f;
    FolderParser::clearCache();
    SimulatedMeter meter(test::SimulatedMeterSettings{}, [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000));
    });
    const auto day = [](int d) { return std::chrono::system_clock::time_point(std::chrono::seconds(1'714'557'600 + d * 86400)); };
    meter.withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/ONE.KXL", bytesOf(3000, 1), day(0));
        m.disk().addFile("/TWO.TXT", bytesOf(3000, 2), day(1));
        m.disk().addFile("/THREE.KXL", bytesOf(3000, 3), day(2));
        return 0;
    });
    auto helper = std::make_shared<connectionHelper>(std::make_shared<SerialConnection>(meter.servePty()));
    f.setAutoDownload("/enabled", true);
    AfdConfigController gate([&] { return f.settings.get("autoDownload"); }, 3600.0, 50ms);
    gate.pollOnce();
    // At the first file's first chunk only ".TXT" files are asked for from then on.
    std::atomic<bool> changed{false};
    auto changeFilters = [&](std::chrono::milliseconds) {
        if (changed.exchange(true)) return;
        f.setAutoDownload("/filters", Json{{"fileTypes", {"TXT"}}});
        gate.pollOnce();
    };
    test::LogCapture log;
    {
        autoDownloader engine(Json(f.store.string()), f.dbPath, std::make_shared<DownloadStep>(4096), f.settings,
                              autoDownloader::Options{f.options(), &gate, 1h, changeFilters});
        ASSERT_TRUE(engine.addDevice("12345", "SV 971", helper));
        ASSERT_TRUE(test::eventually([&] { return log.contains("INFO", "Auto downloader finished sync for device: 12345"); },
                                     30s, 20ms));
    }
    EXPECT_TRUE(log.contains("INFO", "Auto downloader reload files event set for device: 12345, reloading file list"));
    EXPECT_EQ(test::sqlite3Cli(f.dbPath, "SELECT onDevicePath, status FROM file ORDER BY id"),
              "/ONE.KXL|downloaded\n/TWO.TXT|downloaded");
    FolderParser::clearCache();
}

// A meter recording "/L0001.KXL" for 10 s (its clock moves only when `seconds` is changed),
// registered with an engine whose download stays off: the sync thread waits at the gate and the
// test runs the copies and the pass.
struct RecordingRig {
    RecordingRig() {
        FolderParser::clearCache();
        meter.withModel([](SimulatedMeterModel& m) {
            m.setMeasuring(true);
            return 0;
        });
        seconds += 10;
    }
    ~RecordingRig() { FolderParser::clearCache(); }
    DeviceFile listRecording() {
        for (const DeviceFile& file : FolderParser(SimulatedDisk::measurementRoot, *helper).FolderFlat())
            if (file.name == "L0001.KXL") return file;
        ADD_FAILURE() << "no recording listed";
        return DeviceFile{};
    }
    std::string row() { return test::sqlite3Cli(f.dbPath, "SELECT status, onDeviceSize FROM file"); }

    test::AfdFixture f;
    std::atomic<long long> seconds{1'715'000'000};
    SimulatedMeter meter{test::SimulatedMeterSettings{},
                         [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load())); }};
    std::shared_ptr<connectionHelper> helper =
        std::make_shared<connectionHelper>(std::make_shared<SerialConnection>(meter.servePty()));
    AfdConfigController gate{[this] { return f.settings.get("autoDownload"); }, 3600.0, 50ms};
    autoDownloader engine{Json(f.store.string()), f.dbPath, std::make_shared<DownloadStep>(4096), f.settings,
                          autoDownloader::Options{f.options(), &gate, 60s, [](auto) {}}};
};

// The recording's "current" row: "disconnected" when its meter leaves (continued when it comes
// back), and a finished copy of what it holds once the file is gone from the meter's listing.
TEST(AutoDownloaderRecording, ARecordingsRowWaitsForItsMeterAndEndsWhenItsFileIsGone) {
    RecordingRig rig;
    test::AfdFixture& f = rig.f;
    auto& seconds = rig.seconds;
    SimulatedMeter& meter = rig.meter;
    const auto& helper = rig.helper;
    autoDownloader& engine = rig.engine;
    ASSERT_TRUE(engine.addDevice("12345", "SV 971", helper));
    auto listRecording = [&] { return rig.listRecording(); };
    auto row = [&] { return rig.row(); };
    engine.downloadFile("12345", listRecording(), Priority::MEDIUM);
    ASSERT_EQ(row(), "current|10064");

    engine.removeDevice("12345", helper.get());
    EXPECT_EQ(row(), "disconnected|10064");
    ASSERT_TRUE(engine.addDevice("12345", "SV 971", helper));
    seconds += 5;
    engine.downloadFile("12345", listRecording(), Priority::MEDIUM);
    EXPECT_EQ(row(), "current|15064");

    // Erased on the meter: the next pass ends the row with the copy it holds.
    meter.withModel([](SimulatedMeterModel& m) {
        m.setMeasuring(false);
        m.disk().deleteEntry(SimulatedDisk::measurementRoot, "L0001.KXL");
        return 0;
    });
    // No other file is asked for: the pass copies nothing while the download is off.
    f.setAutoDownload("/filters", Json{{"fileTypes", {"XYZ"}}});
    TaskEvent reload;
    std::stop_source stop;
    FolderParser parser(SimulatedDisk::measurementRoot, *helper);
    EXPECT_EQ(engine.syncPass("12345", parser, reload, stop.get_token()), autoDownloader::PassEnd::Next);
    EXPECT_EQ(row(), "downloaded|15064");
    const fs::path copy = test::sqlite3Cli(f.dbPath, "SELECT afdPath FROM file");
    EXPECT_EQ(fs::file_size(copy), 15064u);
    EXPECT_NE(test::sqlite3Cli(f.dbPath, "SELECT dateDownloaded FROM file"), "");
    FolderParser::clearCache();
}

// The recording's file is gone when its meter comes back: the row that the leaving marked
// ends in the first pass, "downloaded" with what its copy holds, or "deleted" without a copy.
TEST(AutoDownloaderRecording, ARecordingGoneWhenItsMeterReturnsEndsInTheFirstPass) {
    for (const bool copyKept : {true, false}) {
        SCOPED_TRACE(copyKept);
        RecordingRig rig;
        ASSERT_TRUE(rig.engine.addDevice("12345", "SV 971", rig.helper));
        rig.engine.downloadFile("12345", rig.listRecording(), Priority::MEDIUM);
        ASSERT_EQ(rig.row(), "current|10064");
        rig.engine.removeDevice("12345", rig.helper.get());
        ASSERT_EQ(rig.row(), "disconnected|10064");

        // Away, the meter's recording was erased (and, in one case, the copy taken from the store).
        rig.meter.withModel([](SimulatedMeterModel& m) {
            m.setMeasuring(false);
            m.disk().deleteEntry(SimulatedDisk::measurementRoot, "L0001.KXL");
            return 0;
        });
        const fs::path copy = test::sqlite3Cli(rig.f.dbPath, "SELECT afdPath FROM file");
        if (!copyKept) fs::remove(copy);
        ASSERT_TRUE(rig.engine.addDevice("12345", "SV 971", rig.helper));
        rig.f.setAutoDownload("/filters", Json{{"fileTypes", {"XYZ"}}});
        TaskEvent reload;
        std::stop_source stop;
        FolderParser parser(SimulatedDisk::measurementRoot, *rig.helper);
        EXPECT_EQ(rig.engine.syncPass("12345", parser, reload, stop.get_token()), autoDownloader::PassEnd::Next);
        EXPECT_EQ(rig.row(), copyKept ? "downloaded|10064" : "deleted|10064");
        EXPECT_NE(test::sqlite3Cli(rig.f.dbPath, "SELECT dateDownloaded FROM file"), "");
    }
}

// The meter leaves while a copy of its recording is between its last chunk and its end: the
// copy ends after the leaving was marked, and its row is "disconnected" all the same.
TEST(AutoDownloaderRecording, ARecordingCopiedWhileItsMeterLeavesEndsDisconnected) {
    test::AfdFixture f;
    FolderParser::clearCache();
    SimulatedMeter meter(test::SimulatedMeterSettings{}, [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'010));
    });
    meter.withModel([](SimulatedMeterModel& m) {
        m.setMeasuring(true);
        return 0;
    });
    auto helper = std::make_shared<connectionHelper>(std::make_shared<SerialConnection>(meter.servePty()));
    AfdConfigController gate([&] { return f.settings.get("autoDownload"); }, 3600.0, 50ms);
    // The pause after the last chunk holds the copy until the meter has left (or, should the
    // test fail first, until its deadline).
    std::mutex m;
    std::condition_variable cv;
    bool inPause = false, left = false;
    auto pause = [&](std::chrono::milliseconds) {
        std::unique_lock lock(m);
        inPause = true;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return left; })) << "the meter never left";
    };
    autoDownloader engine(Json(f.store.string()), f.dbPath, std::make_shared<DownloadStep>(1u << 20), f.settings,
                          autoDownloader::Options{f.options(), &gate, 60s, pause});
    ASSERT_TRUE(engine.addDevice("12345", "SV 971", helper));
    DeviceFile recording;
    for (const DeviceFile& file : FolderParser(SimulatedDisk::measurementRoot, *helper).FolderFlat())
        if (file.name == "L0001.KXL") recording = file;
    ASSERT_EQ(recording.name, "L0001.KXL");
    // Lets the copy go and joins it however the test ends: a failed assertion returns with the
    // copy still running.
    auto letGo = [&] {
        {
            std::lock_guard lock(m);
            left = true;
        }
        cv.notify_all();
    };
    std::thread copy([&] { engine.downloadFile("12345", recording, Priority::MEDIUM); });
    struct Joined {
        std::thread& thread;
        std::function<void()> release;
        ~Joined() {
            release();
            if (thread.joinable()) thread.join();
        }
    } joined{copy, letGo};
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inPause; }));
    }
    engine.removeDevice("12345", helper.get());
    letGo();
    copy.join();
    EXPECT_EQ(test::sqlite3Cli(f.dbPath, "SELECT status FROM file"), "disconnected");
    FolderParser::clearCache();
}

// The file being recorded grows between the pass's listing and a client's: the copy goes by
// the entry its transfer read, stays "current" even when a re-dial rewrites the row meanwhile,
// is continued by the next pass, and only the finished file is deleted on the meter.
TEST(AutoDownloaderRecording, TheRecordedFileIsCopiedByTheEntryItsTransferReadAndStaysCurrent) {
    test::AfdFixture f;
    FolderParser::clearCache();
    std::atomic<long long> seconds{1'715'000'000};
    SimulatedMeter meter(test::SimulatedMeterSettings{}, [&] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load()));
    });
    const auto address = meter.withModel([](SimulatedMeterModel& m) {
        m.setMeasuring(true);
        return *m.recordingFile(false);
    });
    seconds += 10;
    auto helper = std::make_shared<connectionHelper>(std::make_shared<SerialConnection>(meter.servePty()));
    connectionHelper::setFolderListing(std::make_shared<FolderListing>());
    f.setAutoDownload("/deleteAfterDownload", true);
    // The download stays off: the sync thread waits at the gate; the test copies at the queued
    // priority, which does not wait there.
    AfdConfigController gate([&] { return f.settings.get("autoDownload"); }, 3600.0, 50ms);
    autoDownloader engine(Json(f.store.string()), f.dbPath, std::make_shared<DownloadStep>(4096), f.settings,
                          autoDownloader::Options{f.options(), &gate, 60s, [](auto) {}});
    ASSERT_TRUE(engine.addDevice("12345", "SV 971", helper));
    // The meter dials again while the copy runs: its rows go "disconnected", then "downloading".
    EventManager bus;
    std::atomic<bool> redialed{false};
    bus.registerCallback(EventName::AFD_DOWNLOAD_PROGRESS, [&](const Json&) {
        if (redialed.exchange(true)) return;
        engine.store().deviceDisconnected("12345");
        engine.store().registerDeviceRows("12345");
    });
    engine.store().setEventManager(&bus);

    auto listRecording = [&] {
        for (const DeviceFile& file : FolderParser(SimulatedDisk::measurementRoot, *helper).FolderFlat())
            if (file.name == "L0001.KXL") return file;
        ADD_FAILURE() << "no recording listed";
        return DeviceFile{};
    };
    auto recorded = [&](std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t k = 0; k < n; ++k) s[k] = SimulatedMeterModel::recordedByte(address, k);
        return s;
    };
    auto row = [&] { return test::sqlite3Cli(f.dbPath, "SELECT status, onDeviceSize FROM file"); };
    auto onMeter = [&] { return meter.withModel([](SimulatedMeterModel& m) { return m.disk().addressOf("/L0001.KXL").has_value(); }); };

    const DeviceFile passRecord = listRecording();
    seconds += 5;
    const DeviceFile clientRecord = listRecording();  // a client lists the meter
    ASSERT_EQ(passRecord.size, 10064);
    ASSERT_EQ(clientRecord.size, 15064);
    engine.downloadFile("12345", passRecord, Priority::MEDIUM);
    EXPECT_TRUE(redialed);
    const fs::path copy = test::sqlite3Cli(f.dbPath, "SELECT afdPath FROM file");
    EXPECT_TRUE(readAll(copy) == recorded(15064));
    EXPECT_EQ(row(), "current|15064");
    EXPECT_TRUE(onMeter());

    // The next pass continues the copy where it ended.
    seconds += 5;
    meter.clearCommands();
    engine.downloadFile("12345", listRecording(), Priority::MEDIUM);
    EXPECT_TRUE(readAll(copy) == recorded(20064));
    EXPECT_EQ(row(), "current|20064");
    const std::string firstRead = "#D,r,0," + std::to_string(address) + ",";
    std::string resumedAt;
    for (const auto& c : meter.commands())
        if (c.rfind(firstRead, 0) == 0) {
            resumedAt = c.substr(firstRead.size(), c.find(',', firstRead.size()) - firstRead.size());
            break;
        }
    EXPECT_EQ(resumedAt, "15064");
    EXPECT_TRUE(onMeter());

    // Once the measurement has stopped the finished file is complete and may go.
    meter.withModel([](SimulatedMeterModel& m) {
        m.setMeasuring(false);
        return 0;
    });
    engine.downloadFile("12345", listRecording(), Priority::MEDIUM);
    EXPECT_EQ(row(), "downloaded|20064");
    EXPECT_FALSE(onMeter());
    engine.store().setEventManager(nullptr);
    FolderParser::clearCache();
}

}  // namespace
}  // namespace tavrix
