// The store of the automatic download on the built service, around the copies themselves: the
// size limit and the age limit, the filters and the excluded meters switched at run time, a
// queued copy restarted ahead of the pass, a hang-up that leaves a "disconnected" row until
// the meter dials again, and a "database.db" that is not a database or is locked at start.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"
#include "support/WebSocketTestClient.h"

namespace tavrix {
// Named: this file is compiled in one unit with the other whole-service tests.
namespace autoDownloadStoreE2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::at;
using e2e::pattern;
using e2e::readFile;
using e2e::sql;
using test::eventually;
using test::ServiceProcess;
using test::SimulatedMeter;
using test::SimulatedMeterModel;
using test::SimulatedMeterSettings;

// A completion time as the service writes it: local time with six fraction digits.
std::string completedAt(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S.000000", &tm);
    return text;
}

Json storageClearing(const Json& storage, const Json& date) {
    return Json{{"storage", storage}, {"date", date}};
}
const Json storageOff{{"value", 10}, {"unit", "gb"}, {"enabled", false}};
const Json dateOff{{"value", 365}, {"unit", "days"}, {"enabled", false}};

class AutoDownloadStoreService : public ::testing::Test {
protected:
    // Makes the service's folder and settings and the meter; starts neither. `autoDownload` is
    // laid over the section used here (download on, no filters, no limits).
    void prepare(const Json& autoDownload = Json::object()) {
        dialInPort = test::freeTcpPort();
        wsPort = test::freeTcpPort();
        Json section{{"enabled", true},
                     {"path", "store"},
                     {"deleteAfterDownload", false},
                     {"filters", {{"fileTypes", Json::array()}, {"devices", Json::array()}, {"startDate", ""}}},
                     {"storageClearing", storageClearing(storageOff, dateOff)}};
        for (auto it = autoDownload.begin(); it != autoDownload.end(); ++it) section[it.key()] = it.value();
        ServiceProcess::Options options;
        options.settings = e2e::dialInSettings(dialInPort, wsPort);
        options.settings["autoDownload"] = section;
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        store = service->folder() / "store";
        db = service->folder() / "database.db";

        SimulatedMeterSettings s;
        s.serial = "12345";
        s.padOddFileReads = true;
        // The meter's clock moves only when a test moves it: the file it records grows by
        // 1000 bytes a second from its 64-byte header.
        s.recordInitialBytes = 64;
        s.recordBytesPerSecond = 1000;
        meter = std::make_unique<SimulatedMeter>(s, [clock = meterSeconds] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(clock->load()));
        });
        meter->withModel([&](SimulatedMeterModel& m) {
            m.disk().addFile("/A.KXL", fileA, at(2024, 5, 1, 10));
            m.disk().addFolder("/LOGS", at(2024, 5, 1, 10));
            m.disk().addFile("/LOGS/B.WAV", fileB, at(2024, 5, 2, 12));
            m.disk().addFile("/C.TXT", fileC, at(2024, 5, 3, 0));
            m.disk().addFile("/EMPTY", "", at(2024, 5, 3, 1));
            return 0;
        });
    }
    void startService(const Json& autoDownload = Json::object()) {
        prepare(autoDownload);
        service->start();
    }
    void dial() { meter->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort)); }

    void TearDown() override {
        meter.reset();
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }

    std::string status(const std::string& path, const std::string& serial = "12345") {
        return sql(db, "SELECT status FROM file WHERE device_serial = '" + serial + "' AND onDevicePath = '" +
                                 path + "'");
    }
    bool passDone() { return !sql(db, "SELECT lastSyncDate FROM syncdate WHERE device_serial = '12345'").empty(); }
    std::string logTail() { return e2e::logTail(*service); }
    std::string rows() { return sql(db, "SELECT * FROM file"); }
    // A complete copy of `size` bytes in the store with its "downloaded" row (or the status
    // given; a "deleted" row has no copy).
    fs::path seed(const std::string& serial, const std::string& meterPath, const std::string& created,
                  std::size_t size, const std::string& completed, const std::string& rowStatus = "downloaded") {
        const fs::path copy = store / serial / (meterPath.substr(1) + ".copy");
        if (rowStatus != "deleted") {
            fs::create_directories(copy.parent_path());
            std::ofstream(copy, std::ios::binary) << pattern(size, 7);
        }
        const std::string result = sql(
            db, "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, status, "
                "afdPath, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES ('" +
                    meterPath + "', '" + created + "', '" + serial + "', 'SIM METER', " + std::to_string(size) + ", '" +
                    rowStatus + "', '" + copy.string() + "', '" + completed + "', 0, 0)");
        EXPECT_EQ(result, "") << meterPath;
        return copy;
    }
    std::uint32_t addressOf(const std::string& path) {
        return meter->withModel([&](SimulatedMeterModel& m) { return *m.disk().addressOf(path); });
    }
    // Indexes in the meter's command list of the chunk reads of `path`.
    std::vector<std::size_t> chunkReads(const std::vector<std::string>& commands, const std::string& path) {
        const std::string head = "#D,r,0," + std::to_string(addressOf(path)) + ",";
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < commands.size(); ++i)
            if (commands[i].rfind(head, 0) == 0) at.push_back(i);
        return at;
    }

    const std::string fileA = pattern(300000, 1);
    const std::string fileB = pattern(5001, 2);
    const std::string fileC = pattern(10, 3);
    std::shared_ptr<std::atomic<long long>> meterSeconds = std::make_shared<std::atomic<long long>>(1'715'000'000);
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<SimulatedMeter> meter;
    fs::path store;
    fs::path db;
    int dialInPort = 0;
    int wsPort = 0;
};

