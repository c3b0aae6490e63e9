// The macOS menu-bar icon over a recording menu-bar kit and process runner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "ShellFakes.h"
#include "foundation/NotifierList.h"
#include "shell/MacTrayIcon.h"
#include "shell/PrintNotifier.h"
#include "shell/StatusWidget.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::FakeMenuBarKit;
using test::ShellRig;

// The whole script is one argument after -e and no shell reads it, so the quotes around the prompt
// need no shell escaping.
const std::vector<std::string> chooseFolder{
    "osascript", "-e", "POSIX path of (choose folder with prompt \"Change AFD folder for Tavrix\")"};

// The icon is declared last, so it is destroyed first, while the settings, log and finish manager
// in the ShellRig base that it points to still exist. The finish callback keeps this rig's
// address, so a rig must stay where it was built.
struct MacRig : ShellRig {
    std::shared_ptr<FakeMenuBarKit> kit = std::make_shared<FakeMenuBarKit>();
    std::unique_ptr<MacTrayIcon> icon;

    explicit MacRig(NotifierInterface* notifier = nullptr) {
        icon = std::make_unique<MacTrayIcon>(notifier, &finish, "http://127.0.0.1:3000", kit, env("darwin"));
        // Ties the end of the program to the end of the loop: a restart or exit request calls
        // stop(), which quits the kit. Without it, run() would sit in the fake kit until the
        // gate's 20 second limit.
        finish.addFinishCallback([this] { icon->stop(); });
    }
    // The answer of the next osascript.
    void answer(int status, const std::string& output) { runner->results.push_back({status, output}); }
};

