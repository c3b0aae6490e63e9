/*
 * Passes program starts and look-ups straight to ProcessRunner through virtual methods, so a
 * subclass can take over any of them; only the Windows shell start has no counterpart there and
 * throws.
 */
#include "upkeep/UpdateLauncher.h"

#include <stdexcept>

namespace tavrix {

ProcessRunner::Result UpdateLauncher::run(const ProcessRunner::Command& cmd, std::chrono::milliseconds timeout) {
    return ProcessRunner::run(cmd, timeout);
}

pid_t UpdateLauncher::startDetached(const ProcessRunner::Command& cmd,
                                    const std::optional<std::filesystem::path>& outputFile) {
    return ProcessRunner::startDetached(cmd, outputFile);
}

std::optional<std::filesystem::path> UpdateLauncher::findProgram(const std::string& name) {
    return ProcessRunner::findProgram(name);
}

void UpdateLauncher::shellExecute(const std::string&, const std::string&, const std::string&) {
    throw std::runtime_error("the Windows shell is not available in this build");
}

std::shared_ptr<UpdateLauncher> UpdateLauncher::process() {
    // Created at the first call, which C++ guards against concurrent first callers; later calls
    // share it.
    static const auto launcher = std::make_shared<UpdateLauncher>();
    return launcher;
}

}  // namespace tavrix