// The meter's files, the file it records (64 bytes) included, fill the store exactly to its
// limit beside two older copies of another meter: nothing is evicted. A file that would take
// the store one byte past it, on the next registration, evicts the oldest copy, which keeps
// its row as "deleted".
TEST_F(AutoDownloadStoreService, TheSizeLimitEvictsTheOldestCopyOnlyPastTheLimit) {
    const double limit = 6000 + 7000 + 300000 + 5001 + 10 + 0 + 64;
    startService({{"storageClearing",
                   storageClearing({{"value", limit / 1024}, {"unit", "KB"}, {"enabled", true}}, dateOff)}});
    const fs::path old1 = seed("99999", "/OLD1.KXL", "2023-01-01 00:00:00", 6000, "2024-01-01 00:00:00.000000");
    const fs::path old2 = seed("99999", "/OLD2.KXL", "2023-01-02 00:00:00", 7000, "2024-01-02 00:00:00.000000");
    meter->setRedial(200ms);
    dial();
    ASSERT_TRUE(eventually([&] { return passDone(); }, 60s, 200ms)) << rows() << logTail();
    EXPECT_EQ(status("/C.TXT"), "downloaded");
    EXPECT_EQ(status("/L0001.KXL"), "current");
    EXPECT_EQ(status("/OLD1.KXL", "99999"), "downloaded");
    EXPECT_EQ(status("/OLD2.KXL", "99999"), "downloaded");
    EXPECT_TRUE(fs::exists(old1));
    EXPECT_TRUE(fs::exists(old2));

    // A newer file one byte larger than the recorded one (whose copy does not count); the meter
    // hangs up and dials again, which starts a pass.
    meter->withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/D.TXT", std::string(65, 'd'), at(2024, 5, 7, 0));
        return 0;
    });
    meter->closeConnection();
    ASSERT_TRUE(eventually([&] { return status("/D.TXT") == "downloaded"; }, 60s, 200ms)) << rows() << logTail();
    EXPECT_EQ(status("/OLD1.KXL", "99999"), "deleted");
    EXPECT_FALSE(fs::exists(old1));
    EXPECT_EQ(status("/OLD2.KXL", "99999"), "downloaded");
    EXPECT_TRUE(fs::exists(old2));
    EXPECT_EQ(status("/A.KXL"), "downloaded");
    EXPECT_EQ(sql(db, "SELECT sum(onDeviceSize) FROM file WHERE status = 'downloaded'"),
              std::to_string(static_cast<long long>(limit) - 6000 - 64 + 65));
}

