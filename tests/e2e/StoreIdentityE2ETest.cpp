// What a user takes away is the meter's file, on the built service with a simulated meter
// dialled in: a name the meter reuses after an erase brings back no old copy, a file the store
// cannot take is refused at once, the recording's row waits for a meter that has gone, and a
// recording followed from its start comes about as fast as a download by path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"

namespace tavrix {
// Named: this file is compiled in one unit with the other whole-service tests.
namespace storeIdentityE2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::at;
using e2e::pattern;
using e2e::readFile;
using test::eventually;
using test::ServiceProcess;
using test::SimulatedMeter;
using test::SimulatedMeterModel;
using test::SimulatedMeterSettings;

class StoreIdentityService : public ::testing::Test {
protected:
    // `autoDownload` is laid over a section with the download off, no filters and no limits.
    void startService(const Json& autoDownload = Json::object()) {
        dialInPort = test::freeTcpPort();
        Json section{{"enabled", false},
                     {"path", "store"},
                     {"deleteAfterDownload", false},
                     {"filters", {{"fileTypes", Json::array()}, {"devices", Json::array()}, {"startDate", ""}}},
                     {"storageClearing",
                      {{"storage", {{"value", 10}, {"unit", "gb"}, {"enabled", false}}},
                       {"date", {{"value", 365}, {"unit", "days"}, {"enabled", false}}}}}};
        for (auto it = autoDownload.begin(); it != autoDownload.end(); ++it) section[it.key()] = it.value();
        ServiceProcess::Options options;
        options.settings = e2e::dialInSettings(dialInPort);
        options.settings["autoDownload"] = section;
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        db = service->folder() / "database.db";
        service->start();
    }
    // A meter whose clock stands still: what it records keeps the size it starts with.
    void dialMeter(std::size_t recordingBytes = 64, const std::string& big = {}) {
        SimulatedMeterSettings s;
        s.serial = "12345";
        s.padOddFileReads = true;
        s.recordInitialBytes = recordingBytes;
        s.recordBytesPerSecond = 0;
        meter = std::make_unique<SimulatedMeter>(
            s, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000)); });
        meter->withModel([&](SimulatedMeterModel& m) {
            m.disk().addFile("/A.KXL", fileA, at(2024, 5, 1, 10));
            m.disk().addFile("/C.TXT", fileC, at(2024, 5, 3, 0));
            if (!big.empty()) m.disk().addFile("/BIG.KXL", big, at(2024, 5, 4, 0));
            return 0;
        });
        meter->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
        // The session switches the measurement on at its start, then polls.
        std::string why;
        ASSERT_TRUE(e2e::sessionRegistered(*meter, *service, "12345", why)) << why;
    }
    void TearDown() override {
        meter.reset();
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }

    Json ask(const Json& request) { return e2e::askRequestPort(service->tcpPort(), request, 60s); }
    // The body of a file answer.
    std::string fetch(const Json& request, std::chrono::milliseconds timeout = 60s) {
        return test::answerBody(
            test::rawExchange(service->tcpPort(), test::postRequest(toJsonText(request)), "", timeout).bytes);
    }
    std::string byPath(const std::string& path) {
        return fetch(Json{{"Request", "downloadCurrentFile"},
                          {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", path}}}});
    }
    std::string zipOf(const std::string& path) {
        return fetch(Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", {path}}}}});
    }
    Json sync(const Json& value) {
        return ask(Json{{"Request", "syncToTavrix"}, {"Params", {{"device", "12345"}, {"value", value}}}});
    }
    std::string sql(const std::string& query) { return e2e::sql(db, query); }
    std::string status(const std::string& path) {
        return sql("SELECT status FROM file WHERE onDevicePath = '" + path + "' ORDER BY id DESC LIMIT 1");
    }
    std::string logTail() { return e2e::logTail(*service); }
    // The meter has gone and the service is done with it: its leaving was handled and the pass
    // that copied its recording has ended, however it ended. From then on nothing may write the
    // recording's row again: it reads "disconnected" at every look.
    void expectDisconnectedForGood() {
        auto done = [&] {
            const std::string log = service->log();
            const bool left = log.find("Auto downloader stopped for device: 12345") != std::string::npos;
            const bool passEnded = log.find("Auto downloader finished sync for device: 12345") != std::string::npos ||
                                   log.find("Device disconnected during auto download: 12345, File: L0001.KXL") !=
                                       std::string::npos ||
                                   log.find("Auto downloader failed for device: 12345, File: L0001.KXL") !=
                                       std::string::npos;
            return left && passEnded;
        };
        ASSERT_TRUE(eventually(done, 30s, 50ms)) << logTail();
        for (int look = 0; look < 5; ++look) {
            EXPECT_EQ(status("/L0001.KXL"), "disconnected") << "look " << look << "\n"
                                                               << sql("SELECT * FROM file") << logTail();
            std::this_thread::sleep_for(200ms);
        }
    }

    const std::string fileA = pattern(20000, 1);
    const std::string fileC = pattern(10, 3);
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<SimulatedMeter> meter;
    fs::path db;
    int dialInPort = 0;
};

// The meter is erased and names its next file "/A.KXL" again: both downloads give the new
// file's bytes, not the old copy's, and the store then keeps both copies under two paths.
TEST_F(StoreIdentityService, ANameReusedAfterAnEraseGivesTheNewFilesBytes) {
    startService();
    dialMeter();
    ASSERT_EQ(sync("/A.KXL")["Status"], "ok");
    ASSERT_TRUE(eventually([&] { return status("/A.KXL") == "downloaded"; }, 60s, 100ms)) << logTail();
    ASSERT_TRUE(byPath("/A.KXL") == fileA);

    ASSERT_EQ(ask(Json{{"Request", "eraseDisk"}, {"Params", {{"device", "12345"}}}})["Status"], "ok") << logTail();
    const std::string fresh = pattern(1500, 9);
    meter->withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/A.KXL", fresh, at(2026, 1, 2, 3));
        return 0;
    });
    EXPECT_TRUE(byPath("/A.KXL") == fresh);
    const std::string zip = zipOf("/A.KXL");
    EXPECT_NE(zip.find(fresh), std::string::npos) << zip.size();
    EXPECT_EQ(zip.find(fileA), std::string::npos) << zip.size();

    ASSERT_EQ(sync("/A.KXL")["Status"], "ok");
    ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM file WHERE status = 'downloaded'") == "2"; }, 60s,
                           100ms))
        << sql("SELECT * FROM file") << logTail();
    const std::string copies = sql("SELECT onDeviceSize, afdPath FROM file WHERE onDevicePath = '/A.KXL' ORDER BY id");
    const auto bar1 = copies.find('|'), nl = copies.find('\n'), bar2 = copies.find('|', nl);
    ASSERT_NE(bar2, std::string::npos) << copies;
    const std::string oldPath = copies.substr(bar1 + 1, nl - bar1 - 1), newPath = copies.substr(bar2 + 1);
    EXPECT_EQ(copies.substr(0, bar1), "20000");
    EXPECT_EQ(copies.substr(nl + 1, bar2 - nl - 1), "1500");
    EXPECT_NE(oldPath, newPath);
    EXPECT_TRUE(readFile(service->folder() / oldPath) == fileA);
    EXPECT_TRUE(readFile(service->folder() / newPath) == fresh);
    // The store's copy of the new file serves it now; the meter is not read for it.
    meter->clearCommands();
    EXPECT_TRUE(byPath("/A.KXL") == fresh);
    const std::string reads = "#D,r,0," + std::to_string(meter->withModel([](SimulatedMeterModel& m) {
        return *m.disk().addressOf("/A.KXL");
    })) + ",";
    for (const auto& c : meter->commands()) EXPECT_NE(c.rfind(reads, 0), 0u) << c;

    // Each copy is reached by its store path, the old one too, also once the meter has gone.
    auto copy = [&](const std::string& afdPath) {
        return Json{{"Request", "downloadCurrentFile"},
                    {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", "/A.KXL"}, {"afdPath", afdPath}}}};
    };
    EXPECT_TRUE(fetch(copy(oldPath)) == fileA);
    EXPECT_TRUE(fetch(copy(newPath)) == fresh);
    meter.reset();
    ASSERT_TRUE(eventually([&] { return toJsonText(ask(Json{{"Request", "getStatus"}})).find("12345") == std::string::npos; },
                           30s, 200ms));
    EXPECT_TRUE(fetch(copy(oldPath)) == fileA);
    EXPECT_TRUE(byPath("/A.KXL") == fresh);
    EXPECT_EQ(ask(copy("store/12345/NONE.KXL"))["StatusMessage"], "No copy of /A.KXL at store/12345/NONE.KXL in the store");

    // Both copies in one archive: the second of the name is called as the store calls it.
    const Json both{{"Request", "downloadFiles"},
                    {"Params", {{"device", "12345"}, {"files", {"/A.KXL", "/A.KXL"}}, {"afdPaths", {oldPath, newPath}}}}};
    const fs::path zipFile = service->folder() / "both.zip";
    const std::string bothBody = fetch(both);
    std::ofstream(zipFile, std::ios::binary) << bothBody;
    const std::string second = fs::path(newPath).filename().string();
    const std::string listed = e2e::shellOutput(
        "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); print(z.testzip()); "
        "print([(i.filename, i.file_size) for i in z.infolist()]); "
        "print(z.read('A.KXL') == open(sys.argv[2], 'rb').read(), z.read(sys.argv[4]) == open(sys.argv[3], 'rb').read())\" " +
        zipFile.string() + " " + (service->folder() / oldPath).string() + " " + (service->folder() / newPath).string() + " " +
        second + " 2>&1");
    EXPECT_EQ(listed, "None\n[('A.KXL', 20000), ('" + second + "', 1500)]\nTrue True\nrc=0") << bothBody.substr(0, 300) << logTail();
    EXPECT_EQ(ask(Json{{"Request", "downloadFiles"},
                       {"Params", {{"device", "12345"}, {"files", {"/A.KXL"}}, {"afdPaths", {"store/12345/NONE.KXL"}}}}})["StatusMessage"],
              "No copy of /A.KXL at store/12345/NONE.KXL in the store");
}

// Over the size limit: "syncToTavrix" refuses the file at once, naming it, and queues the
// others; no row is made for it.
TEST_F(StoreIdentityService, AFileOverTheSizeLimitIsRefusedBySyncToTavrixAtOnce) {
    startService({{"storageClearing",
                   {{"storage", {{"value", 10}, {"unit", "kb"}, {"enabled", true}}},
                    {"date", {{"value", 365}, {"unit", "days"}, {"enabled", false}}}}}});
    dialMeter();
    const Json answer = sync(Json{"/A.KXL", "/C.TXT"});
    EXPECT_EQ(answer["Status"], "error") << toJsonText(answer);
    EXPECT_EQ(answer.value("StatusMessage", ""),
              "File not taken into the store: /A.KXL: File /A.KXL (20000 bytes) is larger than the store limit "
              "(10240 bytes)")
        << toJsonText(answer);
    ASSERT_TRUE(eventually([&] { return status("/C.TXT") == "downloaded"; }, 60s, 100ms)) << logTail();
    EXPECT_EQ(sql("SELECT count(*) FROM file WHERE onDevicePath = '/A.KXL'"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM userRequestedFile"), "0");
}

// The automatic download copies what the meter records so far ("current"); the meter hangs up
// for good: the row is "disconnected", as after a hang-up mid-file, and stays so.
TEST_F(StoreIdentityService, ARecordingsRowIsDisconnectedWhenItsMeterHangsUpForGood) {
    startService({{"enabled", true}});
    dialMeter();
    ASSERT_TRUE(eventually([&] { return status("/L0001.KXL") == "current" && status("/C.TXT") == "downloaded"; }, 60s,
                           100ms))
        << sql("SELECT * FROM file") << logTail();
    meter.reset();
    EXPECT_TRUE(eventually([&] { return status("/L0001.KXL") == "disconnected"; }, 30s, 100ms))
        << sql("SELECT * FROM file") << logTail();
    expectDisconnectedForGood();
}

// The meter hangs up just after it answered the recording's last piece: the copy has every byte
// and ends after the leaving marked its row "disconnected". The row stays so, through the later
// passes of another meter, instead of the copy's end making it "current" again for good.
TEST_F(StoreIdentityService, ARecordingCopiedAsItsMeterHangsUpStaysDisconnectedThroughLaterPasses) {
    startService();
    dialMeter();
    SimulatedMeterSettings otherSettings;
    otherSettings.serial = "67890";
    otherSettings.recordBytesPerSecond = 0;
    SimulatedMeter other(otherSettings,
                         [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000)); });
    other.withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/B.KXL", fileC, at(2024, 5, 2, 0));
        return 0;
    });
    other.dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
    std::string why;
    ASSERT_TRUE(e2e::sessionRegistered(other, *service, "67890", why)) << why;

    // The recording's only piece comes late, so the next poll is waiting for the link when it
    // arrives; the meter hangs up behind it, and that poll finds the link gone at once.
    const auto address = meter->withModel([](SimulatedMeterModel& m) { return *m.recordingFile(false); });
    const std::string recordingRead = "#D,r,0," + std::to_string(address) + ",";
    test::SimulatedFault late(test::SimulatedFault::Kind::Delay, recordingRead);
    late.delay = 2500ms;
    meter->addFault(late);
    meter->addFault(test::SimulatedFault(test::SimulatedFault::Kind::HangUp, recordingRead));
    const Json on = ask(Json{{"Request", "setAfdConfig"}, {"Params", {{"enabled", true}}}});
    ASSERT_EQ(on.value("Status", ""), "ok") << toJsonText(on);
    ASSERT_TRUE(meter->waitForCommand(recordingRead, 60s)) << sql("SELECT * FROM file") << logTail();
    ASSERT_TRUE(meter->waitDisconnected(30s)) << logTail();
    EXPECT_TRUE(eventually([&] { return status("/L0001.KXL") == "disconnected"; }, 30s, 100ms))
        << sql("SELECT * FROM file") << logTail();
    expectDisconnectedForGood();
    // Two more passes of the other meter, with a look after each.
    const auto passesOf67890 = [&] {
        return e2e::countedLines(service->log(), "Auto downloader finished sync for device: 67890");
    };
    const std::size_t before = passesOf67890();
    for (std::size_t pass = 1; pass <= 2; ++pass) {
        ASSERT_TRUE(eventually([&] { return passesOf67890() >= before + pass; }, 150s, 200ms)) << logTail();
        EXPECT_EQ(status("/L0001.KXL"), "disconnected") << "after pass " << pass << "\n"
                                                         << sql("SELECT * FROM file") << logTail();
    }
}

