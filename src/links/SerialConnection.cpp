/*
 * Drives a meter's serial port through a non-blocking descriptor, so that poll and a deadline, not
 * the kernel call, decide how long a transfer waits. The constructor opens the port, sets it up
 * and empties its buffers. An exchange then runs from begin_transaction through write and read or
 * read_single to end_transaction: write and read both require usb_mutex_ to be held, and
 * clear_queue waits out the pause that end_transaction asks for. I/O errors carry the errno text,
 * while a silent meter ends a read with TimeoutError.
 */
#include "links/SerialConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "links/LinkErrors.h"

namespace tavrix {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// Before a read looks: the rest of an answer on its way comes with the first bytes.
constexpr auto kReadPause = std::chrono::milliseconds(30);

std::runtime_error portError(const std::string& what, int err) {
    return std::runtime_error(what + ": [Errno " + std::to_string(err) + "] " + std::strerror(err));
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends early.
int msUntil(Clock::time_point deadline) {
    // With 0.4 ms left the result is 1, not 0: write takes 0 as time run out, and poll would take
    // it as no wait at all.
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

SerialConnection::SerialConnection(const std::string& name)
    : ConnectionInterface(4000, 64), name_(name) {
    fd_ = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw portError("could not open port " + name, errno);
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) {
        // close may change errno, so it is saved first. The descriptor is closed by hand because
        // the destructor does not run for an object whose constructor throws.
        int err = errno;
        ::close(fd_);
        throw portError("could not open port " + name, err);
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CLOCAL | CREAD | CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at 0 a read returns at once with what is there; the waiting is left to poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
        int err = errno;
        ::close(fd_);
        throw portError("could not configure port " + name, err);
    }
    clear_queue();
}

SerialConnection::~SerialConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void SerialConnection::begin_transaction() { usb_mutex_.acquire(); }

void SerialConnection::end_transaction() { usb_mutex_.releaseAfterPause(boundedPause(LinkLock::transactionPause)); }

void SerialConnection::write(const LinkData& command, int /*timeout*/, bool /*add_to_Log*/) {
    usb_mutex_.require("write without begin_transaction");
    const std::string& bytes = command.data;
    // One deadline covers the whole command: a port that takes it in small pieces gets no fresh 5
    // s per piece.
    const auto deadline = Clock::now() + kWriteTimeout;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) throw portError("write failed", errno);
        pollfd p{fd_, POLLOUT, 0};
        int left = msUntil(deadline);
        // A poll cut short by a signal returns -1, not 0, so the loop tries the write again until
        // the deadline has passed.
        if (left == 0 || ::poll(&p, 1, left) == 0) throw std::runtime_error("Write timeout");
    }
}

std::string SerialConnection::read(int timeout) {
    usb_mutex_.require("read without begin_transaction");
    const auto pause = boundedPause(kReadPause);
    if (pause > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(pause);
    // Counted after the pause, so the pause does not use up the caller's timeout. A negative
    // timeout counts as 0.
    const auto deadline = Clock::now() + std::chrono::milliseconds(boundedRead(std::max(timeout, 0)));
    while (Clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, msUntil(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw portError("read failed", errno);
        }
        if (rc == 0) break;
        int waiting = 0;
        if (::ioctl(fd_, FIONREAD, &waiting) != 0) throw portError("read failed", errno);
        // Ready but empty: with a hang-up or error flag the port is taken as gone, otherwise the
        // loop polls again under the same deadline.
        if (waiting <= 0) {
            if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
                throw std::runtime_error(
                    "device reports readiness to read but returned no data (device disconnected?)");
            continue;
        }
        std::string data(static_cast<std::size_t>(waiting), '\0');
        ssize_t n = ::read(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            throw portError("read failed", errno);
        }
        // The read may give fewer bytes than FIONREAD announced; the unfilled tail of zeros must
        // not reach the caller.
        data.resize(static_cast<std::size_t>(n));
        if (!data.empty()) return data;
    }
    throw TimeoutError("read serial timeout");
}

std::string SerialConnection::read_single(const std::string& command, bool /*add_to_Log*/,
                                          int timeout) {
    return readUntilSemicolon(command, timeout);
}

void SerialConnection::clear_queue() {
    // What the meter sends during the pause after the last exchange goes with the rest.
    usb_mutex_.waitOutPause();
    tcflush(fd_, TCIFLUSH);
    tcflush(fd_, TCOFLUSH);
}

}  // namespace tavrix
