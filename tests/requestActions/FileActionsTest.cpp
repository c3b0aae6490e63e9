// The meter file requests over in-process simulated meters, with a store of the test's own:
// which copy serves a file, the availability check of a multi-file download, and the checks
// made before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "files/Downloader.h"
#include "files/FolderParser.h"
#include "requestActions/GetDeviceFiles.h"
#include "requestActions/LiveActionRig.h"
#include "requestActions/downloadFileAction.h"
#include "requestActions/downloadMultiple.h"
#include "support/Eventually.h"

namespace tavrix::test {
namespace {

// One fixed time for the files the tests add, so that no listing or look-up depends on the clock.
const auto created = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// Copies the test puts in; every look-up is noted.
class FakeStore : public StoreLookupInterface {
public:
    // The key is the serial followed directly by the path, "12345" and "/A.KXL" giving
    // "12345/A.KXL". The Entry is ignored, so a copy counts as the meter's file whatever the size
    // or date of that file. The methods lock because transfers can call them while the test is
    // running on.
    bool isFileDownloaded(const std::string& serial, const std::string& path, const Entry&) override {
        std::lock_guard lock(m);
        asked.insert(serial + path);
        return copies.count(serial + path) > 0;
    }
    std::string getDownloadedFile(const std::string& serial, const std::string& path, const Entry&) override {
        std::lock_guard lock(m);
        auto it = copies.find(serial + path);
        if (it == copies.end()) throw std::runtime_error("gettingNonExistingFile");
        return it->second;
    }
    // A claimed size wins over the length of the copy, so a test can announce 2 GiB for a copy of
    // eight bytes. Without a claim the real length is given, and without a copy it fails as
    // getDownloadedFile does.
    long long downloadedFileSize(const std::string& serial, const std::string& path, const Entry&) override {
        std::lock_guard lock(m);
        auto it = sizes.find(serial + path);
        if (it != sizes.end()) return it->second;
        auto copy = copies.find(serial + path);
        if (copy == copies.end()) throw std::runtime_error("gettingNonExistingFile");
        return static_cast<long long>(copy->second.size());
    }
    void readDownloadedFile(const std::string& serial, const std::string& path, long long offset,
                            const std::function<void(std::string)>& piece, const Entry& entry) override {
        // The base class reads first and hands its pieces on, so a failure set by
        // failReadsAfterCopy comes after the bytes have gone out. The lock is taken only
        // afterwards: the base gets the copy through the overrides above, which lock the same
        // mutex, and a std::mutex must not be locked twice by one thread.
        StoreLookupInterface::readDownloadedFile(serial, path, offset, piece, entry);
        std::lock_guard lock(m);
        if (failReadsAfterCopy) throw std::runtime_error("the store disk failed");
    }
    std::mutex m;
    std::map<std::string, std::string> copies;
    std::map<std::string, long long> sizes;  // sizes claimed instead of the copies' own
    std::set<std::string> asked;
    bool failReadsAfterCopy = false;
};

std::uint16_t zipEntries(const std::string& zip) {
    // The end record of a zip without a comment takes 22 bytes and holds the total number of
    // entries at its offset 10, which is 12 bytes before the end, low byte first: 2 and 0 give 2 +
    // 0 * 256 = 2. The casts keep a byte above 127 from turning negative. The caller has to pass
    // at least 12 bytes.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(zip[zip.size() - 12]) |
                                      static_cast<unsigned char>(zip[zip.size() - 11]) << 8);
}

class FileActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cache of listings belongs to FolderParser and not to the fixture. Tests reuse the
        // serial 12345, so a listing left over from one of them could answer for the meter of the
        // next.
        FolderParser::clearCache();
        links = rig.attachMeters("677", {"12345"});
        links[0]->withModel([](SimulatedMeterModel& m) {
            m.settings().padOddFileReads = true;  // as the meters do
            // Seven bytes, an odd length: a padding byte that got through would show in the bodies
            // compared below.
            m.disk().addFile("/A.KXL", "meter A", created);
            m.disk().addFolder("/SUB", created);
            m.disk().addFile("/SUB/B.TXT", "meter B", created);
            return 0;
        });
        store = std::make_shared<FakeStore>();
        downloader = std::make_shared<Downloader>(nullptr, nullptr, [](auto) {});
        // Both download actions share this downloader and this store, so a test changes what is
        // served through the store member. The lambda takes services by value because it is a
        // local of SetUp.
        FileServices services{downloader, store};
        interpreter = std::make_unique<InterpretInterface>([this, services] {
            return std::vector<std::shared_ptr<Action>>{std::make_shared<GetDeviceFiles>(rig.dsc, rig.sources()),
                                                       std::make_shared<downloadFileAction>(services, rig.sources()),
                                                       std::make_shared<downloadMultiple>(services, rig.sources())};
        });
    }
    void TearDown() override {
        // A test may end with a transfer still running, for instance after its client left. It has
        // to finish before the members it works with are destroyed.
        downloader->joinTransfers();
        FolderParser::clearCache();
    }

    // A file answer may still be filling when this returns; its bytes are collected with body() or
    // waitFileChunk. The caller is always the local machine, so no test here needs a token.
    std::shared_ptr<Request> run(const Json& command) {
        auto request = std::make_shared<Request>(command, std::string("127.0.0.1"));
        request->disableEcho();
        interpreter->interpret_Request(*request);
        return request;
    }
    // Joins the chunks by their index until one comes without bytes. If the answer has ended, the
    // result is what arrived, with "<failed>" behind it when it ended failed; if it has not, the
    // chunk took longer than ten seconds and "<timeout>" is added. Tests recognise a failure by
    // these last eight characters or by any "<", so file contents used with them must not hold
    // that character.
    static std::string body(Request& request) {
        std::string out;
        for (std::size_t i = 0;; ++i) {
            auto chunk = request.waitFileChunk(i, std::chrono::seconds(10));
            if (chunk.bytes) out += *chunk.bytes;
            else if (chunk.ended) return chunk.failed ? out + "<failed>" : out;
            else return out + "<timeout>";
        }
    }
    static Json params(Json p) { return p; }

    // Declared first and so destroyed last, after the interpreter whose actions were built on its
    // sources.
    LiveRig rig;
    std::vector<std::shared_ptr<ModelLink>> links;
    std::shared_ptr<FakeStore> store;
    std::shared_ptr<Downloader> downloader;
    std::unique_ptr<InterpretInterface> interpreter;
};

