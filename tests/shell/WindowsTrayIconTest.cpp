// The Windows notification-area icon over a recording tray kit and window toolkit.
#include <gtest/gtest.h>

#include <future>

#include "ShellFakes.h"
#include "foundation/NotifierList.h"
#include "shell/StatusWidget.h"
#include "shell/WindowsTrayIcon.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::FakeTrayKit;
using test::FakeWindowToolkit;
using test::ShellRig;

// A Windows icon wired to fakes and to the exit coordinator of ShellRig. The icon is declared last
// and therefore destroyed first, while the fakes and the base's coordinator still exist.
struct WindowsRig : ShellRig {
    std::shared_ptr<FakeTrayKit> kit = std::make_shared<FakeTrayKit>();
    std::shared_ptr<FakeWindowToolkit> toolkit = std::make_shared<FakeWindowToolkit>();
    std::unique_ptr<WindowsTrayIcon> icon;

    // The environment is adjusted before the icon is built because the constructor already loads
    // the image from the assets path. That path contains a space on purpose of the expected call
    // below, which shows it unquoted.
    explicit WindowsRig(NotifierInterface* notifier = nullptr) {
        DesktopEnv e = env("windows");
        e.assets = "C:\\Program Files\\Tavrix\\assets";
        icon = std::make_unique<WindowsTrayIcon>(notifier, &finish, "http://127.0.0.1:3000", kit, toolkit, e);
        // Links an exit request to the icon: request_exit() leads to stop(). The callback captures
        // this, so the rig has to stay at one address.
        finish.addFinishCallback([this] { icon->stop(); });
    }
    // Clicks "Select files folder" and waits until its chooser thread has ended.
    void selectFolder(int rootNumber) {
        kit->click("Select files folder");
        // "destroy" is the chooser's last recorded call. Roots are numbered from 1 per toolkit, so
        // the first click of a test waits for root1. A failed ASSERT leaves this method only, and
        // the calling test goes on.
        ASSERT_TRUE(test::eventually([&] { return toolkit->s->log.has("root" + std::to_string(rootNumber) + " destroy"); }));
    }
};

TEST(WindowsTrayIcon, BuildsItsIconAndMenuAndShowsNothingYet) {
    WindowsRig rig;
    // Construction makes exactly these two kit calls. Other tests skip them with begin() + 2 to
    // look at what came afterwards.
    EXPECT_EQ(rig.kit->s->log.calls(),
              (std::vector<std::string>{"loadImage C:\\Program Files\\Tavrix\\assets\\static\\images\\favicon.png",
                                        "createIcon Tavrix with image"}));
    std::vector<std::string> texts;
    for (const auto& m : rig.kit->s->menu) {
        texts.push_back(m.text);
        // No entry is the default one, so opening the browser on a double click has to come from
        // the notify message, not from the menu.
        EXPECT_FALSE(m.isDefault) << m.text;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Open in browser", "Tavrix status", "Select files folder", "Files", "Quit"}));
    rig.kit->click("Open in browser");
    rig.kit->click("Files");
    EXPECT_EQ(rig.opener->log.calls(),
              (std::vector<std::string>{"browser http://127.0.0.1:3000", "shell " + windowsNormPath(rig.downloadsFolder())}));
}

TEST(WindowsTrayIcon, AnUnreadableImageEndsTheConstructor) {
    ShellRig rig;
    auto kit = std::make_shared<FakeTrayKit>();
    // Makes the fake refuse the image, and the exception must leave the constructor, so no
    // half-built icon remains.
    kit->failImage = true;
    EXPECT_THROW(WindowsTrayIcon(nullptr, &rig.finish, std::nullopt, kit, std::make_shared<FakeWindowToolkit>(),
                                 rig.env("windows")),
                 std::runtime_error);
}

TEST(WindowsTrayIcon, NotifyMessages) {
    struct Case {
        std::intptr_t lparam;
        std::vector<std::string> kitCalls;
        std::vector<std::string> opened;
    };
    const std::string menu = "shows menu Open in browser, Tavrix status, Select files folder, Files, Quit";
    // Each message is first passed on to the kit's own handling. After that 515 opens the browser,
    // 517 shows the menu, and 514 does nothing more, so the single click that is part of a double
    // click has no effect of its own.
    for (const Case& c : {Case{515, {"kit notify 7 515"}, {"browser http://127.0.0.1:3000"}},  // left double click
                          Case{517, {"kit notify 7 517", menu}, {}},                            // right click
                          Case{514, {"kit notify 7 514"}, {}}}) {                               // single left click
        WindowsRig rig;
        // The 7 is passed through unchanged and reappears in the recorded "kit notify 7 ..."
        // entry.
        rig.kit->s->onNotify(7, c.lparam);
        auto calls = rig.kit->s->log.calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()), c.kitCalls) << c.lparam;
        EXPECT_EQ(rig.opener->log.calls(), c.opened) << c.lparam;
        EXPECT_TRUE(rig.toolkit->s->log.calls().empty());
    }
    EXPECT_EQ(Win32NotifyIcon::WM_LBUTTONDBLCLK, 515);
}

