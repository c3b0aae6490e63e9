// Meter files on the built service: a simulated meter dials in, clients list its files and
// download them by path, follow the file being recorded and fetch several as one ZIP, over the
// request port and over WebSocket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"
#include "support/TestFolder.h"
#include "support/WebSocketTestClient.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::ServiceProcess;
using test::SimulatedDisk;
using test::SimulatedMeter;
using test::SimulatedMeterModel;
using test::SimulatedMeterSettings;
using test::WebSocketTestClient;
using test::WsMessage;

using e2e::at;
using e2e::pattern;
using e2e::shellOutput;

// Downloads and lists a simulated meter's files through the running service and compares the bytes
// with what the meter's disk holds. The fixture brings up the service and the meter, then leaves
// just three known files on the disk. Tests send requests with ask() when JSON is expected and
// with fetch() when the headers, the raw body or a broken connection matter; two of them use
// WebSocket instead. The meter takes its time from a counter in the fixture, so a recording grows
// only when a test moves that counter. Recorded commands show how the service read a file.
std::vector<std::string> names(const Json& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f["name"].get<std::string>());
    return out;
}

class MeterFilesService : public ::testing::Test {
protected:
    // The order matters: the service must be listening before the meter dials in, and the disk may
    // be tidied only after the start sequence has run, since the meter is measuring until then.
    void SetUp() override {
        ServiceProcess::Options options;
        dialInPort = test::freeTcpPort();
        wsPort = test::freeTcpPort();
        options.settings = e2e::dialInSettings(dialInPort, wsPort);
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        service->start();

        meter = e2e::filesMeter("12345", fileA, fileB, fileC, [this] { return clockNow(); });
        meter->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
        // Registered meters are switched on at once; no client request may note a use yet.
        ASSERT_TRUE(meter->waitForCommand("#1,S1;", 20s)) << service->log().substr(0, 4000);
        // The start is complete once the poll loop reads live values.
        ASSERT_TRUE(meter->waitForCommand("#2,", 20s));
        // Stopping the measurement and removing the recordings whose names begin with "L0" leaves
        // A, B and C alone on the disk. The listing test compares whole lists and would fail on
        // any further file.
        meter->withModel([](SimulatedMeterModel& m) {
            m.setMeasuring(false);
            for (const auto& name : m.disk().names(SimulatedDisk::measurementRoot))
                if (name.rfind("L0", 0) == 0) m.disk().deleteEntry(SimulatedDisk::measurementRoot, name);
            return 0;
        });
    }
    // The service's log without the poll loop's lines.
    std::string logTail() {
        std::string out;
        const std::string log = service->log();
        for (std::size_t start = 0; start < log.size();) {
            std::size_t end = log.find('\n', start);
            // A last line without a newline ends at the end of the log, and start then moves one
            // past it, which ends the loop.
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(start, end - start);
            if (line.find(" 677 ") == std::string::npos && line.find("spectrum") == std::string::npos &&
                line.find("data[4]") == std::string::npos)
                out += line + "\n";
            start = end + 1;
        }
        return out.substr(out.size() > 8000 ? out.size() - 8000 : 0);
    }
    void TearDown() override {
        // The meter's clock callback uses this fixture, so the meter must be gone before the
        // fixture is. It also goes before the service is asked to stop.
        meter.reset();
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }

