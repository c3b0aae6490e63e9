#include "shell/DesktopProcessRunner.h"

#include "foundation/ProcessRunner.h"

namespace tavrix {

DesktopProcessRunner::Result PosixProcessRunner::run(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds timeout) {
    auto ran = ProcessRunner::run(argv, timeout);
    Result result;
    // A program that did not exit by itself (a signal, the time-out) has failed.
    result.exitStatus = ran.exitStatus >= 0 ? ran.exitStatus : 1;
    result.output = std::move(ran.out);
    return result;
}

}  // namespace tavrix
