// A meter's cloud link whose connect is still waiting when the meter leaves: closing it ends
// the attempt and the retry loop at once, not at the connect's own time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/ConnectionManager.h"
#include "support/Eventually.h"
#include "support/RawTcpPeer.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

// Sockets of this network namespace that still wait for the answer to their connect to
// 127.0.0.1:`port` (state SYN_SENT in the kernel's table).
std::size_t connectsWaitingOn(int port) {
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::size_t n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        n += peer == remote && state == "02";
    }
    return n;
}

TEST(CloudRetry, ClosingCutsAConnectThatIsStillWaiting) {
    // A listener that never accepts, its queue full: new connects to it wait for an answer.
    const auto [listener, port] = test::listenOnLoopback(0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        queued.push_back(fd);
    }

    const std::size_t waitingBefore = connectsWaitingOn(port);
    auto manager = std::make_shared<ConnectionManager>(nullptr, "127.0.0.1", port, 5, 60);
    std::weak_ptr<ConnectionManager> loop = manager;
    manager->start_connection();
    // Closed while its connect waits, not before it began (which would never start one).
    ASSERT_TRUE(test::eventually([&, &port = port] { return connectsWaitingOn(port) > waitingBefore; }, 5s, 2ms))
        << "the link never began its connect";
    const auto closed = std::chrono::steady_clock::now();
    manager->close_connection();
    manager.reset();
    // The loop thread holds the manager until it ends.
    EXPECT_TRUE(test::eventually([&] { return loop.expired(); }, 8s, 20ms));
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);

    for (int fd : queued) ::close(fd);
    ::close(listener);
}

}  // namespace
}  // namespace tavrix