TEST(MacTrayIcon, BuildsTheApplicationAndItsMenuAndStartsNothing) {
    MacRig rig;
    // The whole log is compared, so a "run" entry made by the constructor would fail here.
    EXPECT_EQ(rig.kit->log.calls(),
              (std::vector<std::string>{"setup Tavrix title=<none> icon=/opt/tavrix/assets/static/images/favicon_mac.png",
                                        "menu"}));
    std::vector<std::string> titles;
    for (const auto& e : rig.kit->menu) titles.push_back(e.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Open in browser", "Tavrix status", "Browse files", "Change AFD folder", ""}));
    EXPECT_FALSE(rig.kit->menu.back().action) << "the last entry is the separator";

    rig.kit->click("Open in browser");
    rig.kit->click("Browse files");
    // The two clicks take different routes: the address goes to the opener, while the folder goes
    // to the runner as an "open" command.
    EXPECT_EQ(rig.opener->log.calls(), std::vector<std::string>{"browser http://127.0.0.1:3000"});
    ASSERT_EQ(rig.runner->calls.size(), 1u);
    EXPECT_EQ(rig.runner->calls[0].argv, (std::vector<std::string>{"open", rig.downloadsFolder()}));
}

TEST(MacTrayIcon, AChosenFolderIsSavedAndRestartsTheService) {
    MacRig rig;
    // run() blocks in the fake kit until quit(), so it needs a thread of its own. Waiting for
    // "run" in the log before clicking fixes the order of the calls compared below.
    std::thread loop([&] { rig.icon->run(); });
    ASSERT_TRUE(test::eventually([&] { return rig.kit->log.has("run"); }));
    // Queued before the click, because the click runs the command at once. The outer blanks and
    // the line break are trimmed; the inner space and the final slash must survive.
    rig.answer(0, "  /Users/me/New Folder/\n");
    rig.kit->click("Change AFD folder");
    loop.join();  // the restart stopped the icon

    EXPECT_EQ(rig.runner->calls.at(0).argv, chooseFolder);
    EXPECT_EQ(rig.downloadsFolder(), "/Users/me/New Folder/");
    EXPECT_EQ(rig.savedDownloadsFolder(), "/Users/me/New Folder/");
    // The finish manager is set up as on linux although the icon's environment says darwin, hence
    // sudo and a restart program in the folder of the executable.
    EXPECT_EQ(rig.restarts.calls(), std::vector<std::string>{"sudo " + (rig.log.dir / "restart").string()});
    // "quit" precedes the notification because the restart request stops the icon first. The fake
    // exit returns, so the click carries on and still notifies.
    EXPECT_EQ(rig.kit->log.calls(),
              (std::vector<std::string>{"setup Tavrix title=<none> icon=/opt/tavrix/assets/static/images/favicon_mac.png",
                                        "menu", "run", "quit",
                                        "notification Tavrix | Downloads folder set | /Users/me/New Folder/"}));
    std::vector<std::string> info = rig.log.capture.messages("INFO");
    std::vector<std::string> expected{"Saved config to file", "Restart requested", "Exit requested",
                                      "Downloads folder set to /Users/me/New Folder/ via tray menu"};
    // Other INFO messages are dropped, but repeats of the expected ones are kept, so a second save
    // or restart would fail the comparison as surely as a wrong order.
    std::vector<std::string> seen;
    for (const auto& m : info)
        if (std::find(expected.begin(), expected.end(), m) != expected.end()) seen.push_back(m);
    EXPECT_EQ(seen, expected);
}

TEST(MacTrayIcon, FolderChoicesThatChangeNothing) {
    struct Case {
        std::string name;
        int status;
        std::string output;
        bool cannotStart;
        std::vector<std::string> logged;  // "LEVEL message"
    };
    // Three ways to get no folder: a non-zero status counts as a cancel, blank output with status
    // 0 is ignored without a log line, and a runner that throws is caught and logged as an error.
    for (const Case& c : {Case{"cancelled", 1, "", false, {"INFO Change AFD folder cancelled by user"}},
                          Case{"white space", 0, " \n\t\n", false, {}},
                          Case{"no osascript", 0, "", true, {"ERROR Unexpected error while selecting downloads folder"}}}) {
        MacRig rig;
        const std::string before = rig.downloadsFolder();
        rig.answer(c.status, c.output);
        // When set, the fake runner throws after recording the call, and the queued result stays
        // unused.
        rig.runner->fail = c.cannotStart;
        rig.log.capture.mark();
        rig.kit->click("Change AFD folder");
        std::vector<std::string> logged;
        for (const auto& e : rig.log.capture.entries()) logged.push_back(e.level + " " + e.message);
        EXPECT_EQ(logged, c.logged) << c.name;
        EXPECT_EQ(rig.downloadsFolder(), before) << c.name;
        // Building the rig writes no config.json, so its presence would prove a save.
        EXPECT_FALSE(std::filesystem::exists(rig.log.dir / "config.json")) << c.name;
        EXPECT_TRUE(rig.restarts.calls().empty()) << c.name;
        // The two calls are "setup" and "menu" from the constructor.
        EXPECT_EQ(rig.kit->log.calls().size(), 2u) << c.name << ": no notification, no quit";
    }
}

TEST(MacTrayIcon, AFailedSaveIsLoggedAndRequestsNoRestart) {
    MacRig rig;
    // A folder where config.json should be: the file cannot be replaced.
    std::filesystem::create_directories(rig.log.dir / "config.json" / "in-the-way");
    rig.answer(0, "/Volumes/Data\n");
    rig.kit->click("Change AFD folder");
    EXPECT_TRUE(rig.restarts.calls().empty());
    EXPECT_FALSE(rig.log.capture.contains("INFO", "Restart requested"));
    // Only the start of the message is compared, as the rest depends on the error. rfind with
    // position 0 matches at the very beginning or not at all.
    bool reported = false;
    for (const auto& m : rig.log.capture.messages("ERROR"))
        reported = reported || m.rfind("Failed to update config with selected downloads folder  ", 0) == 0;
    EXPECT_TRUE(reported);
    // The setting changes in memory before the save is tried, and a failed save does not roll it
    // back. The notification and the INFO line follow as after a success; only the restart is left
    // out.
    EXPECT_EQ(rig.downloadsFolder(), "/Volumes/Data") << "the new folder stays in memory";
    EXPECT_TRUE(rig.kit->log.has("notification Tavrix | Downloads folder set | /Volumes/Data"));
    EXPECT_TRUE(rig.log.capture.contains("INFO", "Downloads folder set to /Volumes/Data via tray menu"));
    EXPECT_FALSE(rig.kit->log.has("quit"));
}

TEST(MacTrayIcon, TheDialogScript) {
    // The indent of the script's non-blank lines. The text also ends with it, after the last line
    // break, and the comparison is exact.
    const std::string s(16, ' ');
    // Quotes and backslashes in the path are escaped for the AppleScript string: a "b"\c.txt
    // becomes a \"b\"\\c.txt.
    EXPECT_EQ(MacTrayIcon::statusScript("/tmp/a \"b\"\\c.txt"),
              "\n" + s + "set statusText to read POSIX file \"/tmp/a \\\"b\\\"\\\\c.txt\"\n"
              "\n" + s + "-- Create a native modal dialog with scrollable text area\n" +
              s + "-- Using a more sophisticated approach for better text display\n" +
              s + "set dialogResult to display dialog statusText with title \"Tavrix Status\" with icon note buttons {\"OK\"} default button \"OK\" giving up after 0\n"
              "\n" + s + "-- If the dialog times out or fails, show an alternative\n" +
              s + "if dialogResult is false then\n" +
              s + "    display dialog \"Status information is available but too long for a simple dialog. Please check the application logs.\" with title \"Tavrix Status\" with icon note buttons {\"OK\"} default button \"OK\"\n" +
              s + "end if\n" + s);
}

// The status file the script names, as the runner sees it.
struct SeenFile {
    std::string path, text;
    mode_t mode = 0;
};

// Reads the file from inside the runner's call, since the icon removes it once the dialog is over.
// The hook keeps a reference to `seen`, which must live as long as commands are run.
void watchStatusFile(test::FakeRunner& runner, std::vector<SeenFile>& seen) {
    runner.onRun = [&seen](test::FakeRunner::Call& call) {
        // argv is osascript, -e, script, so the script is at index 2.
        const std::string& script = call.argv.at(2);
        const std::string head = "read POSIX file \"";
        auto at = script.find(head) + head.size();
        SeenFile f;
        // The path ends at the quote followed by a line break. Escapes are not undone, so this
        // works for paths without quotes or backslashes, such as those of the test folder.
        f.path = script.substr(at, script.find("\"\n", at) - at);
        f.text = test::readFile(f.path);
        struct stat st {};
        ::stat(f.path.c_str(), &st);
        // Drops the file type bits and keeps the permissions, so the result can be compared with
        // 0600.
        f.mode = st.st_mode & 0777;
        seen.push_back(f);
    };
}

TEST(MacTrayIcon, TheStatusDialogShowsTheFirstMemberThatHasText) {
    // Keeps messages without being a StatusWidget, to show that the dialog also takes its text
    // from other members that keep them.
    struct KeptOnly : NotifierInterface, KeptMessages {
        std::vector<std::string> lines;
        void addMessage(const std::string& m) override { lines.push_back(m); }
        std::vector<std::string> messages() const override { return lines; }
    };
    auto toolkit = std::make_shared<test::FakeWindowToolkit>();
    StatusWidget empty("darwin", toolkit, [](const std::string&) {});
    StatusWidget widget("darwin", toolkit, [](const std::string&) {});
    widget.addMessage("Tavrix is starting...");
    widget.addMessage("Tavrix is ready!");
    KeptOnly none, seven;
    for (int i = 1; i <= 7; ++i) seven.addMessage("line " + std::to_string(i));
    PrintNotifier printer;
    test::TestLog otherLog;

    NotifierList startUp({&empty, &printer}, otherLog.log);
    NotifierList emptyKeeperFirst({&none, &widget, &seven}, otherLog.log);
    NotifierList keeperOnly({&printer, &seven, &widget}, otherLog.log);
    struct Case {
        NotifierInterface* notifier;
        std::string text;
    };
    for (const Case& c : {Case{&startUp, "Tavrix is running\nNo status messages available."},
                          Case{&emptyKeeperFirst, "Tavrix is starting...\nTavrix is ready!"},
                          Case{&keeperOnly, "line 3\nline 4\nline 5\nline 6\nline 7"},
                          Case{&printer, "Tavrix is running"}}) {
        MacRig rig(c.notifier);
        std::vector<SeenFile> seen;
        watchStatusFile(*rig.runner, seen);
        rig.kit->click("Tavrix status");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].text, c.text);
        // Only the owner may read or write the status text while the dialog is open.
        EXPECT_EQ(seen[0].mode, 0600u);
        EXPECT_EQ(std::filesystem::path(seen[0].path).parent_path(), rig.temp.path());
        EXPECT_EQ(std::filesystem::path(seen[0].path).extension(), ".txt");
        EXPECT_FALSE(std::filesystem::exists(seen[0].path)) << "removed after the dialog";
        EXPECT_TRUE(rig.kit->alerts.empty());
        EXPECT_TRUE(rig.log.capture.contains("INFO", "Show status clicked - displayed macOS modal window"));
    }
}

