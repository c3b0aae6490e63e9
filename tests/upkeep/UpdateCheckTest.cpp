// The update checker and downloader against a loopback HTTPS update server, with the clock
// and the running version set by the test.
#include <gtest/gtest.h>

#include "UserInterface/requests/Request.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/EventManager.h"
#include "support/LogCapture.h"
#include "support/RawTcpPeer.h"
#include "support/TestFolder.h"
#include "support/UpdateServer.h"
#include "upkeep/UpdateArchive.h"
#include "upkeep/UpdateHttp.h"
#include "upkeep/updateCheck.h"
#include "upkeep/downloadUpdate.h"
#include "upkeep/updateDownloader.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

// Compares pairs through parseVersion and compare_versions, which returns -1 when the first is
// older and 0 when they are equal. Unreadable text has to throw, because a silent zero would make
// it look like a very old version.
TEST(UpdateCheck, VersionsReadTheirFirstWordAndCompareByNumber) {
    // "1.4.2" against "1.4.10" is decided at the third number, 2 below 10, where a plain text
    // comparison would put "1.4.10" first. "0" is below "0.0.1" because absent parts count as
    // zero, and "1.4.2\nbuild 7" is read up to the line break.
    const std::pair<const char*, const char*> older[] = {
        {"1.4.2", "1.4.10"}, {"1.9", "1.10"}, {"1.4.2\nbuild 7", "1.5.0 beta"}, {"01.2", "1.3"}, {"0", "0.0.1"}};
    for (const auto& [a, b] : older)
        EXPECT_EQ(updateCheck::compare_versions(updateCheck::parseVersion(a), updateCheck::parseVersion(b)), -1) << a << " " << b;
    // Trailing zeros do not make a version newer: "1.4" is filled up to 1.4.0.0. Leading blanks
    // are skipped and a tab ends the word, so "  3.1\tx" reads as 3.1.
    const std::pair<const char*, const char*> same[] = {{"1.4", "1.4.0.0"}, {"1.2", "1.2.0"}, {"  3.1\tx", "3.1"}};
    for (const auto& [a, b] : same)
        EXPECT_EQ(updateCheck::compare_versions(updateCheck::parseVersion(a), updateCheck::parseVersion(b)), 0) << a;
    // Each dot needs digits on both sides, which rules out "1.5.", "1..2" and ".1". A suffix
    // joined to the number, as in "1.5.0-beta", spoils the whole word, while "1.5.0 beta" above
    // passes because the blank ends the word first.
    for (const char* bad : {"", "   ", "---", "1.5.0-beta", "1.5.", "1..2", ".1", "1.-2", "1.x"})
        EXPECT_THROW(updateCheck::parseVersion(bad), std::invalid_argument) << bad;
}

TEST(UpdateCheck, PlatformEntryNeverFallsBackToAnotherProcessor) {
    // Two shapes of entry sit side by side: one directly under a platform key, the other one level
    // deeper, under the system and then the processor.
    Json list = parseJson(R"({"platforms": {"HB642": {"url": "unit"}, "linux": {"x64": {"url": "x"}}}})");
    // The entry under "HB642" is found from "SER" without a processor being known, so this lookup
    // does not need the last argument.
    EXPECT_EQ(updateCheck::platformEntry(list, "SER", "linux", std::nullopt)["url"], "unit");
    EXPECT_EQ(updateCheck::platformEntry(list, "", "linux", "x64")["url"], "x");
    // Only x64 is listed here. Asking for arm64, or not knowing the processor, must throw, since
    // handing out the x64 entry would install an updater that cannot run.
    EXPECT_THROW(updateCheck::platformEntry(list, "", "linux", "arm64"), std::runtime_error);
    EXPECT_THROW(updateCheck::platformEntry(list, "", "linux", std::nullopt), std::runtime_error);
    EXPECT_THROW(updateCheck::platformEntry(Json::object(), "SER", "linux", "x64"), std::runtime_error);
}

