// The local store's actions on the built service: a simulated meter dials in, clients queue
// its files into the store ("syncToTavrix"), list what the store holds ("getFileListFromTavrix"),
// fetch the copies through both downloads once the meter's own files are gone, and remove
// copies ("deleteFilesFromTavrix"); the rows are read and written with the sqlite3 program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"
#include "support/Sqlite3Cli.h"
#include "support/TestFolder.h"

namespace tavrix {
// Named: this file is compiled in one unit with the other whole-service tests.
namespace storeActionsE2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::pattern;
using e2e::readFile;
using e2e::at;
using test::eventually;
using test::ServiceProcess;
using test::SimulatedMeter;
using test::SimulatedMeterModel;
using test::SimulatedMeterSettings;

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

// The file entries of a listing's meter entry, by path.
std::map<std::string, Json> byPath(const Json& meterEntry) {
    std::map<std::string, Json> out;
    for (const Json& f : meterEntry["files"]) out[f["path"].get<std::string>()] = f;
    return out;
}

class StoreActionsService : public ::testing::Test {
protected:
    // The automatic download stays off: only the clients' requests copy files.
    void startService(bool deleteAfterDownload = false) {
        ServiceProcess::Options options;
        dialInPort = test::freeTcpPort();
        options.settings = e2e::dialInSettings(dialInPort);
        options.settings["autoDownload"] = Json{{"enabled", false},
                                                {"path", "store"},
                                                {"deleteAfterDownload", deleteAfterDownload},
                                                {"filters", {{"fileTypes", Json::array()}, {"startDate", ""}}}};
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        db = service->folder() / "database.db";
        service->start();
    }
    // A meter that dials in, records "/L0001.KXL" (its clock stands still, so the recording
    // keeps its first bytes) and holds three finished files.
    void dialMeter() {
        meter = e2e::filesMeter("12345", fileA, fileB, fileC,
                                [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000)); });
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

    Json ask(const Json& request, std::chrono::milliseconds timeout = 60s) {
        auto raw = test::rawExchange(service->tcpPort(), test::postRequest(toJsonText(request)), "", timeout);
        try {
            return parseJson(test::answerBody(raw.bytes));
        } catch (const std::exception&) {
            return Json{{"not JSON", raw.bytes.substr(0, 300)}};
        }
    }
    Json sync(const Json& params) { return ask(Json{{"Request", "syncToTavrix"}, {"Params", params}}); }
    Json remove(const Json& params) { return ask(Json{{"Request", "deleteFilesFromTavrix"}, {"Params", params}}); }
    Json listing(const Json& params = Json::object()) {
        return ask(Json{{"Request", "getFileListFromTavrix"}, {"Params", params}});
    }
    std::string sql(const std::string& query) { return test::sqlite3Cli(db, query); }
    std::string status(const std::string& path) {
        return sql("SELECT status FROM file WHERE onDevicePath = '" + path + "'");
    }
    std::string recorded() {
        return meter->withModel([](SimulatedMeterModel& m) {
            return *m.disk().fileData(*m.disk().addressOf("/L0001.KXL"));
        });
    }
    // The reads of a meter file from byte `offset`.
    std::size_t readsFrom(const std::string& path, long long offset) {
        const auto address = meter->withModel([&](SimulatedMeterModel& m) { return *m.disk().addressOf(path); });
        return meter->commandCount("#D,r,0," + std::to_string(address) + "," + std::to_string(offset) + ",");
    }
    std::string logTail() { return e2e::logTail(*service); }

    const std::string fileA = pattern(300000, 1);
    const std::string fileB = pattern(5001, 2);
    const std::string fileC = pattern(10, 3);
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<SimulatedMeter> meter;
    fs::path db;
    int dialInPort = 0;
};

