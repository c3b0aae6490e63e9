// Deleting meter files and erasing a meter's disk over an in-process simulated meter, with a
// store of the automatic download on a real database; the names and paths of a multi-file
// archive; file requests of a channel of periodic requests.
#include <gtest/gtest.h>

#include <set>

#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "support/AfdFixture.h"
#include "files/Downloader.h"
#include "files/FolderParser.h"
#include "requestActions/LiveActionRig.h"
#include "requestActions/deleteFileAction.h"
#include "requestActions/downloadFileAction.h"
#include "requestActions/downloadMultiple.h"
#include "requestActions/eraseDiskAction.h"
#include "support/LogCapture.h"

namespace tavrix::test {
// Named: this file is compiled in one unit with the other tests of the folder.
namespace meterFileRemoval {

// Given to the files put on the meter by refill(). ArchiveHoldsEachFileOnceDatedAsOnTheMeter works
// out its expected header fields from this moment, 2023-11-14 22:13:20 UTC, so the two must change
// together.
const auto created = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// Copies the test puts in; every look-up is noted.
class NotingStore : public StoreLookupInterface {
public:
    // The key is the serial directly followed by the path, with no separator: meter 12345 and
    // "/A.KXL" give "12345/A.KXL". The question is noted before the copies are searched, so a
    // look-up that finds nothing leaves its trace in `asked` too.
    bool isFileDownloaded(const std::string& serial, const std::string& path, const Entry&) override {
        std::lock_guard lock(m);
        asked.insert(serial + path);
        return copies.count(serial + path) > 0;
    }
    std::string getDownloadedFile(const std::string& serial, const std::string& path, const Entry&) override {
        std::lock_guard lock(m);
        asked.insert(serial + path);
        auto it = copies.find(serial + path);
        // A missing copy throws instead of giving empty bytes, so an action that reads without a
        // copy being there cannot produce an empty file that looks like a good one.
        if (it == copies.end()) throw std::runtime_error("gettingNonExistingFile");
        return it->second;
    }
    std::optional<std::chrono::sys_seconds> downloadedFileCreated(const std::string& serial,
                                                                  const std::string& path) override {
        std::lock_guard lock(m);
        // Copies and dates are filled separately. A copy put in without a date answers nullopt
        // here.
        auto it = dates.find(serial + path);
        if (it == dates.end()) return std::nullopt;
        return it->second;
    }
    // Guards the three containers below. It is public, like them, so that a test can hold it while
    // it fills or reads them beside a transfer.
    std::mutex m;
    std::map<std::string, std::string> copies;
    std::map<std::string, std::chrono::sys_seconds> dates;
    std::set<std::string> asked;
};

// Drives the real actions with JSON requests and then looks at both ends: the answer held by the
// request, and the disk and command log of the simulated meter behind `link`. The meter 12345 is
// the one attached, so any other serial stands for a meter that is not connected. `engine` is the
// automatic download's store, `copies` the one that file requests fall back on.
class MeterFileRemoval : public AfdFixture, public ::testing::Test {
protected:
    // The folder cache and the listing are set through static calls and outlive a fixture. The
    // cache is emptied first, so that no folder read in an earlier test answers for this meter's
    // disk.
    void SetUp() override {
        FolderParser::clearCache();
        // Meter deletions look the file up in the folder listing, as in the service.
        connectionHelper::setFolderListing(std::make_shared<FolderListing>());
        link = rig.attachMeters("677", {"12345"})[0];
        refill();
        engine = makeStore();
        copies = std::make_shared<NotingStore>();
        downloader = std::make_shared<Downloader>(nullptr, nullptr, [](auto) {});
        FileServices services{downloader, copies};
        // The action list is built by a callback that reads `rig` and `engine` through `this`,
        // while `services` is captured by value and keeps the downloader and the copies alive by
        // itself.
        interpreter = std::make_unique<InterpretInterface>([this, services] {
            return std::vector<std::shared_ptr<Action>>{
                std::make_shared<deleteFileAction>(rig.dsc, engine, rig.sources()),
                std::make_shared<eraseDiskAction>(rig.dsc, rig.sources()),
                std::make_shared<downloadFileAction>(services, rig.sources()),
                std::make_shared<downloadMultiple>(services, rig.sources())};
        });
    }
    // Transfers are joined first, because one still running could need the folder listing that the
    // next line takes away. Clearing the listing and the cache afterwards keeps this meter's files
    // out of later tests.
    void TearDown() override {
        downloader->joinTransfers();
        connectionHelper::setFolderListing(nullptr);
        FolderParser::clearCache();
    }

