// Files a user takes away from the built service: the file a meter is recording stays on it
// with the automatic download off, a store folder that names no folder below its root is
// refused and never used, and a ZIP names and dates its entries as the meter does, one entry
// per file however its path is spelt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::ServiceProcess;
using test::SimulatedMeter;
using test::SimulatedMeterModel;
using test::SimulatedMeterSettings;

using e2e::at;
using e2e::occurrences;
using e2e::pattern;
using e2e::shellOutput;

// "MÜLL.KXL" as the meter's directory holds it (Latin-1) and as the service names it (UTF-8).
const std::string umlautOnMeter = "/M\xDCLL.KXL";
const std::string umlautPath = "/M\xC3\x9CLL.KXL";

class FileTakeAway : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceProcess::Options options;
        dialInPort = test::freeTcpPort();
        options.settings = e2e::dialInSettings(dialInPort);
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        service->start();
    }
    void TearDown() override {
        meter.reset();
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }

    // A meter that deletes whatever it is told, the file it records too, dialled in and
    // measuring as the service switches every meter on.
    void dialMeter() {
        SimulatedMeterSettings s;
        s.serial = "12345";
        s.keepsRecording = false;
        s.padOddFileReads = true;
        meter = std::make_unique<SimulatedMeter>(s, [this] { return clockNow(); });
        meter->withModel([&](SimulatedMeterModel& m) {
            m.disk().addFile(umlautOnMeter, umlaut, created);
            m.disk().addFile("/R0001.WAV", wav, created + 86400s);
            return 0;
        });
        meter->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
        ASSERT_TRUE(meter->waitForCommand("#1,S1;", 20s)) << e2e::logTail(*service);
        ASSERT_TRUE(meter->waitForCommand("#2,", 20s));
    }

    std::chrono::system_clock::time_point clockNow() const {
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load()));
    }
    Json ask(const Json& request) { return e2e::askRequestPort(service->tcpPort(), request, 30s); }
    std::string config() const { return e2e::readFile(service->folder() / "config.json"); }

    std::atomic<long long> seconds{1'715'000'000};
    // An odd second: the directory keeps two-second steps.
    const std::chrono::system_clock::time_point created = at(2024, 3, 1, 10) + 13s;
    const std::string umlaut = pattern(7000, 4);
    const std::string wav = pattern(30001, 5);
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<SimulatedMeter> meter;
    int dialInPort = 0;
};

TEST_F(FileTakeAway, TheFileBeingRecordedStaysOnTheMeterWithTheAutomaticDownloadOff) {
    ASSERT_NO_FATAL_FAILURE(dialMeter());
    const Json app = parseJson(config())["app"];
    ASSERT_FALSE(app.contains("autoDownload") && app["autoDownload"].value("enabled", false)) << "the download is off";
    const std::string recording = meter->withModel([](SimulatedMeterModel& m) {
        return m.disk().nameOf(*m.recordingFile(false));
    });
    meter->clearCommands();
    Json answer = ask(Json{{"Request", "deleteFiles"},
                           {"Params", {{"device", "12345"}, {"paths", {"/R0001.WAV", "/" + recording}}}}});
    EXPECT_EQ(answer["StatusMessage"], "error deleting file /" + recording + ", is measurement stopped?")
        << toJsonText(answer);
    EXPECT_EQ(meter->commandCount("#D,e,R0001.WAV;"), 1u);
    EXPECT_EQ(meter->commandCount("#D,e," + recording + ";"), 0u);
    EXPECT_TRUE(meter->withModel([&](SimulatedMeterModel& m) { return m.disk().addressOf("/" + recording).has_value(); }));

    // Stopped, the file is an ordinary one.
    ASSERT_EQ(ask(Json{{"Request", "stopMeasurement"}, {"Params", {{"devices", {"12345"}}}}})["Status"], "ok");
    answer = ask(Json{{"Request", "deleteFiles"}, {"Params", {{"device", "12345"}, {"path", "/" + recording}}}});
    EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
    EXPECT_FALSE(meter->withModel([&](SimulatedMeterModel& m) { return m.disk().addressOf("/" + recording).has_value(); }));
}

