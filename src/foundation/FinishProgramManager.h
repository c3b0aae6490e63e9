#pragma once
// Coordinates the end of the program: exit requests, finish callbacks and restarts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

class LoggerClass;

class FinishProgramManager {
public:
    using Command = std::vector<std::string>;

    // How the coordinator touches the world; tests replace every member.
    struct Actions {
        std::string system;                       // lower-case platform name
        std::filesystem::path executedPath;       // getExecutedPath()
        // Starts `cmd` detached (a new session outside Windows); throws on failure.
        std::function<void(const Command&)> startProcess;
        std::function<void(std::chrono::milliseconds)> sleep;
        // Ends the process with the code (logs are flushed per line already).
        std::function<void(int)> exitProcess;
        // How long the way out waits for the finish callbacks of an exit request in all.
        std::chrono::milliseconds finishLimit{15000};
    };

    // The real platform: systemName(), getExecutedPath(), startDetached, real sleep, _Exit.
    static Actions processActions();

    explicit FinishProgramManager(LoggerClass& log);
    FinishProgramManager(LoggerClass& log, Actions actions);

    // Appends a finish callback; a callable added twice runs twice.
    void addFinishCallback(std::function<void()> cb);
    // Logs "Exit requested", sets the flag and runs every callback; a failing callback is
    // logged and the others still run. The process ends only once they are done (see
    // exitProcess).
    void request_exit();
    // Starts the restart helper, waits 1 s, then requests the exit.
    void request_restart();
    // The restart command for this platform (logged).
    Command build_command();
    // The restart command for a platform and the running program's path.
    static Command build_command(std::string_view system, const std::filesystem::path& executedPath);
    // Starts `cmd` detached; a failure is logged, never passed on.
    void run_restart_helper(const Command& cmd);
    bool should_exit() const { return shouldExit_.load(); }
    // Returns once an exit was requested (checks once a second) and its finish callbacks are
    // done, or finishLimit after the first request.
    void waitFinish();
    // Waits until no finish callbacks run (at most finishLimit after the first exit request);
    // true when none runs any more. Returns at once before any exit request.
    bool waitFinishCallbacks();
    // The one way out of the process: waits for running finish callbacks first.
    void exitProcess(int code);

    // Starts a program in a new session without waiting for it; throws std::system_error.
    static void startDetached(const Command& cmd);

private:
    LoggerClass& log_;
    Actions actions_;
    std::atomic<bool> shouldExit_{false};
    std::mutex mutex_;
    std::condition_variable callbacksDone_;
    int runningRequests_ = 0;  // exit requests whose callbacks still run
    std::optional<std::chrono::steady_clock::time_point> finishDeadline_;
    std::vector<std::function<void()>> exitCallbacks_;
};

// The process-wide coordinator, created with the settings store.
FinishProgramManager& finishProgramManager();

}  // namespace tavrix
