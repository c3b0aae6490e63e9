// A listening socket on loopback in a process whose descriptor table is full: the next
// waiting connection is closed with the reserve descriptor, the pauses grow to a bound, and
// the failures reach the log once a minute with their count.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "foundation/AcceptShortage.h"
#include "foundation/LoggerClass.h"
#include "support/LogCapture.h"
#include "support/RawTcpPeer.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::RawTcpPeer;

// Takes every free descriptor until the process's table is full; gives them back at the end.
struct FullTable {
    FullTable() {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fds.push_back(fd);
        }
    }
    ~FullTable() {
        for (int fd : fds) ::close(fd);
    }
    std::vector<int> fds;
};

// A lower descriptor limit for this test process, the old one back at the end.
struct LowLimit {
    explicit LowLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &old);
        rlimit low = old;
        low.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~LowLimit() { ::setrlimit(RLIMIT_NOFILE, &old); }
    rlimit old{};
};

TEST(AcceptShortage, TheNewestConnectionIsClosedThePausesGrowAndTheLogIsKeptShort) {
    const auto [listenFd, port] = test::listenOnLoopback(16);
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    LogCapture log;
    // The log file is open before the table fills, as in the running service.
    logger().error("Descriptors about to run out");
    ASSERT_TRUE(log.contains("ERROR", "Descriptors about to run out"));
    LowLimit limit(256);
    AcceptShortage shortage("Test listener", [&] { return now; });
    RawTcpPeer first = RawTcpPeer::connectTo(port);
    RawTcpPeer second = RawTcpPeer::connectTo(port);

    std::vector<std::chrono::milliseconds> pauses;
    {
        FullTable full;
        ASSERT_FALSE(full.fds.empty());
        // As the listeners do: accept only while a connection waits.
        for (pollfd waiting{listenFd, POLLIN, 0}; pauses.size() < 9 && ::poll(&waiting, 1, 0) == 1;) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            const int err = errno;
            ASSERT_LT(fd, 0);
            ASSERT_TRUE(AcceptShortage::isShortage(err)) << err;
            pauses.push_back(shortage.failed(err, listenFd));
        }
    }
    // Each failure took one waiting connection and closed it: the table never stays full of
    // peers that nobody answers.
    EXPECT_TRUE(first.seesClose(2000));
    EXPECT_TRUE(second.seesClose(2000));
    EXPECT_EQ(pauses.size(), 2u);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{10ms, 20ms}));

    // Later failures with nothing waiting: the pause doubles up to a second, one line a minute.
    std::vector<std::chrono::milliseconds> later;
    for (int i = 0; i < 8; ++i) later.push_back(shortage.failed(EMFILE, listenFd));
    EXPECT_EQ(later, (std::vector<std::chrono::milliseconds>{40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms, 1000ms}));
    auto lines = log.messages("ERROR");
    std::erase_if(lines, [](const std::string& l) { return l.rfind("Test listener", 0) != 0; });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Test listener [Errno 24] Too many open files: accept failed 1 time, pausing and closing "
                        "a waiting connection");
    now += 60s;
    shortage.failed(EMFILE, listenFd);
    EXPECT_TRUE(log.contains("ERROR", "Test listener [Errno 24] Too many open files: accept failed 10 times"));

    // Served again: the next shortage starts with the shortest pause, and a connection is taken.
    shortage.accepted();
    EXPECT_EQ(shortage.failed(EMFILE, listenFd), 10ms);
    RawTcpPeer third = RawTcpPeer::connectTo(port);
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    ::close(listenFd);
}

}  // namespace
}  // namespace tavrix