// The age check runs when the meter registers: its copies completed more than 30 days ago go,
// those of files still on the meter leave a "deleted" row (so the pass does not fetch them
// again), those of files gone from it leave none; newer copies and other meters' copies stay.
TEST_F(AutoDownloadStoreService, TheAgeLimitClearsOldCopiesAndForgetsFilesGoneFromTheMeter) {
    startService({{"storageClearing", storageClearing(storageOff, {{"value", 30}, {"unit", "days"}, {"enabled", true}})}});
    const std::string longAgo = "2020-01-01 00:00:00.000000";
    const std::string yesterday = completedAt(std::chrono::system_clock::now() - 24h);
    const fs::path oldOnMeter = seed("12345", "/A.KXL", "2024-05-01 10:00:00", 300000, longAgo);
    const fs::path oldGone = seed("12345", "/GONE.TXT", "2023-01-01 00:00:00", 5, longAgo);
    seed("12345", "/GONE2.TXT", "2023-01-02 00:00:00", 7, longAgo, "deleted");
    const fs::path recent = seed("12345", "/LOGS/B.WAV", "2024-05-02 12:00:00", 5001, yesterday);
    const fs::path otherMeter = seed("99999", "/OLD.KXL", "2023-01-01 00:00:00", 9, longAgo);
    dial();
    ASSERT_TRUE(eventually([&] { return passDone(); }, 60s, 200ms)) << rows() << logTail();
    ASSERT_TRUE(eventually(
        [&] {
            return service->log().find("Periodic old file check for device: 12345, found 2 files to delete.") !=
                   std::string::npos;
        },
        30s, 200ms))
        << logTail();
    ASSERT_TRUE(eventually([&] { return status("/GONE.TXT").empty(); }, 30s, 200ms)) << rows();

    EXPECT_EQ(status("/A.KXL"), "deleted");
    EXPECT_FALSE(fs::exists(oldOnMeter));
    EXPECT_TRUE(chunkReads(meter->commands(), "/A.KXL").empty());
    EXPECT_FALSE(fs::exists(oldGone));
    EXPECT_EQ(status("/GONE2.TXT"), "");
    EXPECT_EQ(status("/LOGS/B.WAV"), "downloaded");
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_EQ(status("/OLD.KXL", "99999"), "downloaded");
    EXPECT_TRUE(fs::exists(otherMeter));
    EXPECT_EQ(status("/C.TXT"), "downloaded");
}