    // Called by the meter through the callback given in SetUp, while a test may be moving the
    // counter; hence the atomic load.
    std::chrono::system_clock::time_point clockNow() const {
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load()));
    }
    // An answer that does not parse is wrapped with its first 300 bytes instead of throwing, so
    // the check that fails can print what really came.
    Json ask(const Json& request, std::chrono::milliseconds timeout = 30s) {
        auto raw = test::rawExchange(service->tcpPort(), test::postRequest(toJsonText(request)), "", timeout);
        try {
            return parseJson(test::answerBody(raw.bytes));
        } catch (const std::exception&) {
            return Json{{"not JSON", raw.bytes.substr(0, 300)}};
        }
    }
    // Keeps the whole exchange: the headers, the body and the reset flag that tells a cut
    // connection from a finished answer.
    test::RawAnswer fetch(const Json& request, std::chrono::milliseconds timeout = 60s) {
        return test::rawExchange(service->tcpPort(), test::postRequest(toJsonText(request)), "", timeout);
    }
    // The offset is passed as Json so that tests can also send values of the wrong type, such as
    // "3" or 1.5.
    Json byPath(const std::string& path, const Json& offset) {
        return Json{{"Request", "downloadCurrentFile"},
                    {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", path}, {"offset", offset}}}};
    }
    // Lists the read commands for one file since the last clearCommands(), oldest first. The file
    // must exist on the meter, because its address is taken without a check. The comma closing the
    // head keeps one address from matching a longer one that begins with the same digits.
    std::vector<std::string> fileReads(const std::string& path) {
        const auto address = meter->withModel([&](SimulatedMeterModel& m) { return *m.disk().addressOf(path); });
        const std::string head = "#D,r,0," + std::to_string(address) + ",";
        std::vector<std::string> out;
        for (const auto& c : meter->commands())
            if (c.rfind(head, 0) == 0) out.push_back(c);
        return out;
    }

    // Starts at 2024-05-06 12:53:20 UTC. Tests add whole seconds to it to make a recording grow.
    std::atomic<long long> seconds{1'715'000'000};
    // Longer than two chunks of 131072 bytes (262144 together), so a full download needs several
    // reads.
    const std::string fileA = pattern(300000, 1);
    const std::string fileB = pattern(5001, 2);
    const std::string fileC = pattern(10, 3);
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<SimulatedMeter> meter;
    int dialInPort = 0;
    int wsPort = 0;
};

TEST_F(MeterFilesService, ListsFlatAndTreeWithFilters) {
    Json answer = ask(Json{{"Request", "getFileList"}});
    ASSERT_EQ(answer["Status"], "ok") << toJsonText(answer);
    ASSERT_EQ(answer["Response"].size(), 1u);
    EXPECT_EQ(answer["Response"][0]["serial"], "12345");
    // The flat listing gives full paths, and the content of the folder comes before the files of
    // the root.
    EXPECT_EQ(names(answer["Response"][0]["files"]), (std::vector<std::string>{"/LOGS/B.WAV", "/A.KXL", "/C.TXT"}));
    EXPECT_EQ(toJsonText(answer["Response"][0]["files"][0]),
              R"({"name": "/LOGS/B.WAV", "size": 5001, "dateCreated": "2024-05-02 12:00:00", "type": "WAV"})");

    // The type filter ignores case, as "kxl" finds A.KXL. A folder without a match stays in the
    // tree with an empty "." list, and names in the tree carry no path.
    answer = ask(Json{{"Request", "getFileList"}, {"Params", {{"mode", "tree"}, {"types", {"kxl"}}}}});
    const Json tree = answer["Response"][0]["files"];
    EXPECT_EQ(toJsonText(tree["LOGS"]), R"({".": []})");
    EXPECT_EQ(names(tree["."]), (std::vector<std::string>{"A.KXL"}));

    struct Case {
        Json params;
        std::vector<std::string> expected;
    };
    // An end date without a time means midnight at the start of that day, so the second case
    // misses B.WAV, created at 12:00:00, while 23:59:59 in the first case includes it. The last
    // case shows that month, day and time may be written without leading zeros.
    const Case cases[] = {
        {Json{{"startDate", "2024-05-02"}, {"endDate", "2024-05-02 23:59:59"}}, {"/LOGS/B.WAV"}},
        {Json{{"startDate", "2024-05-02"}, {"endDate", "2024-05-02"}}, {}},
        {Json{{"types", {"WAV", "txt"}}}, {"/LOGS/B.WAV", "/C.TXT"}},
        {Json{{"startDate", "2024-5-3 0:0:0"}}, {"/C.TXT"}},
    };
    for (const Case& c : cases) {
        answer = ask(Json{{"Request", "getFileList"}, {"Params", c.params}});
        ASSERT_EQ(answer["Status"], "ok") << toJsonText(c.params);
        EXPECT_EQ(names(answer["Response"][0]["files"]), c.expected) << toJsonText(c.params);
    }

    // Unlike the types, the mode is compared with its case: "Tree" is refused where "tree" works.
    answer = ask(Json{{"Request", "getFileList"}, {"Params", {{"mode", "Tree"}}}});
    EXPECT_EQ(answer["Status"], "error");
    EXPECT_EQ(answer["StatusMessage"], "mode invalid");
    EXPECT_EQ(answer["Response"], Json::array());
    // A date with slashes is not reported as a bad parameter; the client gets the general error
    // text.
    answer = ask(Json{{"Request", "getFileList"}, {"Params", {{"endDate", "2024/05/02"}}}});
    EXPECT_EQ(answer["StatusMessage"], "An unhandled error occurred during execution. Please try again!");
}

TEST_F(MeterFilesService, DownloadsByPathFromAnyOffset) {
    // No client request has addressed the meter for a while: large chunks.
    meter->clearCommands();
    auto raw = fetch(byPath("/A.KXL", 0));
    EXPECT_FALSE(raw.reset);
    EXPECT_NE(raw.bytes.find("filename=\"A.KXL\""), std::string::npos);
    EXPECT_TRUE(test::answerBody(raw.bytes) == fileA) << test::answerBody(raw.bytes).size();
    auto reads = fileReads("/A.KXL");
    ASSERT_FALSE(reads.empty());
    // The last field of a read command is the number of bytes asked for, followed by the
    // semicolon. Only the first read is checked, because later ones may be shorter near the end of
    // the file.
    EXPECT_EQ(reads[0].substr(reads[0].rfind(',') + 1), "131072;");

    // A live request makes the next transfer take small chunks.
    ask(Json{{"Request", "getStatus"}});
    meter->clearCommands();
    // Odd offsets into both files: 5001 - 1233 leaves 3768 bytes, and 300000 - 77777 leaves
    // 222223, which at 32768 bytes a read takes seven reads.
    raw = fetch(byPath("/LOGS/B.WAV", 1233));
    EXPECT_TRUE(test::answerBody(raw.bytes) == fileB.substr(1233));
    raw = fetch(byPath("/A.KXL", 77777));
    EXPECT_TRUE(test::answerBody(raw.bytes) == fileA.substr(77777));
    reads = fileReads("/A.KXL");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0].substr(reads[0].rfind(',') + 1), "32768;");

    // An offset equal to the size is still valid: the answer has its headers and file name, and an
    // empty body.
    raw = fetch(byPath("/C.TXT", 10));
    EXPECT_FALSE(raw.reset);
    EXPECT_NE(raw.bytes.find("filename=\"C.TXT\""), std::string::npos);
    EXPECT_EQ(test::answerBody(raw.bytes), "");
    // The allowed range for this file is 0 to 10 as a whole number. The values lie just below it,
    // just above it, or have the wrong type.
    for (const Json& offset : {Json(-1), Json(11), Json("3"), Json(1.5)}) {
        const Json answer = ask(byPath("/C.TXT", offset));
        EXPECT_EQ(answer["StatusMessage"], "The \"offset\" parameter is not valid") << toJsonText(offset);
    }
    Json answer = ask(Json{{"Request", "downloadCurrentFile"}, {"Params", {{"device", "12345"}, {"mode", "path"}}}});
    EXPECT_EQ(answer["StatusMessage"], "The \"mode\" parameter must be \"byPath\" or \"current\"");
    answer = ask(byPath("/NOPE.TXT", 0));
    EXPECT_EQ(answer["StatusMessage"], "File /NOPE.TXT is neither on device 12345 nor in the store");
    // Depends on SetUp having stopped the measurement; otherwise there would be a file to follow.
    answer = ask(Json{{"Request", "downloadCurrentFile"}, {"Params", {{"device", "12345"}, {"mode", "current"}, {"value", "KXL"}}}});
    EXPECT_EQ(answer["StatusMessage"], "No file is being recorded");
}