TEST(WindowsTrayIcon, StatusOpensTheStatusWindowOfTheList) {
    {
        WindowsRig rig;
        rig.kit->click("Tavrix status");  // no notifier: nothing happens
    }
    // A toolkit apart from the rig's: the status window is drawn by the widget's toolkit, and the
    // icon merely forwards the click to its notifier list.
    auto windows = std::make_shared<FakeWindowToolkit>();
    StatusWidget widget("windows", windows, [](const std::string&) {});
    widget.addMessage("Tavrix is ready!");
    test::TestLog otherLog;
    NotifierList list({&widget, &otherLog.log}, otherLog.log);
    WindowsRig rig(&list);
    rig.kit->click("Tavrix status");
    EXPECT_TRUE(test::eventually([&] { return windows->s->log.has("root1 insert Tavrix is ready!"); }));
}

TEST(WindowsTrayIcon, QuitHidesTheIconAndEndsTheLoopWithoutAnExitRequest) {
    WindowsRig rig;
    auto loop = std::async(std::launch::async, [&] { rig.icon->run(); });
    // Quit has to hit a running loop, otherwise this would be the same situation as a stop before
    // the loop.
    ASSERT_TRUE(test::eventually([&] { return rig.kit->s->log.has("run"); }));
    rig.kit->click("Quit");
    EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
    auto calls = rig.kit->s->log.calls();
    // The icon is hidden before the loop is told to stop, so it is gone from the notification area
    // by the time run() returns.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
              (std::vector<std::string>{"run", "hidden", "stop"}));
    EXPECT_TRUE(rig.log.capture.contains("INFO", "quit tray icon"));
    EXPECT_FALSE(rig.log.capture.contains("INFO", "Exit requested"));
    // Quitting the icon is not an exit request: the coordinator stays untouched, and the caller of
    // run() decides what follows.
    EXPECT_FALSE(rig.finish.should_exit());
    rig.icon->stop();  // the finish callback later: nothing more
    EXPECT_EQ(rig.kit->s->log.calls().size(), calls.size());
}

TEST(WindowsTrayIcon, StopBeforeTheLoop) {
    WindowsRig rig;
    // The rig's callback stops the icon right here, before run(). Hiding still takes place
    // although the kit's loop is never entered.
    rig.finish.request_exit();
    rig.icon->run();  // returns at once
    EXPECT_FALSE(rig.kit->s->log.has("run"));
    EXPECT_TRUE(rig.kit->s->log.has("hidden"));
}

