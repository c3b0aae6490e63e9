// Deleting and erasing meter files on the built service, with the automatic download copying
// the meter's files into its store: the engine forgets what the meter deleted, the meter's
// refusals and silence reach the client, an archive never holds a climbing name nor reads a
// path that climbs, and a channel of periodic requests never starts a file transfer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"
#include "support/TestFolder.h"
#include "support/WebSocketTestClient.h"

namespace tavrix {
// Named: this file is compiled in one unit with the other whole-service tests.
namespace meterFileActionsE2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::at;
using e2e::pattern;
using e2e::sql;
using test::eventually;
using test::ServiceProcess;
using test::SimulatedFault;
using test::SimulatedMeter;
using test::SimulatedMeterModel;
using test::SimulatedMeterSettings;
using test::WebSocketTestClient;
using test::WsMessage;

// Runs the service as a real process with a simulated meter dialled in, and lets a test begin only
// when the service's database marks all three meter files as downloaded. From there a request sent
// through ask() can be judged from three sides: the client's answer, the files still on the
// meter's disk (onMeter) and the database row of a file (status). The meter also records the
// commands it receives. Clearing that record just before a request lets a later count of zero
// prove that the request never caused a certain command.
class MeterFileActions : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceProcess::Options options;
        dialInPort = test::freeTcpPort();
        wsPort = test::freeTcpPort();
        options.settings = e2e::dialInSettings(dialInPort, wsPort);
        // With deleteAfterDownload off, the files stay on the meter once they are copied, so the
        // tests have something to delete or erase.
        options.settings["autoDownload"] = Json{
            {"enabled", true},
            {"path", "store"},
            {"deleteAfterDownload", false},
            {"filters", {{"fileTypes", Json::array()}, {"devices", Json::array()}, {"startDate", ""}}}};
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        db = service->folder() / "database.db";
        service->start();

        // The meter's clock stands still at 2024-05-06 12:53:20 UTC, so nothing on its side
        // depends on when the test runs.
        meter = e2e::filesMeter("12345", fileA, fileB, fileC,
                                [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000)); });
        meter->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
        // The engine is idle once it holds every file: the meter then serves the requests only.
        ASSERT_TRUE(eventually(
            [&] {
                return sql(db, "SELECT count(*) FROM file WHERE status = 'downloaded' AND onDevicePath IN "
                               "('/A.KXL', '/LOGS/B.WAV', '/C.TXT')") == "3";
            },
            60s, 200ms))
            << sql(db, "SELECT * FROM file") << logTail();
    }
    void TearDown() override {
        // The meter goes first, while the service still runs. The check on service covers a SetUp
        // that failed before the process object existed, because TearDown runs even then.
        meter.reset();
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }

    std::string logTail() { return e2e::logTail(*service); }
    // The default of 40 seconds has to outlast the silent erase, whose answer comes only after
    // about fifteen.
    Json ask(const Json& request, std::chrono::milliseconds timeout = 40s) {
        return e2e::askRequestPort(service->tcpPort(), request, timeout);
    }
    // Looks at the simulated disk directly, without sending a command, so it leaves the command
    // counts alone. The result follows the fixed order A, B, C, and the expected vectors must be
    // written in that order.
    std::vector<std::string> onMeter() {
        return meter->withModel([](SimulatedMeterModel& m) {
            std::vector<std::string> out;
            for (const char* path : {"/A.KXL", "/LOGS/B.WAV", "/C.TXT"})
                if (m.disk().addressOf(path)) out.push_back(path);
            return out;
        });
    }
    // Gives an empty string when the path has no row, which is how a test sees that the engine has
    // forgotten a file.
    std::string status(const std::string& path) {
        return sql(db, "SELECT status FROM file WHERE onDevicePath = '" + path + "'");
    }
    // Falls back to an empty string when Response is missing or is not an object, so answers that
    // report an error can be compared too.
    static std::string message(const Json& answer) {
        return answer.contains("Response") && answer["Response"].is_object() ? answer["Response"].value("message", "")
                                                                             : "";
    }

    const std::string fileA = pattern(20000, 1);
    const std::string fileB = pattern(5001, 2);
    const std::string fileC = pattern(10, 3);
    // Declared before meter, so that even without TearDown the meter would be destroyed first.
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<SimulatedMeter> meter;
    fs::path db;
    int dialInPort = 0;
    int wsPort = 0;
};