TEST_F(MeterFilesService, HangUpCutsTheAnswerAndARedialServesAgain) {
    // The link drops after 60000 bytes, well inside the 300000 of the file. The headers have gone
    // out by then, so the failure can be shown only by breaking the connection.
    meter->closeAfterBytes(60000);
    auto raw = fetch(byPath("/A.KXL", 0));
    EXPECT_TRUE(raw.reset);
    EXPECT_LT(test::answerBody(raw.bytes).size(), fileA.size());
    // The count includes the first connection from SetUp, so 2 means that the meter has dialled in
    // again.
    ASSERT_TRUE(meter->waitConnected(20s, 2));
    // Being connected is not yet being ready to serve, so the download is repeated until one
    // attempt brings the whole file.
    ASSERT_TRUE(eventually(
        [&] {
            auto again = fetch(byPath("/A.KXL", 0));
            return !again.reset && test::answerBody(again.bytes) == fileA;
        },
        30s, 500ms));
}

TEST_F(MeterFilesService, FollowsTheRecordedFileUntilTheMeasurementStops) {
    ASSERT_EQ(ask(Json{{"Request", "startMeasurement"}, {"Params", {{"devices", {"12345"}}}}})["Status"], "ok");
    // The answer does not end before the recording does, so the request needs its own thread while
    // this one moves the clock and stops the measurement.
    auto follow = std::async(std::launch::async, [&] {
        return fetch(Json{{"Request", "downloadCurrentFile"},
                          {"Params", {{"device", 12345}, {"mode", "current"}, {"value", "KXL"}}}},
                     60s);
    });
    // The recording grows while it is followed.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(300ms);
        // Only this step makes the recording grow; the sleep merely gives the follower real time
        // to read between two steps.
        seconds += 1;
    }
    // Waiting for the third listing makes sure that the service is following the file before the
    // measurement is stopped.
    ASSERT_TRUE(meter->waitForCommand("#D,L;", 30s, 3));
    // The name is taken while the measurement still runs, because it comes from the file being
    // recorded at that moment.
    const std::string name = meter->withModel([](SimulatedMeterModel& m) {
        return m.disk().nameOf(*m.recordingFile(false));
    });
    ASSERT_EQ(ask(Json{{"Request", "stopMeasurement"}, {"Params", {{"devices", {"12345"}}}}})["Status"], "ok");
    ASSERT_EQ(follow.wait_for(60s), std::future_status::ready);
    auto raw = follow.get();
    // Read only after the follower has finished and the recording has stopped, so the content can
    // no longer change under the comparison.
    const std::string final = meter->withModel([&](SimulatedMeterModel& m) { return *m.disk().fileData(*m.disk().addressOf("/" + name)); });
    EXPECT_FALSE(raw.reset);
    EXPECT_NE(raw.bytes.find("filename=\"" + name + "\""), std::string::npos);
    EXPECT_GT(final.size(), 64u);
    EXPECT_TRUE(test::answerBody(raw.bytes) == final) << test::answerBody(raw.bytes).size() << " of " << final.size();
}

