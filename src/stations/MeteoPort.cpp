/*
 * Opens a serial device in raw mode at fixed settings and moves bytes over it within time limits.
 * Both descriptors are non-blocking, so the waiting happens in poll, which watches the port
 * together with an eventfd. wake() makes that eventfd readable for good: a read then returns what
 * it has, and a write that has to wait fails. Failures come out as std::system_error with the
 * errno value.
 */
#include "stations/MeteoPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavrix {

namespace {

using Clock = std::chrono::steady_clock;

std::system_error portFailure(int err, const std::string& what) {
    return std::system_error(err, std::generic_category(), what);
}

}  // namespace

MeteoPort::MeteoPort(const std::string& device) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw portFailure(errno, "could not open port " + device);
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) {
        // Saved first because close may overwrite errno. The descriptor is closed by hand, since
        // no destructor runs when this constructor throws.
        const int err = errno;
        ::close(fd_);
        throw portFailure(err, "could not open port " + device);
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B19200);
    cfsetospeed(&tio, B19200);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at 0 the driver does not wait: a read hands over what is there, and poll does the
    // waiting.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
        const int err = errno;
        ::close(fd_);
        throw portFailure(err, "could not configure port " + device);
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        const int err = errno;
        ::close(fd_);
        throw portFailure(err, "eventfd");
    }
}

MeteoPort::~MeteoPort() {
    close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// wakeFd_ stays open until the destructor, so wake() and woken() still work after the port is
// closed.
void MeteoPort::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void MeteoPort::wake() {
    // Nothing reads the eventfd, so its counter stays above zero and later polls report it at
    // once.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

bool MeteoPort::woken() const {
    pollfd p{wakeFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

void MeteoPort::write(const std::string& bytes) {
    if (fd_ < 0) throw portFailure(EBADF, "port closed");
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // No room for output: wait up to 2 s. A wake ends the wait too, with the same
            // ETIMEDOUT error.
            pollfd p[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
            if (::poll(p, 2, 2000) <= 0 || p[1].revents) throw portFailure(ETIMEDOUT, "write timeout");
            continue;
        }
        throw portFailure(errno, "write failed");
    }
}

std::string MeteoPort::read(std::size_t n, std::chrono::milliseconds timeout) {
    if (fd_ < 0) throw portFailure(EBADF, "port closed");
    std::string out;
    const auto deadline = Clock::now() + timeout;
    while (out.size() < n) {
        // Rounded up, so that 0.3 ms left still polls for 1 ms; rounding down would give 0 and end
        // the read early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int rc = ::poll(p, 2, static_cast<int>(left));
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw portFailure(errno, "read failed");
        }
        if (p[1].revents) break;
        if (rc == 0) break;
        char buf[256];
        const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
        if (got > 0) {
            out.append(buf, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // The adapter went away: the port reports its end or an error.
        throw portFailure(got == 0 ? ENODEV : errno, "device reports readiness to read but returned no data");
    }
    return out;
}

}  // namespace tavrix
