/*
 * Hands out one process-wide data folder, worked out on first use unless setBasePath stored one
 * before, and kept from then on.
 */
#include "foundation/Paths.h"

#include <mutex>

namespace tavrix {
namespace {
std::mutex pathMutex;
std::filesystem::path& storedBasePath() {
    static std::filesystem::path p;
    return p;
}
}  // namespace

// The reference is used after the lock is released, so setBasePath must not run while other
// threads hold it.
const std::filesystem::path& basePath() {
    std::lock_guard lock(pathMutex);
    auto& p = storedBasePath();
    if (p.empty()) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        p = ec ? std::filesystem::current_path() : exe.parent_path();
    }
    return p;
}

void setBasePath(const std::filesystem::path& folder) {
    std::lock_guard lock(pathMutex);
    storedBasePath() = std::filesystem::absolute(folder);
}

}  // namespace tavrix
