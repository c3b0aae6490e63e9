#include "service/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavrix {

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool InstanceLock::tryLock(const std::filesystem::path& lockFile) {
    if (fd_ >= 0) return true;
    // Close-on-exec: a program this one starts (the restart helper) must not hold the lock.
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + lockFile.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return false;
        throw std::system_error(error, std::generic_category(), "cannot lock " + lockFile.string());
    }
    fd_ = fd;
    return true;
}

}  // namespace tavrix
