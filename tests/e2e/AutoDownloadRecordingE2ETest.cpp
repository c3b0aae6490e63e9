// The automatic download on the built service around the file being recorded and the store
// folder setting: a recording that grows while the pass copies an older file and a client
// lists the meter, a store folder given with a "." segment, and a negative age limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"

namespace tavrix {
// Named: this file is compiled in one unit with the other whole-service tests.
namespace autoDownloadRecordingE2e {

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

class AutoDownloadRecordingService : public ::testing::Test {
protected:
    // The service with the download on and the store folder `storeSetting` (in the service's
    // folder by default); the meter holds one large file and records another, not dialled yet.
    void start(const std::string& storeSetting = "store") {
        dialInPort = test::freeTcpPort();
        ServiceProcess::Options options;
        options.settings = e2e::dialInSettings(dialInPort);
        options.settings["autoDownload"] = Json{
            {"enabled", true},
            {"path", storeSetting},
            {"deleteAfterDownload", false},
            {"filters", {{"fileTypes", Json::array()}, {"devices", Json::array()}, {"startDate", ""}}},
            {"storageClearing",
             {{"storage", {{"value", 10}, {"unit", "gb"}, {"enabled", false}}},
              {"date", {{"value", 365}, {"unit", "days"}, {"enabled", false}}}}}};
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        db = service->folder() / "database.db";

        test::SimulatedMeterSettings s;
        s.serial = "12345";
        s.padOddFileReads = true;
        // The meter's clock moves only when the test moves it.
        meter = std::make_unique<SimulatedMeter>(s, [clock = meterSeconds] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(clock->load()));
        });
        recording = meter->withModel([&](SimulatedMeterModel& m) {
            m.disk().addFile("/A.KXL", fileA, at(2024, 5, 1, 10));
            m.setMeasuring(true);
            return *m.recordingFile(false);
        });
        service->start();
    }
    void dial() { meter->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort)); }

    void TearDown() override {
        meter.reset();
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }

    std::string status(const std::string& path) {
        return sql(db, "SELECT status FROM file WHERE onDevicePath = '" + path + "'");
    }
    std::string rows() { return sql(db, "SELECT * FROM file"); }
    std::string logTail() { return e2e::logTail(*service); }
    bool passDone() { return !sql(db, "SELECT lastSyncDate FROM syncdate WHERE device_serial = '12345'").empty(); }
    std::string recorded(std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t k = 0; k < n; ++k) s[k] = SimulatedMeterModel::recordedByte(recording, k);
        return s;
    }
    bool aRead(const std::string& path) {
        const auto address = meter->withModel([&](SimulatedMeterModel& m) { return *m.disk().addressOf(path); });
        const std::string head = "#D,r,0," + std::to_string(address) + ",";
        for (const auto& c : meter->commands())
            if (c.rfind(head, 0) == 0) return true;
        return false;
    }

    // Large enough that the pass copies it for seconds.
    const std::string fileA = pattern(1500000, 1);
    std::shared_ptr<std::atomic<long long>> meterSeconds = std::make_shared<std::atomic<long long>>(1'715'000'000);
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<SimulatedMeter> meter;
    std::uint32_t recording = 0;
    fs::path db;
    int dialInPort = 0;
};

// The pass lists the recording at 64 bytes; while it copies /A.KXL the recording grows and a
// client lists the meter. The pass then copies the recording by the newer entry: the copy is
// whole for it and stays "current", and nothing is "failed".
TEST_F(AutoDownloadRecordingService, TheRecordingGrownWhileThePassCopiesStaysCurrentAndWhole) {
    start();
    dial();
    ASSERT_TRUE(eventually([&] { return aRead("/A.KXL"); }, 60s, 20ms)) << rows() << logTail();
    *meterSeconds += 7;
    const Json listing = e2e::askRequestPort(service->tcpPort(), Json{{"Request", "getFileList"}}, 60s);
    ASSERT_EQ(listing.value("Status", ""), "ok") << toJsonText(listing);
    ASSERT_NE(toJsonText(listing).find("7064"), std::string::npos) << toJsonText(listing);
    ASSERT_NE(status("/A.KXL"), "downloaded") << "the listing came after the pass's copy";

    ASSERT_TRUE(eventually([&] { return passDone(); }, 120s, 200ms)) << rows() << logTail();
    EXPECT_EQ(status("/A.KXL"), "downloaded");
    EXPECT_EQ(sql(db, "SELECT status, onDeviceSize FROM file WHERE onDevicePath = '/L0001.KXL'"), "current|7064")
        << rows() << logTail();
    // The store folder "store" is named relative to the service's folder.
    const fs::path copy = service->folder() / sql(db, "SELECT afdPath FROM file WHERE onDevicePath = '/L0001.KXL'");
    EXPECT_TRUE(readFile(copy) == recorded(7064)) << readFile(copy).size();
    EXPECT_EQ(sql(db, "SELECT count(*) FROM file WHERE status = 'failed'"), "0") << rows();
    EXPECT_EQ(service->log().find("Afd removed failed file"), std::string::npos) << logTail();
}

// A store folder given as "<data>/./afd": the copies are made in "<data>/afd" and the rows
// name them there.
TEST_F(AutoDownloadRecordingService, AStoreFolderWithADotSegmentCopiesUnderItsCanonicalForm) {
    const fs::path data = fs::temp_directory_path() / ("tavrix-afd-" + std::to_string(::getpid()));
    fs::create_directories(data);
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{data};
    start(data.string() + "/./afd");
    dial();
    ASSERT_TRUE(eventually([&] { return status("/A.KXL") == "downloaded"; }, 120s, 200ms)) << rows() << logTail();
    const fs::path copy = data / "afd" / "12345" / "A_2024-05-01_10-00-00.KXL";
    EXPECT_TRUE(readFile(copy) == fileA);
    EXPECT_EQ(sql(db, "SELECT afdPath FROM file WHERE onDevicePath = '/A.KXL'"), copy.string());
    EXPECT_EQ(sql(db, "SELECT count(*) FROM file WHERE status = 'failed'"), "0") << rows();
    EXPECT_EQ(service->log().find("Unsafe name for the store"), std::string::npos) << logTail();
}

// A negative age limit would date the cut-off in the future and clear the whole store.
TEST_F(AutoDownloadRecordingService, ANegativeAgeLimitIsRefusedAndTheSettingsFileStays) {
    start();
    const std::string before = readFile(service->folder() / "config.json");
    ASSERT_FALSE(before.empty());
    const Json answer = e2e::askRequestPort(
        service->tcpPort(),
        Json{{"Request", "setAfdConfig"},
             {"Params", {{"storageTimeLimit", -30}, {"storageTimeUnit", "days"}, {"enableDateClearing", true}}}},
        60s);
    EXPECT_EQ(answer.value("Status", ""), "error") << toJsonText(answer);
    EXPECT_EQ(answer.value("StatusMessage", ""), "The \"storageTimeLimit\" parameter is not valid");
    EXPECT_TRUE(readFile(service->folder() / "config.json") == before);
}

}  // namespace autoDownloadRecordingE2e
}  // namespace tavrix
