// The icon base's shared actions, the icon-less idle loop and the choice of the icon class.
#include <gtest/gtest.h>

#include <future>
#include <type_traits>

#include "ShellFakes.h"
#include "foundation/PlatformHelpers.h"
#include "shell/MacTrayIcon.h"
#include "shell/NoneTrayIcon.h"
#include "shell/TrayIcon.h"
#include "shell/WindowsTrayIcon.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::ShellRig;

static_assert(std::is_abstract_v<TrayIconBase>, "an icon must say how it runs and stops");

// Separators follow the platform name passed in, not the machine that runs the test, so the
// backslash case can be checked anywhere. Only "darwin" takes favicon_mac.png among these three.
TEST(TrayIconBase, IconPathPerPlatform) {
    struct Case {
        std::string system;
        std::string assets;
        std::string iconPath;
    };
    for (const Case& c : {Case{"darwin", "/Applications/Tavrix.app/assets", "/Applications/Tavrix.app/assets/static/images/favicon_mac.png"},
                          Case{"linux", "/opt/tavrix/assets", "/opt/tavrix/assets/static/images/favicon.png"},
                          Case{"windows", "C:\\Tavrix\\assets", "C:\\Tavrix\\assets\\static\\images\\favicon.png"}}) {
        ShellRig rig;
        DesktopEnv env = rig.env(c.system);
        env.assets = c.assets;
        // The path is worked out during construction, so env.assets has to be set before this
        // line. Neither a notifier nor an exit coordinator is needed for it.
        NoneTrayIcon icon(nullptr, nullptr, std::nullopt, env);
        EXPECT_EQ(icon.iconPath, c.iconPath) << c.system;
    }
}

TEST(TrayIconBase, DefaultsAndTheBrowser) {
    // Without an environment the icon falls back to the process's own assets path, which is why
    // the expected value is built with getAssetsPath() and not written out.
    NoneTrayIcon bare;
    EXPECT_EQ(bare.notifier, nullptr);
    EXPECT_EQ(bare.finish_manager, nullptr);
    EXPECT_EQ(bare.address, "http://localhost");
    EXPECT_EQ(bare.iconPath, (getAssetsPath() / "static" / "images" / "favicon.png").string());

    ShellRig rig;
    NoneTrayIcon withoutAddress(nullptr, &rig.finish, std::nullopt, rig.env("linux"));
    withoutAddress.open_browser();
    NoneTrayIcon icon(nullptr, &rig.finish, "https://192.168.5.1:3000", rig.env("linux"));
    icon.open_browser();
    EXPECT_EQ(rig.opener->log.calls(),
              (std::vector<std::string>{"browser http://localhost", "browser https://192.168.5.1:3000"}));
}

TEST(TrayIconBase, OpenFolderShowsTheCurrentDownloadFolderPerPlatform) {
    ShellRig rig;
    // The doubled slash, the "." and the ".." are there to tell the platforms apart: Windows gets
    // the cleaned path with backslashes, macOS gets the setting exactly as stored.
    rig.settings.edit([](Json& t) { t["app"]["autoDownload"]["path"] = "C:/Users//me/./afd/../data"; });
    NoneTrayIcon onWindows(nullptr, nullptr, std::nullopt, rig.env("windows"));
    onWindows.open_folder();
    NoneTrayIcon onMac(nullptr, nullptr, std::nullopt, rig.env("darwin"));
    onMac.open_folder();
    NoneTrayIcon onLinux(nullptr, nullptr, std::nullopt, rig.env("linux"));
    onLinux.open_folder();
    // A single entry after three calls shows that the macOS and Linux icons do not go through the
    // opener.
    EXPECT_EQ(rig.opener->log.calls(), std::vector<std::string>{"shell C:\\Users\\me\\data"});
    ASSERT_EQ(rig.runner->calls.size(), 1u) << "Linux starts nothing";
    EXPECT_EQ(rig.runner->calls[0].argv, (std::vector<std::string>{"open", "C:/Users//me/./afd/../data"}));

    // Read anew on each call; without a "path" the working directory is shown.
    rig.settings.edit([](Json& t) { t["app"]["autoDownload"]["path"] = "/Users/me/Other Folder"; });
    onMac.open_folder();
    // Removes the key itself instead of emptying its value, which is what makes the next two calls
    // fall back to ".".
    rig.settings.edit([](Json& t) { t["app"]["autoDownload"].erase("path"); });
    onMac.open_folder();
    onWindows.open_folder();
    ASSERT_EQ(rig.runner->calls.size(), 3u);
    // The folder is one argv element, so the space in its name needs no quoting.
    EXPECT_EQ(rig.runner->calls[1].argv, (std::vector<std::string>{"open", "/Users/me/Other Folder"}));
    EXPECT_EQ(rig.runner->calls[2].argv, (std::vector<std::string>{"open", "."}));
    EXPECT_EQ(rig.opener->log.calls().back(), "shell .");
}