TEST(MacTrayIcon, WithoutANotifierNoDialogIsShown) {
    MacRig rig;
    rig.kit->click("Tavrix status");
    EXPECT_TRUE(rig.runner->calls.empty());
    EXPECT_TRUE(rig.log.capture.contains("INFO", "Show status clicked (notifier not available)"));
}

TEST(MacTrayIcon, AFailedDialogFallsBackToTheAlertWithAtMost500Characters) {
    struct Case {
        std::string text, shown;
    };
    const std::string a500(500, 'a');
    const std::string e499 = std::string(499, 'e') + "\xc3\xa9";  // 500 characters, 501 bytes
    // The limit counts characters, not bytes. 501 times "a" is cut to 500 plus "...". The last
    // case has 501 characters in 503 bytes and is cut after the first two-byte character, at byte
    // 501, so no character is split.
    for (const Case& c : {Case{a500, a500}, Case{a500 + "b", a500 + "..."}, Case{e499, e499},
                          Case{e499 + "\xc3\xa9", e499 + "..."}}) {
        StatusWidget widget("darwin", std::make_shared<test::FakeWindowToolkit>(), [](const std::string&) {});
        widget.addMessage(c.text);
        test::TestLog otherLog;
        NotifierList list({&widget}, otherLog.log);
        MacRig rig(&list);
        std::vector<SeenFile> seen;
        watchStatusFile(*rig.runner, seen);
        // Status 1 makes the osascript dialog count as failed, which leads to the kit's own alert.
        rig.answer(1, "");
        rig.kit->click("Tavrix status");
        ASSERT_EQ(rig.kit->alerts.size(), 1u);
        EXPECT_EQ(rig.kit->alerts[0], c.shown) << c.text.size();
        EXPECT_TRUE(rig.kit->log.has("alert Tavrix Status | " + c.shown + " | OK"));
        ASSERT_EQ(seen.size(), 1u);
        // The file is removed after a failed dialog too.
        EXPECT_FALSE(std::filesystem::exists(seen[0].path));
    }
}

