#pragma once
// A WebSocket client on loopback that stops reading: its receive buffer is small, so what a
// server writes to it backs up within a few hundred kilobytes.
#include <string>

namespace tavrix::test {

class StalledWebSocket {
public:
    // Connects to `port` of 127.0.0.1 and completes the opening handshake (see opened()).
    explicit StalledWebSocket(int port);
    ~StalledWebSocket();
    StalledWebSocket(const StalledWebSocket&) = delete;
    StalledWebSocket& operator=(const StalledWebSocket&) = delete;

    // True once the server accepted the handshake.
    bool opened() const { return opened_; }
    // Sends one text frame; after that nothing is ever read.
    bool sendText(const std::string& text);

private:
    int fd_ = -1;
    bool opened_ = false;
};

}  // namespace tavrix::test
