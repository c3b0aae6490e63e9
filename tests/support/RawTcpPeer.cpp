/*
 * Wraps one TCP socket that a single object owns: moving hands the descriptor over and leaves -1
 * behind, which close takes as nothing to do. The factories connect first and build the object
 * only on success, closing the descriptor themselves on failure. Reads go through the shared
 * descriptor helpers, while seesClose does its own polling because it must tell a close from a
 * time-out.
 */
#include "support/RawTcpPeer.h"

#include "support/RawFdIo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace tavrix::test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

RawTcpPeer RawTcpPeer::connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // The close may change errno, which fail turns into the exception, so it is saved and put
        // back.
        int err = errno;
        ::close(fd);
        errno = err;
        fail("connect");
    }
    return RawTcpPeer(fd);
}

RawTcpPeer RawTcpPeer::connectFrom(const std::string& source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    // The port stays zero, so the system picks one and only the source address is fixed.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        fail("bind");
    }
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        fail("connect");
    }
    return RawTcpPeer(fd);
}

std::pair<int, int> listenOnLoopback(int backlog) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose; getsockname below then overwrites this address with the real
    // port.
    sockaddr_in a = loopback(0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, backlog) != 0) {
        ::close(listener);
        fail("listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    return {listener, ntohs(a.sin_port)};
}

std::pair<int, RawTcpPeer> RawTcpPeer::pair() {
    const auto [listener, port] = listenOnLoopback(1);
    // One thread can do both ends: the kernel completes the handshake into the listener's backlog,
    // so connect returns before accept4 is called.
    RawTcpPeer peer = connectTo(port);
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (accepted < 0) fail("accept");
    return {accepted, std::move(peer)};
}

RawTcpPeer::RawTcpPeer(RawTcpPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawTcpPeer& RawTcpPeer::operator=(RawTcpPeer&& other) noexcept {
    // Without this check a self-move would close the object's own descriptor.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RawTcpPeer::~RawTcpPeer() { close(); }

void RawTcpPeer::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error, thrown below, instead
        // of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) fail("send");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string RawTcpPeer::receive(int timeoutMs, std::size_t max) { return receiveFrom(fd_, timeoutMs, max); }

std::string RawTcpPeer::receiveUntil(std::string_view text, int timeoutMs) {
    return test::receiveUntil(fd_, text, timeoutMs);
}

// Bytes that arrive before the close are read and thrown away, so receive whatever matters first.
bool RawTcpPeer::seesClose(int timeoutMs) {
    // Looks at least once, so a time-out of zero asks whether the close has already arrived.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        pollfd p{fd_, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // A negative time-out would make poll wait for ever, so a passed deadline counts as zero.
        if (::poll(&p, 1, std::max(left, 0)) <= 0) return false;
        char c[4096];
        ssize_t n = ::recv(fd_, c, sizeof c, 0);
        // Zero is the orderly end of stream; a reset shows up as a negative result.
        if (n <= 0) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

int RawTcpPeer::localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Only the sending direction ends: the other side reads end of stream, while this peer can still
// receive.
void RawTcpPeer::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawTcpPeer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RawTcpPeer::reset() {
    // Lingering switched on with zero seconds makes close drop unsent data and send a reset, so it
    // must be set before the close.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

}  // namespace tavrix::test