TEST(TrayIconBase, WindowsPathNormalisation) {
    struct Case {
        std::string in, out;
    };
    // In "..\a\..\..\b" the first ".." has nothing to cancel and stays, the second cancels "a",
    // the third again finds only a ".." before it and stays, which gives "..\..\b". Below a root
    // there is nothing higher, so "C:\..\x" becomes "C:\x". For network paths "\\server\share" is
    // the root, and "dir\.." disappears after it. A trailing backslash survives only when it
    // belongs to the root, as in "C:\".
    for (const Case& c : {Case{"C:/Users//me/./afd/../data", "C:\\Users\\me\\data"}, Case{"", "."}, Case{".", "."},
                          Case{"..\\a\\..\\..\\b", "..\\..\\b"}, Case{"C:\\..\\x", "C:\\x"}, Case{"C:\\", "C:\\"},
                          Case{"\\\\server\\share\\dir\\..\\x\\", "\\\\server\\share\\x"},
                          Case{"//server/share", "\\\\server\\share"}, Case{"a/b/", "a\\b"}}) {
        EXPECT_EQ(windowsNormPath(c.in), c.out) << c.in;
    }
}

TEST(NoneTrayIcon, StopEndsTheIdleLoopFromAnotherThread) {
    ShellRig rig;
    NoneTrayIcon icon(nullptr, &rig.finish, std::nullopt, rig.env("linux"));
    EXPECT_FALSE(icon.running());
    auto loop = std::async(std::launch::async, [&] { icon.run(); });
    // Waiting until the loop is running makes this a test of stopping a live loop; a stop that
    // comes first is a separate case.
    ASSERT_TRUE(test::eventually([&] { return icon.running(); }));
    EXPECT_EQ(loop.wait_for(1500ms), std::future_status::timeout) << "the loop holds its thread";
    // Taken before stop() is called, so the 1100 ms limit below covers the call, the thread's join
    // and the time the loop needs to notice.
    const auto stopAt = std::chrono::steady_clock::now();
    std::thread([&] { icon.stop(); }).join();
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1100ms);
    EXPECT_FALSE(icon.running());
    icon.stop();  // a second stop changes nothing
    EXPECT_FALSE(icon.running());
}

TEST(NoneTrayIcon, AStopOrExitRequestBeforeTheLoopIsHonoured) {
    {
        ShellRig rig;
        NoneTrayIcon icon(nullptr, &rig.finish, std::nullopt, rig.env("linux"));
        // The request has to be remembered: if run() reset the flag when it starts, the loop would
        // hold its thread and the wait below would time out. The second call checks that repeating
        // it does not undo the first.
        icon.stop();
        icon.stop();
        auto loop = std::async(std::launch::async, [&] { icon.run(); });
        EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
    }
    {
        // The exit came before the icon's stop was registered (a signal during start-up).
        ShellRig rig;
        rig.finish.request_exit();
        NoneTrayIcon icon(nullptr, &rig.finish, std::nullopt, rig.env("linux"));
        // The request has already been made when this callback is added, so run() can return only
        // if late registration still leads to a stop or the loop sees the exit itself.
        rig.finish.addFinishCallback([&] { icon.stop(); });
        auto loop = std::async(std::launch::async, [&] { icon.run(); });
        EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
    }
}

