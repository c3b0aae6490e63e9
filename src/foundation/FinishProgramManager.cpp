/*
 * Ends or restarts the process in an orderly way. request_exit raises the exit flag and runs the
 * registered callbacks on the calling thread, while waitFinish on another thread sees the flag and
 * waits for them, up to a deadline. request_restart first starts a detached helper and then takes
 * the same path. The mutex guards the flag's change, the callback list, the count of running
 * requests and the deadline.
 */
#include "foundation/FinishProgramManager.h"

#include <spawn.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "foundation/AppleScriptText.h"
#include "foundation/LoggerClass.h"
#include "foundation/PlatformHelpers.h"

extern char** environ;

namespace fs = std::filesystem;

namespace tavrix {
namespace {

// 'text' for a POSIX shell: a ' inside becomes '\''.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Logged as a list, so the bounds between arguments stay visible even when they hold blanks.
Json commandJson(const FinishProgramManager::Command& cmd) {
    Json list = Json::array();
    for (const auto& part : cmd) list.push_back(part);
    return list;
}

}  // namespace

FinishProgramManager::Actions FinishProgramManager::processActions() {
    Actions a;
    a.system = systemName();
    a.executedPath = getExecutedPath();
    a.startProcess = &FinishProgramManager::startDetached;
    a.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    a.exitProcess = [](int code) {
        // _Exit does not flush the C streams, so this must come first.
        std::fflush(nullptr);
        // No static destructors: service threads may still be running.
        std::_Exit(code);
    };
    return a;
}

FinishProgramManager::FinishProgramManager(LoggerClass& log)
    : FinishProgramManager(log, processActions()) {}

FinishProgramManager::FinishProgramManager(LoggerClass& log, Actions actions)
    : log_(log), actions_(std::move(actions)) {}

// A callback added after a request has copied the list is not run by that request. Callbacks stay
// registered, so a second request runs them again.
void FinishProgramManager::addFinishCallback(std::function<void()> cb) {
    std::lock_guard lock(mutex_);
    exitCallbacks_.push_back(std::move(cb));
}

void FinishProgramManager::request_exit() {
    log_.info("Exit requested");
    std::vector<std::function<void()>> callbacks;
    {
        // Counted before the flag is set: whoever sees the flag also waits for these callbacks.
        std::lock_guard lock(mutex_);
        ++runningRequests_;
        // Only the first request sets the deadline; later ones cannot push it back.
        if (!finishDeadline_) finishDeadline_ = std::chrono::steady_clock::now() + actions_.finishLimit;
        shouldExit_ = true;
        // Copied so that callbacks run without the lock and may call addFinishCallback themselves.
        callbacks = exitCallbacks_;
    }
    // Lowers the count on every way out of this function, so a waiter is not left waiting for a
    // request that has ended.
    struct Done {
        FinishProgramManager& m;
        ~Done() {
            {
                std::lock_guard lock(m.mutex_);
                --m.runningRequests_;
            }
            m.callbacksDone_.notify_all();
        }
    } done{*this};
    for (const auto& cb : callbacks) {
        try {
            cb();
        } catch (const std::exception& e) {
            log_.error("Finish callback failed:", e);
        } catch (...) {
            log_.error("Finish callback failed: unknown error");
        }
    }
}

void FinishProgramManager::request_restart() {
    log_.info("Restart requested");
    // A failed launch is only logged, so the exit below follows either way.
    run_restart_helper(build_command());
    actions_.sleep(std::chrono::seconds(1));
    request_exit();
}

FinishProgramManager::Command FinishProgramManager::build_command() {
    Command cmd = build_command(actions_.system, actions_.executedPath);
    if (actions_.system == "darwin") log_.info("Restarting program with AppleScript", commandJson(cmd));
    else log_.info("Restarting program");
    return cmd;
}

FinishProgramManager::Command FinishProgramManager::build_command(std::string_view system,
                                                                  const fs::path& executedPath) {
    if (system == "darwin") {
        // Both paths quoted: a bundle path may hold blanks and quotes.
        const std::string bundle = executedPath.string();
        // Quoted for the shell here and escaped for AppleScript below, in that order, since
        // AppleScript unpacks its text before the shell sees it. For /Apps/X.app the shell gets
        // '/Apps/X.app/Contents/MacOS/restart' '/Apps'.
        const std::string shell = shellQuoted(bundle + "/Contents/MacOS/restart") + " " +
                                  shellQuoted(executedPath.parent_path().string());
        return {"osascript", "-e",
                "do shell script \"" + appleScriptEscaped(shell) + "\" with administrator privileges"};
    }
    if (system == "windows") {
        const std::string exe = executedPath.string();
        // Cut by hand because fs::path on POSIX does not take a backslash as a separator.
        // C:\T\app.exe gives C:\T\restart.exe; a bare name gives just restart.exe.
        auto cut = exe.find_last_of("\\/");
        std::string folder = cut == std::string::npos ? std::string() : exe.substr(0, cut + 1);
        return {folder + "restart.exe"};
    }
    return {"sudo", (executedPath.parent_path() / "restart").string()};
}

void FinishProgramManager::run_restart_helper(const Command& cmd) {
    log_.warning("background restart helper has started: " + logText(commandJson(cmd)));
    try {
        actions_.startProcess(cmd);
    } catch (const std::exception& e) {
        log_.error("failed to launch restart helper: " + std::string(e.what()));
    }
}

void FinishProgramManager::waitFinish() {
    while (!should_exit()) actions_.sleep(std::chrono::seconds(1));
    waitFinishCallbacks();
}

bool FinishProgramManager::waitFinishCallbacks() {
    std::unique_lock lock(mutex_);
    // No deadline means that no exit was requested, so there is nothing to wait for.
    if (!finishDeadline_) return true;
    // The deadline is a fixed point in time, so early wake-ups do not lengthen the wait.
    if (callbacksDone_.wait_until(lock, *finishDeadline_, [&] { return runningRequests_ == 0; })) return true;
    lock.unlock();
    log_.error("Finish callbacks still running after the time allowed, exiting anyway");
    return false;
}

void FinishProgramManager::exitProcess(int code) {
    // Must not be called from a finish callback: its own request still counts as running, so the
    // wait would last until the deadline.
    waitFinishCallbacks();
    log_.drain();
    std::cout.flush();
    std::cerr.flush();
    actions_.exitProcess(code);
}

void FinishProgramManager::startDetached(const Command& cmd) {
    if (cmd.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    std::vector<char*> argv;
    // The pointers borrow the strings of cmd, which must stay unchanged until the spawn call
    // returns.
    for (const auto& part : cmd) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: the helper outlives this process and its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // Searches PATH, so "sudo" and "osascript" need no folder. The error is the return value, not
    // errno.
    int err = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) throw std::system_error(err, std::generic_category());
}

FinishProgramManager& finishProgramManager() {
    // Never deleted, so threads still running at exit can go on using it.
    static FinishProgramManager* const the = new FinishProgramManager(logger(), FinishProgramManager::processActions());
    return *the;
}

}  // namespace tavrix
