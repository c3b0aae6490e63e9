#pragma once
// One accepted TCP socket, shared by the dial-in listener and the link built on it. Closing it
// on this side only marks it and shuts it down; the descriptor itself is closed by the last
// owner, so no old link ever uses a descriptor number that has been given out again.
#include <atomic>
#include <string>
#include <system_error>

namespace tavrix {

class TcpSocket {
public:
    explicit TcpSocket(int fd);
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    int fd() const { return fd_; }
    // Closed on this side (by the listener); a peer's close does not count.
    bool closed() const { return closed_.load(); }
    // Marks the socket closed and shuts both directions down; safe from any thread.
    void close();

private:
    int fd_;
    std::atomic<bool> closed_{false};
};

// An operating-system error of a socket, with its error number.
std::system_error socketError(int err);

}  // namespace tavrix
