#pragma once
// Keeps a second copy of the program from running: an exclusive lock on a file, held for the
// life of the process and released by the system when the process ends.
#include <filesystem>

namespace tavrix {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock without waiting; false when another holder has it. Throws
    // std::system_error when the lock file cannot be opened.
    bool tryLock(const std::filesystem::path& lockFile);

private:
    int fd_ = -1;
};

}  // namespace tavrix