TEST(UpdateArchive, UnsafeNamesAreRecognised) {
    // Dots are harmful only when a whole path part is "..": "a..b" and "..." are ordinary names,
    // and a trailing slash just marks a folder.
    for (const char* safe : {"updater", "lib/a.so", "a..b", "dir/", "x/.../y"}) EXPECT_TRUE(UpdateArchive::safeName(safe)) << safe;
    // Backslashes and drive letters are refused on this system too, so an archive gets the same
    // verdict wherever it is unpacked.
    for (const char* unsafe : {"/etc/x", "\\x", "C:x", "c:\\x", "..", "../x", "a/../../x", "a\\..\\x", ""})
        EXPECT_FALSE(UpdateArchive::safeName(unsafe)) << unsafe;
}

// Two entries that end up at one path could let the later one overwrite an updater that had
// already been checked, so the whole package is refused rather than the last entry winning.
TEST(UpdateArchive, EntriesLandingOnOnePathRefuseThePackage) {
    struct Case {
        const char* second;
        bool refused;
    };
    // The second entry after "updater" and "lib/a.txt".
    const Case cases[] = {{"./updater", true},   {".//updater", true}, {"updater/", true},
                          {"lib/./a.txt", true}, {"./lib/a.txt", true}, {"lib/b.txt", false},
                          {"./updater2", false}, {"x/../updater", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        test::TestFolder folder;
        test::writeFile(folder / "package.zip",
                        test::makeZip({{"updater", "checked"}, {"lib/a.txt", "a"}, {c.second, "replaced"}}));
        UpdateArchive archive(folder / "package.zip");
        std::vector<std::string> skipped;
        // Both outcomes run the same extraction. The refused branch catches the exception itself
        // instead of using EXPECT_THROW because the message is compared as well.
        auto unpack = [&] {
            archive.extractTo(folder / "out", [&](const std::string& name) { skipped.push_back(name); });
        };
        if (c.refused) {
            try {
                unpack();
                ADD_FAILURE() << "not refused";
            } catch (const UpdatePackageRefused& e) {
                // The message quotes the entry as the archive spells it, for example "./updater",
                // not the normalised name that caused the clash.
                EXPECT_EQ(std::string(e.what()), std::string("Update package refused: duplicate entry ") + c.second);
            }
        } else {
            unpack();
            // "x/../updater" would resolve to the path of the first entry, so reading "checked"
            // here proves that its "replaced" content was not written there.
            EXPECT_EQ(test::readFile(folder / "out" / "updater"), "checked");
        }
    }
    // Single dots, doubled slashes and the trailing slash all drop out. That is how "./updater",
    // ".//updater" and "updater/" come to equal "updater".
    EXPECT_EQ(UpdateArchive::normalName("./a//b/./c/"), "a/b/c");
    EXPECT_EQ(UpdateArchive::normalName("./"), "");
}

// A loopback server, the checker pointed at it, and a clock the test moves.
struct CheckerRig {
    test::UpdateServer server;
    // The clock handed to setSource copies this shared pointer, not a reference to the rig, so the
    // value stays alive as long as the source that reads it.
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
    CheckerRig(const std::string& running = "1.4.2") {
        // The CA file and the source are static settings shared by all tests in the process. Two
        // rigs must not overlap: the first one destroyed would reset the settings the other still
        // needs.
        UpdateHttp::useCaFile(server.caFile().string());
        auto clock = now;
        updateCheck::setSource({server.baseUrl(), running, [clock] { return clock->load(); }});
    }
    ~CheckerRig() {
        updateCheck::resetSource();
        UpdateHttp::useCaFile("");
    }
    // Serving the same path again replaces the text, which lets a test change the published list
    // while the checker is in use.
    void list(const std::string& text) { server.serve("/downloads/tavrix/update.json", text); }
    void critical(const std::string& text) { server.serve("/downloads/tavrix/criticalVersions.txt", text); }
    int fetches() const {
        int n = 0;
        // Counts requests for the list alone, so fetching the critical versions does not disturb
        // the number.
        for (const auto& p : server.requests()) n += p == "/downloads/tavrix/update.json";
        return n;
    }
};

TEST(UpdateCheck, TheListIsCachedFor1800SecondsAndAFailureIsNotRemembered) {
    CheckerRig rig;
    rig.list(R"({"version": "1.5"})");
    // Each call builds a new updateCheck, so the cached list has to live outside the object for
    // the next expectations to hold.
    EXPECT_EQ(updateCheck().getVersion(), "1.5");
    rig.list(R"({"version": "1.6"})");
    *rig.now = 1000.0 + 1799.9;
    EXPECT_EQ(updateCheck().getVersion(), "1.5");
    EXPECT_EQ(rig.fetches(), 1);
    *rig.now = 1000.0 + 1800.0;
    // The limit itself counts as expired: at an age of 1799.9 seconds the old 1.5 is still
    // answered, at exactly 1800 the list is fetched again.
    EXPECT_EQ(updateCheck().getVersion(), "1.6");

    // Stale and failing: no stale list, and every call tries again.
    *rig.now = 10000.0;
    test::LogCapture log;
    rig.list("<html>not json</html>");
    EXPECT_EQ(updateCheck().getVersion(), "0.0.0");
    EXPECT_EQ(updateCheck().getVersion(), "0.0.0");
    // One fetch at 1000, one at 2800, and one for each of the two failed calls at 10000 make four.
    // Had the failure been cached, the count would stay at three.
    EXPECT_EQ(rig.fetches(), 4);
    EXPECT_TRUE(log.contains("ERROR", "Unexpected error: "));
    // Valid JSON of the wrong kind takes another path than unparsable text: it is logged with its
    // own message but gives the same "0.0.0".
    rig.list("[1, 2]");
    EXPECT_EQ(updateCheck().getVersion(), "0.0.0");
    EXPECT_TRUE(log.contains("ERROR", "Update JSON is not a dictionary"));
}

TEST(UpdateCheck, CriticalListAndResultShape) {
    CheckerRig rig;
    rig.list(R"({"version": "1.6", "notes": null})");
    // A listed version above the running 1.4.2 makes the update critical, so 1.5.0 counts and
    // 1.3.0 does not. A lone carriage return separates lines too. A blank or unreadable line
    // before 1.5.0 turns the answer to false.
    const std::pair<const char*, bool> cases[] = {
        {"1.3.0\n1.5.0\n", true}, {"1.3.0\n\n1.5.0\n", false}, {"", false}, {"1.3.0\r1.5.0", true}, {"bad\n1.5.0\n", false}};
    for (const auto& [text, critical] : cases) {
        // The clock stands still through this loop, yet each new text takes effect, so the
        // critical list is not held for 1800 seconds like the update list.
        rig.critical(text);
        EXPECT_EQ(updateCheck().isCritical(), critical) << text;
    }
    rig.critical("1.5\n");
    // The published list has no date, and the result fills in 2000-01-01. Comparing the whole text
    // also fixes the order of the keys.
    EXPECT_EQ(toJsonText(updateCheck().get()),
              R"({"available": true, "date": "2000-01-01", "changelog": null, "version": "1.6", "critical": true})");
    EXPECT_EQ(updateCheck().getStatusMessage(), "Important update available");
}

TEST(UpdateCheck, UnreadableVersionsFailTheCheck) {
    for (const char* published : {R"({"version": null})", R"({"version": "1.5.0-beta"})"}) {
        CheckerRig rig;
        rig.list(published);
        // get() lets the failure out to its caller, while getStatusMessage() turns the same
        // failure into a sentence for display.
        EXPECT_THROW(updateCheck().get(), std::runtime_error) << published;
        EXPECT_EQ(updateCheck().getStatusMessage(), "Unable to check for updates");
    }
    // Here the published version is fine and the running one is unreadable. The rigs of the loop
    // are already gone, so their destructors cannot reset this one's source.
    CheckerRig running("---");
    running.list(R"({"version": "1.0"})");
    EXPECT_THROW(updateCheck()(), std::runtime_error);
}

TEST(UpdateCheck, OnlyHttpsIsFetched) {
    // A plain server that would answer: an address that is not https never reaches it.
    const auto [listener, port] = test::listenOnLoopback(8);
    const std::string plain = "http://127.0.0.1:" + std::to_string(port) + "/x";
    test::TestFolder dir;
    const std::function<void()> fetches[] = {
        [&] { UpdateHttp::get(plain, std::chrono::seconds(4)); },
        [&] { UpdateHttp::download(plain, dir / "x", {1 << 20, std::chrono::seconds(4), 1, std::chrono::seconds(4)}); },
    };
    for (const auto& fetch : fetches) {
        try {
            fetch();
            ADD_FAILURE() << "a plain address was fetched";
        } catch (const UpdateFetchError& e) {
            EXPECT_STREQ(e.what(), "Update address must use https");
        }
    }
    // The kernel completes a connection into the listen queue without any accept, and the listener
    // then polls readable. A zero timeout is therefore enough to show that nobody connected.
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a connection reached the plain server";
    ::close(listener);

    test::UpdateServer server;
    server.serve("/a.txt", "hello");
    // Without the test CA the server's certificate does not verify.
    UpdateHttp::useCaFile("");
    EXPECT_THROW(UpdateHttp::get(server.url("/a.txt"), std::chrono::seconds(4)), UpdateFetchError);
    // The same address now succeeds with only the CA changed, which ties the refusal just before
    // to the certificate and not to the server.
    UpdateHttp::useCaFile(server.caFile().string());
    EXPECT_EQ(UpdateHttp::get(server.url("/a.txt"), std::chrono::seconds(4)), "hello");
    UpdateHttp::useCaFile("");
}

// Records the downloader's announcements.
struct Announcements {
    EventManager bus;
    // Announcements can arrive from the downloader's own thread. The tests read the vectors
    // without this lock, so they must call waitIdle() first.
    std::mutex mutex;
    std::vector<std::string> seen;
    std::vector<std::string> reasons;  // the "StatusMessage" of each announcement ("" without)
    Announcements() {
        for (auto e : {EventName::DOWNLOAD_START, EventName::DOWNLOAD_FINISH})
            bus.registerCallback(e, [this](const Json& j) {
                std::lock_guard lock(mutex);
                seen.push_back(j["Response"]["status"].get<std::string>());
                // Pushed on every announcement, with a default when the key is absent, so that
                // reasons and seen stay aligned index by index.
                reasons.push_back(j.value("StatusMessage", std::string()));
            });
    }
};

updateDownloader::Options folderOptions(const fs::path& folder, const std::string& base, const std::string& installed) {
    updateDownloader::Options o;
    o.update_path = folder;
    o.baseUrl = base;
    o.installedVersion = installed;
    // The explicit return type matters: without it the lambda would return a copy, and the
    // reference passed on by the option would refer to a destroyed temporary.
    o.platformEntry = [](const Json& list) -> const Json& {
        return updateCheck::platformEntry(list, "", "linux", std::string("x64"));
    };
    return o;
}

TEST(UpdateDownloader, StartUpInspectsTheRecordedVersion) {
    CheckerRig rig("1.0");
    rig.list(R"({"version": "2.0"})");
    // With 1.0 installed, a recorded 2.0 is still worth installing and is kept. A recorded 1.0 or
    // 0.9 brings nothing new, so the folder is cleared and the state goes back to unknown.
    struct Case {
        const char* recorded;
        DownloadState state;
        bool emptied;
    } cases[] = {{"2.0", DownloadState::downloaded, false},
                 {"1.0", DownloadState::unknown, true},
                 {"0.9", DownloadState::unknown, true},
                 {"", DownloadState::failed, false}};
    for (const auto& c : cases) {
        test::TestFolder home;
        const fs::path folder = home / "update";
        fs::create_directories(folder / "sub");
        test::writeFile(folder / "version", c.recorded);
        test::writeFile(folder / "sub" / "f", "x");
        Announcements events;
        // The state is checked right afterwards without waitIdle(), so the inspection has to be
        // finished when create() returns.
        auto d = updateDownloader::create(events.bus, folderOptions(folder, rig.server.baseUrl(), "1.0"));
        EXPECT_EQ(d->dwnlStatus(), c.state) << c.recorded;
        // The file inside "sub" makes sure that clearing works on nested folders. The update
        // folder itself has to survive, as is_empty would throw on a missing path.
        EXPECT_EQ(fs::is_empty(folder), c.emptied) << c.recorded;
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0700));
    }
}