TEST_F(FileTakeAway, AStoreFolderThatNamesNoFolderBelowItsRootIsRefused) {
    const std::string before = config();
    for (const std::string folder : {"..", "../x", "a/../.."}) {
        SCOPED_TRACE(folder);
        Json answer = ask(Json{{"Request", "setAfdConfig"}, {"Params", {{"path", folder}, {"enabled", true}}}});
        EXPECT_EQ(answer["StatusMessage"], "The \"path\" parameter is not valid") << toJsonText(answer);
        answer = ask(Json{{"Request", "setConfig"}, {"Params", {{"app", {{"autoDownload", {{"path", folder}}}}}}}});
        EXPECT_EQ(answer["StatusMessage"], "The \"path\" parameter is not valid") << toJsonText(answer);
        EXPECT_EQ(config(), before);
    }

    // Written into the settings by hand, it is not used: the store stays in the data folder.
    ASSERT_EQ(service->stop(), 0);
    Json settings = parseJson(before);
    settings["app"]["autoDownload"]["path"] = "..";
    std::ofstream(service->folder() / "config.json", std::ios::binary | std::ios::trunc) << toJsonText(settings);
    service->start();
    const std::string log = service->log();
    EXPECT_EQ(occurrences(log, "The store folder setting \"..\" names no folder below its root: the default folder is used"), 1u)
        << e2e::logTail(*service);
    // Once for each start.
    EXPECT_EQ(occurrences(log, "afd path: " + (service->folder() / "afd").string() + "\n"), 2u) << e2e::logTail(*service);
}

TEST_F(FileTakeAway, AZipNamesAndDatesItsEntriesAsTheMeterDoesOncePerFile) {
    ASSERT_NO_FATAL_FAILURE(dialMeter());
    auto raw = test::rawExchange(service->tcpPort(),
                                 test::postRequest(toJsonText(Json{
                                     {"Request", "downloadFiles"},
                                     {"Params",
                                      {{"device", "12345"},
                                       {"files", {umlautPath, "/R0001.WAV", "//R0001.WAV", "/./R0001.WAV"}}}}})),
                                 "", 60s);
    ASSERT_FALSE(raw.reset);
    test::TestFolder dir;
    const auto file = dir / "files.zip";
    std::ofstream(file, std::ios::binary) << test::answerBody(raw.bytes);
    // Names as read with the archive's own flag, each entry's date against the meter's (its
    // directory keeps 10:00:12 for 10:00:13), and the bytes.
    const std::string out = shellOutput(
        "python3 -c \"import zipfile,sys,datetime\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print(ascii([(i.filename, i.file_size, bool(i.flag_bits & 0x800)) for i in z.infolist()]))\n"
        "meter = {'M\\u00dcLL.KXL': datetime.datetime(2024, 3, 1, 10, 0, 13), 'R0001.WAV': datetime.datetime(2024, 3, 2, 10, 0, 13)}\n"
        "print(all(abs((datetime.datetime(*i.date_time) - meter[i.filename]).total_seconds()) <= 1 for i in z.infolist()))\n"
        "print(z.read('R0001.WAV') == bytes((i*131+5+i//509)&255 for i in range(30001)), "
        "z.read('M\\u00dcLL.KXL') == bytes((i*131+4+i//509)&255 for i in range(7000)))\" " +
        file.string() + " 2>&1");
    EXPECT_NE(out.find(R"([('M\xdcLL.KXL', 7000, True), ('R0001.WAV', 30001, True)])"), std::string::npos) << out;
    EXPECT_NE(out.find("True\nTrue True\nrc=0"), std::string::npos) << out;

    // The same name by path: quoted, with its UTF-8 form beside.
    raw = test::rawExchange(service->tcpPort(),
                            test::postRequest(toJsonText(Json{
                                {"Request", "downloadCurrentFile"},
                                {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", umlautPath}, {"offset", 0}}}})),
                            "", 60s);
    EXPECT_NE(raw.bytes.find("Content-Disposition: attachment; filename=\"M_LL.KXL\"; filename*=UTF-8''M%C3%9CLL.KXL\r\n"),
              std::string::npos)
        << raw.bytes.substr(0, 400);
    EXPECT_TRUE(test::answerBody(raw.bytes) == umlaut);
}

}  // namespace
}  // namespace tavrix