TEST_F(MeterFilesService, ZipOfSeveralFiles) {
    test::TestFolder dir;
    // Writes the archive to disk and lets two independent tools judge it: unzip checks the
    // checksums, then Python runs the given statements with the open archive as z. The statements
    // sit inside double quotes on the shell's command line, so they may use single quotes only.
    auto check = [&](const std::string& body, const std::string& pythonCheck) {
        const auto file = dir / "files.zip";
        std::ofstream(file, std::ios::binary) << body;
        const std::string unzip = shellOutput("unzip -t " + file.string() + " 2>&1");
        EXPECT_NE(unzip.find("No errors detected"), std::string::npos) << unzip;
        return shellOutput("python3 -c \"import zipfile,sys,zlib; z=zipfile.ZipFile(sys.argv[1]); " + pythonCheck + "\" " +
                   file.string() + " 2>&1");
    };
    auto raw = fetch(Json{{"Request", "downloadFiles"},
                          {"Params", {{"device", "12345"}, {"files", {"/A.KXL", "/LOGS/B.WAV", "/C.TXT"}}}}});
    EXPECT_FALSE(raw.reset);
    EXPECT_NE(raw.bytes.find("filename=\"12345.zip\""), std::string::npos);
    // Python computes the expected bytes anew instead of getting them from the test. Byte 509 of
    // A.KXL, for example, is (509*131 + 1 + 1) & 255 = 121. The names in the archive have lost
    // their leading slash and stand in the order of the request.
    std::string out = check(test::answerBody(raw.bytes),
                            "print([(i.filename, i.file_size) for i in z.infolist()]); "
                            "print(z.read('A.KXL') == bytes((i*131+1+i//509)&255 for i in range(300000)), "
                            "z.read('LOGS/B.WAV') == bytes((i*131+2+i//509)&255 for i in range(5001)))");
    EXPECT_NE(out.find("[('A.KXL', 300000), ('LOGS/B.WAV', 5001), ('C.TXT', 10)]"), std::string::npos) << out;
    EXPECT_NE(out.find("True True"), std::string::npos) << out;

    Json answer = ask(Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", {"/C.TXT", "/MISSING.TXT"}}}}});
    EXPECT_EQ(answer["StatusMessage"],
              "Error preparing download, some files are not available set omit to download available files");
    // This request name goes the same way as "downloadFiles". With "omit" the missing file no
    // longer fails the whole request.
    raw = fetch(Json{{"Request", "downloadFileList"},
                     {"Params", {{"device", "12345"}, {"files", {"/C.TXT", "/MISSING.TXT"}}, {"omit", true}}}});
    // The missing file has no entry: an empty one would pass for it.
    out = check(test::answerBody(raw.bytes), "print([(i.filename, i.file_size) for i in z.infolist()])");
    EXPECT_NE(out.find("[('C.TXT', 10)]"), std::string::npos) << out;
    // The absent list has its own error, separate from the one for files that cannot be found.
    answer = ask(Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}}}});
    EXPECT_EQ(answer["StatusMessage"], "Missing files to download param");
}