TEST(WindowsTrayIcon, AChosenFolderIsSavedAndRestartsTheService) {
    WindowsRig rig;
    auto loop = std::async(std::launch::async, [&] { rig.icon->run(); });
    ASSERT_TRUE(test::eventually([&] { return rig.kit->s->log.has("run"); }));
    // Queues the folder the chooser will return; with no answer queued the fake acts as if the
    // user had cancelled.
    rig.toolkit->s->answers = {"D:/Measurements"};
    rig.selectFolder(1);
    // The chain is: folder chosen, setting saved, restart requested, exit requested, finish
    // callback, icon stopped, loop over.
    EXPECT_EQ(loop.wait_for(5s), std::future_status::ready) << "the restart stopped the icon";

    EXPECT_EQ(rig.toolkit->s->log.calls(),
              (std::vector<std::string>{"root1 created", "root1 hide", "root1 topmost", "root1 chooseFolder",
                                        "root1 destroy"}));
    EXPECT_EQ(rig.downloadsFolder(), "D:/Measurements");
    // The settings in memory and the file are checked separately, since updating one does not
    // prove the other.
    EXPECT_EQ(rig.savedDownloadsFolder(), "D:/Measurements");
    EXPECT_EQ(rig.restarts.calls().size(), 1u);
    std::vector<std::string> expected{"Saved config to file", "Restart requested", "Exit requested", "quit tray icon"};
    std::vector<std::string> seen;
    // Keeps just the four expected messages, in the order logged, so unrelated INFO lines cannot
    // break the comparison while a wrong order still does. Saving must come before the restart, or
    // the restarted service would read the old folder.
    for (const auto& m : rig.log.capture.messages("INFO"))
        if (std::find(expected.begin(), expected.end(), m) != expected.end()) seen.push_back(m);
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(rig.kit->s->log.has("hidden"));
}

TEST(WindowsTrayIcon, ACancelledChooserChangesNothing) {
    WindowsRig rig;
    const std::string before = rig.downloadsFolder();
    // Sets the starting point for lines(), so that what construction logged does not count and the
    // empty check below concerns the chooser alone.
    rig.log.capture.mark();
    rig.selectFolder(1);
    EXPECT_EQ(rig.toolkit->s->log.calls(),
              (std::vector<std::string>{"root1 created", "root1 hide", "root1 topmost", "root1 chooseFolder",
                                        "root1 destroy"}));
    EXPECT_EQ(rig.downloadsFolder(), before);
    EXPECT_FALSE(std::filesystem::exists(rig.log.dir / "config.json"));
    EXPECT_TRUE(rig.log.capture.lines().empty());
    EXPECT_TRUE(rig.restarts.calls().empty());
}

TEST(WindowsTrayIcon, AFailedSaveIsLoggedRequestsNoRestartAndClosesTheChooser) {
    WindowsRig rig;
    // A non-empty directory stands where the file should go. It can be neither opened for writing
    // nor replaced by a rename, so the save fails.
    std::filesystem::create_directories(rig.log.dir / "config.json" / "in-the-way");
    rig.toolkit->s->answers = {"D:/Measurements"};
    // Also proves the clean-up: this helper waits for "destroy", which must come even though the
    // save threw.
    rig.selectFolder(1);
    EXPECT_TRUE(rig.restarts.calls().empty());
    EXPECT_FALSE(rig.log.capture.contains("INFO", "Restart requested"));
    EXPECT_TRUE(rig.log.capture.contains("ERROR", "Select files folder failed:"));
    EXPECT_FALSE(rig.kit->s->log.has("hidden")) << "the icon runs on";
}

TEST(WindowsTrayIcon, TwoClicksOpenTwoIndependentChoosers) {
    WindowsRig rig;
    rig.toolkit->s->blockChoosers = true;
    rig.kit->click("Select files folder");
    rig.kit->click("Select files folder");
    // Both are open at once, and the menu's clicks have returned.
    ASSERT_TRUE(test::eventually([&] { return rig.toolkit->s->choosersOpen == 2; }));
    rig.toolkit->s->chooserGate.open();
    // The two choosers end on their own threads in no fixed order, so both endings are awaited
    // together.
    ASSERT_TRUE(test::eventually([&] {
        return rig.toolkit->s->log.has("root1 destroy") && rig.toolkit->s->log.has("root2 destroy");
    }));
    EXPECT_TRUE(rig.toolkit->s->log.has("root1 chooseFolder"));
    EXPECT_TRUE(rig.toolkit->s->log.has("root2 chooseFolder"));
}

}  // namespace
}  // namespace tavrix