TEST_F(StoreActionsService, QueuedFilesAndTheRecordedOneAreListedWithExactCopies) {
    startService();
    dialMeter();
    Json answer = listing();
    EXPECT_EQ(toJsonText(answer), R"({"Request": "getFileListFromTavrix", "Status": "ok", "Response": []})");

    // Paths the meter does not hold are named; the others are queued all the same.
    answer = sync(Json{{"device", "12345"}, {"value", {"/A.KXL", "/LOGS/B.WAV", "/L0001.KXL", "/NOPE.TXT", "LOGS/B.WAV"}}});
    EXPECT_EQ(toJsonText(answer), R"({"Request": "syncToTavrix", "Status": "error", "StatusMessage": )"
                                  R"("File /NOPE.TXT not found on device 12345, File LOGS/B.WAV not found on device 12345"})");
    ASSERT_TRUE(eventually(
        [&] {
            return status("/A.KXL") == "downloaded" && status("/LOGS/B.WAV") == "downloaded" &&
                   !sql("SELECT dateDownloaded FROM file WHERE onDevicePath = '/L0001.KXL'").empty();
        },
        60s, 200ms))
        << sql("SELECT * FROM file") << logTail();
    EXPECT_EQ(sql("SELECT count(*) FROM file"), "3");
    EXPECT_EQ(sql("SELECT count(*) FROM userRequestedFile"), "0");

    answer = listing();
    ASSERT_EQ(answer["Status"], "ok") << toJsonText(answer);
    ASSERT_EQ(answer["Response"].size(), 1u) << toJsonText(answer);
    const Json meterEntry = answer["Response"][0];
    EXPECT_EQ(keys(meterEntry), (std::vector<std::string>{"serial", "type", "files", "afdSyncDate"}));
    EXPECT_EQ(meterEntry["serial"], "12345");
    EXPECT_EQ(meterEntry["type"], sql("SELECT DISTINCT deviceType FROM file"));
    // The automatic download never made a pass over the meter.
    EXPECT_EQ(meterEntry["afdSyncDate"], nullptr);
    // Complete copies first, then the copy of the recording, which stays "current".
    ASSERT_EQ(meterEntry["files"].size(), 3u);
    EXPECT_EQ(meterEntry["files"][2]["path"], "/L0001.KXL");
    auto files = byPath(meterEntry);
    const Json a = files["/A.KXL"];
    EXPECT_EQ(keys(a), (std::vector<std::string>{"path", "size", "dateCreated", "dateDownloaded", "afdPath", "status"}));
    EXPECT_EQ(a["size"], 300000);
    EXPECT_EQ(a["dateCreated"], "2024-05-01 10:00:00");
    EXPECT_EQ(a["status"], "downloaded");
    EXPECT_EQ(a["dateDownloaded"].get<std::string>().size(), 19u) << a["dateDownloaded"];
    const Json l = files["/L0001.KXL"];
    EXPECT_EQ(keys(l), (std::vector<std::string>{"path", "size", "downloadedSize", "dateCreated", "afdPath", "status"}));
    EXPECT_EQ(l["status"], "current");
    const std::string recording = recorded();
    EXPECT_EQ(l["downloadedSize"], recording.size());

    // Every copy lies in the store folder and equals the meter's file.
    const std::pair<const char*, std::string> copies[] = {
        {"/A.KXL", fileA}, {"/LOGS/B.WAV", fileB}, {"/L0001.KXL", recording}};
    for (const auto& [path, content] : copies) {
        const std::string afdPath = files[path]["afdPath"].get<std::string>();
        EXPECT_EQ(afdPath.rfind("store/12345/", 0), 0u) << afdPath;
        EXPECT_TRUE(readFile(service->folder() / afdPath) == content) << path;
    }
    EXPECT_EQ(files["/LOGS/B.WAV"]["afdPath"], "store/12345/LOGS/B_2024-05-02_12-00-00.WAV");

    // "types" as one text is a list holding it; copies in progress are listed whatever it holds.
    answer = listing(Json{{"types", "KXL"}});
    files = byPath(answer["Response"][0]);
    EXPECT_EQ(files.size(), 2u) << toJsonText(answer);
    EXPECT_TRUE(files.count("/A.KXL") && files.count("/L0001.KXL")) << toJsonText(answer);

    // Held complete: warned and still handed over (nothing left to read); being copied: warned.
    const std::string completed = sql("SELECT dateDownloaded FROM file WHERE onDevicePath = '/A.KXL'");
    meter->clearCommands();
    answer = sync(Json{{"device", 12345}, {"value", {"/A.KXL", "/L0001.KXL"}}});
    EXPECT_EQ(answer["Status"], "ok");
    EXPECT_EQ(answer["warnings"], "file already downloaded: /A.KXL, File is beeing downloaded: /L0001.KXL");
    ASSERT_TRUE(eventually(
        [&] {
            return status("/A.KXL") == "downloaded" &&
                   sql("SELECT dateDownloaded FROM file WHERE onDevicePath = '/A.KXL'") != completed;
        },
        20s, 100ms));
    EXPECT_TRUE(readFile(service->folder() / a["afdPath"].get<std::string>()) == fileA);
    EXPECT_EQ(readsFrom("/A.KXL", 0), 0u);

    answer = sync(Json{{"device", "99999"}, {"value", "/A.KXL"}});
    EXPECT_EQ(toJsonText(answer), R"({"Request": "syncToTavrix", "Status": "error", "StatusMessage": "Device not found"})");
    // The older name reaches the same action.
    answer = ask(Json{{"Request", "downloadToServer"}, {"Params", {{"device", "12345"}, {"value", "/NOPE.TXT"}}}});
    EXPECT_EQ(answer["StatusMessage"], "File /NOPE.TXT not found on device 12345") << toJsonText(answer);
    EXPECT_EQ(answer["warnings"], "Action name 'downloadToServer' is deprecated, use syncToTavrix instead");

    struct Case {
        Json params;
        std::string error;
    };
    const Case cases[] = {
        {Json{{"value", {"/A.KXL"}}}, "The \"device\" parameter is missing"},
        {Json{{"device", 0}, {"value", 5}}, "The \"device\" parameter is missing"},
        {Json{{"device", "12345"}}, "The \"value\" parameter must be a non-empty list of file paths"},
        {Json{{"device", "12345"}, {"value", Json::object()}}, "The \"value\" parameter must be a non-empty list of file paths"},
        {Json{{"device", "12345"}, {"value", 5}}, "The \"value\" parameter must be a non-empty list of file paths"},
    };
    for (const Case& c : cases) {
        answer = sync(c.params);
        EXPECT_EQ(answer["StatusMessage"], c.error) << toJsonText(c.params);
    }
}

