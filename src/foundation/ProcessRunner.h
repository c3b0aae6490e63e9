#pragma once
// The one way the service starts outside programs: an argument vector (never a shell), the
// output captured, and a time-out that kills the program's whole process group.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrix {

class ProcessRunner {
public:
    using Command = std::vector<std::string>;

    struct Result {
        int exitStatus = -1;   // the program's exit status; -1 when it did not exit normally
        bool timedOut = false; // killed at the time-out
        std::string out;
        std::string err;
        bool ok() const { return !timedOut && exitStatus == 0; }
    };

    // Runs `cmd` to its end, or until `timeout`, when its process group is killed. The program
    // runs in a process group of its own; standard input is /dev/null. Throws
    // std::system_error when the program cannot be started (not found, not executable).
    static Result run(const Command& cmd, std::chrono::milliseconds timeout);

    // Starts `cmd` in a new session without waiting for it, its standard output and error
    // written to `outputFile` (emptied first) or, when none, to the service's own. Returns
    // the process id; throws std::system_error when it cannot be started.
    static pid_t startDetached(const Command& cmd,
                               const std::optional<std::filesystem::path>& outputFile = std::nullopt);

    // The exit status of a started program that has already ended (reaping it); none while it
    // runs. A program killed by a signal reports 128 + the signal.
    static std::optional<int> endedStatus(pid_t pid);

    // The program `name` as found on PATH; none when absent.
    static std::optional<std::filesystem::path> findProgram(const std::string& name);
};

}  // namespace tavrix