TEST(UpdateDownloader, WithoutAPackageEntryADownloadFailsAndAMissingFolderRefuses) {
    CheckerRig rig("1.0");
    // Only arm64 is listed while folderOptions asks for x64, so the lookup fails and the address
    // is not used.
    rig.list(R"({"version": "2.0", "platforms": {"linux": {"arm64": {"url": "https://127.0.0.1:9/x.zip"}}}})");
    test::TestFolder home;
    Announcements events;
    test::LogCapture log;
    auto d = updateDownloader::create(events.bus, folderOptions(home / "update", rig.server.baseUrl(), "1.0"));
    // The call reports "downloading" even though this attempt is bound to fail, because the list
    // entry is looked up in the background after it returns.
    EXPECT_EQ(d->download(false), DownloadState::downloading);
    d->waitIdle();
    EXPECT_EQ(events.seen, (std::vector<std::string>{"downloading", "failed"}));
    // The failure's push says why, as the page shows it.
    EXPECT_EQ(events.reasons, (std::vector<std::string>{"", "no update package address"}));
    EXPECT_EQ(d->text(), "failed");
    EXPECT_TRUE(log.contains("ERROR", "updating download link"));
    fs::remove_all(home / "update");
    try {
        // Unlike the absent entry, a missing folder is noticed before any background work starts,
        // so it reaches the caller as an exception.
        d->download();
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "download path does not exist");
    }
    // Asked for by a caller, the refusal is the answer's text.
    downloadUpdateAction action(d);
    Request request(Json{{"Request", "downloadUpdate"}}, std::string("127.0.0.1"));
    action.execute(request, ActionExtras{});
    EXPECT_EQ(request.errors, std::vector<std::string>{"download path does not exist"});
}