TEST_F(StoreActionsService, TheSameFileQueuedTwiceAtOnceIsCopiedOnce) {
    startService();
    dialMeter();
    const auto address = meter->withModel([](SimulatedMeterModel& m) { return *m.disk().addressOf("/A.KXL"); });
    // Slow reads keep the first copy running while the second request arrives.
    test::SimulatedFault slow(test::SimulatedFault::Kind::Delay, "#D,r,0," + std::to_string(address) + ",");
    slow.delay = 700ms;
    meter->addFault(slow);
    const Json request{{"device", "12345"}, {"value", {"/A.KXL"}}};
    auto first = std::async(std::launch::async, [&] { return sync(request); });
    auto second = std::async(std::launch::async, [&] { return sync(request); });
    const Json answers[] = {first.get(), second.get()};
    int warned = 0;
    for (const Json& answer : answers) {
        EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
        if (answer.contains("warnings")) {
            EXPECT_EQ(answer["warnings"], "File is beeing downloaded: /A.KXL");
            ++warned;
        }
    }
    EXPECT_EQ(warned, 1);
    ASSERT_TRUE(eventually([&] { return status("/A.KXL") == "downloaded"; }, 60s, 200ms)) << logTail();
    EXPECT_TRUE(readFile(service->folder() / "store/12345/A_2024-05-01_10-00-00.KXL") == fileA);
    EXPECT_EQ(readsFrom("/A.KXL", 0), 1u);
    EXPECT_EQ(sql("SELECT count(*) FROM file"), "1");
}

