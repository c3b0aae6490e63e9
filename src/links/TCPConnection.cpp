#include "links/TCPConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "links/Disconnected.h"
#include "links/LinkErrors.h"

namespace tavrix {

namespace {

constexpr std::size_t kChunk = 64;
constexpr std::size_t kDrainChunk = 4096;
// The shortest wait of a read that waits in the receive rather than in a poll (ms).
constexpr int kLeastReceiveWait = 100;

// Waits until the socket is ready for `events` under the wait limit; TimeoutError when the
// limit passes first.
void waitFor(int fd, short events, int waitMs) {
    if (waitMs == 0) return;
    pollfd p{fd, events, 0};
    while (true) {
        int rc = ::poll(&p, 1, waitMs);
        if (rc > 0) return;
        if (rc == 0) throw TimeoutError("timed out");
        if (errno != EINTR) throw socketError(errno);
    }
}

}  // namespace

TCPConnection::TCPConnection(std::shared_ptr<TcpSocket> con, std::chrono::milliseconds settle)
    : TCPConnection(std::move(con), settle, Undrained{}) {
    clear_queue();
}

TCPConnection::TCPConnection(std::shared_ptr<TcpSocket> con, std::chrono::milliseconds settle, Undrained)
    : ConnectionInterface(4000, static_cast<int>(kChunk)), con_(std::move(con)), settle_(settle) {
    setConType(connectionEnum::TCP);
}

std::shared_ptr<TCPConnection> TCPConnection::undrained(std::shared_ptr<TcpSocket> con,
                                                        std::chrono::milliseconds settle) {
    return std::shared_ptr<TCPConnection>(new TCPConnection(std::move(con), settle, Undrained{}));
}

void TCPConnection::write(const LinkData& command, int /*timeout*/, bool /*add_to_Log*/) {
    if (con_->closed()) throw Disconnected();
    const std::string& bytes = command.data;
    std::size_t sent = 0;
    // The socket is asked to be writable only when a send finds it full: a command almost
    // always fits at once, and each poll is a system call per exchange.
    while (sent < bytes.size()) {
        ssize_t n = ::send(con_->fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        int err = errno;
        if (err == EINTR) continue;
        if (con_->closed() || err == EPIPE || err == ECONNRESET || err == ECONNABORTED) {
            peerGone_ = true;
            throw Disconnected();
        }
        if ((err == EAGAIN || err == EWOULDBLOCK) && waitMs_ != 0) {
            waitFor(con_->fd(), POLLOUT, waitMs_);
            continue;
        }
        throw socketError(err);
    }
}

std::string TCPConnection::takeChunkLocked() {
    const std::size_t n = std::min(kChunk, input_.size() - inputPos_);
    std::string chunk = input_.substr(inputPos_, n);
    inputPos_ += n;
    if (inputPos_ == input_.size()) {
        input_.clear();
        inputPos_ = 0;
    }
    return chunk;
}

void TCPConnection::topUpLocked() {
    // Only a short rest is topped up: moving it to the front costs less than a chunk.
    input_.erase(0, inputPos_);
    inputPos_ = 0;
    char buffer[kDrainChunk];
    while (inputError_ == 0) {
        ssize_t n = ::recv(con_->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            input_.append(buffer, static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < sizeof buffer) return;
            continue;
        }
        // The end of the stream stays: the read that finds input_ used up meets it again.
        if (n == 0) return;
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) inputError_ = err;
        return;
    }
}

std::string TCPConnection::read(int timeout) {
    if (con_->closed()) throw Disconnected();
    waitMs_ = std::max(timeout, 0);
    {
        std::lock_guard lock(inputMutex_);
        if (inputPos_ < input_.size()) {
            // A short rest is topped up first: the chunk then holds what a read of the socket
            // itself would give now.
            if (input_.size() - inputPos_ < kChunk) topUpLocked();
            return takeChunkLocked();
        }
        if (inputError_ != 0) {
            const int err = std::exchange(inputError_, 0);
            if (err == ECONNRESET || err == ECONNABORTED || err == EPIPE) peerGone_ = true;
            throw socketError(err);
        }
    }
    // A read that waits long (an answer's time-out) waits in the receive itself, under the
    // socket's receive time-out: one system call for an answer that comes, not a poll and then
    // the receive. That time-out counts in clock ticks (a few ms each), so short waits poll.
    const int wait = waitMs_ != 0 ? boundedRead(waitMs_) : 0;
    const bool inReceive = wait >= kLeastReceiveWait;
    if (inReceive) receiveWithin(wait);
    else if (wait != 0) waitFor(con_->fd(), POLLIN, wait);
    char buffer[kDrainChunk];
    while (true) {
        ssize_t n = ::recv(con_->fd(), buffer, sizeof buffer, inReceive ? 0 : MSG_DONTWAIT);
        if (con_->closed()) throw Disconnected();
        if (n > 0) {
            std::lock_guard lock(inputMutex_);
            input_.append(buffer, static_cast<std::size_t>(n));
            return takeChunkLocked();
        }
        // Nothing at all from a readable socket is the end of the peer's stream.
        if (n == 0) {
            peerGone_ = true;
            return {};
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (inReceive && (err == EAGAIN || err == EWOULDBLOCK)) throw TimeoutError("timed out");
        if (err == ECONNRESET || err == ECONNABORTED || err == EPIPE) peerGone_ = true;
        throw socketError(err);
    }
}

void TCPConnection::receiveWithin(int waitMs) {
    // Set only when it changes: the exchanges of a link mostly wait alike.
    if (waitMs == receiveTimeoutMs_) return;
    timeval limit{};
    limit.tv_sec = waitMs / 1000;
    limit.tv_usec = static_cast<suseconds_t>(waitMs % 1000) * 1000;
    if (::setsockopt(con_->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) throw socketError(errno);
    receiveTimeoutMs_ = waitMs;
}

void TCPConnection::begin_transaction() { mutex_.acquire(); }

void TCPConnection::end_transaction() { mutex_.releaseAfterPause(boundedPause(LinkLock::transactionPause)); }

std::string TCPConnection::read_single(const std::string& command, bool /*add_to_Log*/, int timeout) {
    return readUntilSemicolon(command, timeout);
}

void TCPConnection::close() { con_->close(); }

void TCPConnection::clear_queue() {
    // Input still on its way arrives before the drain; what comes during the last pause stays.
    std::this_thread::sleep_for(settle_);
    const int failure = drainInput();
    std::this_thread::sleep_for(settle_);
    if (failure) throw socketError(failure);
}

int TCPConnection::drainInput() {
    int failure = 0;
    {
        std::lock_guard lock(inputMutex_);
        input_.clear();
        inputPos_ = 0;
        failure = std::exchange(inputError_, 0);
    }
    char buffer[kDrainChunk];
    while (failure == 0) {
        ssize_t n = ::recv(con_->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) peerGone_ = true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failure = errno;
        break;
    }
    if (failure == ECONNRESET || failure == ECONNABORTED) peerGone_ = true;
    waitMs_ = -1;
    return failure;
}

}  // namespace tavrix