// A package whose updater is not the listed one fails, and its push names the checksum; one
// larger than the list announces names its size.
TEST(UpdateDownloader, AFailedDownloadSaysWhy) {
    CheckerRig rig("1.0");
    const std::string updater = "#!/bin/sh\n";
    rig.server.serve("/p.zip", test::makeZip({{"updater", updater}}));
    // The second case carries the right hash but a size of 10. Even an empty zip takes 22 bytes,
    // so the size alone causes that failure.
    struct Case {
        const char* name;
        Json entry;
        std::string reason;
    } cases[] = {
        {"checksum", {{"url", rig.server.url("/p.zip")}, {"updaterHash", test::sha256Hex("another")}},
         "Update package refused: updater hash mismatch"},
        {"size", {{"url", rig.server.url("/p.zip")}, {"updaterHash", test::sha256Hex(updater)}, {"size", 10}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json list{{"version", "2.0"}};
        list["platforms"]["linux"]["x64"] = c.entry;
        rig.list(toJsonText(list));
        // The clock goes from 1000 to 5000 to 9000. Each step exceeds the 1800-second life of the
        // cached list, so the second case cannot see the first one's entry.
        rig.now->store(rig.now->load() + 4000);  // the list is fetched afresh
        test::TestFolder home;
        Announcements events;
        auto d = updateDownloader::create(events.bus, folderOptions(home / "update", rig.server.baseUrl(), "1.0"));
        d->waitIdle();
        EXPECT_EQ(d->download(), DownloadState::downloading);
        d->waitIdle();
        ASSERT_EQ(events.seen, (std::vector<std::string>{"downloading", "failed"}));
        if (!c.reason.empty()) EXPECT_EQ(events.reasons.back(), c.reason);
        else EXPECT_NE(events.reasons.back(), "");
    }
}

TEST(UpdateDownloader, ADownloadedNewestPackageIsNotFetchedAgainWithoutForce) {
    CheckerRig rig("1.0");
    const std::string updater = "#!/bin/sh\n";
    rig.server.serve("/p.zip", test::makeZip({{"updater", updater}}));
    Json entry{{"url", rig.server.url("/p.zip")}, {"updaterHash", test::sha256Hex(updater)}};
    Json list{{"version", "2.0"}};
    list["platforms"]["linux"]["x64"] = entry;
    rig.list(toJsonText(list));
    test::TestFolder home;
    Announcements events;
    auto d = updateDownloader::create(events.bus, folderOptions(home / "update", rig.server.baseUrl(), "1.0"));
    EXPECT_EQ(d->download(), DownloadState::downloading);
    d->waitIdle();
    EXPECT_EQ(d->dwnlStatus(), DownloadState::downloaded);
    // The state comes back at once as "downloaded", and the announcements below still number two,
    // which shows that no second download ran.
    EXPECT_EQ(d->download(false), DownloadState::downloaded);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"downloading", "downloaded"}));
    EXPECT_EQ(test::readFile(home / "update" / "version"), "2.0");
}

