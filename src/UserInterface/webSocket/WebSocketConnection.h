#pragma once
// One open WebSocket connection, as the rest of the service sees it: a handle that can be kept
// in sets by identity and tells who is at the other end.
#include <memory>
#include <string>

namespace tavrix {

class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    // The peer's IP address as text, and its port.
    const std::string& peerAddress() const { return peerAddress_; }
    unsigned short peerPort() const { return peerPort_; }
    // The Cookie header of the opening handshake ("" when there was none).
    const std::string& cookieHeader() const { return cookieHeader_; }

protected:
    WebSocketConnection(std::string peerAddress, unsigned short peerPort, std::string cookieHeader)
        : peerAddress_(std::move(peerAddress)),
          peerPort_(peerPort),
          cookieHeader_(std::move(cookieHeader)) {}

private:
    std::string peerAddress_;
    unsigned short peerPort_;
    std::string cookieHeader_;
};

using WebSocketClient = std::shared_ptr<WebSocketConnection>;

}  // namespace tavrix
