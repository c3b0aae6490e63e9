// The automatic download on the built service: a simulated meter dials in with the download on,
// its files land in the store under their copy names, the rows are read with the sqlite3
// program, WebSocket clients of channel "UI" follow the copies, a hang-up mid-file resumes
// from the copy's size, the file downloads serve the store copies, and a meter whose serial
// cannot name a store folder writes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"
#include "support/Sqlite3Cli.h"
#include "support/WebSocketTestClient.h"

namespace tavrix {
// Named: this file is compiled in one unit with the other whole-service tests.
namespace autoDownloadE2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::ServiceProcess;
using test::SimulatedMeter;
using test::SimulatedMeterModel;
using test::SimulatedMeterSettings;
using test::WebSocketTestClient;
using test::WsMessage;

using e2e::at;
using e2e::pattern;
using e2e::readFile;
using e2e::sql;

class AutoDownloadService : public ::testing::Test {
protected:
    void startService(const std::string& serial = "12345", const Json& storageClearing = Json()) {
        ServiceProcess::Options options;
        dialInPort = test::freeTcpPort();
        wsPort = test::freeTcpPort();
        // A relative store folder lies in the service's own folder, where it runs.
        const Json autoDownload{{"enabled", true},
                                {"path", "store"},
                                {"deleteAfterDownload", false},
                                {"filters", {{"fileTypes", Json::array()}, {"devices", Json::array()}, {"startDate", ""}}}};
        Json section = autoDownload;
        if (!storageClearing.is_null()) section["storageClearing"] = storageClearing;
        options.settings = Json{{"deviceTcpServer", true}, {"deviceTcpPort", dialInPort}, {"wsEnabled", true},
                                {"wsPort", wsPort},          {"echo", false},                {"autoDownload", section}};
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        store = service->folder() / "store";
        db = service->folder() / "database.db";
        service->start();

        meter = e2e::filesMeter(serial, fileA, fileB, fileC, [this] { return clockNow(); });
        meter->withModel([&](SimulatedMeterModel& m) {
            m.disk().addFile("/EMPTY", "", at(2024, 5, 3, 1));
            return 0;
        });
    }
    void dial() { meter->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort)); }

    void TearDown() override {
        meter.reset();
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }
    std::chrono::system_clock::time_point clockNow() const {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000));
    }
    std::string status(const std::string& path) {
        return sql(db, "SELECT status FROM file WHERE onDevicePath = '" + path + "'");
    }
    Json ask(const Json& request) {
        auto raw = test::rawExchange(service->tcpPort(), test::postRequest(toJsonText(request)), "", 60s);
        return Json{{"body", test::answerBody(raw.bytes)}, {"raw", raw.bytes}};
    }
    std::string logTail() { return e2e::logTail(*service); }

    const std::string fileA = pattern(300000, 1);
    const std::string fileB = pattern(5001, 2);
    const std::string fileC = pattern(10, 3);
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<SimulatedMeter> meter;
    fs::path store;
    fs::path db;
    int dialInPort = 0;
    int wsPort = 0;
};

