#include "foundation/AcceptShortage.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/LoggerClass.h"

namespace tavrix {

AcceptShortage::AcceptShortage(std::string logPrefix, Clock clock)
    : prefix_(std::move(logPrefix)), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
    takeReserve();
}

AcceptShortage::~AcceptShortage() {
    if (reserve_ >= 0) ::close(reserve_);
}

void AcceptShortage::takeReserve() {
    if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool AcceptShortage::isShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

std::chrono::milliseconds AcceptShortage::failed(int err, int listenFd) {
    ++unreported_;
    // The reserve makes room for the waiting connection, which is closed at once; without a
    // reserve (taken meanwhile) a descriptor freed elsewhere may still serve.
    if (reserve_ >= 0) {
        ::close(reserve_);
        reserve_ = -1;
    }
    // Looked at first, so that a listening socket in blocking mode never holds the loop here.
    pollfd waiting{listenFd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) == 1) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    const auto now = clock_();
    if (!loggedBefore_ || now - lastLog_ >= logInterval) {
        logger().error(prefix_ + " [Errno " + std::to_string(err) + "] " + std::strerror(err) + ": accept failed " +
                       std::to_string(unreported_) + (unreported_ == 1 ? " time" : " times") +
                       ", pausing and closing a waiting connection");
        unreported_ = 0;
        loggedBefore_ = true;
        lastLog_ = now;
    }
    takeReserve();
    pause_ = pause_.count() == 0 ? firstPause : std::min(pause_ * 2, longestPause);
    return pause_;
}

void AcceptShortage::accepted() {
    pause_ = std::chrono::milliseconds(0);
    // Descriptors came back: the reserve is taken again if it was lost.
    takeReserve();
}

}  // namespace tavrix