// Only an updater the list vouches for is installed: an entry without a usable updater hash
// leaves nothing a later installation would take, however good the package.
TEST(UpdateDownloader, AnEntryWithoutAnUpdaterHashLeavesNothingToInstall) {
    const std::string updater = "#!/bin/sh\n";
    // The optional keeps an absent key apart from a key holding JSON null. The two reach the
    // downloader as different lists and must end the same way.
    struct Case {
        const char* what;
        std::optional<Json> hash;  // none: no "updaterHash" key
    };
    const Case cases[] = {{"no updaterHash", std::nullopt},
                          {"a null updaterHash", Json(nullptr)},
                          {"a number for updaterHash", Json(7)},
                          {"an empty updaterHash", Json("")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CheckerRig rig("1.0");
        rig.server.serve("/p.zip", test::makeZip({{"updater", updater}}));
        Json entry{{"url", rig.server.url("/p.zip")}};
        if (c.hash) entry["updaterHash"] = *c.hash;
        Json list{{"version", "2.0"}};
        list["platforms"]["linux"]["x64"] = entry;
        rig.list(toJsonText(list));
        test::TestFolder home;
        Announcements events;
        test::LogCapture log;
        auto d = updateDownloader::create(events.bus, folderOptions(home / "update", rig.server.baseUrl(), "1.0"));
        EXPECT_EQ(d->download(), DownloadState::downloading);
        d->waitIdle();
        EXPECT_EQ(d->dwnlStatus(), DownloadState::failed);
        EXPECT_EQ(events.seen, (std::vector<std::string>{"downloading", "failed"}));
        // Installing requires the verified record, so its absence blocks a later installation even
        // if other files were left behind.
        EXPECT_FALSE(fs::exists(home / "update" / updateDownloader::verifiedName()));
        EXPECT_FALSE(fs::exists(home / "update" / "updater"));
        // An unusable hash is reported like a wrong one, so there is no separate path on which the
        // comparison could be skipped.
        EXPECT_TRUE(log.contains("ERROR", "Update package refused: updater hash mismatch"));
    }
}

}  // namespace
}  // namespace tavrix