TEST_F(StoreActionsService, DeleteAfterDownloadSparesTheRecordingAndTheDownloadsServeTheCopies) {
    startService(true);
    dialMeter();
    ASSERT_EQ(sync(Json{{"device", "12345"}, {"value", {"/A.KXL", "/C.TXT", "/L0001.KXL"}}})["Status"], "ok");
    ASSERT_TRUE(eventually(
        [&] {
            return meter->commandCount("#D,e,A.KXL;") == 1 && meter->commandCount("#D,e,C.TXT;") == 1 &&
                   !sql("SELECT dateDownloaded FROM file WHERE onDevicePath = '/L0001.KXL'").empty();
        },
        60s, 200ms))
        << sql("SELECT * FROM file") << logTail();
    EXPECT_EQ(status("/A.KXL"), "downloaded");
    EXPECT_EQ(status("/C.TXT"), "downloaded");
    EXPECT_EQ(status("/L0001.KXL"), "current");
    EXPECT_EQ(meter->commandCount("#D,e,L0001.KXL;"), 0u);
    meter->withModel([](SimulatedMeterModel& m) {
        EXPECT_FALSE(m.disk().addressOf("/A.KXL"));
        EXPECT_FALSE(m.disk().addressOf("/C.TXT"));
        EXPECT_TRUE(m.disk().addressOf("/L0001.KXL"));
        return 0;
    });

    // The meter's files are gone: both downloads serve the store copies.
    auto raw = test::rawExchange(
        service->tcpPort(),
        test::postRequest(toJsonText(Json{{"Request", "downloadCurrentFile"},
                                          {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", "/A.KXL"},
                                                      {"offset", 77777}}}})),
        "", 60s);
    EXPECT_TRUE(test::answerBody(raw.bytes) == fileA.substr(77777)) << test::answerBody(raw.bytes).size();
    raw = test::rawExchange(service->tcpPort(),
                            test::postRequest(toJsonText(Json{{"Request", "downloadFiles"},
                                                              {"Params", {{"device", "12345"}, {"files", {"/A.KXL", "/C.TXT"}}}}})),
                            "", 60s);
    test::TestFolder dir;
    std::ofstream(dir / "files.zip", std::ios::binary) << test::answerBody(raw.bytes);
    const std::string out = e2e::shellOutput(
        "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); print(z.testzip()); "
        "print([(i.filename, i.file_size) for i in z.infolist()]); "
        "print(z.read('A.KXL') == bytes((i*131+1+i//509)&255 for i in range(300000)))\" " +
        (dir / "files.zip").string() + " 2>&1");
    EXPECT_EQ(out, "None\n[('A.KXL', 300000), ('C.TXT', 10)]\nTrue\nrc=0");
}

