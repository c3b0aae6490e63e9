/*
 * Polls before reading, so a silent peer costs no more than the time-out. receiveUntil gathers its
 * text from repeated receiveFrom calls under one deadline.
 */
#include "support/RawFdIo.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace tavrix::test {

std::string receiveFrom(int fd, int timeoutMs, std::size_t max) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return {};
    std::string buf(max, '\0');
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A failed read ends up as an empty string too, just like end of stream.
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
}

std::string receiveUntil(int fd, std::string_view text, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string got;
    while (got.find(text) == std::string::npos) {
        // Recomputed each round, so trickling bytes cannot stretch the wait: with 100 ms and a
        // first piece after 30, the next poll gets at most 70.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        std::string more = receiveFrom(fd, 0);
        if (more.empty()) break;  // end of stream or hang-up
        got += more;
    }
    return got;
}

}  // namespace tavrix::test