TEST_F(FileActionsTest, SingleFileFromStoreOrMeter) {
    // The copy and the meter's file differ in their text, so the body tells which of the two was
    // served. /SUB/B.TXT has no copy and has to come from the meter.
    store->copies["12345/A.KXL"] = "stored A";
    struct Case {
        Json params;
        std::string body;  // "" with `error` set: a JSON answer
        std::string error;
    };
    // The offset counts in the copy that serves: 2 into "stored A" leaves "ored A", while "force"
    // passes over the store and 1 into "meter A" leaves "eter A". An offset of 9 lies beyond the
    // eight bytes of the copy and is refused. The device may be sent as a number or as text, but
    // "kxl" in lower case is not taken for "KXL".
    const Case cases[] = {
        {{{"device", "12345"}, {"mode", "byPath"}, {"value", "/A.KXL"}}, "stored A", ""},
        {{{"device", 12345}, {"mode", "byPath"}, {"value", "/A.KXL"}, {"offset", 2}}, "ored A", ""},
        {{{"device", "12345"}, {"mode", "byPath"}, {"value", "/A.KXL"}, {"force", true}, {"offset", 1}}, "eter A", ""},
        {{{"device", "12345"}, {"mode", "byPath"}, {"value", "/SUB/B.TXT"}}, "meter B", ""},
        {{{"device", "12345"}, {"mode", "byPath"}, {"value", "/A.KXL"}, {"offset", 9}}, "", "The \"offset\" parameter is not valid"},
        {{{"device", "12345"}, {"mode", "byPath"}, {"value", "/SUB/B.TXT"}, {"offset", true}}, "", "The \"offset\" parameter is not valid"},
        {{{"mode", "byPath"}, {"value", "/A.KXL"}}, "", "The \"device\" parameter is missing"},
        {{{"device", "999"}, {"mode", "byPath"}, {"value", "/SUB/B.TXT"}}, "", "Device not found"},
        {{{"device", "12345"}, {"mode", "byPath"}, {"value", "/NONE.KXL"}}, "", "File /NONE.KXL is neither on device 12345 nor in the store"},
        {{{"device", "12345"}, {"value", "/A.KXL"}}, "", "The \"mode\" parameter must be \"byPath\" or \"current\""},
        {{{"device", "12345"}, {"mode", "current"}, {"value", "kxl"}}, "", "in mode current value must be \"KXL\" or \"WAV\""},
        {{{"device", "12345"}, {"mode", "current"}, {"value", "KXL"}}, "", "No file is being recorded"},
    };
    for (const Case& c : cases) {
        auto request = run(Json{{"Request", "downloadFile"}, {"Params", c.params}});
        if (c.error.empty()) {
            ASSERT_TRUE(request->isFile()) << toJsonText(c.params) << request->get_response_to_send();
            EXPECT_EQ(body(*request), c.body) << toJsonText(c.params);
        } else {
            // A refusal has to come before the file answer begins, since after that there is no
            // JSON message left to carry the reason.
            EXPECT_FALSE(request->isFile()) << toJsonText(c.params);
            const Json answer = parseJson(request->get_response_to_send());
            EXPECT_EQ(answer.value("StatusMessage", ""), c.error) << toJsonText(c.params);
        }
    }
}