// A meter that hangs up in the middle of an archive: the answer ends broken, so curl reports the
// download failed, and what came is no archive that a tool takes for whole.
TEST_F(MeterFilesService, AZipCutByAHangUpFailsAsTheClientSees) {
    test::TestFolder dir;
    // The stream is a temporary that closes at the end of this statement, so the request is
    // completely on disk before curl reads it.
    std::ofstream(dir / "request.json")
        << toJsonText(Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", {"/LOGS/B.WAV", "/A.KXL", "/C.TXT"}}}}});
    // Whole, the archive has a length announced and comes whole.
    std::string run = shellOutput("curl -sS --max-time 60 -D " + (dir / "head").string() + " -o " + (dir / "whole.zip").string() +
                                  " --data-binary @" + (dir / "request.json").string() + " http://127.0.0.1:" +
                                  std::to_string(service->tcpPort()) + "/ 2>&1");
    // With -sS curl prints nothing unless it fails, so the exit code that shellOutput adds is the
    // whole output.
    EXPECT_EQ(run, "rc=0");
    const std::string head = e2e::readFile(dir / "head");
    EXPECT_NE(head.find("Content-Type: application/zip"), std::string::npos) << head;
    // The announced length is what lets a client notice a short body, so it must equal the size of
    // the file that arrived.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(std::filesystem::file_size(dir / "whole.zip"))), std::string::npos) << head;

    // B.WAV with its 5001 bytes comes first, so a cut after 150000 bytes falls into the data of
    // A.KXL, the second entry, and C.TXT is never reached.
    meter->closeAfterBytes(150000);
    run = shellOutput("curl -sS --max-time 60 -o " + (dir / "cut.zip").string() + " --data-binary @" +
                      (dir / "request.json").string() + " http://127.0.0.1:" + std::to_string(service->tcpPort()) + "/ 2>&1");
    EXPECT_EQ(run.find("rc=0"), std::string::npos) << run;
    EXPECT_LT(std::filesystem::file_size(dir / "cut.zip"), std::filesystem::file_size(dir / "whole.zip"));
    const std::string check = shellOutput(
        "python3 -c \"import zipfile,sys\ntry:\n  print(zipfile.ZipFile(sys.argv[1]).testzip())\nexcept zipfile.BadZipFile as e:\n  "
        "print('bad', e)\" " + (dir / "cut.zip").string() + " 2>&1");
    // A ZIP keeps its directory at the end. The cut file has none, so Python refuses to open it
    // and the output starts with "bad ".
    EXPECT_EQ(check.rfind("bad ", 0), 0u) << check;
    EXPECT_NE(logTail().find("The archive could not be made whole: /A.KXL"), std::string::npos) << logTail();
}

TEST_F(MeterFilesService, DownloadsOverWebSocket) {
    WebSocketTestClient client;
    ASSERT_TRUE(client.connect(wsPort)) << client.error();
    client.sendText(toJsonText(byPath("/LOGS/B.WAV", 1)));
    std::string got;
    // The binary frames of a download carry no end mark, so the loop counts bytes: 5001 less the
    // one skipped by offset 1 makes 5000.
    while (got.size() < fileB.size() - 1) {
        WsMessage m = client.receive(20s);
        ASSERT_EQ(m.kind, WsMessage::Kind::BINARY) << m.data << logTail();
        got += m.data;
    }
    EXPECT_TRUE(got == fileB.substr(1));

    // A single file may be given as a plain string instead of a list.
    client.sendText(toJsonText(Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", "/C.TXT"}}}}));
    std::string zip;
    // The size of the archive is not known to the client in advance. It ends with a record of 22
    // bytes that begins with "PK", 5, 6, so the loop goes on until the last 22 bytes begin that
    // way.
    while (zip.size() < 22 || zip.substr(zip.size() - 22, 4) != std::string("PK\x05\x06", 4)) {
        WsMessage m = client.receive(20s);
        ASSERT_EQ(m.kind, WsMessage::Kind::BINARY) << m.data;
        zip += m.data;
    }
    // For one file of 10 bytes named C.TXT: local header 30, name 5, data 10, data descriptor 16,
    // directory entry 46, name 5 and end record 22, together 134. The sum holds only if the data
    // is stored uncompressed, as the comparison at position 35 confirms.
    EXPECT_EQ(zip.size(), 30u + 5 + 10 + 16 + 46 + 5 + 22);
    EXPECT_EQ(zip.substr(30, 5), "C.TXT");
    EXPECT_TRUE(zip.substr(35, 10) == fileC);
}

// The meter pads every read from an odd position; a recording that grows by an odd count a
// second is read from odd positions again and again.
TEST_F(MeterFilesService, AFollowOfARecordingGrowingAnOddCountASecondEqualsTheFinalFile) {
    // Set before the measurement starts, so that the recording grows at this rate from its first
    // second.
    meter->withModel([](SimulatedMeterModel& m) {
        m.settings().recordBytesPerSecond = 701;
        return 0;
    });
    ASSERT_EQ(ask(Json{{"Request", "startMeasurement"}, {"Params", {{"devices", {"12345"}}}}})["Status"], "ok");
    auto follow = std::async(std::launch::async, [&] {
        return fetch(Json{{"Request", "downloadCurrentFile"},
                          {"Params", {{"device", "12345"}, {"mode", "current"}, {"value", "KXL"}}}},
                     90s);
    });
    ASSERT_TRUE(meter->waitForCommand("#D,L;", 20s));
    // Several seconds of growth, each followed by a read of the new bytes.
    for (int i = 1; i <= 4; ++i) {
        seconds += 1;
        // The expected count rises by two for each second, from 3 to 9. One more listing might
        // have begun before the clock moved; with two, the follower has looked at the new size as
        // well.
        ASSERT_TRUE(meter->waitForCommand("#D,L;", 20s, 1 + 2 * i)) << logTail();
    }
    const std::string name = meter->withModel([](SimulatedMeterModel& m) { return m.disk().nameOf(*m.recordingFile(false)); });
    ASSERT_EQ(ask(Json{{"Request", "stopMeasurement"}, {"Params", {{"devices", {"12345"}}}}})["Status"], "ok");
    ASSERT_EQ(follow.wait_for(90s), std::future_status::ready);
    auto raw = follow.get();
    const std::string final =
        meter->withModel([&](SimulatedMeterModel& m) { return *m.disk().fileData(*m.disk().addressOf("/" + name)); });
    EXPECT_FALSE(raw.reset);
    EXPECT_GT(final.size(), 64u + 701u);
    const std::string body = test::answerBody(raw.bytes);
    // The sizes are compared on their own so that a failure prints two numbers. The contents go
    // through EXPECT_TRUE, which does not dump the binary data.
    EXPECT_EQ(body.size(), final.size());
    EXPECT_TRUE(body == final);
}

// Every level names its one subfolder twice: read once each, the walk stays linear.
TEST_F(MeterFilesService, ADirectoryThatNamesEachSubfolderTwiceIsListedOnce) {
    // A walk that followed both names at every level would reach the deepest folder 2 to the power
    // of 20 times, which is 1048576.
    const int levels = 20;
    meter->withModel([&](SimulatedMeterModel& m) {
        std::string path = "/LOGS";
        for (int i = 0; i < levels; ++i) {
            const std::string parent = path;
            path += "/D" + std::to_string(i);
            const auto address = m.disk().addFolder(path, at(2024, 5, 1, 10));
            // The second entry has another name but the address of the folder just made, so only
            // the address reveals that they are the same. For i = 1 the folder is /LOGS/D0/D1, and
            // TWICE is written into /LOGS/D0 beside it.
            m.disk().addRawEntry(parent, SimulatedDisk::encodeEntry("TWICE", true, address, 0, at(2024, 5, 1, 10), false));
        }
        m.disk().addFile(path + "/DEEP.TXT", "deep", at(2024, 5, 1, 10));
        return 0;
    });
    // Started after the folders are built, so the limit of five seconds applies to the listing
    // alone.
    const auto started = std::chrono::steady_clock::now();
    Json answer = ask(Json{{"Request", "getFileList"}, {"Params", {{"mode", "tree"}}}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_EQ(answer["Status"], "ok") << toJsonText(answer).substr(0, 2000);
    Json level = answer["Response"][0]["files"]["LOGS"];
    // Goes down one level a turn. Exactly two keys mean that TWICE was left out, and finding the D
    // name means that the first of the two entries was the one kept.
    for (int i = 0; i < levels; ++i) {
        EXPECT_EQ(level.size(), 2u) << i << " " << toJsonText(level).substr(0, 300);  // one folder and "."
        ASSERT_TRUE(level.contains("D" + std::to_string(i))) << i;
        level = level["D" + std::to_string(i)];
    }
    // The single file at the bottom proves that the walk reached the last level and did not give
    // up on the way.
    EXPECT_EQ(level["."].size(), 1u);
}

// A meter that announces far more than was asked (the listing's size): none of its bytes reach
// the answer, the download fails, and the link serves the next exchange as before.
TEST_F(MeterFilesService, BytesAnnouncedBeyondTheReadAreDropped) {
    const auto address = meter->withModel([](SimulatedMeterModel& m) { return *m.disk().addressOf("/C.TXT"); });
    const std::string flood = pattern(1 << 20, 9);
    // The reply looks like a normal header for this file, but it announces 1048576 bytes, the
    // length of the flood, where 10 were asked for.
    test::SimulatedFault fault(test::SimulatedFault::Kind::Replace, "#D,r,0," + std::to_string(address) + ",",
                               "#D,r,0," + std::to_string(address) + ",0,1048576;" + flood);
    // The fault is used up by the first read, so the download that follows meets an ordinary
    // meter.
    fault.times = 1;
    meter->addFault(fault);
    auto raw = fetch(byPath("/C.TXT", 0));
    // The search is for the first 10 bytes because a service that merely cut the reply down to the
    // requested 10 would pass on exactly those.
    EXPECT_EQ(test::answerBody(raw.bytes).find(flood.substr(0, 10)), std::string::npos);
    // Nothing of it is kept: the rest is read off, and the next exchange finds the link clean.
    EXPECT_TRUE(eventually([&] {
        return service->log().find("announced 1048576 bytes, more than the 10 asked") != std::string::npos;
    }, 10s));
    // If part of the flood were still waiting on the link, it would be taken for the answer to
    // this read and the contents would differ.
    raw = fetch(byPath("/LOGS/B.WAV", 0));
    EXPECT_TRUE(test::answerBody(raw.bytes) == fileB);
}

// Binary frames alone cannot tell a broken file from a whole one: the error follows them.
TEST_F(MeterFilesService, AWebSocketDownloadWhoseMeterHangsUpEndsWithTheError) {
    WebSocketTestClient client;
    ASSERT_TRUE(client.connect(wsPort)) << client.error();
    // Set before the request is sent, so the link breaks after part of the 300000 bytes has gone
    // through.
    meter->closeAfterBytes(60000);
    client.sendText(toJsonText(byPath("/A.KXL", 0)));
    std::string got;
    // Collects binary frames until a text frame comes, which must be the error. Any other kind of
    // message, such as a closed connection, fails at once instead of looping on.
    for (;;) {
        WsMessage m = client.receive(60s);
        ASSERT_TRUE(m.kind == WsMessage::Kind::BINARY || m.kind == WsMessage::Kind::TEXT) << logTail();
        if (m.kind == WsMessage::Kind::BINARY) {
            got += m.data;
            continue;
        }
        const Json answer = parseJson(m.data);
        EXPECT_EQ(answer["Status"], "error") << m.data;
        EXPECT_FALSE(answer.value("StatusMessage", "").empty()) << m.data;
        break;
    }
    EXPECT_LT(got.size(), fileA.size());
    // What arrived before the error must be an unchanged beginning of the file, with no filler or
    // error text mixed into the binary frames.
    EXPECT_TRUE(fileA.compare(0, got.size(), got) == 0);
}

}  // namespace
}  // namespace tavrix
