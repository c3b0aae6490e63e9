/*
 * Checks the search for a free TCP port and the warning printed when the result differs from the
 * wanted port. The sequence tests go through one helper that replaces the probe with a set of busy
 * ports and the output with a string stream, so they do not depend on the machine. Another test
 * opens real sockets to check the built-in probe, and captures standard output because no stream
 * is passed there.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "foundation/PortHelpers.h"

namespace {

// Candidates tested, the port returned (or -1 for the error) and what was printed.
struct Search {
    std::vector<int> tested;
    // Stays at -1 when the search throws, and error then holds the text.
    int port = -1;
    std::string printed;
    std::string error;
};

// Runs one search against a made-up set of busy ports. The probe notes each port before it
// answers, so tested shows the order of probing, and a port that was skipped as excluded does not
// appear.
Search search(int start, const std::set<int>& busy, const std::vector<int>& excluded = {}) {
    Search s;
    std::ostringstream out;
    auto isFree = [&](int p) {
        s.tested.push_back(p);
        return !busy.contains(p);
    };
    try {
        s.port = tavrix::get_available_port(start, excluded, isFree, out);
    } catch (const std::runtime_error& e) {
        s.error = e.what();
    }
    // Read after the try block, so that a failed search also shows what it printed.
    s.printed = out.str();
    return s;
}

// A TCP socket on 127.0.0.1 with a free port; listening when asked.
struct TcpSocket {
    int fd = -1;
    int port = 0;
    explicit TcpSocket(bool listening, int type = SOCK_STREAM) {
        fd = ::socket(AF_INET, type, 0);
        // Zeroing leaves the port at 0, which lets the kernel choose a free one at bind.
        // getsockname then writes the chosen port back into the same struct.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
        if (listening) {
            EXPECT_EQ(::listen(fd, 1), 0);
        }
    }
    ~TcpSocket() { ::close(fd); }
};

}  // namespace

// Busy 80 and 443 continue at 3000, while 8000 moves up by one. With 443 and 3000 busy the order
// is 443, 3000, 3001. Excluded ports are passed over without a probe: with 80 and 3000 excluded,
// only 3001 is tested.
TEST(PortHelpers, CandidateSequence) {
    struct Case {
        int start;
        std::set<int> busy;
        std::vector<int> excluded;
        std::vector<int> tested;
        int port;
    };
    const Case cases[] = {
        {8000, {}, {}, {8000}, 8000},
        {8000, {8000}, {}, {8000, 8001}, 8001},
        {80, {80}, {}, {80, 3000}, 3000},
        {443, {443, 3000}, {}, {443, 3000, 3001}, 3001},
        {2999, {2999}, {}, {2999, 3000}, 3000},
        {3000, {3000}, {}, {3000, 3001}, 3001},
        {0, {}, {}, {0}, 0},
        {8000, {}, {8000}, {8001}, 8001},
        {80, {}, {80, 3000}, {3001}, 3001},
        {65534, {65534}, {}, {65534, 65535}, 65535},
    };
    for (const auto& c : cases) {
        Search s = search(c.start, c.busy, c.excluded);
        EXPECT_EQ(s.tested, c.tested) << c.start;
        EXPECT_EQ(s.port, c.port) << c.start;
        // The warning depends on the result alone, so an excluded start such as 8000 is reported
        // as unavailable although it was not probed.
        std::string warning = c.port == c.start
                                  ? ""
                                  : "Warning. " + std::to_string(c.start) + " is unavailable using " +
                                        std::to_string(c.port) + " instead.\n";
        EXPECT_EQ(s.printed, warning) << c.start;
    }
}

TEST(PortHelpers, NoPortLeft) {
    // 65535 is the last valid port, so the search ends there with an error and no warning. A start
    // above it fails before any probe.
    Search s = search(65535, {65535});
    EXPECT_EQ(s.tested, std::vector<int>{65535});
    EXPECT_EQ(s.error, "No available ports found");
    EXPECT_EQ(s.printed, "");

    s = search(65536, {});
    EXPECT_TRUE(s.tested.empty());
    EXPECT_EQ(s.error, "No available ports found");

    // Excludes all 536 ports from 65000 to the top, so the search runs out without probing.
    std::vector<int> all;
    for (int p = 65000; p <= 65535; ++p) all.push_back(p);
    s = search(65000, std::set<int>{}, all);
    EXPECT_TRUE(s.tested.empty());
    EXPECT_EQ(s.error, "No available ports found");
}

TEST(PortHelpers, ListeningSocketsMakeAPortBusy) {
    TcpSocket listener(true);
    EXPECT_FALSE(tavrix::is_port_free(listener.port));
    // A bound socket that does not listen, and a UDP socket, leave the port free.
    TcpSocket bound(false);
    EXPECT_TRUE(tavrix::is_port_free(bound.port));
    TcpSocket udp(false, SOCK_DGRAM);
    EXPECT_TRUE(tavrix::is_port_free(udp.port));

    testing::internal::CaptureStdout();
    int port = tavrix::get_available_port(listener.port);
    std::string printed = testing::internal::GetCapturedStdout();
    // The exact port is left open, because other programs on the machine may hold the next ones.
    EXPECT_NE(port, listener.port);
    EXPECT_EQ(printed, "Warning. " + std::to_string(listener.port) + " is unavailable using " +
                           std::to_string(port) + " instead.\n");
}

TEST(PortHelpers, WarningLineOnItsOwn) {
    testing::internal::CaptureStdout();
    tavrix::logDefaultPortUnavailable(443, 3000);
    // Text and numbers must give the same form of line.
    tavrix::logDefaultPortUnavailable("80", "3001");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning. 443 is unavailable using 3000 instead.\nWarning. 80 is unavailable using 3001 instead.\n");
}
