#pragma once
// A client of a server of the harness process on loopback. `exchange` sends the input's bytes,
// closes its sending half and reads what the server sends until the server closes. A server
// that neither answers nor closes within the time fails the harness.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "FuzzInput.h"

namespace tavrix::fuzz {

// A socket connected to `port` on the loopback address. A connect interrupted by a signal (the
// fuzzer's own timer) goes on and is waited for. Hundreds of exchanges a second use up the local
// ports while the closed connections wait out their time: the connect then waits for a free one
// (a few seconds at most). Any other failure, a refusal above all, is a finding.
inline int connectLoopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        FUZZ_CHECK(fd >= 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        int error = errno;
        if (error == EINTR) {
            pollfd p{fd, POLLOUT, 0};
            int ready;
            while ((ready = ::poll(&p, 1, 5000)) < 0 && errno == EINTR) {
            }
            socklen_t length = sizeof error;
            if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
            if (ready != 1) error = ETIMEDOUT;
        }
        ::close(fd);
        const bool waitForPort = error == EADDRNOTAVAIL && std::chrono::steady_clock::now() < deadline;
        if (!waitForPort) std::fprintf(stderr, "connect to the loopback port %d: %s\n", port, std::strerror(error));
        FUZZ_CHECK(waitForPort);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class LoopbackClient {
public:
    LoopbackClient(int port, std::chrono::milliseconds within)
        : fd_(connectLoopback(port)), deadline_(std::chrono::steady_clock::now() + within) {}
    ~LoopbackClient() { ::close(fd_); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Sends what the server reads; stops when it reads no more.
    void send(std::string_view bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }

    void closeSending() { ::shutdown(fd_, SHUT_WR); }

    // Called every `every` while receive waits for the server: a harness moves the server's
    // injected clock with it, so that the server's own pauses take no real time.
    void whileWaiting(std::chrono::milliseconds every, std::function<void()> tick) {
        tickEvery_ = every;
        tick_ = std::move(tick);
    }

    // Reads until `enough(received)`, the server closes, or (with `quiet`) the server has sent
    // nothing for that long. False when the server closed.
    template <class Enough>
    bool receive(Enough enough, std::chrono::milliseconds quiet = std::chrono::milliseconds(0)) {
        char buffer[4096];
        while (!enough(received)) {
            pollfd p{fd_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            FUZZ_CHECK(left.count() > 0);  // the server neither answered nor closed in time
            auto wait = quiet.count() > 0 ? std::min(left, quiet) : left;
            if (tick_) wait = std::min(wait, tickEvery_);
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
                if (tick_) {
                    tick_();
                    continue;
                }
                if (quiet.count() > 0 && left > quiet) return true;
                continue;
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Everything until the server closes.
    void receiveAll() {
        receive([](const std::string&) { return false; });
    }

    std::string received;

private:
    int fd_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds tickEvery_{0};
    std::function<void()> tick_;
};

inline std::string exchange(int port, std::string_view bytes,
                            std::chrono::milliseconds within = std::chrono::seconds(10)) {
    LoopbackClient client(port, within);
    client.send(bytes);
    client.closeSending();
    client.receiveAll();
    return std::move(client.received);
}

}  // namespace tavrix::fuzz