TEST_F(MeterFileActions, DeletionStopsAtTheFileTheMeterRefuses) {
    // The store gave up its copy of /A.KXL earlier: the row only keeps the engine from fetching
    // the file again, and goes once the meter has deleted it.
    fs::remove(service->folder() / sql(db, "SELECT afdPath FROM file WHERE onDevicePath = '/A.KXL'"));
    sql(db, "UPDATE file SET status = 'deleted' WHERE onDevicePath = '/A.KXL'");
    // The command carries the bare file name without its folder, so the fault hits /LOGS/B.WAV
    // only, the second of the three paths below.
    meter->addFault(SimulatedFault(SimulatedFault::Kind::Refuse, "#D,e,B.WAV;"));
    meter->clearCommands();

    // The paths are worked through in the order given: A is deleted, B is refused and C is never
    // tried. The device number is sent as a JSON number here and as a string further down, and
    // both forms must find the meter.
    Json answer = ask(Json{{"Request", "deleteFiles"},
                           {"Params", {{"device", 12345}, {"paths", {"/A.KXL", "/LOGS/B.WAV", "/C.TXT"}}}}});
    EXPECT_EQ(answer["Status"], "error") << toJsonText(answer);
    EXPECT_EQ(answer["StatusMessage"], "error deleting file /LOGS/B.WAV, is measurement stopped?");
    EXPECT_EQ(message(answer), "");
    EXPECT_EQ(onMeter(), (std::vector<std::string>{"/LOGS/B.WAV", "/C.TXT"}));
    // C still being on the disk would not show that the service stopped, since the meter might
    // have refused that one too. The missing command does.
    EXPECT_EQ(meter->commandCount("#D,e,C.TXT;"), 0u);
    // Only the row marked 'deleted' disappears. B and C keep theirs, because the meter still holds
    // them.
    EXPECT_EQ(status("/A.KXL"), "");
    EXPECT_EQ(status("/LOGS/B.WAV"), "downloaded");
    EXPECT_EQ(status("/C.TXT"), "downloaded");

    // Without this the refusal would stay in place for the requests that follow.
    meter->clearFaults();
    // The singular request takes one "path" instead of a list, yet its success text is the same
    // plural sentence.
    answer = ask(Json{{"Request", "deleteFile"}, {"Params", {{"device", "12345"}, {"path", "/C.TXT"}}}});
    EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
    EXPECT_EQ(message(answer), "Files deleted successfully");
    EXPECT_EQ(onMeter(), (std::vector<std::string>{"/LOGS/B.WAV"}));
    // The store keeps its copy of a file the meter no longer holds.
    EXPECT_EQ(status("/C.TXT"), "downloaded");

    // The delete of C has just sent a "#D,e" command, which would spoil the count of zero below.
    meter->clearCommands();
    for (const char* name : {"deleteFiles", "eraseDisk"}) {
        answer = ask(Json{{"Request", name}, {"Params", {{"device", "54321"}, {"path", "/LOGS/B.WAV"}}}});
        EXPECT_EQ(answer["StatusMessage"], "Device not found") << name;
    }
    // The short text covers both forms of the command: "#D,e,NAME;" deletes one file and "#D,e;"
    // erases the disk. An unknown serial must lead to neither on the meter that is connected.
    EXPECT_EQ(meter->commandCount("#D,e"), 0u);
    EXPECT_EQ(onMeter(), (std::vector<std::string>{"/LOGS/B.WAV"}));
}

TEST_F(MeterFileActions, EraseConfirmedOrRefused) {
    // The erase is the delete command without a file name, so the semicolon right after the "e"
    // matters in this pattern.
    meter->addFault(SimulatedFault(SimulatedFault::Kind::Refuse, "#D,e;"));
    Json answer = ask(Json{{"Request", "eraseDisk"}, {"Params", {{"device", "12345"}}}});
    EXPECT_EQ(answer["Status"], "error") << toJsonText(answer);
    EXPECT_EQ(answer["StatusMessage"], "error erasing working directory, is measurement stopped?");
    // A refused erase must leave the disk as it was, not half emptied.
    EXPECT_EQ(onMeter().size(), 3u);

    meter->clearFaults();
    answer = ask(Json{{"Request", "eraseDisk"}, {"Params", {{"device", 12345}}}});
    EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
    EXPECT_EQ(message(answer), "Working directory erased");
    EXPECT_TRUE(onMeter().empty());
    // Neither the engine nor the store is told: the copies stay.
    EXPECT_EQ(status("/A.KXL"), "downloaded");
}

TEST_F(MeterFileActions, ASilentEraseEndsWithAWarningAfterFifteenSeconds) {
    SimulatedFault silent(SimulatedFault::Kind::Silent, "#D,e;");
    // Only the first erase goes unanswered. The request at the end of the test needs a meter that
    // talks again.
    silent.times = 1;
    meter->addFault(silent);
    // A steady clock keeps the measured wait right even if the system time is changed meanwhile.
    const auto start = std::chrono::steady_clock::now();
    Json answer = ask(Json{{"Request", "eraseDisk"}, {"Params", {{"device", "12345"}}}});
    const auto waited = std::chrono::steady_clock::now() - start;
    // Silence is no refusal: the service cannot tell whether the erase is still running, so it
    // answers "ok" with a warning and without a Response that would confirm it.
    EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
    EXPECT_EQ(answer["warnings"], "Erasing disk may take a while, device might be unresponsive");
    EXPECT_FALSE(answer.contains("Response"));
    // The limit lies one second below the nominal fifteen, to leave room for timing differences.
    EXPECT_GE(waited, 14s);
    // The silenced command was not carried out by the simulated meter either, so the files are
    // still there.
    EXPECT_EQ(onMeter().size(), 3u);
    // The meter serves the next request.
    answer = ask(Json{{"Request", "getFileList"}});
    EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
}