TEST_F(StoreActionsService, DeletesCopiesByTheirStorePaths) {
    startService();
    const fs::path folder = service->folder();
    // 1200 complete copies of meter 77777, with completion times in each form the store reads.
    fs::create_directories(folder / "store" / "77777");
    for (int i = 1; i <= 1200; ++i) std::ofstream(folder / "store" / "77777" / ("F" + std::to_string(i) + ".KXL")) << "x";
    ASSERT_EQ(sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                  "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, "
                  "status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) "
                  "SELECT '/F' || i || '.KXL', '2024-05-01 10:00:00', '77777', 'KX 677', "
                  "'store/77777/F' || i || '.KXL', 1, 'downloaded', "
                  "CASE i % 3 WHEN 0 THEN '2024-05-02 10:00:00' WHEN 1 THEN '2024-05-02 10:00:00.500000' "
                  "ELSE '2024-05-02 10:00:00.5' END, i, 0 FROM n"),
              "");
    // Rows whose copy path climbs out of the store or holds an empty piece, and a second meter.
    std::ofstream(folder / "victim.txt") << "keep";
    std::ofstream(folder / "store" / "77777" / "E.KXL") << "keep";
    ASSERT_EQ(sql("INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, "
                  "status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES "
                  "('/V.KXL', '2024-05-01 10:00:00', '77777', 'KX 677', 'store/77777/../../victim.txt', 4, "
                  "'downloaded', NULL, 1, 0), "
                  "('/E.KXL', '2024-05-01 10:00:00', '77777', 'KX 677', 'store/77777//E.KXL', 4, "
                  "'disconnected', NULL, 2, 0), "
                  "('/O.KXL', '2024-05-01 10:00:00', '11111', 'KX 677', 'store/11111/O.KXL', 4, "
                  "'failed', NULL, 3, 0), "
                  "('/P.KXL', '2024-05-01 10:00:00', '11111', 'KX 677', 'store/11111/P.KXL', 4, "
                  "'deleted', '2024-05-02 10:00:00', 4, 0)"),
              "");

    // Listed by serial; every completion form comes out without its fraction.
    Json answer = listing();
    ASSERT_EQ(answer["Status"], "ok") << toJsonText(answer).substr(0, 2000);
    ASSERT_EQ(answer["Response"].size(), 2u);
    EXPECT_EQ(answer["Response"][0]["serial"], "11111");
    EXPECT_EQ(toJsonText(answer["Response"][0]["files"]),
              R"([{"path": "/P.KXL", "size": 4, "dateCreated": "2024-05-01 10:00:00", "dateDownloaded": "2024-05-02 10:00:00", )"
              R"("afdPath": "store/11111/P.KXL", "status": "deleted"}, )"
              R"({"path": "/O.KXL", "size": 4, "dateCreated": "2024-05-01 10:00:00", "status": "failed"}])");
    auto files = byPath(answer["Response"][1]);
    for (const char* path : {"/F1.KXL", "/F2.KXL", "/F3.KXL"})
        EXPECT_EQ(files[path]["dateDownloaded"], "2024-05-02 10:00:00") << path;
    // An unusable copy path is never measured.
    EXPECT_EQ(files["/E.KXL"]["downloadedSize"], 0);
    // Path endings are case-sensitive and leave failed copies and copies in progress listed.
    answer = listing(Json{{"types", {"kxl", "P.KXL"}}});
    EXPECT_EQ(byPath(answer["Response"][0]).size(), 2u) << toJsonText(answer["Response"][0]);
    files = byPath(answer["Response"][1]);
    EXPECT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.count("/E.KXL"));
    EXPECT_EQ(listing(Json{{"types", {5}}})["StatusMessage"], "An unhandled error occurred during execution. Please try again!");

    answer = remove(Json{{"device", "77777"}, {"value", "store/77777/NONE.KXL"}});
    EXPECT_EQ(toJsonText(answer),
              R"({"Request": "deleteFilesFromTavrix", "Status": "error", "StatusMessage": "File not found"})");
    answer = remove(Json{{"device", 77777}, {"value", {"store/77777/F1.KXL", "store/77777/NONE.KXL", "store/77777/F2.KXL", 5}}});
    EXPECT_EQ(toJsonText(answer), R"({"Request": "deleteFilesFromTavrix", "Status": "ok", )"
                                  R"("warnings": "Files not found: store/77777/NONE.KXL, 5"})");
    EXPECT_FALSE(fs::exists(folder / "store/77777/F1.KXL"));
    EXPECT_FALSE(fs::exists(folder / "store/77777/F2.KXL"));
    // The engine holds no listing of a meter it never saw: the rows stay as "deleted".
    EXPECT_EQ(sql("SELECT onDevicePath, status FROM file WHERE id <= 3"), "/F1.KXL|deleted\n/F2.KXL|deleted\n/F3.KXL|downloaded");

    // Every other copy at once, in more paths than one statement binds.
    Json all = Json::array();
    for (int i = 3; i <= 1200; ++i) all.push_back("store/77777/F" + std::to_string(i) + ".KXL");
    all.push_back("store/11111/O.KXL");  // "failed": not deletable
    // Each copy is deleted and its row written on its own: a sanitized service on a loaded machine
    // takes more than a minute for 1,200 of them.
    answer = ask(Json{{"Request", "deleteFromServer"}, {"Params", {{"device", "77777"}, {"value", all}}}}, 300s);
    EXPECT_EQ(answer["Status"], "ok");
    EXPECT_EQ(answer["warnings"], "Action name 'deleteFromServer' is deprecated, use deleteFilesFromTavrix instead, "
                                  "Files not found: store/11111/O.KXL");
    EXPECT_EQ(sql("SELECT count(*) FROM file WHERE device_serial = '77777' AND status = 'deleted'"), "1200");
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(folder / "store" / "77777")) left += entry.path().filename() != "E.KXL";
    EXPECT_EQ(left, 0u);

    // Rows whose copy path climbs or holds an empty piece count as not found; nothing is touched.
    for (const char* path : {"store/77777/../../victim.txt", "store/77777//E.KXL"}) {
        answer = remove(Json{{"device", "77777"}, {"value", {path}}});
        EXPECT_EQ(answer["StatusMessage"], "File not found") << path;
    }
    EXPECT_EQ(readFile(folder / "victim.txt"), "keep");
    EXPECT_EQ(readFile(folder / "store/77777/E.KXL"), "keep");
    EXPECT_EQ(sql("SELECT status FROM file WHERE onDevicePath IN ('/V.KXL', '/E.KXL') ORDER BY id"),
              "downloaded\ndisconnected");
    EXPECT_NE(service->log().find("Unsafe name for the store: store/77777/../../victim.txt"), std::string::npos);

    struct Case {
        Json params;
        std::string error;
    };
    const Case cases[] = {
        {Json{{"value", "store/77777/F3.KXL"}}, "The \"device\" parameter is missing"},
        {Json{{"device", ""}, {"value", Json::array()}}, "The \"device\" parameter is missing"},
        {Json{{"device", "77777"}, {"value", Json::array()}}, "The \"value\" parameter is missing"},
        {Json{{"device", "77777"}, {"value", false}}, "The \"value\" parameter is missing"},
        {Json{{"device", "77777"}, {"value", ""}}, "File not found"},
        {Json{{"device", "77777"}, {"value", 5}}, "An unhandled error occurred during execution. Please try again!"},
    };
    for (const Case& c : cases) {
        answer = remove(c.params);
        EXPECT_EQ(answer["StatusMessage"], c.error) << toJsonText(c.params);
    }
}

long vmRssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A store copy far larger than an answer's queue, named 40 times in one archive: one entry,
// read from disk piece by piece while the client takes it.
TEST_F(StoreActionsService, ALargeStoreCopyNamedManyTimesIsArchivedOnceInBoundedMemory) {
    startService();
    const std::size_t mib = 1 << 20, size = 64 * mib;
    const fs::path copy = service->folder() / "store" / "12345" / "BIG.KXL";
    fs::create_directories(copy.parent_path());
    const std::string block = pattern(mib, 5);
    {
        std::ofstream out(copy, std::ios::binary);
        for (std::size_t i = 0; i < size / mib; ++i) out << block;
    }
    sql("INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, status, "
        "dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES ('/BIG.KXL', '2024-05-01 10:00:00', '12345', "
        "'SIM METER', '" + copy.string() + "', " + std::to_string(size) +
        ", 'downloaded', '2025-01-01 00:00:00.000000', 7, 0)");
    Json files = Json::array();
    for (int i = 0; i < 40; ++i) files.push_back("/BIG.KXL");
    const long before = vmRssKiB(service->pid());
    auto answer = std::async(std::launch::async, [&] {
        return test::rawExchange(service->tcpPort(),
                                 test::postRequest(toJsonText(Json{{"Request", "downloadFiles"},
                                                                   {"Params", {{"device", "12345"}, {"files", files}}}})),
                                 "", 120s);
    });
    long peak = before;
    while (answer.wait_for(5ms) != std::future_status::ready) peak = std::max(peak, vmRssKiB(service->pid()));
    const std::string zip = test::answerBody(answer.get().bytes);
#ifndef __SANITIZE_ADDRESS__
    // The sanitizer's quarantine holds freed memory on purpose: the plain build checks the bound.
    EXPECT_LT(peak - before, 32 * 1024) << "KiB of growth";
#endif
    ASSERT_EQ(zip.size(), 30 + 7 + size + 16 + 46 + 7 + 22) << logTail();
    EXPECT_EQ(zip.substr(zip.size() - 22, 4), std::string("PK\x05\x06", 4));
    EXPECT_EQ(zip[zip.size() - 12], 1);  // one entry
    EXPECT_TRUE(zip.compare(37 + size - mib, mib, block) == 0);
}

}  // namespace storeActionsE2e
}  // namespace tavrix
