/*
 * Checks how the program ends: the exit flag and its finish callbacks, the restart helper's
 * command and launch, and the waits that hold the process until the callbacks are done. The
 * manager tests swap process start, sleep and exit for recorders that write to one journal, so the
 * order of steps can be compared and nothing real is started or ended. Two of them block a
 * callback on a second thread to watch what the way out does meanwhile. The last test uses the
 * real process actions, with a shell script that reports its session from /proc.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/FinishProgramManager.h"
#include "foundation/LoggerClass.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

using tavrix::FinishProgramManager;
using tavrix::test::readFile;
using tavrix::test::TestFolder;
using tavrix::test::writeFile;
namespace fs = std::filesystem;
using Command = FinishProgramManager::Command;

namespace {

// The actions built by make() capture this fixture by pointer, so it has to outlive the manager
// and stay where it is. Each test declares it before the manager for that reason.
struct Fixture : tavrix::test::TestLog {
    std::vector<std::string> journal;
    std::vector<Command> started;
    bool startFails = false;
    // Runs inside the fake sleep, which returns at once. It is how a test lets something happen
    // while waitFinish() is between two looks at the exit flag.
    std::function<void()> onSleep;

    // Read once, in make(): a test that wants another limit sets it before building the manager.
    std::chrono::milliseconds finishLimit{15000};

    FinishProgramManager make(std::string system = "linux", fs::path exe = "/opt/app/prog") {
        FinishProgramManager::Actions a;
        a.system = std::move(system);
        a.executedPath = std::move(exe);
        a.startProcess = [this](const Command& cmd) {
            // Journaled before the throw below, so a start that fails leaves the same trace as one
            // that works.
            journal.push_back("start");
            started.push_back(cmd);
            if (startFails) throw std::runtime_error("No such file or directory");
        };
        a.sleep = [this](std::chrono::milliseconds d) {
            journal.push_back("sleep " + std::to_string(d.count()));
            if (onSleep) onSleep();
        };
        // Unlike a real exit this one returns, so the code after exitProcess() goes on running in
        // the tests.
        a.exitProcess = [this](int code) { journal.push_back("exit " + std::to_string(code)); };
        a.finishLimit = finishLimit;
        return FinishProgramManager(log, std::move(a));
    }
};

// What /bin/sh makes of a command line: one argument per line.
std::vector<std::string> shellWords(const std::string& commandLine) {
    TestFolder dir;
    // The command line goes into a file, not into the string given to std::system, so that only
    // one shell parses the quoting under test. printf repeats its format for each argument, which
    // gives one line per word.
    writeFile(dir / "cmd", "printf '%s\\n' " + commandLine + " > '" + (dir / "out").string() + "'");
    std::string run = "/bin/sh '" + (dir / "cmd").string() + "'";
    EXPECT_EQ(std::system(run.c_str()), 0);
    std::vector<std::string> words;
    std::istringstream in(readFile(dir / "out"));
    std::string line;
    while (std::getline(in, line)) words.push_back(line);
    return words;
}

// The string inside an AppleScript literal, unescaped.
std::string appleScriptString(const std::string& script, const std::string& prefix, const std::string& suffix) {
    EXPECT_TRUE(script.starts_with(prefix)) << script;
    EXPECT_TRUE(script.ends_with(suffix)) << script;
    std::string inner = script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
        else EXPECT_NE(inner[i], '"') << "unescaped quote in " << script;
        out += inner[i];
    }
    return out;
}

}  // namespace

TEST(RestartCommand, PerPlatform) {
    EXPECT_EQ(FinishProgramManager::build_command("linux", "/opt/app/prog"), (Command{"sudo", "/opt/app/restart"}));
    // The helper keeps the .exe ending and the backslashes, although the path rules of the Linux
    // machine running the test do not split at backslashes.
    EXPECT_EQ(FinishProgramManager::build_command("windows", "C:\\App\\prog.exe"), (Command{"C:\\App\\restart.exe"}));
    // The helper lies inside the bundle and gets the folder that holds the bundle as its argument,
    // here /Applications.
    EXPECT_EQ(FinishProgramManager::build_command("darwin", "/Applications/Example.app"),
              (Command{"osascript", "-e",
                       "do shell script \"'/Applications/Example.app/Contents/MacOS/restart' '/Applications'\" "
                       "with administrator privileges"}));
}

TEST(RestartCommand, MacPathsWithBlanksAndQuotesStayWhole) {
    // Mixes characters special to either layer of quoting: the blank, single quote, dollar and
    // backticks for the shell, the double quote and backslash for both the shell and AppleScript.
    const std::string parent = "/Users/j o/It's \"mine\" \\ $HOME `x`";
    const std::string bundle = parent + "/Ta vrix.app";
    Command cmd = FinishProgramManager::build_command("darwin", bundle);
    ASSERT_EQ(cmd.size(), 3u);
    EXPECT_EQ(cmd[0], "osascript");
    EXPECT_EQ(cmd[1], "-e");
    // The layers are undone in the order they are met at run time: first the AppleScript literal,
    // then the shell. Two whole words have to remain.
    std::string shell = appleScriptString(cmd[2], "do shell script \"", "\" with administrator privileges");
    EXPECT_EQ(shellWords(shell), (std::vector<std::string>{bundle + "/Contents/MacOS/restart", parent}));
}

TEST(FinishProgramManager, ExitRunsEveryCallbackEachTime) {
    Fixture f;
    auto m = f.make();
    EXPECT_FALSE(m.should_exit());
    m.request_exit();
    EXPECT_TRUE(m.should_exit());
    EXPECT_EQ(f.capture.messages(), std::vector<std::string>{"Exit requested"});

    // Added twice on purpose: callbacks are not merged, so it runs twice for each request.
    auto cb = [&] { f.journal.push_back("cb"); };
    m.addFinishCallback(cb);
    // Throws in the middle of the list. The callbacks after it still run, and the error ends up in
    // the log, not in the caller of request_exit().
    m.addFinishCallback([&] { throw std::runtime_error("tray gone"); });
    m.addFinishCallback([&] { f.journal.push_back("broadcaster"); });
    m.addFinishCallback(cb);
    f.capture.mark();
    m.request_exit();
    m.request_exit();
    // Two requests give the same three entries twice: a later request runs the callbacks again
    // even though the flag is already up.
    EXPECT_EQ(f.journal, (std::vector<std::string>{"cb", "broadcaster", "cb", "cb", "broadcaster", "cb"}));
    EXPECT_EQ(f.capture.messages(), (std::vector<std::string>{"Exit requested", "Finish callback failed: tray gone",
                                                              "Exit requested", "Finish callback failed: tray gone"}));
    EXPECT_TRUE(m.should_exit());
}

TEST(FinishProgramManager, RestartStartsTheHelperWaitsThenExits) {
    for (bool fails : {false, true}) {
        Fixture f;
        f.startFails = fails;
        auto m = f.make("linux", "/opt/app/prog");
        m.addFinishCallback([&] { f.journal.push_back("finish"); });
        m.request_restart();
        // The helper is started first and given a second before the finish callbacks run. A failed
        // start changes only the log: the program still waits and exits.
        EXPECT_EQ(f.journal, (std::vector<std::string>{"start", "sleep 1000", "finish"}));
        EXPECT_EQ(f.started, (std::vector<Command>{{"sudo", "/opt/app/restart"}}));
        std::vector<std::string> expected = {"Restart requested", "Restarting program",
                                             R"(background restart helper has started: ["sudo", "/opt/app/restart"])"};
        if (fails) expected.push_back("failed to launch restart helper: No such file or directory");
        expected.push_back("Exit requested");
        EXPECT_EQ(f.capture.messages(), expected);
        EXPECT_TRUE(m.should_exit());
    }
    Fixture mac;
    auto m = mac.make("darwin", "/Applications/Example.app");
    // The form without arguments takes system and path from the actions and also logs the command,
    // which the static form cannot do without a logger.
    m.build_command();
    auto messages = mac.capture.messages("INFO");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("Restarting program with AppleScript [\"osascript\", \"-e\", ")) << messages[0];
}

TEST(FinishProgramManager, WaitFinishAndTheExitPath) {
    Fixture f;
    auto m = f.make();
    int sleeps = 0;
    // Can be set after make(), because the fake sleep looks it up through the fixture on each
    // call. The third sleep raises the flag, so the loop must end without a fourth.
    f.onSleep = [&] {
        if (++sleeps == 3) m.request_exit();
    };
    m.waitFinish();
    EXPECT_EQ(sleeps, 3);
    EXPECT_EQ(f.journal.front(), "sleep 1000");
    m.waitFinish();  // already requested: no sleep
    EXPECT_EQ(sleeps, 3);
    m.exitProcess(4);
    EXPECT_EQ(f.journal.back(), "exit 4");
}

// A finish callback that runs until released, on the thread that requested the exit.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Both flags are guarded by m and are never lowered, so a gate serves once. The waits test the
    // flag itself, so a notification sent before the other side starts waiting is not lost.
    bool entered = false, released = false;
    void pass() {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    }
    void waitEntered() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

TEST(FinishProgramManager, TheWayOutWaitsForTheFinishCallbacks) {
    Fixture f;
    auto m = f.make();
    Gate gate;
    std::atomic<bool> flushed{false};
    m.addFinishCallback([&] { gate.pass(); });
    m.addFinishCallback([&] { flushed = true; });
    std::thread signal([&] { m.request_exit(); });
    // Makes sure that the callback is already running before the main loop starts. Otherwise
    // waitFinish() could find the flag still down and the test would look at a different case.
    gate.waitEntered();
    EXPECT_TRUE(m.should_exit());  // the flag is up while the callbacks still run

    std::atomic<bool> waited{false}, exited{false};
    std::thread mainLoop([&] {
        m.waitFinish();
        waited = true;
        m.exitProcess(0);
        exited = true;
    });
    // Gives the main loop time to leave too early. On a slow machine the check gets weaker but
    // does not fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(waited.load()) << "the main loop left while a finish callback ran";
    // The callbacks run one after another, so the second cannot have started while the first is
    // held.
    EXPECT_FALSE(flushed.load());
    // Has to come before the joins: the signal thread is blocked in the gate, and the main loop
    // waits for that thread's callbacks.
    gate.release();
    signal.join();
    mainLoop.join();
    EXPECT_TRUE(flushed.load());
    EXPECT_TRUE(exited.load());
    EXPECT_EQ(f.journal.back(), "exit 0");
    EXPECT_TRUE(f.capture.messages("ERROR").empty());
}

TEST(FinishProgramManager, AHungCallbackHoldsTheExitOnlyUpToTheLimit) {
    Fixture f;
    // Set before make(), which copies it into the actions.
    f.finishLimit = std::chrono::milliseconds(300);
    auto m = f.make();
    Gate gate;
    m.addFinishCallback([&] { gate.pass(); });
    std::thread signal([&] { m.request_exit(); });
    gate.waitEntered();
    const auto start = std::chrono::steady_clock::now();
    m.exitProcess(3);
    const auto took = std::chrono::steady_clock::now() - start;
    // The bounds leave room around the limit of 300 ms. The upper one stays below the fixture's
    // default of 15 seconds, so passing shows that the shorter limit was used.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(f.journal.back(), "exit 3");
    EXPECT_EQ(f.capture.messages("ERROR"),
              std::vector<std::string>{"Finish callbacks still running after the time allowed, exiting anyway"});
    // Once the callback ends, nothing runs any more.
    gate.release();
    // The thread uses the gate and the manager by reference, so it must end before they are
    // destroyed.
    signal.join();
    EXPECT_TRUE(m.waitFinishCallbacks());
}

TEST(FinishProgramManager, TheHelperStartsInANewSession) {
    TestFolder dir;
    const fs::path script = dir / "restart helper";
    // The script writes to a .tmp name and then renames it, so once this file exists its content
    // is complete and the loop below cannot read half a line.
    const fs::path out = dir / "session";
    // The command name "(restart helper)" holds a blank: the fields are counted after its
    // closing parenthesis (state, parent, group, session).
    writeFile(script, "#!/bin/sh\nstat=$(cat /proc/$$/stat)\nset -- ${stat##*) }\necho \"$4 $$\" > '" +
                          out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n");
    // The script is executed directly, which needs the execute permission.
    fs::permissions(script, fs::perms::owner_all);
    FinishProgramManager::startDetached({script.string()});
    // Nothing reports when a detached helper is done, so the test polls, for about two seconds at
    // most.
    for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(out));
    std::istringstream fields(readFile(out));
    long session = 0, pid = 0;
    fields >> session >> pid;
    EXPECT_EQ(session, pid) << "the helper leads its own session";
    // Guards against a helper that stayed in the test's own session.
    EXPECT_NE(session, static_cast<long>(::getsid(0)));

    // A program that cannot be executed is reported to the caller of startDetached() as an
    // exception.
    EXPECT_THROW(FinishProgramManager::startDetached({(dir / "no such helper").string()}), std::system_error);

    tavrix::LoggerClass log(dir / "logs");
    tavrix::test::LogCapture capture(dir / "logs" / "debug.log");
    auto actions = FinishProgramManager::processActions();
    FinishProgramManager m(log, actions);
    // Uses the real actions with a missing program: here the exception is caught and becomes an
    // error line.
    m.run_restart_helper({(dir / "missing").string()});
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, "WARNING");
    EXPECT_EQ(entries[0].message, "background restart helper has started: [\"" + (dir / "missing").string() + "\"]");
    EXPECT_EQ(entries[1].level, "ERROR");
    EXPECT_EQ(entries[1].message, "failed to launch restart helper: No such file or directory");
}