TEST_F(AutoDownloadService, CopiesEveryFileIntoTheStoreAndPushesTheProgress) {
    startService();
    WebSocketTestClient client;
    ASSERT_TRUE(client.connect(wsPort)) << client.error();
    // The browser interface's channel: made and joined by its configuration.
    client.sendText(R"({"Channel": "UI", "Requests": []})");
    ASSERT_NE(client.receive(10s).data.find("Configuration applied successfully"), std::string::npos);
    dial();

    ASSERT_TRUE(eventually([&] { return status("/C.TXT") == "downloaded" && status("/EMPTY") == "downloaded"; },
                           60s, 200ms))
        << sql(db, "SELECT * FROM file") << logTail();
    const fs::path folder = store / "12345";
    EXPECT_TRUE(readFile(folder / "A_2024-05-01_10-00-00.KXL") == fileA);
    EXPECT_TRUE(readFile(folder / "LOGS" / "B_2024-05-02_12-00-00.WAV") == fileB);
    EXPECT_TRUE(readFile(folder / "C_2024-05-03_00-00-00.TXT") == fileC);
    // An empty file gets an empty copy; a name without a dot still ends in one.
    ASSERT_TRUE(fs::exists(folder / "EMPTY_2024-05-03_01-00-00."));
    EXPECT_EQ(fs::file_size(folder / "EMPTY_2024-05-03_01-00-00."), 0u);

    EXPECT_EQ(sql(db, "SELECT onDevicePath, date_created, deviceType, onDeviceSize, status, afdPath, "
                      "fileDiskOnDevice FROM file WHERE onDevicePath = '/LOGS/B.WAV'"),
              "/LOGS/B.WAV|2024-05-02 12:00:00|" + sql(db, "SELECT deviceType FROM file LIMIT 1") + "|5001|downloaded|" +
                  "store/12345/LOGS/B_2024-05-02_12-00-00.WAV|0");
    const std::string completed = sql(db, "SELECT dateDownloaded FROM file WHERE onDevicePath = '/A.KXL'");
    EXPECT_TRUE(std::regex_match(completed, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})"))) << completed;
    // The file being recorded is copied as far as it has grown and stays "current".
    EXPECT_TRUE(eventually([&] { return status("/L0001.KXL") == "current"; }, 30s, 200ms));
    // A full pass moved the progress to the newest file it copied and noted its end.
    EXPECT_TRUE(eventually([&] { return !sql(db, "SELECT lastSyncDate FROM syncdate").empty(); }, 30s, 200ms));
    EXPECT_EQ(sql(db, "SELECT lastAutoFileDownloadedDate FROM syncdate"),
              sql(db, "SELECT date_created FROM file WHERE onDevicePath = '/L0001.KXL'"));
    EXPECT_EQ(sql(db, "SELECT count(*) FROM userRequestedFile"), "0");

    // The file downloads serve the store copy, from the offset asked, without reading the meter.
    const auto addressA = meter->withModel([](SimulatedMeterModel& m) { return *m.disk().addressOf("/A.KXL"); });
    meter->clearCommands();
    const auto raw = test::rawExchange(
        service->tcpPort(),
        test::postRequest(toJsonText(Json{{"Request", "downloadCurrentFile"},
                                          {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", "/A.KXL"},
                                                      {"offset", 77777}}}})),
        "", 60s);
    EXPECT_TRUE(test::answerBody(raw.bytes) == fileA.substr(77777)) << test::answerBody(raw.bytes).size();
    for (const auto& c : meter->commands())
        EXPECT_NE(c.rfind("#D,r,0," + std::to_string(addressA) + ",", 0), 0u) << c;

    // Pushes to "UI": the copies being written and their completion, the record's keys in order.
    bool sawCompletion = false;
    std::string seen;
    for (WsMessage m = client.receive(3s); !sawCompletion && m.kind == WsMessage::Kind::TEXT; m = client.receive(3s)) {
        seen += m.data.substr(0, 300) + "\n";
        if (m.data.find("downloadFileStatus") == std::string::npos) continue;
        const Json push = parseJson(m.data);
        ASSERT_EQ(push["Request"], "downloadFileStatus") << m.data;
        if (push["Response"].dump().find("downloaded") != std::string::npos) sawCompletion = true;
    }
    EXPECT_TRUE(sawCompletion) << seen;
}

TEST_F(AutoDownloadService, AHangUpMidFileLeavesADisconnectedRowAndTheRedialResumes) {
    startService();
    // The poll of the start and the first chunks pass; the link ends inside /A.KXL.
    meter->closeAfterBytes(200000);
    dial();
    ASSERT_TRUE(meter->waitConnected(20s, 2)) << logTail();
    ASSERT_TRUE(eventually([&] { return status("/C.TXT") == "downloaded"; }, 90s, 200ms))
        << sql(db, "SELECT * FROM file") << logTail();
    EXPECT_TRUE(readFile(store / "12345" / "A_2024-05-01_10-00-00.KXL") == fileA);
    // The log holds the cut-off copy and the redial's read from a later offset than 0.
    const std::string log = service->log();
    EXPECT_NE(log.find("Device disconnected during auto download: 12345"), std::string::npos) << logTail();
    bool resumed = false;
    const auto address = meter->withModel([](SimulatedMeterModel& m) { return *m.disk().addressOf("/A.KXL"); });
    for (const auto& c : meter->commands()) {
        const std::string head = "#D,r,0," + std::to_string(address) + ",";
        if (c.rfind(head, 0) == 0 && c.substr(head.size(), 2) != "0,") resumed = true;
    }
    EXPECT_TRUE(resumed);
}

TEST_F(AutoDownloadService, ACopyCutOffByAKillResumesAfterTheRestart) {
    startService();
    const auto address = meter->withModel([](SimulatedMeterModel& m) { return *m.disk().addressOf("/A.KXL"); });
    const std::string head = "#D,r,0," + std::to_string(address) + ",";
    // The first chunk of /A.KXL arrives, the next ones are slow: the service dies in between.
    test::SimulatedFault slow(test::SimulatedFault::Kind::Delay, head);
    slow.delay = 3s;
    slow.skip = 1;
    meter->addFault(slow);
    dial();
    const fs::path copyA = store / "12345" / "A_2024-05-01_10-00-00.KXL";
    ASSERT_TRUE(eventually([&] { return fs::exists(copyA) && fs::file_size(copyA) > 0; }, 60s, 50ms)) << logTail();
    EXPECT_EQ(status("/A.KXL"), "downloading");
    const auto partial = fs::file_size(copyA);
    ASSERT_LT(partial, fileA.size());

    service->stopWith(SIGKILL);
    meter->clearFaults();
    EXPECT_EQ(status("/A.KXL"), "downloading");
    meter->clearCommands();
    // The meter dials again on its own once the service listens.
    service->start();
    ASSERT_TRUE(eventually([&] { return status("/C.TXT") == "downloaded"; }, 60s, 200ms))
        << sql(db, "SELECT * FROM file") << logTail();
    EXPECT_EQ(status("/A.KXL"), "downloaded");
    EXPECT_TRUE(readFile(copyA) == fileA);
    // The first read of the file after the restart starts where the copy ended.
    std::string first;
    for (const auto& c : meter->commands())
        if (c.rfind(head, 0) == 0) {
            first = c;
            break;
        }
    EXPECT_EQ(first.substr(head.size(), first.find(',', head.size()) - head.size()), std::to_string(partial))
        << first;
}

