/*
 * Creates a pseudo-terminal, sets it to raw mode and passes bytes through its controlling side.
 * The constructor has to grant and unlock the terminal side before it can open it by name; reading
 * is left to the shared descriptor helpers.
 */
#include "support/RawPty.h"

#include "support/RawFdIo.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace tavrix::test {

RawPty::RawPty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::system_error(errno, std::generic_category(), "pty");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) throw std::system_error(errno, std::generic_category(), "ptsname");
    path_ = name;
    keepOpen_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode switches off echo, line buffering and newline translation, which would otherwise
    // alter the bytes on their way.
    termios t{};
    ::tcgetattr(keepOpen_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(keepOpen_, TCSANOW, &t);
}

RawPty::~RawPty() {
    hangUp();
    if (keepOpen_ >= 0) ::close(keepOpen_);
}

void RawPty::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take only part of the bytes; the loop sends the rest.
        ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n < 0) throw std::system_error(errno, std::generic_category(), "pty write");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string RawPty::receive(int timeoutMs) { return receiveFrom(master_, timeoutMs); }

std::string RawPty::receiveUntil(std::string_view text, int timeoutMs) {
    // Without the qualifier the name would resolve to this member function.
    return test::receiveUntil(master_, text, timeoutMs);
}

void RawPty::hangUp() {
    if (master_ >= 0) ::close(master_);
    // Makes a second call, such as the destructor's after an explicit hang-up, do nothing.
    master_ = -1;
}

}  // namespace tavrix::test
