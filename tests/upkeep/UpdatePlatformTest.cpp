// The desktop branches of installing and unpacking an update, on this machine: every program
// start goes to a launcher that records it, so the exact argument vectors and script texts show.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "UserInterface/requests/Request.h"
#include "foundation/AppleScriptText.h"
#include "foundation/EventManager.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/TestFolder.h"
#include "support/UpdateServer.h"
#include "upkeep/UpdateArchive.h"
#include "upkeep/UpdateHttp.h"
#include "upkeep/UpdateLauncher.h"
#include "upkeep/UpdatePlatform.h"
#include "upkeep/updateAction.h"
#include "upkeep/updateCheck.h"
#include "upkeep/updateDownloader.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records every start; finds only the programs it is told of.
struct RecordingLauncher : UpdateLauncher {
    // Guards the recorded vectors, because the downloader runs programs from its own thread while
    // the test owns the launcher.
    std::mutex mutex;
    // "ran" holds commands whose exit status is waited for, such as unzip. "started" holds
    // detached ones, such as the updater.
    std::vector<ProcessRunner::Command> ran, started;
    // Filled together with "started", so the same index gives the output file of that start, or
    // nothing if none was asked for.
    std::vector<std::optional<fs::path>> outputs;
    std::vector<std::vector<std::string>> shell;
    std::set<std::string> programs;
    std::function<int(const ProcessRunner::Command&)> onRun;  // the exit status of a run
    std::string shellRefusal;                                 // non-empty: the shell refuses

    // The lock is released before onRun is called, so a slow callback, or one that looks at the
    // launcher, does not hold it. Without a callback the run counts as successful.
    ProcessRunner::Result run(const ProcessRunner::Command& cmd, std::chrono::milliseconds) override {
        {
            std::lock_guard lock(mutex);
            ran.push_back(cmd);
        }
        ProcessRunner::Result r;
        r.exitStatus = onRun ? onRun(cmd) : 0;
        if (r.exitStatus) r.err = "unzip:  cannot find zipfile directory";
        return r;
    }
    pid_t startDetached(const ProcessRunner::Command& cmd, const std::optional<fs::path>& out) override {
        std::lock_guard lock(mutex);
        started.push_back(cmd);
        outputs.push_back(out);
        // No process exists behind this value: the test only looks at what would have been
        // started.
        return 0;
    }
    std::optional<fs::path> findProgram(const std::string& name) override {
        // Programs not named by the test are absent, whatever this machine has installed. That
        // keeps the choice between sudo and pkexec under the test's control.
        if (!programs.contains(name)) return std::nullopt;
        return fs::path("/usr/bin") / name;
    }
    void shellExecute(const std::string& verb, const std::string& program, const std::string& parameters) override {
        {
            std::lock_guard lock(mutex);
            shell.push_back({verb, program, parameters});
        }
        // Thrown after the call has been recorded, so a refused attempt still shows up in "shell"
        // and can be counted.
        if (!shellRefusal.empty()) throw std::runtime_error(shellRefusal);
    }
};

TEST(UpdatePlatform, UpdaterNamesPathsAndCheckedMembers) {
    struct Case {
        const char* system;
        const char* name;
        const char* path;
        const char* member;
    };
    // Windows and Linux run the updater from the update folder. On darwin the installed bundle's
    // own updater is run, while the member checked in the package is the new bundle's, so path and
    // member differ there.
    const Case cases[] = {{"windows", "updater.exe", "/data/update/updater.exe", "updater.exe"},
                          {"linux", "updater", "/data/update/updater", "updater"},
                          {"darwin", "updater", "/Applications/Tavrix.app/Contents/MacOS/updater",
                           "Tavrix.app/Contents/MacOS/updater"}};
    for (const auto& c : cases) {
        EXPECT_EQ(UpdatePlatform::updaterName(c.system), c.name);
        EXPECT_EQ(UpdatePlatform::updaterPath(c.system, "/data/update", "/Applications/Tavrix.app"), c.path);
        EXPECT_EQ(UpdatePlatform::checkedMember(c.system), c.member);
    }
    // System names are matched exactly, including case: "Linux" is refused although "linux" is
    // known.
    for (const char* other : {"freebsd", "", "Linux"}) {
        try {
            UpdatePlatform::updaterName(other);
            ADD_FAILURE() << other;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported OS");
        }
    }
    EXPECT_EQ(UpdatePlatform::unzipCommand("/u/p.zip", "/u/x"),
              (std::vector<std::string>{"unzip", "-o", "/u/p.zip", "-d", "/u/x"}));
}