TEST(MacTrayIcon, ADialogThatCannotStartLeavesTheMenuAction) {
    StatusWidget widget("darwin", std::make_shared<test::FakeWindowToolkit>(), [](const std::string&) {});
    test::TestLog otherLog;
    NotifierList list({&widget}, otherLog.log);
    MacRig rig(&list);
    rig.runner->fail = true;
    // Unlike the folder choice, which catches and logs this error, the status action lets it pass
    // through to whoever ran the menu entry.
    EXPECT_THROW(rig.kit->click("Tavrix status"), std::system_error);
    EXPECT_FALSE(rig.log.capture.contains("INFO", "Show status clicked - displayed macOS modal window"));
}

TEST(MacTrayIcon, StopBeforeDuringAndTwice) {
    {
        MacRig rig;
        rig.icon->stop();
        // An earlier stop() is remembered, so run() does not enter the kit's loop at all.
        rig.icon->run();  // returns at once
        EXPECT_FALSE(rig.kit->log.has("run"));
    }
    {
        MacRig rig;
        auto loop = std::async(std::launch::async, [&] { rig.icon->run(); });
        ASSERT_TRUE(test::eventually([&] { return rig.kit->log.has("run"); }));
        // The exit request comes from a third thread, neither the loop's nor the test's, and
        // reaches stop() through the rig's finish callback.
        std::thread([&] { rig.finish.request_exit(); }).join();
        // Five seconds is well below the fake gate's 20, so a loop that ended only by the gate's
        // own time limit would fail here.
        EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
        rig.icon->stop();
        auto calls = rig.kit->log.calls();
        // The explicit stop() after the exit request must not quit the kit a second time.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "quit"), 1);
    }
}

}  // namespace
}  // namespace tavrix