TEST_F(MeterFileActions, AnArchiveNeverReadsNorNamesAClimbingPath) {
    // A row that names a file outside the store, as no copy of the engine ever does.
    test::TestFolder outside;
    const fs::path secret = outside / "secret.txt";
    std::ofstream(secret) << "not for clients";
    // The row looks complete: it is marked 'downloaded' and its size of 15 matches the 15
    // characters of the text just written. Nothing but the climbing path gives a reason to leave
    // it out.
    sql(db, "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, status, "
            "dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES ('/../C.TXT', '2024-05-03 00:00:00', "
            "'12345', 'x', '" + secret.string() + "', 15, 'downloaded', '2024-05-04 00:00:00', 7, 0)");
    // Two plain paths are mixed with two climbing ones. The first climbing path has the planted
    // row, the second would resolve to /A.KXL, a file that really exists on the meter.
    const Json files{"/C.TXT", "/../C.TXT", "/LOGS/../A.KXL", "/LOGS/B.WAV"};
    Json answer = ask(Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", files}}}});
    EXPECT_EQ(answer["StatusMessage"],
              "Error preparing download, some files are not available set omit to download available files");

    meter->clearCommands();
    // The answer is a ZIP and not JSON, so the raw exchange is used in place of ask().
    auto raw = test::rawExchange(service->tcpPort(),
                                 test::postRequest(toJsonText(Json{
                                     {"Request", "downloadFiles"},
                                     {"Params", {{"device", "12345"}, {"files", files}, {"omit", true}}}})),
                                 "", 60s);
    EXPECT_FALSE(raw.reset);
    test::TestFolder dir;
    const fs::path zip = dir / "files.zip";
    std::ofstream(zip, std::ios::binary) << test::answerBody(raw.bytes);
    const std::string unzip = e2e::shellOutput("unzip -t " + zip.string() + " 2>&1");
    EXPECT_NE(unzip.find("No errors detected"), std::string::npos) << unzip;
    const std::string entries = e2e::shellOutput(
        "python3 -c \"import zipfile,sys; print([(i.filename, i.file_size) for i in "
        "zipfile.ZipFile(sys.argv[1]).infolist()])\" " + zip.string() + " 2>&1");
    // The climbing paths are left out like missing files: an empty entry would pass for a file.
    EXPECT_NE(entries.find("[('C.TXT', 10), ('LOGS/B.WAV', 5001)]"), std::string::npos) << entries;
    EXPECT_EQ(test::answerBody(raw.bytes).find("not for clients"), std::string::npos);
    // /A.KXL was never read for the path that climbs to it.
    const auto addressA = meter->withModel([](SimulatedMeterModel& m) { return *m.disk().addressOf("/A.KXL"); });
    // A read command starts with the file's address, and the comma after it keeps address 12 from
    // matching 123.
    EXPECT_EQ(meter->commandCount("#D,r,0," + std::to_string(addressA) + ","), 0u);
}

TEST_F(MeterFileActions, AChannelRefusesFileDownloads) {
    WebSocketTestClient client;
    ASSERT_TRUE(client.connect(wsPort)) << client.error();
    const auto addressC = meter->withModel([](SimulatedMeterModel& m) { return *m.disk().addressOf("/C.TXT"); });
    meter->clearCommands();
    // Both requests set "force", so the refusal is shown to hold even then.
    client.sendText(toJsonText(Json{
        {"Channel", "files"},
        {"Requests",
         {{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", {"/C.TXT"}}, {"force", true}}}, {"Interval", 300}},
          {{"Request", "downloadCurrentFile"},
           {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", "/C.TXT"}, {"force", true}}},
           {"Interval", 300}}}}}));
    int refusals = 0;
    std::string seen;
    // Each message adds at most one refusal, so four of them from two requests take more than one
    // round of the channel. Thirty messages are the upper limit if other texts come in between.
    for (int i = 0; i < 30 && refusals < 4; ++i) {
        const WsMessage m = client.receive(5s);
        ASSERT_NE(m.kind, WsMessage::Kind::BINARY) << "file bytes sent to a channel";
        // A message that is neither binary nor text ends the loop, and the count below then fails
        // with the texts seen so far.
        if (m.kind != WsMessage::Kind::TEXT) break;
        seen += m.data.substr(0, 300) + "\n";
        if (m.data.find("Files cannot be downloaded through a channel") != std::string::npos) ++refusals;
    }
    EXPECT_EQ(refusals, 4) << seen;
    EXPECT_EQ(meter->commandCount("#D,r,0," + std::to_string(addressC) + ","), 0u);
}

}  // namespace meterFileActionsE2e
}  // namespace tavrix