    // The meter's three files, put back where a request removed them.
    void refill() {
        // A file still on the disk is left alone, so this can be called before every case. The
        // content is "meter " plus the path, for instance "meter /A.KXL", which the archive tests
        // search for in the zip bytes. The returned 0 is not used.
        link->withModel([](SimulatedMeterModel& m) {
            if (!m.disk().addressOf("/SUB")) m.disk().addFolder("/SUB", created);
            for (const char* path : {"/A.KXL", "/SUB/B.TXT", "/C.TXT"})
                if (!m.disk().addressOf(path)) m.disk().addFile(path, std::string("meter ") + path, created);
            return 0;
        });
    }
    // The whole answer of a file request.
    static std::string fileBytes(Request& request) {
        std::string out;
        // Chunks are asked for by index from 0, waiting up to ten seconds for each, and joined
        // until one comes without bytes.
        for (std::size_t i = 0;; ++i) {
            auto chunk = request.waitFileChunk(i, std::chrono::seconds(10));
            if (!chunk.bytes) {
                // A chunk without bytes must mean a proper end. If the wait ran out or the
                // transfer failed, the test fails here, and the bytes received so far are still
                // returned.
                EXPECT_TRUE(chunk.ended && !chunk.failed);
                return out;
            }
            out += *chunk.bytes;
        }
    }
    // Names come in the fixed order of this list, not in disk order, so the result can be compared
    // with a literal vector. Other files, such as a recording, are not reported.
    std::vector<std::string> onMeter() {
        return link->withModel([](SimulatedMeterModel& m) {
            std::vector<std::string> out;
            for (const char* path : {"/A.KXL", "/SUB/B.TXT", "/C.TXT"})
                if (m.disk().addressOf(path)) out.push_back(path);
            return out;
        });
    }
    // Counts the commands whose text begins with `prefix`: rfind with position 0 can match nowhere
    // but at the start, and the comparison adds 1 or 0. The count covers everything in the link's
    // log, not just the last request.
    std::size_t sent(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& c : link->commands()) n += c.rfind(prefix, 0) == 0;
        return n;
    }
    // Interprets the command and hands back the request, from which the answer or the file is
    // read. The defaults stand for a local client that is not on a WebSocket; no caller together
    // with `websocket` set stands for a channel of periodic requests.
    std::shared_ptr<Request> run(const Json& command, std::optional<std::string> caller = std::string("127.0.0.1"),
                                 bool websocket = false) {
        auto request = std::make_shared<Request>(command, std::move(caller), websocket, websocket);
        request->disableEcho();
        interpreter->interpret_Request(*request);
        return request;
    }

