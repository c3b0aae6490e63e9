/*
 * Shutdown wakes blocked reads at once, while the descriptor number stays taken until destruction.
 */
#include "links/TcpSocket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace tavrix {

TcpSocket::TcpSocket(int fd) : fd_(fd) {}

TcpSocket::~TcpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

void TcpSocket::close() {
    // The exchange lets only the first caller reach the shutdown.
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
}

std::system_error socketError(int err) {
    return std::system_error(err, std::generic_category(), "[Errno " + std::to_string(err) + "]");
}

}  // namespace tavrix