TEST_F(FileActionsTest, MultiFileAvailability) {
    store->copies["12345/OLD.KXL"] = "stored old";
    store->copies["12345/A.KXL"] = "stored A";
    const std::string refused =
        "Error preparing download, some files are not available set omit to download available files";
    struct Case {
        Json params;
        bool served;
    };
    // /A.KXL is on the meter and in the store, /OLD.KXL in the store alone, /NONE.KXL nowhere.
    // With "force" the store no longer counts, so /OLD.KXL becomes unavailable and the request is
    // refused unless "omit" drops it. "omit" may be sent as 1, but it does not help when no file
    // at all is left, nor when the device is missing or unknown.
    const Case cases[] = {
        {{{"device", "12345"}, {"files", {"/A.KXL", "/OLD.KXL"}}}, true},
        {{{"device", "12345"}, {"files", {"/A.KXL", "/OLD.KXL"}}, {"force", true}}, false},
        {{{"device", "12345"}, {"files", {"/A.KXL", "/OLD.KXL"}}, {"force", true}, {"omit", true}}, true},
        {{{"device", "12345"}, {"files", {"/A.KXL", "/NONE.KXL"}}}, false},
        {{{"device", "12345"}, {"files", {"/A.KXL", "/NONE.KXL"}}, {"omit", 1}}, true},
        {{{"device", "12345"}, {"files", {"/NONE.KXL"}}, {"omit", true}}, false},
        {{{"files", {"/A.KXL"}}}, false},
        {{{"device", "999"}, {"files", {"/A.KXL"}}, {"force", true}, {"omit", true}}, false},
    };
    for (const Case& c : cases) {
        auto request = run(Json{{"Request", "downloadFiles"}, {"Params", c.params}});
        EXPECT_EQ(request->isFile(), c.served) << toJsonText(c.params) << request->get_response_to_send();
        if (c.served) {
            EXPECT_EQ(body(*request).find("<"), std::string::npos);  // ended, not failed
        } else {
            EXPECT_NE(request->get_response_to_send().find(refused), std::string::npos) << toJsonText(c.params);
        }
    }
    // An empty list is refused with a text of its own, not as files that are unavailable.
    auto missing = run(Json{{"Request", "downloadFileList"}, {"Params", {{"device", "12345"}, {"files", Json::array()}}}});
    EXPECT_NE(missing->get_response_to_send().find("Missing files to download param"), std::string::npos);
}