// A recording of 16 MiB followed from its start ("current") takes about the time of a download
// by path of a file of that size, not a second per step.
TEST_F(StoreIdentityService, ARecordingFollowedFromItsStartComesAtThePaceOfADownloadByPath) {
    constexpr std::size_t size = 16u << 20;
    startService();
    dialMeter(size, pattern(size, 5));
    auto started = std::chrono::steady_clock::now();
    const std::string big = byPath("/BIG.KXL");
    const auto pathTime = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(big.size(), size);

    const auto address = meter->withModel([](SimulatedMeterModel& m) { return *m.recordingFile(false); });
    meter->clearCommands();
    started = std::chrono::steady_clock::now();
    auto follow = std::async(std::launch::async, [&] {
        return fetch(Json{{"Request", "downloadCurrentFile"},
                          {"Params", {{"device", "12345"}, {"mode", "current"}, {"value", "KXL"}}}},
                     600s);
    });
    // The measurement stops once the follow reads the recording's last steps.
    const std::string head = "#D,r,0," + std::to_string(address) + ",";
    auto nearTheEnd = [&] {
        for (const auto& c : meter->commands())
            if (c.rfind(head, 0) == 0 && std::stoll(c.substr(head.size())) + (1 << 18) >= static_cast<long long>(size))
                return true;
        return false;
    };
    const bool reached =
        eventually(nearTheEnd, std::chrono::duration_cast<std::chrono::milliseconds>(3 * pathTime) + 30s, 50ms);
    meter->withModel([](SimulatedMeterModel& m) {
        m.setMeasuring(false);
        return 0;
    });
    ASSERT_TRUE(reached) << logTail();
    ASSERT_EQ(follow.wait_for(60s), std::future_status::ready);
    const auto followTime = std::chrono::steady_clock::now() - started;
    const std::string got = follow.get();
    EXPECT_EQ(got.size(), size);
    EXPECT_LT(followTime, 2 * pathTime + 10s)
        << "by path " << std::chrono::duration<double>(pathTime).count() << " s, followed "
        << std::chrono::duration<double>(followTime).count() << " s";
}

}  // namespace storeIdentityE2e
}  // namespace tavrix