    // Declared first and therefore destroyed last: the interpreter below, whose callback takes its
    // parts from this rig, is gone before it.
    LiveRig rig;
    std::shared_ptr<ModelLink> link;
    std::shared_ptr<TestStore> engine;
    std::shared_ptr<NotingStore> copies;
    std::shared_ptr<Downloader> downloader;
    std::unique_ptr<InterpretInterface> interpreter;
};

// Files are deleted one by one in the order given, and the first failure ends the request without
// undoing what was done. In the third case /A.KXL is deleted, /SUB/B.TXT is refused and /C.TXT is
// not tried, so the last two are left.
TEST_F(MeterFileRemoval, DeletesInOrderUpToTheFirstFileTheMeterKeeps) {
    const std::string ok = "Files deleted successfully";
    const std::vector<std::string> all{"/A.KXL", "/SUB/B.TXT", "/C.TXT"};
    struct Case {
        Json params;
        std::string refuse;  // a file name the meter refuses to delete
        std::string error;   // "" when none
        std::string message;
        // What onMeter() must report afterwards, so it has to follow that method's order and not
        // the order of the request.
        std::vector<std::string> left;
        std::optional<std::string> refusal = "#D,e,?;";  // the meter's answer to `refuse`; none: silence
    };
    // The device may be a number or a text, but "012345" is not read as 12345. A null "path" gives
    // way to "paths", whereas an empty text does not and counts as missing. A list element that is
    // no text is refused under its printed form, here 5. In "/A.KXL;#D,e" the part after the
    // semicolon would be the erase command, and the case demands that every file stays.
    const Case cases[] = {
        {{{"device", "12345"}, {"path", "/A.KXL"}}, "", "", ok, {"/SUB/B.TXT", "/C.TXT"}},
        {{{"device", 12345}, {"path", nullptr}, {"paths", {"/SUB/B.TXT", "/A.KXL"}}}, "", "", ok, {"/C.TXT"}},
        {{{"device", "12345"}, {"path", all}}, "B.TXT", "error deleting file /SUB/B.TXT, is measurement stopped?", "",
         {"/SUB/B.TXT", "/C.TXT"}},
        {{{"device", "12345"}, {"path", all}}, "A.KXL", "error deleting file /A.KXL, is measurement stopped?", "", all,
         std::nullopt},
        {{{"device", "12345"}, {"path", {"/NOPE/X.KXL", "/A.KXL"}}}, "", "error deleting file /NOPE/X.KXL, is measurement stopped?",
         "", all},
        {{{"device", "12345"}, {"path", {5, "/A.KXL"}}}, "", "error deleting file 5, is measurement stopped?", "", all},
        {{{"device", "12345"}, {"path", "/A.KXL;#D,e"}}, "", "error deleting file /A.KXL;#D,e, is measurement stopped?",
         "", all},
        {{{"device", "012345"}, {"path", "/A.KXL"}}, "", "Device not found", "", all},
        {{{"device", "12345"}, {"path", ""}, {"paths", {"/A.KXL"}}}, "", "The \"path\" parameter is missing", "", all},
        {{{"device", "12345"}, {"path", Json::array()}}, "", "The \"path\" parameter is missing", "", all},
        {{{"path", "/A.KXL"}}, "", "The \"device\" parameter is missing", "", all},
        {Json::object(), "", "The \"device\" parameter is missing", "", all},
        {{{"device", "12345"}, {"path", {{"a", 1}}}}, "", unhandled, "", all},
    };
    for (const Case& c : cases) {
        refill();
        // The scripted answers of the previous case would otherwise still be in force and refuse a
        // deletion that this case expects to succeed.
        link->clearAnswers();
        // The answer is tied to the exact command, and that command carries the bare file name:
        // deleting /SUB/B.TXT is sent as "#D,e,B.TXT;". This is why `refuse` holds a name without
        // its folder.
        if (!c.refuse.empty()) link->answerWith("#D,e," + c.refuse + ";", c.refusal);
        const std::size_t before = link->commands().size();
        auto request = run(Json{{"Request", "deleteFiles"}, {"Params", c.params}});
        // Parses the text that goes out to the client, so the checks below cover the serialised
        // answer and not just the object inside the request.
        const Json answer = parseJson(request->get_response_to_send());
        // A missing key reads as "", so a successful case also proves that no StatusMessage was
        // sent.
        EXPECT_EQ(answer.value("StatusMessage", ""), c.error) << toJsonText(c.params);
        EXPECT_EQ(answer.contains("Response") ? answer["Response"].value("message", "") : "", c.message)
            << toJsonText(c.params);
        EXPECT_EQ(onMeter(), c.left) << toJsonText(c.params);
        // A request that names no meter, or no file, sends nothing.
        if (c.error.find("parameter") != std::string::npos || c.error == "Device not found") {
            EXPECT_EQ(link->commands().size(), before) << toJsonText(c.params);
        }
    }
    EXPECT_EQ(sent("#D,e,C.TXT;"), 0u);  // never after a refusal
    EXPECT_TRUE(rig.noted("12345"));
}

// This meter deletes whatever it is told, the file it is recording too; no automatic download
// runs beside the request.
TEST_F(MeterFileRemoval, TheFileBeingRecordedStaysOnTheMeter) {
    // With keepsRecording off, the simulated meter itself would not protect the recording, so what
    // saves it in the cases below is the action's own check. recordAudio adds a sound file to the
    // recording, which has to be protected as well.
    const std::string kxl = link->withModel([](SimulatedMeterModel& m) {
        m.settings().keepsRecording = false;
        m.settings().recordAudio = true;
        m.setMeasuring(true);
        return m.disk().nameOf(*m.recordingFile(false));
    });
    // The sound file shares the recording's name up to the last dot: X.KXL goes with X.WAV.
    const std::string wav = kxl.substr(0, kxl.rfind('.')) + ".WAV";
    // Both files must exist. Losing either one of the pair counts as losing the recording.
    auto recorded = [&] {
        return link->withModel([&](SimulatedMeterModel& m) {
            return m.disk().addressOf("/" + kxl).has_value() && m.disk().addressOf("/" + wav).has_value();
        });
    };
    const std::string stopped = ", is measurement stopped?";
    struct Case {
        Json paths;
        std::string error;
        std::vector<std::string> left;
    };
    // The first case deletes /A.KXL, stops at the recording and so leaves /C.TXT. The second
    // spells the path with an extra slash and a dot part, which must still be recognised as the
    // recording. The third names the sound file first, so nothing at all is deleted.
    const Case cases[] = {
        {{"/A.KXL", "/" + kxl, "/C.TXT"}, "error deleting file /" + kxl + stopped, {"/SUB/B.TXT", "/C.TXT"}},
        {{"//./" + wav}, "error deleting file //./" + wav + stopped, {"/A.KXL", "/SUB/B.TXT", "/C.TXT"}},
        {{"/" + wav, "/A.KXL"}, "error deleting file /" + wav + stopped, {"/A.KXL", "/SUB/B.TXT", "/C.TXT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toJsonText(c.paths));
        refill();
        auto request = run(Json{{"Request", "deleteFiles"}, {"Params", {{"device", "12345"}, {"paths", c.paths}}}});
        EXPECT_EQ(request->get_response()["StatusMessage"], c.error);
        EXPECT_EQ(onMeter(), c.left);
        EXPECT_TRUE(recorded());
    }
    // The refusals have to come before any deletion command goes out, since this meter would obey
    // it. The check has force as long as the simulated recordings have names beginning with L.
    EXPECT_EQ(sent("#D,e,L"), 0u);

    // Answers that do not tell which file is recorded keep every file.
    refill();
    // The reply to the question "#7,LB;" is replaced by one that names no file. Even /A.KXL, which
    // is not being recorded, is then refused.
    link->answerWith("#7,LB;", "#7,XX;");
    auto request = run(Json{{"Request", "deleteFiles"}, {"Params", {{"device", "12345"}, {"path", "/A.KXL"}}}});
    EXPECT_EQ(request->get_response()["StatusMessage"], "error deleting file /A.KXL" + stopped);
    EXPECT_EQ(onMeter(), (std::vector<std::string>{"/A.KXL", "/SUB/B.TXT", "/C.TXT"}));
    // Left in place, the scripted reply would make the deletion below fail too, although the
    // measurement has ended.
    link->clearAnswers();

    // Once the measurement has stopped, the file is an ordinary one.
    link->withModel([](SimulatedMeterModel& m) {
        m.setMeasuring(false);
        return 0;
    });
    request = run(Json{{"Request", "deleteFiles"}, {"Params", {{"device", "12345"}, {"paths", {"/" + kxl, "/" + wav}}}}});
    EXPECT_EQ(request->get_response()["Response"]["message"], "Files deleted successfully");
    EXPECT_FALSE(recorded());
}

// A deletion on the meter also has to reach the automatic download's store. The row already marked
// "deleted" disappears, the row whose copy is still held keeps its status, and the listing loses
// both paths.
TEST_F(MeterFileRemoval, TheEngineForgetsEachDeletedFile) {
    const auto removedCopy = insert({.path = "/A.KXL", .status = "deleted"}, false);
    const auto keptCopy = insert({.path = "/C.TXT"});
    engine->devFiles["12345"] = {{"/A.KXL", 12, "x"}, {"/SUB/B.TXT", 16, "x"}, {"/C.TXT", 13, "x"}};
    // Uses the old request name "deleteFile", which is still served and does the same work but
    // adds a warning to the answer.
    auto request = run(Json{{"Request", "deleteFile"}, {"Params", {{"device", "12345"}, {"path", {"/A.KXL", "/C.TXT"}}}}});
    EXPECT_EQ(request->get_response()["Response"]["message"], "Files deleted successfully");
    EXPECT_EQ(request->get_response()["warnings"], "Action name 'deleteFile' is deprecated, use deleteFiles instead");
    EXPECT_EQ(status(removedCopy), std::nullopt);
    EXPECT_EQ(status(keptCopy), "downloaded");  // the store still holds its copy
    EXPECT_EQ(engine->devFiles["12345"], (std::vector<Listed>{{"/SUB/B.TXT", 16, "x"}}));

    // The engine has no listing of the meter: its failure is logged, the deletion stands.
    engine->devFiles.clear();
    // Opened just before the request, so that the ERROR message expected below belongs to this
    // deletion and not to the one above.
    LogCapture log;
    request = run(Json{{"Request", "deleteFiles"}, {"Params", {{"device", "12345"}, {"path", "/SUB/B.TXT"}}}});
    EXPECT_EQ(request->get_response()["Response"]["message"], "Files deleted successfully");
    EXPECT_TRUE(onMeter().empty());
    EXPECT_FALSE(log.messages("ERROR").empty());
}

// "#D,e;" coming back means done and "#D,e,?;" means refused. Silence or an unrelated answer
// proves neither, so the request then ends with status "ok" and a warning, without the message
// that the directory was erased.
TEST_F(MeterFileRemoval, EraseReportsWhatTheMeterAnswered) {
    struct Case {
        std::optional<std::string> answer;  // none: the meter stays silent
        std::string error;
        std::string warning;
        std::string message;
        bool erased;
    };
    const std::string slow = "Erasing disk may take a while, device might be unresponsive";
    const Case cases[] = {
        {"#D,e;", "", "", "Working directory erased", true},
        {"#D,e,?;", "error erasing working directory, is measurement stopped?", "", "", false},
        {std::nullopt, "", slow, "", false},
        {"#D,x;", "", slow, "", false},
    };
    for (const Case& c : cases) {
        refill();
        // An empty optional is unequal to the text, so the silent case is scripted as well. Only
        // the case of the plain "#D,e;" reaches the model and really empties the disk.
        link->clearAnswers();
        // The model erases for real; any other answer leaves the disk as it is.
        if (c.answer != "#D,e;") link->answerWith("#D,e;", c.answer);
        auto request = run(Json{{"Request", "eraseDisk"}, {"Params", {{"device", 12345}}}});
        const Json answer = parseJson(request->get_response_to_send());
        const std::string label = c.answer.value_or("silence");
        EXPECT_EQ(answer["Status"], c.error.empty() ? "ok" : "error") << label;
        EXPECT_EQ(answer.value("StatusMessage", ""), c.error) << label;
        EXPECT_EQ(answer.value("warnings", ""), c.warning) << label;
        EXPECT_EQ(answer.contains("Response") ? answer["Response"].value("message", "") : "", c.message) << label;
        EXPECT_EQ(onMeter().empty(), c.erased) << label;
    }
    EXPECT_TRUE(rig.noted("12345"));

    const std::size_t before = link->commands().size();
    // A device of 0 is treated like a missing one, while "999" is a proper serial with no meter
    // attached. Neither may lead to a command, which the count after the loop confirms.
    for (const Json& params : {Json::object(), Json{{"device", "999"}}, Json{{"device", 0}}}) {
        const Json answer = parseJson(run(Json{{"Request", "eraseDisk"}, {"Params", params}})->get_response_to_send());
        // contains() is asked first because the first `params` has no "device" key to read.
        EXPECT_EQ(answer["StatusMessage"], params.contains("device") && params["device"] == "999"
                                               ? "Device not found"
                                               : "The \"device\" parameter is missing")
            << toJsonText(params);
    }
    EXPECT_EQ(link->commands().size(), before);
}

// One file named in several spellings is one entry, with the meter's bytes and date: a second
// entry of its name would be extracted over the first.
TEST_F(MeterFileRemoval, ArchiveHoldsEachFileOnceDatedAsOnTheMeter) {
    // Six paths give three entries: "//A.KXL", "/A.KXL", "/./A.KXL" and "A.KXL" all come down to
    // A.KXL. Entries keep the order of first mention, hence A.KXL, C.TXT, SUB/B.TXT.
    const std::vector<std::string> files{"//A.KXL", "/C.TXT", "/A.KXL", "/./A.KXL", "A.KXL", "/SUB//./B.TXT"};
    auto request = run(Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", files}}}});
    ASSERT_TRUE(request->isFile());
    const std::string zip = fileBytes(*request);
    // Zip fields are little-endian, low byte first: the bytes AA B1 read as 0xB1AA. Going through
    // unsigned char keeps a byte above 0x7F from turning into a negative number, and at() throws
    // if the archive is too short.
    auto le16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(zip.at(at)) | static_cast<unsigned char>(zip.at(at + 1)) << 8);
    };
    // The local headers in order: name and date of each.
    std::vector<std::string> names;
    const std::string local("PK\x03\x04", 4);
    // 2023-11-14 22:13:20, the files' creation on the meter.
    const unsigned time = (22u << 11) | (13u << 5) | 10u, date = (43u << 9) | (11u << 5) | 14u;
    // A local header has 30 fixed bytes followed by the name, whose length stands at offset 26.
    // Searching the raw bytes for the signature works here because the short text contents cannot
    // contain it.
    for (std::size_t at = zip.find(local); at != std::string::npos; at = zip.find(local, at + 4)) {
        names.push_back(zip.substr(at + 30, le16(at + 26)));
        // The general-purpose flags: bit 3 says that sizes and checksum follow the data, bit 11
        // that the name is UTF-8. Together they are 0x0008 + 0x0800 = 0x0808.
        EXPECT_EQ(le16(at + 6), 0x0808u) << names.back();
        // Zip times count in steps of two seconds, so 20 seconds are stored as 10. In the date the
        // years count from 1980, which makes 2023 the 43 above.
        EXPECT_EQ(le16(at + 10), time) << names.back();
        EXPECT_EQ(le16(at + 12), date) << names.back();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A.KXL", "C.TXT", "SUB/B.TXT"}));
    // The first and the last occurrence being the same means the content is there once. Both
    // searches would also agree on npos, which the next line rules out. Finding plain text at all
    // relies on the entries being stored uncompressed.
    EXPECT_EQ(zip.find("meter /A.KXL"), zip.rfind("meter /A.KXL"));
    EXPECT_NE(zip.find("meter /A.KXL"), std::string::npos);
    EXPECT_NE(zip.find("meter /SUB/B.TXT"), std::string::npos);

    // A meter that is not connected: its copies carry the dates the store keeps with them.
    {
        std::lock_guard lock(copies->m);
        copies->copies["99999/X.TXT"] = "stored X";
        // An odd second on purpose: 13 is halved to 6 in the header and so reads back as 00:00:12.
        copies->dates["99999/X.TXT"] = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::seconds(13);
    }
    request = run(Json{{"Request", "downloadFiles"}, {"Params", {{"device", "99999"}, {"files", {"//X.TXT", "/X.TXT"}}}}});
    ASSERT_TRUE(request->isFile());
    const std::string stored = fileBytes(*request);
    // Starts behind the signature of the first header, so any hit would be a second entry.
    ASSERT_EQ(stored.find(local, 4), std::string::npos) << "one entry";
    EXPECT_EQ(stored.substr(30, 5), "X.TXT");
    auto at16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(stored.at(at)) | static_cast<unsigned char>(stored.at(at + 1)) << 8);
    };
    EXPECT_EQ(at16(10), 6u);  // 00:00:12
    // 2024 - 1980 = 44, then month 3 and day 1.
    EXPECT_EQ(at16(12), (44u << 9) | (3u << 5) | 1u);
    EXPECT_NE(stored.find("stored X"), std::string::npos);
}

TEST_F(MeterFileRemoval, ArchiveNamesNeverClimbAndOddPathsAreNeverLookedUp) {
    struct Case {
        std::string path;
        std::string name;
    };
    // Dot parts are dropped, not resolved: "/SUB/./../B.TXT" becomes SUB/B.TXT and not B.TXT. A
    // backslash turns into an underscore, which leaves "a_.._b" as one harmless-looking name with
    // no folder in it. A path of which nothing remains is called "_".
    const Case names[] = {
        {"/A.KXL", "A.KXL"},           {"/SUB/B.TXT", "SUB/B.TXT"},   {"/../../etc/passwd", "etc/passwd"},
        {"/SUB/./../B.TXT", "SUB/B.TXT"}, {"//A.KXL", "A.KXL"},      {"", "_"},
        {"/..", "_"},                 {"/a\\..\\b", "a_.._b"},       {"C.TXT", "C.TXT"},
    };
    for (const Case& c : names) EXPECT_EQ(downloadMultiple::zipEntryName(c.path), c.name) << c.path;
    // A missing leading slash is accepted, as "C.TXT" shows. The next list holds what is not: an
    // empty path, empty parts from doubled or final slashes, and the parts "." and "..".
    for (const char* path : {"/A.KXL", "/SUB/B.TXT", "C.TXT"}) EXPECT_FALSE(downloadMultiple::hasUnsafeParts(path)) << path;
    for (const char* path : {"", "/", "//A.KXL", "/SUB/../A.KXL", "/./A.KXL", "../A.KXL", "/SUB/", "/SUB/.."})
        EXPECT_TRUE(downloadMultiple::hasUnsafeParts(path)) << path;

    // A climbing path is unavailable even where the meter and the store hold the file it reaches.
    copies->copies["12345/../A.KXL"] = "stored";
    const std::vector<std::string> files{"/SUB/B.TXT", "/SUB/../A.KXL", "/../A.KXL"};
    // Without "omit" a single unavailable path refuses the whole archive. With it, the two
    // climbing paths are left out and /SUB/B.TXT is delivered alone.
    auto refused = run(Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", files}}}});
    EXPECT_FALSE(refused->isFile());
    auto request =
        run(Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", files}, {"omit", true}}}});
    ASSERT_TRUE(request->isFile());
    const std::string zip = fileBytes(*request);
    EXPECT_NE(zip.find("meter /SUB/B.TXT"), std::string::npos);
    EXPECT_EQ(zip.find("meter /A.KXL"), std::string::npos);
    EXPECT_EQ(zip.find("stored"), std::string::npos);
    // Covers the entire archive, entry names as well as contents.
    EXPECT_EQ(zip.find(".."), std::string::npos);
    std::lock_guard lock(copies->m);
    for (const std::string& asked : copies->asked) EXPECT_EQ(asked.find(".."), std::string::npos) << asked;
}

TEST_F(MeterFileRemoval, AChannelNeverStartsAFileTransfer) {
    // Four request names that lead to a file, each with parameters of its own form, so that the
    // refusal is proved for each of them and not for one shared path.
    const Json requests[] = {
        Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", {"/A.KXL"}}}}},
        Json{{"Request", "downloadFileList"}, {"Params", {{"device", "12345"}, {"files", {"/A.KXL"}}}}},
        Json{{"Request", "downloadCurrentFile"}, {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", "/A.KXL"}}}},
        Json{{"Request", "downloadFile"}, {"Params", {{"device", "12345"}, {"mode", "current"}, {"value", "KXL"}}}},
    };
    for (const Json& command : requests) {
        const std::size_t before = link->commands().size();
        // No caller address, but the WebSocket flag is set: this is how a channel's own request
        // looks. The refusal must come before the meter is asked for anything, hence the
        // comparison of the command count.
        auto request = run(command, std::nullopt, true);
        EXPECT_FALSE(request->isFile()) << toJsonText(command);
        EXPECT_EQ(parseJson(request->get_response_to_send())["StatusMessage"],
                  "Files cannot be downloaded through a channel")
            << toJsonText(command);
        EXPECT_EQ(link->commands().size(), before) << toJsonText(command);
    }
    // The same request from a WebSocket client is served.
    auto direct = run(requests[0], std::string("127.0.0.1"), true);
    EXPECT_TRUE(direct->isFile());
    // The small file has no chunk 1000, so this waits for the transfer to end, ten seconds at
    // most. The result is not needed.
    direct->waitFileChunk(1000, std::chrono::seconds(10));
}

}  // namespace meterFileRemoval
}  // namespace tavrix::test