TEST(UpdatePlatform, WindowsArgumentsSurviveTheRuntimesSplitting) {
    // Backslashes count only in front of a quote. In the folder ending in a backslash, the last
    // one is doubled, or it would escape the closing quote. In a\"b c the single backslash becomes
    // two and the quote gets one of its own, three in all. The share path has no blank and stays
    // as it is.
    const std::pair<const char*, const char*> cases[] = {
        {R"(C:\Tavrix)", R"(C:\Tavrix)"},
        {R"(C:\Program Files\Tavrix)", R"("C:\Program Files\Tavrix")"},
        {R"(C:\Program Files\Tavrix\)", R"("C:\Program Files\Tavrix\\")"},
        {"", R"("")"},
        {R"(a"b)", R"("a\"b")"},
        {R"(a\"b c)", R"("a\\\"b c")"},
        {"tab\there", "\"tab\there\""},
        {R"(\\server\share\x)", R"(\\server\share\x)"}};
    for (const auto& [argument, quoted] : cases) EXPECT_EQ(UpdatePlatform::windowsArgument(argument), quoted) << argument;
    EXPECT_EQ(UpdatePlatform::windowsParameters({R"(C:\A B)", "x"}), R"("C:\A B" x)");
}

TEST(UpdatePlatform, ShellWordsAndTheAdministratorScript) {
    // Words made of plain characters stay bare and anything else goes into single quotes, where
    // $(reboot) is just text. An apostrophe cannot be escaped inside them, so it's becomes 'it',
    // then "'", then 's', joined without blanks. The accented letter is quoted as well.
    const std::pair<const char*, const char*> words[] = {
        {"/Applications/Tavrix.app", "/Applications/Tavrix.app"},
        {"a@b%c+d=e:f,g.h/i_j-k", "a@b%c+d=e:f,g.h/i_j-k"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", R"('it'"'"'s')"},
        {"$(reboot)", "'$(reboot)'"},
        {"é", "'é'"}};
    for (const auto& [word, quoted] : words) EXPECT_EQ(posixShellWord(word), quoted) << word;
    // Two layers apply in order. The shell quoting turns the first word into '/A/"x"\y', then the
    // AppleScript string puts a backslash before each double quote and each backslash. Reversing
    // the order would let the shell see the wrong characters.
    EXPECT_EQ(adminShellScript({R"(/A/"x"\y)", "z"}),
              R"(do shell script "'/A/\"x\"\\y' z" with administrator privileges)");
}

// An update server that lists one package entry for every platform and processor.
struct ServerRig {
    test::UpdateServer server;
    ServerRig() { UpdateHttp::useCaFile(server.caFile().string()); }
    ~ServerRig() {
        updateCheck::resetSource();
        UpdateHttp::useCaFile("");
    }
    // The installation tests need only the updater hash from this list, so the default address
    // points at no package. Download tests pass the address of one they serve.
    void list(const std::string& hash, const std::string& url = "https://127.0.0.1:9/none.zip") {
        Json entry{{"url", url}, {"updaterHash", hash}};
        Json list{{"version", "2.0"}};
        // The same entry under all three systems lets a test switch platform through its options
        // alone.
        for (const char* system : {"linux", "darwin", "windows"}) list["platforms"][system]["x64"] = entry;
        server.serve("/downloads/tavrix/update.json", toJsonText(list));
        // The clock stands at 1000, so a cached list would not expire by age. Tests that publish
        // several lists rely on setSource to start without the previous one.
        updateCheck::setSource({server.baseUrl(), "1.0", [] { return 1000.0; }});
    }
};

struct InstallRig {
    test::TestFolder home;
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    // Atomic because the exit is requested after a delay, while the test polls the counter.
    std::atomic<int> exits{0};

    updateAction::Options options(const std::string& system, const std::string& baseUrl, const fs::path& bundle,
                                  const fs::path& installation) {
        updateAction::Options o;
        o.update_path = home / "update";
        o.baseUrl = baseUrl;
        o.installationFolder = installation;
        o.logsFolder = home / "logs";
        // Shortened so that the tests need not wait long for the exit request.
        o.exitDelay = 10ms;
        // The system name is captured by value, because the stored function outlives the parameter
        // it came from.
        o.platformEntry = [system](const Json& list) -> const Json& {
            return updateCheck::platformEntry(list, "", system, std::string("x64"));
        };
        // Captures the rig's address, so the rig has to be declared before the action and outlive
        // it.
        o.requestExit = [this] { ++exits; };
        o.system = system;
        o.bundle = bundle;
        o.launcher = launcher;
        return o;
    }
    // A package in the update folder as a successful download leaves it, verified.
    void verifiedPackage(const std::string& package = "the package") {
        test::writeFile(home / "update" / "update.zip", package);
        // The record is the SHA-256 of the whole package. Changing either file afterwards breaks
        // the match, which the refusal tests use.
        test::writeFile(home / "update" / updateDownloader::verifiedName(), test::sha256Hex(package));
    }
};

TEST(UpdateInstall, EachDesktopStartsItsUpdaterItsOwnWay) {
    ServerRig server;
    const std::string updater = "the updater";
    server.list(test::sha256Hex(updater));
    // The apostrophe, double quotes and blank in this name exercise both the shell quoting and the
    // AppleScript escaping at once.
    const fs::path bundle = R"(/Applications/Tav's "Beta".app)";

    // Windows: the update folder's "updater.exe", checked, through the shell's "runas" verb.
    for (const char* installation : {R"(C:\Program Files\Tavrix)", R"(C:\Tavrix)"}) {
        InstallRig rig;
        updateAction action(nullptr, rig.options("windows", server.server.baseUrl(), bundle, installation));
        test::writeFile(rig.home / "update" / "updater.exe", updater);
        rig.verifiedPackage();
        action.verifyUpdate();
        action.apply_update(installation);
        ASSERT_EQ(rig.launcher->shell.size(), 1u);
        EXPECT_EQ(rig.launcher->shell[0], (std::vector<std::string>{"runas", (rig.home / "update" / "updater.exe").string(),
                                                                    UpdatePlatform::windowsArgument(installation)}));
        EXPECT_TRUE(rig.launcher->started.empty());
        // The exit comes only after exitDelay, on its own time, so it is polled for up to five
        // seconds rather than read once.
        EXPECT_TRUE(test::eventually([&] { return rig.exits == 1; }, 5s));
    }

    // macOS: the installed bundle's updater, unchecked, through osascript with every word quoted.
    {
        InstallRig rig;
        updateAction action(nullptr, rig.options("darwin", server.server.baseUrl(), bundle, bundle / "Contents" / "MacOS"));
        EXPECT_EQ(action.updaterPath(), bundle / "Contents" / "MacOS" / "updater");
        rig.verifiedPackage();
        action.verifyUpdate();  // no updater file in the update folder is read
        action.apply_update(bundle / "Contents" / "MacOS");
        ASSERT_EQ(rig.launcher->started.size(), 1u);
        const std::string newBundle = (rig.home / "update" / "Tavrix.app").string();
        // The expected script below inserts this path unquoted. If the temporary folder had a
        // character that needs quoting, the comparison would fail for a reason unrelated to the
        // action, so the test stops here first.
        ASSERT_EQ(posixShellWord(newBundle), newBundle) << "the expected text below takes the folder as it is";
        // The words are the updater to run, the installed bundle to replace and the new bundle, in
        // that order. Each apostrophe shows as '\"'\"' because the double quotes of the shell form
        // are escaped once more for AppleScript.
        EXPECT_EQ(rig.launcher->started[0],
                  (std::vector<std::string>{
                      "osascript", "-e",
                      R"(do shell script "'/Applications/Tav'\"'\"'s \"Beta\".app/Contents/MacOS/updater' )"
                      R"('/Applications/Tav'\"'\"'s \"Beta\".app' )" + newBundle + R"(" with administrator privileges)"}));
        EXPECT_EQ(rig.launcher->outputs[0], std::nullopt);
        EXPECT_TRUE(rig.launcher->shell.empty());
        EXPECT_TRUE(test::eventually([&] { return rig.exits == 1; }, 5s));
    }

    // Linux: sudo with its log file, else pkexec, else a refusal.
    struct LinuxCase {
        std::set<std::string> programs;
        std::vector<std::string> head;
        bool logFile;
    };
    // The first case offers both programs and expects sudo, which shows that it is preferred. The
    // -n flag makes sudo fail instead of asking for a password that nobody could type.
    for (const auto& c : {LinuxCase{{"sudo", "pkexec"}, {"sudo", "-n"}, true}, LinuxCase{{"pkexec"}, {"pkexec"}, false}}) {
        InstallRig rig;
        rig.launcher->programs = c.programs;
        updateAction action(nullptr, rig.options("linux", server.server.baseUrl(), bundle, "/opt/tavrix"));
        test::writeFile(rig.home / "update" / "updater", updater);
        rig.verifiedPackage();
        action.verifyUpdate();
        action.apply_update("/opt/tavrix");
        // Whichever program raises the privileges, the updater's path and the installation folder
        // follow as separate arguments, so no shell quoting is needed.
        std::vector<std::string> expected = c.head;
        expected.push_back((rig.home / "update" / "updater").string());
        expected.push_back("/opt/tavrix");
        ASSERT_EQ(rig.launcher->started.size(), 1u);
        EXPECT_EQ(rig.launcher->started[0], expected);
        // Only the sudo start gets an output file; under pkexec none is passed.
        EXPECT_EQ(rig.launcher->outputs[0],
                  c.logFile ? std::optional<fs::path>(rig.home / "logs" / "updatelog.txt") : std::nullopt);
        EXPECT_TRUE(test::eventually([&] { return rig.exits == 1; }, 5s));
    }
}

TEST(UpdateInstall, RefusalsStartNothingAndKeepTheService) {
    ServerRig server;
    server.list(test::sha256Hex("the updater"));
    // Returns the exception's text, so that one expectation covers both that the call failed and
    // why. A call that succeeds gives "no failure", which matches none of the expected reasons.
    auto failure = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    };
    {
        InstallRig rig;
        // The refusal comes from the constructor, so an action for an unknown system does not come
        // into being.
        EXPECT_EQ(failure([&] { updateAction(nullptr, rig.options("freebsd", server.server.baseUrl(), "/", "/opt")); }),
                  "Unsupported OS");
    }
    {
        // A changed "updater.exe" fails the check.
        InstallRig rig;
        updateAction action(nullptr, rig.options("windows", server.server.baseUrl(), "/", R"(C:\Tavrix)"));
        // The package itself is verified here, which leaves the changed updater as the only
        // possible cause.
        test::writeFile(rig.home / "update" / "updater.exe", "another updater");
        rig.verifiedPackage();
        EXPECT_EQ(failure([&] { action.verifyUpdate(); }), "Error checking checksum");
    }
    // The right updater beside a package that no download verified whole, on every
    // platform (on macOS the package is what gets installed).
    for (const char* system : {"windows", "linux", "darwin"}) {
        // Each layout spoils the package or its record in one way, and all of them must give the
        // same answer as a wrong updater.
        struct Folder {
            const char* name;
            std::function<void(InstallRig&)> lay;
        } folders[] = {
            {"no record", [](InstallRig& r) { test::writeFile(r.home / "update" / "update.zip", "p"); }},
            {"no package", [](InstallRig& r) {
                 r.verifiedPackage();
                 fs::remove(r.home / "update" / "update.zip");
             }},
            {"another package", [](InstallRig& r) {
                 r.verifiedPackage();
                 // The record still holds the hash of "the package", so the new content no longer
                 // matches it.
                 test::writeFile(r.home / "update" / "update.zip", "the package, cut");
             }},
            {"an empty record", [](InstallRig& r) {
                 r.verifiedPackage("");
                 test::writeFile(r.home / "update" / updateDownloader::verifiedName(), "");
             }},
        };
        for (const auto& f : folders) {
            InstallRig rig;
            updateAction action(nullptr, rig.options(system, server.server.baseUrl(), "/", "/opt/tavrix"));
            // Both file names are laid out with the listed content, so on Windows and Linux the
            // updater passes its own check and the package alone decides.
            test::writeFile(rig.home / "update" / "updater", "the updater");
            test::writeFile(rig.home / "update" / "updater.exe", "the updater");
            f.lay(rig);
            EXPECT_EQ(failure([&] { action.verifyUpdate(); }), "Error checking checksum") << system << ": " << f.name;
        }
    }
    {
        // A refused elevation fails the request: the service must not end for nothing.
        InstallRig rig;
        rig.launcher->shellRefusal = "The operation was canceled by the user.";
        updateAction action(nullptr, rig.options("windows", server.server.baseUrl(), "/", R"(C:\Tavrix)"));
        // The launcher's own text is kept behind the "Elevation failed: " prefix, so the user can
        // see what the system answered.
        EXPECT_EQ(failure([&] { action.apply_update(R"(C:\Tavrix)"); }),
                  "Elevation failed: The operation was canceled by the user.");
        // One entry means the elevation was tried once and not repeated after the refusal.
        EXPECT_EQ(rig.launcher->shell.size(), 1u);
        EXPECT_EQ(rig.exits, 0);
    }
    {
        InstallRig rig;
        updateAction action(nullptr, rig.options("linux", server.server.baseUrl(), "/", "/opt/tavrix"));
        // No program was named to the launcher, so neither sudo nor pkexec is found.
        EXPECT_EQ(failure([&] { action.apply_update("/opt/tavrix"); }),
                  "No method to elevate privileges (need pkexec or sudo)");
        EXPECT_TRUE(rig.launcher->started.empty());
        EXPECT_EQ(rig.exits, 0);
    }
    {
        // Asked for by a caller: the answer names the reason the updater cannot start, not a
        // generic failure.
        InstallRig rig;
        updateAction action(nullptr, rig.options("linux", server.server.baseUrl(), "/", "/opt/tavrix"));
        test::writeFile(rig.home / "update" / "updater", "the updater");
        rig.verifiedPackage();
        auto request = std::make_shared<Request>(Json{{"Request", "installUpdate"}}, std::string("127.0.0.1"));
        // execute() handles the same failure that apply_update() throws: the text goes into the
        // request's errors and nothing is raised.
        EXPECT_EQ(failure([&] { action.execute(*request, ActionExtras{}); }), "no failure");
        EXPECT_EQ(request->errors, std::vector<std::string>{"No method to elevate privileges (need pkexec or sudo)"});
        EXPECT_TRUE(rig.launcher->started.empty());
        EXPECT_EQ(rig.exits, 0);
    }
}

// A refused installation answers why, as the page shows it: the caller cannot read the log.
TEST(UpdateInstall, EveryRefusalIsAnsweredWithItsReason) {
    ServerRig server;
    server.list(test::sha256Hex("the updater"));
    // Every case breaks one condition and leaves the others in order, so the reason in the answer
    // can come from that one alone.
    struct Case {
        const char* name;
        std::string baseUrl;
        std::function<void(InstallRig&)> lay;
        std::string reason;
    };
    // The port was free a moment ago and nothing listens on it, so the connection fails without
    // waiting on a silent server.
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(test::freeTcpPort()) + "/downloads/tavrix";
    const Case cases[] = {
        {"changed updater", server.server.baseUrl(),
         [](InstallRig& r) {
             test::writeFile(r.home / "update" / "updater", "another updater");
             r.verifiedPackage();
         },
         "Error checking checksum"},
        {"no verified package", server.server.baseUrl(),
         [](InstallRig& r) { test::writeFile(r.home / "update" / "updater", "the updater"); }, "Error checking checksum"},
        {"folder gone", server.server.baseUrl(), [](InstallRig& r) { fs::remove_all(r.home / "update"); },
         "Error update path"},
        {"server away", unreachable,
         [](InstallRig& r) {
             // Updater and package are both right here, so only the unreachable list stands in the
             // way: without the published hash nothing is installed.
             test::writeFile(r.home / "update" / "updater", "the updater");
             r.verifiedPackage();
         },
         "Update server is unavailable"},
        {"no privilege tool", server.server.baseUrl(),
         [](InstallRig& r) {
             // Everything passes verification in this case, and the refusal comes only when the
             // updater is to be started.
             test::writeFile(r.home / "update" / "updater", "the updater");
             r.verifiedPackage();
         },
         "No method to elevate privileges (need pkexec or sudo)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRig rig;
        updateAction action(nullptr, rig.options("linux", c.baseUrl, "/", "/opt/tavrix"));
        // Runs after the action has been constructed, so "folder gone" removes a folder that
        // disappeared during the service's life rather than one missing from the start.
        c.lay(rig);
        auto request = std::make_shared<Request>(Json{{"Request", "installUpdate"}}, std::string("127.0.0.1"));
        try {
            action.execute(*request, ActionExtras{});
        } catch (const std::exception& e) {
            ADD_FAILURE() << "raised " << e.what();
        }
        EXPECT_EQ(request->errors, std::vector<std::string>{c.reason});
        // An answer with errors must not carry a "Response" as well, or the caller could take it
        // for a started installation.
        EXPECT_FALSE(request->get_response().contains("Response"));
        EXPECT_TRUE(rig.launcher->started.empty());
        EXPECT_EQ(rig.exits, 0);
    }
}

updateDownloader::Options downloaderOptions(const std::string& system, const fs::path& folder, const ServerRig& server,
                                           std::shared_ptr<UpdateLauncher> launcher) {
    updateDownloader::Options o;
    o.update_path = folder;
    o.baseUrl = server.server.baseUrl();
    o.installedVersion = "1.0";
    o.platformEntry = [system](const Json& list) -> const Json& {
        return updateCheck::platformEntry(list, "", system, std::string("x64"));
    };
    o.system = system;
    // The test keeps its own shared pointer to the same launcher and reads the recorded commands
    // through it.
    o.launcher = std::move(launcher);
    return o;
}

TEST(UpdateDownload, TheMacPackageIsUnzippedIntoStagingAndItsNewUpdaterChecked) {
    const std::string updater = "new bundle's updater";
    struct Case {
        const char* what;
        std::vector<test::ZipMember> members;
        int unzipStatus;
        // False for packages that must be refused by looking at their entry names and links,
        // before unzip is given the archive at all.
        bool unzipRuns;
        DownloadState state;
    };
    // "below a link" plants a link to /etc and then an entry beneath it, which unzip would write
    // outside the staging folder. "another updater" can be judged only after unpacking, so there
    // unzip does run and the hash fails afterwards.
    const std::vector<Case> cases{
        {"good", {{"Tavrix.app/Contents/MacOS/updater", updater}, {"Tavrix.app/Contents/Info.plist", "p"}}, 0, true,
         DownloadState::downloaded},
        {"another updater", {{"Tavrix.app/Contents/MacOS/updater", "other"}}, 0, true, DownloadState::failed},
        {"unzip fails", {{"Tavrix.app/Contents/MacOS/updater", updater}}, 9, true, DownloadState::failed},
        {"duplicate",
         {{"Tavrix.app/Contents/MacOS/updater", updater}, {"./Tavrix.app/Contents/MacOS/updater", "other"}}, 0, false,
         DownloadState::failed},
        {"below a link",
         {{"Tavrix.app/Contents/MacOS/updater", updater}, {"Tavrix.app/x", "/etc", true}, {"Tavrix.app/x/passwd", "x"}},
         0, false, DownloadState::failed},
        {"unsafe", {{"Tavrix.app/Contents/MacOS/updater", updater}, {"../x", "x"}}, 0, false, DownloadState::failed}};
    ServerRig server;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each package gets its own address, and list() publishes it anew, so no case downloads
        // the archive of another.
        const std::string path = "/p" + std::to_string(++n) + ".zip";
        server.server.serve(path, test::makeZip(c.members));
        server.list(test::sha256Hex(updater), server.server.url(path));
        test::TestFolder home;
        const fs::path folder = home / "update";
        auto launcher = std::make_shared<RecordingLauncher>();
        launcher->onRun = [&](const ProcessRunner::Command& cmd) {
            // unzip's work, for this test: the archive's safe entries into the -d folder.
            if (c.unzipStatus) return c.unzipStatus;
            // Index 2 is the archive and index 4 the target folder, as unzipCommand lays them out.
            // Using at() makes a shorter vector throw instead of reading past its end.
            UpdateArchive(cmd.at(2)).extractTo(cmd.at(4), [](const std::string&) {});
            return 0;
        };
        EventManager bus;
        auto d = updateDownloader::create(bus, downloaderOptions("darwin", folder, server, launcher));
        d->download();
        d->waitIdle();
        EXPECT_EQ(d->dwnlStatus(), c.state);
        // Zero runs matter as much as one: for the refused packages, they show that the check came
        // before the external program.
        ASSERT_EQ(launcher->ran.size(), c.unzipRuns ? 1u : 0u);
        if (c.unzipRuns) {
            const auto& cmd = launcher->ran[0];
            ASSERT_EQ(cmd.size(), 5u);
            EXPECT_EQ(cmd[0], "unzip");
            EXPECT_EQ(cmd[1], "-o");
            EXPECT_EQ(cmd[3], "-d");
            // Archive and staging folder both lie directly in the update folder, under names of
            // their own, so a half-finished unpacking is not mistaken for the finished bundle.
            EXPECT_EQ(fs::path(cmd[2]).parent_path(), folder);
            EXPECT_EQ(fs::path(cmd[4]).parent_path(), folder);
            EXPECT_TRUE(fs::path(cmd[4]).filename().string().starts_with(".unpack.")) << cmd[4];
        }
        if (c.state == DownloadState::downloaded) {
            EXPECT_EQ(test::readFile(folder / "Tavrix.app" / "Contents" / "MacOS" / "updater"), updater);
            // The version is recorded with the bundle in place; it is the file the downloader
            // reads at its next start to decide whether the package is still wanted.
            EXPECT_EQ(test::readFile(folder / "version"), "2.0");
        } else {
            // Nothing at all may remain: neither the archive, nor the staging folder, nor a
            // version record that would make the failed package look ready.
            EXPECT_TRUE(fs::is_empty(folder)) << "nothing moved into place";
        }
    }
}

TEST(UpdateDownload, TheWindowsPackageIsCheckedOnItsUpdaterExe) {
    const std::string updater = "MZ updater";
    ServerRig server;
    for (const bool right : {true, false}) {
        const std::string path = right ? "/right.zip" : "/wrong.zip";
        // The plain "updater" has the listed hash in both archives. A check that looked at the
        // wrong member would therefore accept /wrong.zip, and the test would notice.
        server.server.serve(path, test::makeZip({{"updater.exe", right ? updater : "MZ other"}, {"updater", updater}}));
        server.list(test::sha256Hex(updater), server.server.url(path));
        test::TestFolder home;
        auto launcher = std::make_shared<RecordingLauncher>();
        EventManager bus;
        auto d = updateDownloader::create(bus, downloaderOptions("windows", home / "update", server, launcher));
        d->download();
        d->waitIdle();
        EXPECT_EQ(d->dwnlStatus(), right ? DownloadState::downloaded : DownloadState::failed) << right;
        EXPECT_TRUE(launcher->ran.empty()) << "no unzip off macOS";
        // On failure the executable must not be left in the folder, since that is the very path
        // the Windows installation would start.
        EXPECT_EQ(fs::exists(home / "update" / "updater.exe"), right);
    }
}

}  // namespace
}  // namespace tavrix