// Off at start, nothing is copied; switched on with the meter excluded, still nothing; with
// the list emptied the pass copies what the filters let through: ".txt" and ".WAV" files
// (any case) created on or after 2024-05-02. A second meter, never excluded, shows when the
// gate has let passes run: what this one did not copy by then, it was not allowed to.
TEST_F(AutoDownloadStoreService, FiltersAndExcludedMetersDecideWhatIsCopiedAndSwitchingOnStartsIt) {
    startService({{"enabled", false}});
    auto other = e2e::filesMeter("67890", fileA, fileB, fileC, [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000));
    });
    dial();
    other->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
    for (const char* serial : {"12345", "67890"})
        ASSERT_TRUE(eventually(
            [&] {
                return service->log().find(std::string("Starting auto downloader thread for device: ") + serial) !=
                       std::string::npos;
            },
            30s, 200ms))
            << serial << "\n" << logTail();

    auto setAutoDownload = [&](const Json& devices) {
        const Json section{{"enabled", true},
                           {"filters", {{"fileTypes", {"txt", "WAV"}}, {"devices", devices}, {"startDate", "2024-05-02"}}}};
        const Json answer = e2e::askRequestPort(
            service->tcpPort(), Json{{"Request", "setConfig"}, {"Params", {{"app", {{"autoDownload", section}}}}}}, 30s);
        EXPECT_EQ(answer.value("Status", ""), "ok") << answer.dump();
    };
    auto otherRows = [&] { return sql(db, "SELECT count(*) FROM file WHERE device_serial = '67890'"); };
    EXPECT_EQ(otherRows(), "0") << "copied while the download is off";
    setAutoDownload(Json::array({"12345"}));
    // The other meter's first copy: the gate let its held meter pass. Each held meter looks
    // again every heldCheck, so by one interval later this one has looked too; by then the
    // other meter's pass is done as well.
    ASSERT_TRUE(eventually([&] { return otherRows() != "0"; }, 60s, 50ms)) << rows() << logTail();
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            return !sql(db, "SELECT lastSyncDate FROM syncdate WHERE device_serial = '67890'").empty() &&
                   std::chrono::steady_clock::now() - opened > 3s;
        },
        60s, 50ms))
        << rows() << logTail();
    EXPECT_EQ(sql(db, "SELECT onDevicePath, status FROM file WHERE device_serial = '67890' ORDER BY id"),
              "/LOGS/B.WAV|downloaded\n/C.TXT|downloaded");
    EXPECT_EQ(sql(db, "SELECT count(*) FROM file WHERE device_serial = '12345'"), "0");
    EXPECT_TRUE(chunkReads(meter->commands(), "/C.TXT").empty());

    setAutoDownload(Json::array());
    ASSERT_TRUE(eventually([&] { return passDone(); }, 60s, 200ms)) << rows() << logTail();
    EXPECT_EQ(sql(db, "SELECT onDevicePath, status FROM file WHERE device_serial = '12345' ORDER BY id"),
              "/LOGS/B.WAV|downloaded\n/C.TXT|downloaded");
    EXPECT_TRUE(readFile(store / "12345" / "LOGS" / "B_2024-05-02_12-00-00.WAV") == fileB);
    EXPECT_TRUE(chunkReads(meter->commands(), "/A.KXL").empty());
    other.reset();
}

// A copy a user queued before the last stop is restarted when the meter registers, at MEDIUM
// priority, whatever the filters of the pass (which leave /A.KXL out here); its request is
// forgotten once it is complete. Priority orders the reads that wait for the meter: once the
// restarted copy reads, the pass gets at most the one read it may have had under way, until the
// copy is complete. (The pass may well read a file before the restarted copy first asks for
// the meter: they start side by side.)
TEST_F(AutoDownloadStoreService, AQueuedCopyIsRestartedAheadOfThePass) {
    startService({{"filters", {{"fileTypes", Json::array()}, {"devices", Json::array()}, {"startDate", "2024-05-02"}}}});
    EXPECT_EQ(sql(db, "INSERT INTO userRequestedFile (device_serial, path) VALUES ('12345', '/A.KXL')"), "");
    dial();
    ASSERT_TRUE(eventually([&] { return passDone() && status("/A.KXL") == "downloaded"; }, 60s, 200ms))
        << rows() << logTail();
    EXPECT_EQ(status("/C.TXT"), "downloaded");
    EXPECT_TRUE(readFile(store / "12345" / "A_2024-05-01_10-00-00.KXL") == fileA);
    EXPECT_EQ(sql(db, "SELECT count(*) FROM userRequestedFile"), "0");
    const auto commands = meter->commands();
    const auto readsA = chunkReads(commands, "/A.KXL");
    ASSERT_GE(readsA.size(), 2u);
    std::vector<std::size_t> passReads;
    for (const char* path : {"/LOGS/B.WAV", "/C.TXT", "/L0001.KXL"}) {
        const auto reads = chunkReads(commands, path);
        ASSERT_FALSE(reads.empty()) << path;
        passReads.insert(passReads.end(), reads.begin(), reads.end());
    }
    const auto amidA = std::count_if(passReads.begin(), passReads.end(), [&](std::size_t i) {
        return i > readsA.front() && i < readsA.back();
    });
    std::ostringstream order;
    for (const auto& c : commands)
        if (c.rfind("#D,r,", 0) == 0) order << c << "\n";
    EXPECT_LE(amidA, 1) << order.str();
}

