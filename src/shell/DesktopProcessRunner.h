#pragma once
// Starts the desktop's outside commands (osascript, open): an argument vector, never a shell
// string; the command's standard output and exit status come back.
#include <chrono>
#include <string>
#include <vector>

namespace tavrix {

class DesktopProcessRunner {
public:
    struct Result {
        int exitStatus = 0;  // non-zero also when a signal or the time-out ended it
        std::string output;  // its standard output
    };

    virtual ~DesktopProcessRunner() = default;
    // Runs `argv` and waits for it; after `timeout` its whole process group is killed.
    // Throws std::system_error when it cannot be started.
    virtual Result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) = 0;
};

// The real runner: the service's one process runner (its own process group, standard input
// on /dev/null).
class PosixProcessRunner : public DesktopProcessRunner {
public:
    Result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override;
};

}  // namespace tavrix