TEST_F(AutoDownloadService, AFileLargerThanTheStoreLimitIsRefusedAndTheOthersFollow) {
    startService("12345", Json{{"storage", {{"value", 200}, {"unit", "KB"}, {"enabled", true}}},
                               {"date", {{"value", 365}, {"unit", "days"}, {"enabled", false}}}});
    dial();
    ASSERT_TRUE(eventually([&] { return status("/C.TXT") == "downloaded"; }, 60s, 200ms))
        << sql(db, "SELECT * FROM file") << logTail();
    // Refused before any byte is read: one "failed" row that names no copy, and no copy.
    EXPECT_EQ(sql(db, "SELECT status, onDeviceSize, afdPath FROM file WHERE onDevicePath = '/A.KXL'"), "failed|300000|");
    EXPECT_FALSE(fs::exists(store / "12345" / "A_2024-05-01_10-00-00.KXL"));
    EXPECT_EQ(status("/LOGS/B.WAV"), "downloaded");
    EXPECT_NE(service->log().find("Auto downloader failed for device: 12345, File: A.KXL size: 300000, created at: "
                                  "2024-05-01 10:00:00 with error: File /A.KXL (300000 bytes) is larger than the "
                                  "store limit (204800 bytes)"),
              std::string::npos)
        << logTail();
}

TEST_F(AutoDownloadService, AnUnsafeSerialWritesNothing) {
    startService("../x");
    dial();
    ASSERT_TRUE(eventually(
        [&] {
            return service->log().find("Auto downloader initialization failed for device: ../x with error: "
                                       "Unsafe name for the store") != std::string::npos;
        },
        30s, 200ms))
        << logTail();
    EXPECT_FALSE(fs::exists(store / "x"));
    EXPECT_FALSE(fs::exists(store.parent_path() / "x"));
    EXPECT_EQ(sql(db, "SELECT count(*) FROM file"), "0");
    EXPECT_EQ(sql(db, "SELECT count(*) FROM syncdate"), "0");
}

TEST_F(AutoDownloadService, AClientThatClosesMidDownloadLetsThePassReadAgainWithin2s) {
    startService();
    // The pass copies the oldest file first; the client's file is the newest, copied last.
    const std::string passFile = pattern(8 << 20, 4);
    const std::string clientFile = pattern(4 << 20, 5);
    meter->withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/PASS.WAV", passFile, at(2024, 4, 1, 0));
        m.disk().addFile("/CLIENT.KXL", clientFile, at(2024, 6, 1, 0));
        return 0;
    });
    auto readsOf = [&](const std::string& path) {
        const auto address = meter->withModel([&](SimulatedMeterModel& m) { return *m.disk().addressOf(path); });
        const std::string head = "#D,r,0," + std::to_string(address) + ",";
        std::size_t n = 0;
        for (const auto& c : meter->commands())
            if (c.rfind(head, 0) == 0) ++n;
        return n;
    };
    dial();
    ASSERT_TRUE(eventually([&] { return readsOf("/PASS.WAV") > 0; }, 60s, 20ms)) << logTail();

    // The client's transfer takes the meter from the pass; the client reads part of the file
    // and then closes its connection with bytes still unread.
    test::RawConnection client(service->tcpPort());
    client.send(test::postRequest(toJsonText(
        Json{{"Request", "downloadCurrentFile"},
             {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", "/CLIENT.KXL"}, {"offset", 0}}}})));
    ASSERT_TRUE(eventually(
        [&] {
            client.readUntil("\x01\x02\x03 not in the answer", 100ms);
            return client.received().size() > 200000;
        },
        60s, 1ms))
        << client.received().substr(0, 300) << logTail();
    ASSERT_EQ(status("/PASS.WAV"), "downloading") << "the pass ended before the client's transfer began";
    const std::size_t passReadsBefore = readsOf("/PASS.WAV");
    const auto closedAt = std::chrono::steady_clock::now();
    client.close();
    const std::size_t clientReadsAtClose = readsOf("/CLIENT.KXL");

    // The pass was waiting for the meter; it reads again within 2 s of the close.
    ASSERT_TRUE(eventually([&] { return readsOf("/PASS.WAV") > passReadsBefore; }, 60s, 5ms)) << logTail();
    const auto gap = std::chrono::steady_clock::now() - closedAt;
    EXPECT_LT(gap, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms";
    // The service learns of the close at its next write to the client, so one more piece may
    // be read and handed on before the transfer stops; while the pass reads on, no further.
    ASSERT_TRUE(eventually([&] { return readsOf("/PASS.WAV") > passReadsBefore + 3; }, 60s, 20ms)) << logTail();
    EXPECT_LE(readsOf("/CLIENT.KXL"), clientReadsAtClose + 2);
}

}  // namespace autoDownloadE2e
}  // namespace tavrix