TEST_F(FileActionsTest, ArchiveTakesStoreCopiesFirstAndLeavesOutWhatIsMissing) {
    store->copies["12345/A.KXL"] = "stored A";
    auto request = run(Json{{"Request", "downloadFiles"},
                            {"Params", {{"device", "12345"}, {"files", {"/A.KXL", "/NONE.KXL", "/SUB/B.TXT"}}, {"omit", true}}}});
    ASSERT_TRUE(request->isFile());
    const std::string zip = body(*request);
    // The store copy and the meter's file, in request order; the missing one has no entry.
    const auto a = zip.find("A.KXL");
    const auto b = zip.find("SUB/B.TXT");
    ASSERT_TRUE(a != std::string::npos && b != std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_EQ(zip.find("NONE.KXL"), std::string::npos);
    // The count from the end record also rules out an entry without contents for the missing file.
    EXPECT_EQ(zipEntries(zip), 2);
    // The contents can be searched for as plain text because the entries are stored uncompressed.
    EXPECT_NE(zip.find("stored A"), std::string::npos);
    EXPECT_NE(zip.find("meter B"), std::string::npos);
    EXPECT_EQ(zip.find("meter A"), std::string::npos);
    // The end record has to be the very last thing in the archive: any byte behind it would move
    // its signature away from this place.
    EXPECT_EQ(zip.substr(zip.size() - 22, 4), std::string("PK\x05\x06", 4));
}

// An archive that cannot be made whole ends failed, without the central directory that would
// call it whole, and its failure names the file.
TEST_F(FileActionsTest, AnArchiveThatCannotBeMadeWholeEndsFailedNamingTheFile) {
    store->copies["12345/A.KXL"] = "stored A";
    store->failReadsAfterCopy = true;
    // /SUB/B.TXT comes from the meter and goes through. /A.KXL stands second, so it fails when the
    // archive already holds a good entry, and the failure has to name it and not the first file.
    auto request = run(Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", {"/SUB/B.TXT", "/A.KXL"}}}}});
    ASSERT_TRUE(request->isFile());
    std::string zip = body(*request);
    EXPECT_EQ(zip.substr(zip.size() - 8), "<failed>");
    // These four bytes open each entry of the central directory.
    EXPECT_EQ(zip.find("PK\x01\x02"), std::string::npos);
    EXPECT_NE(request->fileFailure().find("/A.KXL"), std::string::npos) << request->fileFailure();
    EXPECT_NE(request->fileFailure().find("the store disk failed"), std::string::npos) << request->fileFailure();
    // In the second part /A.KXL has to be served whole, so that the failure belongs to /BIG.KXL.
    store->failReadsAfterCopy = false;

    // A meter that hangs up in the middle of the second file.
    links[0]->withModel([](SimulatedMeterModel& m) {
        // 64 * 32768 bytes are 2 MiB, enough for the transfer to be still under way when the link
        // is pulled out.
        m.disk().addFile("/BIG.KXL", std::string(64 * 32768, 'b'), created);
        return 0;
    });
    request = run(Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", {"/A.KXL", "/BIG.KXL", "/SUB/B.TXT"}}}}});
    ASSERT_TRUE(request->isFile());
    // Waits for a second chunk, as they count from 0, so that the link is not pulled out before
    // the archive has begun.
    ASSERT_TRUE(request->waitFileChunk(1, std::chrono::seconds(10)).bytes);
    links[0]->pullOut();
    zip = body(*request);
    EXPECT_EQ(zip.substr(zip.size() - 8), "<failed>");
    EXPECT_LT(zip.size(), 64u * 32768);
    EXPECT_EQ(zip.find("PK\x01\x02"), std::string::npos);
    // The archive stops at the file that failed and does not go on to the next one.
    EXPECT_EQ(zip.find("SUB/B.TXT"), std::string::npos);
    EXPECT_NE(request->fileFailure().find("/BIG.KXL"), std::string::npos) << request->fileFailure();
}

// The headers of a download: its type, and its length where it is known before it starts.
TEST_F(FileActionsTest, DownloadsCarryTheirTypeAndLength) {
    store->copies["12345/A.KXL"] = "stored A";
    struct Case {
        Json command;
        std::string type;
    };
    // The type follows the extension of a single file: KXL is sent as plain bytes, TXT as text. An
    // archive is a zip whatever it holds.
    const Case cases[] = {
        {Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", {"/A.KXL", "/SUB/B.TXT"}}}}}, "application/zip"},
        {Json{{"Request", "downloadCurrentFile"}, {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", "/A.KXL"}, {"offset", 2}}}},
         "application/octet-stream"},
        {Json{{"Request", "downloadCurrentFile"}, {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", "/SUB/B.TXT"}, {"offset", 1}}}},
         "text/plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toJsonText(c.command));
        auto request = run(c.command);
        ASSERT_TRUE(request->isFile());
        // getHeader hands out one header per call and nothing once they are used up, so they are
        // collected here before the checks.
        std::map<std::string, std::string> headers;
        while (auto h = request->getHeader()) headers[h->first] = h->second;
        const std::string got = body(*request);
        EXPECT_EQ(got.find("<"), std::string::npos) << got;
        EXPECT_EQ(headers["Content-Type"], c.type);
        // With an offset the length is that of the rest: "stored A" from 2 and "meter B" from 1
        // both announce 6.
        EXPECT_EQ(headers["Content-Length"], std::to_string(got.size()));
    }
}

TEST_F(FileActionsTest, ListingNotesUseAndReportsEachMeter) {
    // The device is sent as a number here, and the type filter leaves /A.KXL out of the listing.
    auto request = run(Json{{"Request", "getFileList"}, {"Params", {{"devices", {12345}}, {"types", {"TXT"}}}}});
    EXPECT_TRUE(rig.noted("12345"));
    const Json answer = request->get_response();
    ASSERT_EQ(answer["Response"].size(), 1u);
    EXPECT_EQ(answer["Response"][0]["files"][0]["name"], "/SUB/B.TXT");
    EXPECT_EQ(answer["Response"][0]["files"].size(), 1u);
    // A read that fails fails no answer: the meter is listed with its last complete listing,
    // marked, and nothing it records is known.
    links[0]->answerWith("#D,d,?;", std::nullopt);
    request = run(Json{{"Request", "getFileList"}, {"Params", {{"types", {"TXT"}}}}});
    EXPECT_EQ(request->get_response()["Status"], "ok") << request->get_response_to_send();
    ASSERT_EQ(request->get_response()["Response"].size(), 1u);
    const Json& known = request->get_response()["Response"][0];
    EXPECT_EQ(known["files"], answer["Response"][0]["files"]);
    EXPECT_EQ(known["stale"], true);
    // Null means that it is not known what the meter records; an empty array would say that it
    // records nothing.
    EXPECT_EQ(known["recording"], nullptr);
    // Without any complete listing, what is known is no file.
    FolderParser::clearCache();
    // The meter's answer is still the one that fails, so with the cache gone there is no older
    // listing to fall back on. The meter stays in the answer all the same, marked stale.
    request = run(Json{{"Request", "getFileList"}});
    ASSERT_EQ(request->get_response()["Response"].size(), 1u);
    EXPECT_EQ(request->get_response()["Response"][0]["files"], Json::array());
    EXPECT_EQ(request->get_response()["Response"][0]["stale"], true);
}

// Each meter's listing names the files it records, as the listing's paths read, so a page can
// mark them and keep them from deletion whatever the store copies; null when the meter's
// answers do not tell.
TEST_F(FileActionsTest, ListingNamesTheFilesTheMeterRecords) {
    // Clears the cache so that each call sees the meter as the test has just set it up. It returns
    // the meter's whole object, or null when the answer lists none, so that the checks that follow
    // fail instead of indexing an empty array.
    const auto recordingOf = [&](const char* mode) {
        FolderParser::clearCache();
        const Json answer = run(Json{{"Request", "getFileList"}, {"Params", {{"mode", mode}}}})->get_response();
        EXPECT_EQ(answer["Response"].size(), 1u) << toJsonText(answer);
        return answer["Response"].empty() ? Json() : answer["Response"][0];
    };
    EXPECT_EQ(recordingOf("tree")["recording"], Json::array());

    links[0]->withModel([](SimulatedMeterModel& m) {
        // Set before the measurement starts, so that the recording has a WAV file beside its KXL
        // file.
        m.settings().recordAudio = true;
        m.setMeasuring(true);
        return 0;
    });
    Json meter = recordingOf("tree");
    EXPECT_EQ(meter["recording"], (Json{"/L0001.KXL", "/L0001.WAV"}));
    // The tree holds them where the paths point; the other keys stay as they were.
    std::vector<std::string> atRoot;
    // In the tree the files of the root stand under "." with their bare names, while "recording"
    // gives whole paths: "L0001.KXL" here is "/L0001.KXL" there. They are sorted because their
    // order is not what is checked.
    for (const Json& f : meter["files"]["."]) atRoot.push_back(f["name"].get<std::string>());
    std::sort(atRoot.begin(), atRoot.end());
    EXPECT_EQ(atRoot, (std::vector<std::string>{"A.KXL", "L0001.KXL", "L0001.WAV"}));
    EXPECT_EQ(meter["serial"], "12345");
    meter = recordingOf("flat");
    EXPECT_EQ(meter["recording"], (Json{"/L0001.KXL", "/L0001.WAV"}));

    // From this answer the meter's state cannot be told. The result has to be null and not an
    // empty array, which a page would take as leave to delete a file that is still being written;
    // the files themselves are listed as before.
    links[0]->answerWith("#7,LB;", "#7,XX;");
    meter = recordingOf("tree");
    EXPECT_TRUE(meter["recording"].is_null()) << toJsonText(meter);
    EXPECT_FALSE(meter["files"]["."].empty());
}

TEST_F(FileActionsTest, APathNamedAgainIsArchivedOnce) {
    store->copies["12345/A.KXL"] = std::string(200 * 1024, 'a');
    auto request = run(Json{{"Request", "downloadFiles"},
                            {"Params", {{"device", "12345"}, {"files", {"/A.KXL", "/SUB/B.TXT", "/A.KXL", "/A.KXL"}}}}});
    ASSERT_TRUE(request->isFile());
    const std::string zip = body(*request);
    // Stops here if the archive is too short, as zipEntries indexes back from the end without a
    // check.
    ASSERT_GT(zip.size(), 22u);
    EXPECT_EQ(zipEntries(zip), 2);
    // The contents take 204800 and 7 bytes. Each of the two entries adds a local header of 30, a
    // data descriptor of 16 and a central header of 46, together 184. The names "A.KXL" and
    // "SUB/B.TXT", 5 and 9 long, are written twice, which makes 28, and the end record takes 22.
    // That gives 205041; a repeated /A.KXL would add more than 200 KiB.
    EXPECT_EQ(zip.size(), 200u * 1024 + 7 + 2 * (30 + 16 + 46) + 2 * (5 + 9) + 22);
}

TEST_F(FileActionsTest, AnArchivePast4GiBIsRefusedBeforeItStarts) {
    store->copies["12345/A.KXL"] = "stored A";
    store->copies["12345/OLD.KXL"] = "stored old";
    struct Case {
        long long a, old;
        bool refused;
    };
    const long long gib = 1024LL * 1024 * 1024;
    // The sizes are claims, so no large data is needed. 2 + 2 and 4 + 0 GiB both reach 4294967296
    // bytes, one more than the 32-bit fields of a plain zip can hold, and are refused; 2 + 1 GiB
    // fits and starts. The second case shows that a single file can be enough.
    for (const Case& c : {Case{2 * gib, 2 * gib, true}, Case{4 * gib, 0, true}, Case{2 * gib, gib, false}}) {
        store->sizes["12345/A.KXL"] = c.a;
        store->sizes["12345/OLD.KXL"] = c.old;
        auto request = run(Json{{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", {"/A.KXL", "/OLD.KXL"}}}}});
        if (c.refused) {
            EXPECT_FALSE(request->isFile()) << c.a << " " << c.old;
            EXPECT_EQ(parseJson(request->get_response_to_send()).value("StatusMessage", ""),
                      "The archive would exceed 4 GiB");
        } else {
            // The length announced is the sizes claimed: copies that turn out shorter cannot
            // make it, and the answer ends broken rather than short and whole.
            ASSERT_TRUE(request->isFile());
            const std::string zip = body(*request);
            EXPECT_EQ(zip.substr(zip.size() - 8), "<failed>");
            EXPECT_NE(request->fileFailure().find("shorter than announced"), std::string::npos) << request->fileFailure();
        }
    }
}

// Once a file answer has begun, a failure must end it failed, with its text for the client.
TEST_F(FileActionsTest, AFailureAfterTheAnswerBeganEndsItFailed) {
    store->copies["12345/A.KXL"] = "stored A";
    store->failReadsAfterCopy = true;
    auto request = run(Json{{"Request", "downloadCurrentFile"}, {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", "/A.KXL"}}}});
    ASSERT_TRUE(request->isFile());
    // All eight bytes went out before the store failed, so a client can learn from the failed end
    // alone that something went wrong.
    EXPECT_EQ(body(*request), "stored A<failed>");
    // For a single file the text is the bare error; the archive's failure names the file as well.
    EXPECT_EQ(request->fileFailure(), "the store disk failed");

    // A meter that hangs up mid-file.
    links[0]->withModel([](SimulatedMeterModel& m) {
        m.disk().addFile("/BIG.KXL", std::string(64 * 32768, 'b'), created);
        return 0;
    });
    request = run(Json{{"Request", "downloadCurrentFile"}, {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", "/BIG.KXL"}}}});
    ASSERT_TRUE(request->isFile());
    // The first chunk proves that the answer has begun, so pulling out the link tests a broken
    // transfer and not a refusal.
    ASSERT_TRUE(request->waitFileChunk(0, std::chrono::seconds(10)).bytes);
    links[0]->pullOut();
    const std::string rest = body(*request);
    EXPECT_EQ(rest.substr(rest.size() - 8), "<failed>");
    // Just the presence of a text is required, as its wording depends on how the link fails.
    EXPECT_FALSE(request->fileFailure().empty());
}

// A client that leaves: the transfer stops within a chunk or so and gives the meter back.
TEST_F(FileActionsTest, ATransferWhoseClientLeftStopsAndFreesTheMeter) {
    const std::size_t size = 64 * 32768;
    links[0]->withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/BIG.KXL", std::string(size, 'b'), created);
        m.settings().recordBytesPerSecond = 0;  // a recording that does not grow
        m.setMeasuring(true);
        return 0;
    });
    // "byPath" has most of 2 MiB still to read when the client leaves. "current" follows a
    // recording that brings no new bytes, so the leaving has to be noticed without them.
    for (const char* mode : {"byPath", "current"}) {
        SCOPED_TRACE(mode);
        const Json value = std::string(mode) == "byPath" ? Json("/BIG.KXL") : Json("KXL");
        auto request = run(Json{{"Request", "downloadCurrentFile"}, {"Params", {{"device", "12345"}, {"mode", mode}, {"value", value}}}});
        ASSERT_TRUE(request->isFile());
        ASSERT_TRUE(request->waitFileChunk(0, std::chrono::seconds(10)).bytes);
        request->abandonFile();
        // The stop may take a moment, as a read can be under way. Each look returns at once and is
        // repeated for up to 20 seconds.
        EXPECT_TRUE(eventually([&] { return request->waitFileChunk(1, std::chrono::milliseconds(0)).failed; }, 20s));
        // Back to 0 means that the meter is no longer held, so the second mode does not start
        // behind the transfer of the first.
        EXPECT_EQ(downloader->controllerFor("12345").highActive(), 0);
    }
    // The transfer did not run on to the end: no read came near it.
    const auto address = links[0]->withModel([](SimulatedMeterModel& m) { return *m.disk().addressOf("/BIG.KXL"); });
    // The start shared by the read commands for this file. The number behind it tells how far a
    // read had got, and std::stoll stops at the first character after that number: with the
    // address 7, "#D,r,0,7,65536," would give 65536.
    const std::string head = "#D,r,0," + std::to_string(address) + ",";
    long long furthest = 0;
    for (const auto& c : links[0]->commands())
        if (c.rfind(head, 0) == 0) furthest = std::max(furthest, std::stoll(c.substr(head.size())));
    // Shows that reads of the file were found at all; without it a prefix that matches no command
    // would let the next check pass with 0.
    EXPECT_GT(furthest, 0);
    // Half the file is 1048576 bytes, a wide margin for the chunks already under way when the
    // client left.
    EXPECT_LT(furthest, static_cast<long long>(size / 2));
}

}  // namespace
}  // namespace tavrix::test