// A hang-up inside a chunk of /A.KXL: the row reads "disconnected" and the partial copy stays
// for as long as the meter is away; when it dials again the copy resumes from its size, and
// the file list download serves the completed copies from the store.
TEST_F(AutoDownloadStoreService, AHangUpLeavesADisconnectedRowUntilTheMeterDialsAgain) {
    startService();
    meter->closeAfterBytes(200000);
    dial();
    const fs::path copyA = store / "12345" / "A_2024-05-01_10-00-00.KXL";
    ASSERT_TRUE(eventually([&] { return status("/A.KXL") == "disconnected"; }, 60s, 100ms)) << rows() << logTail();
    ASSERT_TRUE(fs::exists(copyA));
    const auto partial = fs::file_size(copyA);
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, fileA.size());
    EXPECT_TRUE(readFile(copyA) == fileA.substr(0, partial));
    EXPECT_EQ(service->log().find("Afd removed failed file"), std::string::npos) << logTail();
    // Once the leaving is handled and the interrupted pass has ended, nothing writes the row
    // until the meter is back.
    ASSERT_TRUE(eventually(
        [&] {
            const std::string log = service->log();
            return log.find("Auto downloader stopped for device: 12345") != std::string::npos &&
                   log.find("Device disconnected during auto download: 12345, File: A.KXL") != std::string::npos;
        },
        30s, 50ms))
        << logTail();
    for (int look = 0; look < 5; ++look) {
        EXPECT_EQ(status("/A.KXL"), "disconnected") << "look " << look << "\n" << rows() << logTail();
        std::this_thread::sleep_for(200ms);
    }

    meter->clearCommands();
    meter->setRedial(200ms);
    ASSERT_TRUE(eventually([&] { return status("/C.TXT") == "downloaded"; }, 60s, 200ms)) << rows() << logTail();
    EXPECT_EQ(status("/A.KXL"), "downloaded");
    EXPECT_TRUE(readFile(copyA) == fileA);
    const auto commands = meter->commands();
    const auto readsA = chunkReads(commands, "/A.KXL");
    ASSERT_FALSE(readsA.empty());
    const std::string head = "#D,r,0," + std::to_string(addressOf("/A.KXL")) + ",";
    const std::string& first = commands[readsA.front()];
    EXPECT_EQ(first.substr(head.size(), first.find(',', head.size()) - head.size()), std::to_string(partial)) << first;

    // Both copies come from the store: the meter is asked for neither.
    meter->clearCommands();
    const auto raw = test::rawExchange(
        service->tcpPort(),
        test::postRequest(toJsonText(
            Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", {"/A.KXL", "/LOGS/B.WAV"}}}}})),
        "", 60s);
    const std::string zip = test::answerBody(raw.bytes);
    EXPECT_NE(zip.find(fileA), std::string::npos) << zip.size();
    EXPECT_NE(zip.find(fileB), std::string::npos) << zip.size();
    EXPECT_TRUE(chunkReads(meter->commands(), "/A.KXL").empty());
    EXPECT_TRUE(chunkReads(meter->commands(), "/LOGS/B.WAV").empty());
}

// The file being recorded stays "current" and its copy grows pass by pass from its size; with
// deleteAfterDownload the meter deletes every file whose copy is complete, never that one.
TEST_F(AutoDownloadStoreService, TheRecordedFileGrowsPassByPassAndOnlyCompleteCopiesAreDeletedOnTheMeter) {
    startService({{"deleteAfterDownload", true}});
    meter->setRedial(200ms);
    dial();
    ASSERT_TRUE(eventually([&] { return passDone(); }, 60s, 200ms)) << rows() << logTail();
    const fs::path recorded = store / "12345" / "L0001_2024-05-06_12-53-20.KXL";
    EXPECT_EQ(status("/L0001.KXL"), "current");
    ASSERT_TRUE(fs::exists(recorded)) << rows();
    EXPECT_EQ(fs::file_size(recorded), 64u);
    auto onMeter = [&](const std::string& path) {
        return meter->withModel([&](SimulatedMeterModel& m) { return m.disk().addressOf(path).has_value(); });
    };
    for (const char* path : {"/A.KXL", "/LOGS/B.WAV", "/C.TXT", "/EMPTY"}) {
        EXPECT_EQ(status(path), "downloaded") << path;
        EXPECT_FALSE(onMeter(path)) << path;
    }
    EXPECT_TRUE(onMeter("/L0001.KXL"));
    EXPECT_TRUE(readFile(store / "12345" / "A_2024-05-01_10-00-00.KXL") == fileA);

    // Ten seconds of recording later the meter dials again: the next pass adds what it wrote.
    *meterSeconds += 10;
    const auto address = addressOf("/L0001.KXL");
    const std::string grown = meter->withModel([&](SimulatedMeterModel& m) { return *m.disk().fileData(address); });
    ASSERT_EQ(grown.size(), 64u + 10000u);
    sql(db, "UPDATE syncdate SET lastSyncDate = NULL");
    meter->clearCommands();
    meter->closeConnection();
    ASSERT_TRUE(eventually([&] { return passDone(); }, 60s, 200ms)) << rows() << logTail();
    EXPECT_EQ(status("/L0001.KXL"), "current");
    EXPECT_TRUE(readFile(recorded) == grown);
    const auto commands = meter->commands();
    const auto reads = chunkReads(commands, "/L0001.KXL");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(commands[reads.front()].rfind("#D,r,0," + std::to_string(address) + ",64,", 0), 0u)
        << commands[reads.front()];
    EXPECT_TRUE(onMeter("/L0001.KXL"));
}

// Browser clients of channel "UI" follow each copy: a "downloading" push with the copy's size
// so far (0 at the first block), at most one every 4 s, then the completion with its time
// to the second; the members in their fixed order.
TEST_F(AutoDownloadStoreService, ProgressPushesCarryTheirMembersInOrderAndAreThinned) {
    startService();
    test::WebSocketTestClient client;
    ASSERT_TRUE(client.connect(wsPort)) << client.error();
    client.sendText(R"({"Channel": "UI", "Requests": []})");
    ASSERT_NE(client.receive(10s).data.find("Configuration applied successfully"), std::string::npos);
    dial();

    // Read as they come, so that their spacing shows.
    struct Push {
        Json response;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Push> pushesA;
    bool completed = false;
    for (test::WsMessage m = client.receive(30s); !completed && m.kind == test::WsMessage::Kind::TEXT;
         m = client.receive(30s)) {
        if (m.data.rfind(R"({"Request": "downloadFileStatus", "Response": {"serial": "12345", "path": "/A.KXL", )", 0) != 0)
            continue;
        const Json push = parseJson(m.data);
        pushesA.push_back({push["Response"], std::chrono::steady_clock::now()});
        completed = push["Response"]["status"] == "downloaded";
    }
    ASSERT_TRUE(completed) << pushesA.size() << logTail();
    auto keys = [](const Json& o) {
        std::vector<std::string> k;
        for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
        return k;
    };
    const std::vector<std::string> common{"serial", "path", "size", "dateCreated", "afdPath", "status"};
    auto with = [&](const std::string& last) {
        auto k = common;
        k.push_back(last);
        return k;
    };
    ASSERT_GE(pushesA.size(), 2u);
    const Json& first = pushesA.front().response;
    EXPECT_EQ(keys(first), with("downloadedSize"));
    EXPECT_EQ(first["status"], "downloading");
    EXPECT_EQ(first["downloadedSize"], 0);
    EXPECT_EQ(first["size"], 300000);
    EXPECT_EQ(first["dateCreated"], "2024-05-01 10:00:00");
    const Json& last = pushesA.back().response;
    EXPECT_EQ(keys(last), with("dateDownloaded"));
    EXPECT_TRUE(std::regex_match(last["dateDownloaded"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << last.dump();
    // Fewer progress pushes than blocks, spaced by the thinning.
    const std::size_t progress = pushesA.size() - 1;
    EXPECT_LT(progress, chunkReads(meter->commands(), "/A.KXL").size());
    for (std::size_t i = 1; i < progress; ++i) {
        EXPECT_GE(pushesA[i].at - pushesA[i - 1].at, 3500ms) << i;
        EXPECT_GT(pushesA[i].response["downloadedSize"].get<long long>(),
                  pushesA[i - 1].response["downloadedSize"].get<long long>());
    }
}

// A "database.db" that is not a database is moved aside and a new one made; the download
// works on it.
TEST_F(AutoDownloadStoreService, ADatabaseThatIsNotOneIsMovedAsideAndANewOneUsed) {
    prepare();
    const std::string garbage(8192, 'x');
    std::ofstream(db, std::ios::binary) << garbage;
    service->start();
    const std::string log = service->log();
    const auto error = log.find("Database error at ");
    ASSERT_NE(error, std::string::npos) << logTail();
    EXPECT_NE(log.find("database.db: ", error), std::string::npos) << logTail();
    EXPECT_NE(log.find("deleting and recreating", error), std::string::npos) << logTail();
    EXPECT_TRUE(readFile(service->folder() / "database.db.bad") == garbage);
    EXPECT_EQ(sql(db, "SELECT count(*) FROM file"), "0");
    dial();
    ASSERT_TRUE(eventually([&] { return status("/C.TXT") == "downloaded"; }, 60s, 200ms)) << rows() << logTail();
}

// A "database.db" that another program holds locked is kept as it is: the service says that
// the download did not start and runs on without it.
TEST_F(AutoDownloadStoreService, ALockedDatabaseIsKeptAndTheServiceRunsOnWithoutTheDownload) {
    prepare();
    {
        SQLite::Database create(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        create.exec("CREATE TABLE keep (x); INSERT INTO keep VALUES (42)");
    }
    auto holder = std::make_unique<SQLite::Database>(db.string(), SQLite::OPEN_READWRITE);
    holder->exec("BEGIN EXCLUSIVE");
    service->start(60s);
    EXPECT_NE(service->log().find("Automatic download not started: database is locked"), std::string::npos)
        << logTail();
    holder->exec("ROLLBACK");
    holder.reset();
    EXPECT_EQ(sql(db, "SELECT x FROM keep"), "42");
    EXPECT_EQ(sql(db, "SELECT count(*) FROM sqlite_master WHERE name = 'file'"), "0");
    EXPECT_FALSE(fs::exists(service->folder() / "database.db.bad"));
    // The meter is served as ever; nothing goes into a store.
    dial();
    ASSERT_TRUE(meter->waitConnected(20s));
    ASSERT_TRUE(eventually([&] { return service->log().find("Device 12345 initialized") != std::string::npos; }, 30s,
                           200ms))
        << logTail();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(::kill(service->pid(), 0), 0);
    EXPECT_EQ(service->log().find("Initializing auto downloader for device"), std::string::npos);
    EXPECT_FALSE(fs::exists(store / "12345"));
}

}  // namespace autoDownloadStoreE2e
}  // namespace tavrix