TEST(NoneTrayIcon, TheExitCoordinatorEndsTheLoop) {
    ShellRig rig;
    NoneTrayIcon icon(nullptr, &rig.finish, std::nullopt, rig.env("linux"));
    rig.finish.addFinishCallback([&] { icon.stop(); });
    auto loop = std::async(std::launch::async, [&] { icon.run(); });
    ASSERT_TRUE(test::eventually([&] { return icon.running(); }));
    // The request comes from a thread other than the loop's, so the callback's stop() also runs
    // outside the loop's thread or is handed over to it.
    std::thread([&] { rig.finish.request_exit(); }).join();
    EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
}

// Loaders that record which toolkit was loaded.
struct KitLoads {
    // Records loads in the order they happen, which the Windows case relies on: tray kit first,
    // window toolkit second.
    test::CallLog loaded;
    std::shared_ptr<test::FakeMenuBarKit> menuBar = std::make_shared<test::FakeMenuBarKit>();
    std::shared_ptr<test::FakeTrayKit> tray = std::make_shared<test::FakeTrayKit>();
    std::shared_ptr<test::FakeWindowToolkit> windows = std::make_shared<test::FakeWindowToolkit>();
    // The loaders capture this, so the KitLoads object must outlive the returned kits and whatever
    // may still call them. Each loader records its name before handing out the fake.
    DesktopKits kits() {
        return {[this] { loaded.add("menu-bar kit"); return std::shared_ptr<MenuBarKit>(menuBar); },
                [this] { loaded.add("tray kit"); return std::shared_ptr<TrayKit>(tray); },
                [this] { loaded.add("window toolkit"); return std::shared_ptr<WindowToolkit>(windows); }};
    }
};

TEST(TrayIconChoice, ThePlatformNamePicksTheClassAndLoadsOnlyItsToolkit) {
    struct Case {
        std::string system;
        std::string kind;
        std::vector<std::string> loaded;
    };
    // Names are matched exactly: "Darwin" with a capital gets the icon-less class, just like the
    // unknown "freebsd", and no toolkit is loaded for it.
    for (const Case& c : {Case{"linux", "none", {}}, Case{"Darwin", "none", {}}, Case{"freebsd", "none", {}},
                          Case{"darwin", "mac", {"menu-bar kit"}},
                          Case{"windows", "windows", {"tray kit", "window toolkit"}}}) {
        ShellRig rig;
        KitLoads loads;
        TrayIcon iconClass = chooseTrayIcon(c.system, loads.kits(), [&] { return rig.env(c.system); });
        // Checked before an icon exists, so the loading is known to happen during the choice and a
        // missing toolkit can end the start early.
        EXPECT_EQ(loads.loaded.calls(), c.loaded) << c.system;
        std::unique_ptr<TrayIconBase> icon = iconClass(nullptr, &rig.finish, std::nullopt);
        // The concrete class is visible only through casts, because the factory returns the base
        // type. "?" stands for a class outside the three and would fail the comparison.
        std::string kind = dynamic_cast<MacTrayIcon*>(icon.get())       ? "mac"
                           : dynamic_cast<WindowsTrayIcon*>(icon.get()) ? "windows"
                           : dynamic_cast<NoneTrayIcon*>(icon.get())    ? "none"
                                                                         : "?";
        EXPECT_EQ(kind, c.kind) << c.system;
        EXPECT_EQ(icon->finish_manager, &rig.finish);
        EXPECT_EQ(icon->address, "http://localhost");
    }
}

TEST(TrayIconChoice, ThisBuildHasNoMacOrWindowsToolkit) {
    // Linux needs no toolkit, so the default loaders are never asked and nothing can fail.
    EXPECT_NO_THROW(chooseTrayIcon("linux"));
    try {
        chooseTrayIcon("darwin");
        ADD_FAILURE() << "a missing toolkit must stop the start";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No macOS menu-bar toolkit in this build");
    }
    EXPECT_THROW(chooseTrayIcon("windows"), std::runtime_error);
}

}  // namespace
}  // namespace tavrix
