#pragma once
// A meter's end of a TCP connection on loopback, driven byte by byte: send, receive, close
// its writing side, close, or reset the connection.
#include <string>
#include <string_view>
#include <utility>

namespace tavrix::test {

// A socket listening on 127.0.0.1 at a port of the system's choice: the descriptor (the
// caller owns it) and the port.
std::pair<int, int> listenOnLoopback(int backlog);

class RawTcpPeer {
public:
    // Connects to 127.0.0.1:port.
    static RawTcpPeer connectTo(int port);
    // Connects to 127.0.0.1:port from another loopback address (e.g. "127.0.0.7"): one host
    // of many, as the listener sees it.
    static RawTcpPeer connectFrom(const std::string& source, int port);
    // A connected pair on loopback: the accepted descriptor (the caller owns it) and the peer.
    static std::pair<int, RawTcpPeer> pair();

    RawTcpPeer(RawTcpPeer&& other) noexcept;
    RawTcpPeer& operator=(RawTcpPeer&& other) noexcept;
    ~RawTcpPeer();

    void send(std::string_view bytes);
    // What arrives within timeoutMs (at most `max` bytes); empty on time-out or end of stream.
    std::string receive(int timeoutMs, std::size_t max = 65536);
    // Gathers bytes until `text` has arrived or timeoutMs have passed.
    std::string receiveUntil(std::string_view text, int timeoutMs);
    // True when the other side has closed (end of stream or reset) within timeoutMs.
    bool seesClose(int timeoutMs);
    // The peer's own address port, as the listener sees it.
    int localPort() const;

    void shutdownWrite();
    void close();
    // Closes with a reset (RST) instead of an orderly close.
    void reset();

private:
    explicit RawTcpPeer(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tavrix::test
