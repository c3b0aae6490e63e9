#pragma once
// The calls into the operating system that installing and unpacking an update make: programs
// through the service's one process runner, and on Windows the shell's elevated start. Tests
// put a recording fake in its place.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/ProcessRunner.h"

namespace tavrix {

class UpdateLauncher {
public:
    virtual ~UpdateLauncher() = default;
    // As ProcessRunner.
    virtual ProcessRunner::Result run(const ProcessRunner::Command& cmd, std::chrono::milliseconds timeout);
    virtual pid_t startDetached(const ProcessRunner::Command& cmd,
                                const std::optional<std::filesystem::path>& outputFile);
    virtual std::optional<std::filesystem::path> findProgram(const std::string& name);
    // The Windows shell's start of `program` with `parameters` under `verb` ("runas": with
    // administrator rights, after the system's prompt), without owner window or working
    // folder, in a normal window. Throws std::runtime_error when the shell refuses; this build
    // has no Windows shell, so it always throws here.
    virtual void shellExecute(const std::string& verb, const std::string& program, const std::string& parameters);

    // The process's launcher.
    static std::shared_ptr<UpdateLauncher> process();
};

}  // namespace tavrix
