/*
 * Lets tests drive the tray icons without a window system, real commands or a real exit. The fakes
 * keep what they are called with, as lines in a CallLog or, for the runner, as argument lists, and
 * tests compare these. Fake event loops wait at a Gate until quit(), stop() or the test opens it,
 * so a loop usually gets its own thread while the test clicks menu entries by their text. Scripted
 * answers must be queued before the action that consumes them. ShellRig owns the settings, log and
 * finish manager and hands them to an icon through env(), so it must outlive that icon.
 */
#pragma once
// Fakes of the desktop platform layer that record every call, and a settings store, logger and
// exit coordinator of their own for the icons.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/FinishProgramManager.h"
#include "shell/DesktopOpener.h"
#include "shell/DesktopProcessRunner.h"
#include "shell/MenuBarKit.h"
#include "shell/TrayIconBase.h"
#include "shell/TrayKit.h"
#include "shell/WindowToolkit.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

namespace tavrix::test {

// The calls a fake received, from any thread, in order.
class CallLog {
public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so a test can walk through it while a loop thread still
    // adds calls.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Matches a whole line, not a part of it. The lock is taken inside calls(); taking it here as
    // well would deadlock, as std::mutex is not recursive.
    bool has(const std::string& call) const {
        auto all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A gate that a fake event loop waits at until the test opens it.
class Gate {
public:
    void open() {
        {
            // The flag changes under the mutex, so a waiter cannot check it, miss the notification
            // and then sleep on.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // False when it stayed shut for `limit` (a test that forgot to open it does not hang).
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so a gate opened earlier lets the caller
        // through at once. It also absorbs spurious wake-ups.
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }
    bool isOpen() {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Never set back: once open, a gate stays open for later waiters.
    bool open_ = false;
};

// Every root is numbered from 1; calls are recorded as "root<N> <call>".
class FakeWindowToolkit : public WindowToolkit {
public:
    // Held by shared_ptr in the toolkit and in the roots, windows and areas it makes, so any of
    // them can still log after the toolkit is gone.
    struct Shared {
        CallLog log;
        // Guards `roots`, `answers` and the check of `failRoot` in createRoot(). The two block
        // flags are read without it, so set them before other threads use the toolkit.
        std::mutex mutex;
        int roots = 0;
        std::deque<std::string> answers;  // the folder chooser's answers, in order
        bool failRoot = false;
        bool blockLoops = false;
        bool blockChoosers = false;  // choosers wait at chooserGate
        Gate chooserGate;
        // Counts the choosers that have reached the gate. It is not lowered when they leave.
        std::atomic<int> choosersOpen{0};
        Gate loopGate;
        // Raised and lowered around the wait, so it shows the loops now blocked. It stays 0 while
        // `blockLoops` is off.
        std::atomic<int> loopsRunning{0};
    };

    class FakeArea : public TextArea {
    public:
        FakeArea(std::shared_ptr<Shared> s, std::string who) : s_(std::move(s)), who_(std::move(who)) {}
        void insertAtEnd(const std::string& text) override { s_->log.add(who_ + " insert " + text); }
        void makeReadOnly() override { s_->log.add(who_ + " readOnly"); }
        void fillWindow(int padX, int padY) override {
            s_->log.add(who_ + " fill " + std::to_string(padX) + " " + std::to_string(padY));
        }

    private:
        std::shared_ptr<Shared> s_;
        std::string who_;
    };

    class FakeWindow : public Window {
    public:
        FakeWindow(std::shared_ptr<Shared> s, std::string who) : s_(std::move(s)), who_(std::move(who)) {}
        void setTitle(const std::string& title) override { s_->log.add(who_ + " title " + title); }
        void setSize(const std::string& geometry) override { s_->log.add(who_ + " size " + geometry); }
        TextArea& addScrolledText(bool wrapAtWords) override {
            s_->log.add(who_ + " scrolledText" + (wrapAtWords ? " wrapWords" : ""));
            // A second call replaces the area, which ends the life of the reference returned
            // before.
            area_ = std::make_unique<FakeArea>(s_, who_);
            return *area_;
        }

    private:
        std::shared_ptr<Shared> s_;
        std::string who_;
        std::unique_ptr<FakeArea> area_;
    };

    class FakeRoot : public Root {
    public:
        FakeRoot(std::shared_ptr<Shared> s, std::string who) : s_(std::move(s)), who_(std::move(who)) {}
        void hide() override { s_->log.add(who_ + " hide"); }
        void makeTopmost() override { s_->log.add(who_ + " topmost"); }
        Window& openWindow() override {
            s_->log.add(who_ + " window");
            // Windows are held by pointer, so references given out earlier stay valid when the
            // vector grows. A window logs under its root's name, as in "root1 title ...".
            windows_.push_back(std::make_unique<FakeWindow>(s_, who_));
            return *windows_.back();
        }
        std::string chooseFolder() override {
            s_->log.add(who_ + " chooseFolder");
            // The wait comes before the lock. Holding the mutex here would block createRoot() and
            // the other choosers until the gate opened.
            if (s_->blockChoosers) {
                ++s_->choosersOpen;
                s_->chooserGate.wait();
            }
            std::lock_guard lock(s_->mutex);
            // With no answers left, the chooser returns an empty string.
            if (s_->answers.empty()) return "";
            std::string answer = s_->answers.front();
            s_->answers.pop_front();
            return answer;
        }
        void runEventLoop() override {
            s_->log.add(who_ + " loop");
            // By default the loop is logged and returns at once, so a test needs no second thread
            // unless it sets `blockLoops`.
            if (!s_->blockLoops) return;
            ++s_->loopsRunning;
            s_->loopGate.wait();
            --s_->loopsRunning;
        }
        void destroy() override { s_->log.add(who_ + " destroy"); }

    private:
        std::shared_ptr<Shared> s_;
        std::string who_;
        std::vector<std::unique_ptr<FakeWindow>> windows_;
    };

    std::shared_ptr<Root> createRoot() override {
        std::string who;
        {
            std::lock_guard lock(s->mutex);
            // Thrown before the counter moves, so a failed attempt uses up no number and logs
            // nothing.
            if (s->failRoot) throw std::runtime_error("The window system is gone");
            who = "root" + std::to_string(++s->roots);
        }
        // The number was taken under the lock, so roots created at the same time get different
        // names; the log has a lock of its own.
        s->log.add(who + " created");
        return std::make_shared<FakeRoot>(s, who);
    }

    std::shared_ptr<Shared> s = std::make_shared<Shared>();
};

// Answers each command with the next scripted result for its program; records every argv.
class FakeRunner : public DesktopProcessRunner {
public:
    struct Call {
        std::vector<std::string> argv;
        std::chrono::milliseconds timeout;
        std::vector<std::string> filesSeen;  // for osascript: the status file's text at that moment
    };
    // The order matters: the call is recorded and shown to the hook before a failure is thrown, so
    // tests can inspect commands that "could not start". The mutex is held throughout, so a hook
    // that called run() again would deadlock.
    Result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override {
        std::lock_guard lock(mutex);
        calls.push_back({argv, timeout, {}});
        if (onRun) onRun(calls.back());
        if (fail) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
        // An unscripted command gets a default Result, which the status dialog tests rely on as a
        // success.
        if (results.empty()) return {};
        // Results go out in the order of the calls, whatever program is named, so queue them in
        // the order the commands will run.
        Result r = results.front();
        results.pop_front();
        return r;
    }
    std::mutex mutex;
    std::vector<Call> calls;
    std::deque<Result> results;
    // Receives a reference into `calls`, which a later call may move; copy what is needed rather
    // than keeping the reference.
    std::function<void(Call&)> onRun;
    bool fail = false;
};

class FakeOpener : public DesktopOpener {
public:
    void openInBrowser(const std::string& url) override { log.add("browser " + url); }
    void openWithShell(const std::string& path) override { log.add("shell " + path); }
    CallLog log;
};

// A menu-bar kit whose event loop runs until quit() is called.
class FakeMenuBarKit : public MenuBarKit {
public:
    void setup(const std::string& name, const std::optional<std::string>& title, const std::string& iconPath) override {
        log.add("setup " + name + " title=" + (title ? *title : "<none>") + " icon=" + iconPath);
    }
    void setMenu(std::vector<Entry> m) override {
        log.add("menu");
        menu = std::move(m);
    }
    void run() override {
        // Logged before the wait, so a test that sees "run" may be slightly ahead of the loop. A
        // quit() in that gap is not lost, because the gate stays open.
        log.add("run");
        quitGate.wait();
    }
    void quit() override {
        log.add("quit");
        quitGate.open();
    }
    void notification(const std::string& title, const std::string& subtitle, const std::string& message) override {
        log.add("notification " + title + " | " + subtitle + " | " + message);
    }
    void alert(const std::string& title, const std::string& message, const std::string& ok) override {
        log.add("alert " + title + " | " + message + " | " + ok);
        alerts.push_back(message);
    }
    // Runs the entry with this title as the kit does on a click.
    void click(const std::string& title) {
        // The action runs on the caller's thread and its exceptions reach the test. The first
        // entry with the title wins.
        for (auto& e : menu)
            if (e.title == title) return e.action();
        // An unknown title throws, so a renamed entry fails the test instead of passing as a click
        // without effect.
        throw std::logic_error("no menu entry " + title);
    }

    CallLog log;
    std::vector<Entry> menu;
    // The message texts alone, for exact comparison. There is no lock, so read them after the
    // action that shows the alert has returned.
    std::vector<std::string> alerts;
    Gate quitGate;
};

// A tray kit whose icons' loops run until stop().
class FakeTrayKit : public TrayKit {
public:
    struct Shared {
        CallLog log;
        // One gate for all icons of this kit: after the first stop(), run() of a later icon
        // returns at once.
        Gate stopGate;
        std::vector<MenuItem> menu;
        NotifyHandler onNotify;
    };
    class FakeImage : public Image {};
    class FakeIcon : public Icon {
    public:
        explicit FakeIcon(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        void run() override {
            s_->log.add("run");
            s_->stopGate.wait();
        }
        void stop() override {
            s_->log.add("stop");
            s_->stopGate.open();
        }
        void setVisible(bool visible) override { s_->log.add(visible ? "visible" : "hidden"); }
        void handleNotify(std::uintptr_t wparam, std::intptr_t lparam) override {
            s_->log.add("kit notify " + std::to_string(wparam) + " " + std::to_string(lparam));
            // The kit's own handling: a right click (WM_RBUTTONUP) shows the menu.
            if (lparam == 517) {
                std::string items;
                // Joins the texts with ", ", so entries "A" and "B" are logged as "shows menu A,
                // B". The entries are those of the latest createIcon().
                for (auto& m : s_->menu) items += (items.empty() ? "" : ", ") + m.text;
                s_->log.add("shows menu " + items);
            }
        }

    private:
        std::shared_ptr<Shared> s_;
    };

    std::shared_ptr<Image> loadImage(const std::string& path) override {
        s->log.add("loadImage " + path);
        // The attempt is already in the log when this throws, so a test can see that the load was
        // tried.
        if (failImage) throw std::runtime_error("cannot read " + path);
        return std::make_shared<FakeImage>();
    }
    std::unique_ptr<Icon> createIcon(const std::string& name, std::shared_ptr<Image> image,
                                     std::vector<MenuItem> menu, NotifyHandler onNotify) override {
        s->log.add("createIcon " + name + (image ? " with image" : " without image"));
        // The menu and the notify handler go into the shared state, where click() and the icon's
        // handleNotify() find the entries and a test can call the handler directly.
        s->menu = std::move(menu);
        s->onNotify = std::move(onNotify);
        return std::make_unique<FakeIcon>(s);
    }
    void click(const std::string& text) {
        for (auto& m : s->menu)
            if (m.text == text) return m.action();
        throw std::logic_error("no menu entry " + text);
    }

    std::shared_ptr<Shared> s = std::make_shared<Shared>();
    bool failImage = false;
};

// A settings store, a logger and an exit coordinator (restart recorded, no real sleep or exit)
// in a folder of their own, and the environment that an icon gets from them.
struct ShellRig {
    // Members are built in this order and destroyed in reverse: the settings and the finish
    // manager both refer to the log, and the manager's restart action writes to `restarts`, so
    // those must come first.
    TestLog log;
    Config settings{Config::Files{log.dir / "config.json", log.dir / "websocketConfig.json",
                                  log.dir / "mqttConfig.json"},
                    makeDefaultConfig(log.dir.path()), log.log};
    CallLog restarts;
    // The lambda is called on the spot to fill in the actions. The restart action keeps this rig's
    // address, so the rig must not be copied or moved.
    FinishProgramManager finish{log.log, [this] {
                                    FinishProgramManager::Actions a;
                                    a.system = "linux";
                                    a.executedPath = log.dir / "tavrix";
                                    a.startProcess = [this](const FinishProgramManager::Command& cmd) {
                                        std::string line;
                                        // Joins the command with single spaces, so a restart reads
                                        // "sudo <folder>/restart" in the log.
                                        for (auto& part : cmd) line += (line.empty() ? "" : " ") + part;
                                        restarts.add(line);
                                    };
                                    a.sleep = [](std::chrono::milliseconds) {};
                                    // Returns instead of ending the process, so code after an exit
                                    // or restart request still runs in tests.
                                    a.exitProcess = [](int) {};
                                    return a;
                                }()};
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    // Apart from the log's folder, so status files do not mix with the config files.
    TestFolder temp;

    DesktopEnv env(const std::string& system) {
        DesktopEnv e;
        e.system = system;
        e.assets = "/opt/tavrix/assets";
        // Plain pointers into the rig, while the opener and the runner are shared, so the icon
        // must not outlive the rig.
        e.settings = &settings;
        e.log = &log.log;
        e.opener = opener;
        e.runner = runner;
        e.tempFolder = temp.path();
        return e;
    }
    // Reads the settings in memory, which can differ from the file after a failed save.
    std::string downloadsFolder() const { return settings.get("autoDownload")["path"].get<std::string>(); }
    // "path" of "autoDownload" as saved in config.json, or "" when the file holds none.
    std::string savedDownloadsFolder() const {
        auto file = log.dir / "config.json";
        if (!std::filesystem::exists(file)) return "";
        Json saved = parseJson(readFile(file));
        // In the file the settings sit one level deeper, under "app". A missing "autoDownload" or
        // "path" falls back to an empty string.
        return saved["app"].value("autoDownload", Json::object()).value("path", "");
    }
};

}  // namespace tavrix::test
