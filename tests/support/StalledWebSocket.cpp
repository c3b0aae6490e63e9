#include "support/StalledWebSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

namespace tavrix::test {

StalledWebSocket::StalledWebSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd_, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size())) return;
    // The answer's head only, a byte at a time: what follows it stays unread.
    std::string answer;
    for (char byte; answer.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &byte, 1, 0) == 1;) answer += byte;
    opened_ = answer.rfind("HTTP/1.1 101", 0) == 0;
}

StalledWebSocket::~StalledWebSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool StalledWebSocket::sendText(const std::string& text) {
    if (text.size() >= 126) return false;  // one short frame is all it needs
    // A client's frames are masked: a mask of zeros leaves the text as it is.
    const std::string frame = std::string{'\x81', static_cast<char>(0x80 | text.size())} + std::string(4, '\0') + text;
    return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

}  // namespace tavrix::test
