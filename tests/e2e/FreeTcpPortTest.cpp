// The free ports handed to services: ctest runs several test processes at once, and a port
// handed out is bound by its service only a moment later, so no two live processes may be
// handed the same one.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "support/ServiceProcess.h"

namespace tavrix {
namespace freeTcpPortE2e {

TEST(FreeTcpPort, TwoLiveProcessesAreNeverHandedOnePort) {
    constexpr int kEach = 400;
    // Drawn once before the fork, so that both processes go on from one random state: the
    // draws alone would give them the same ports.
    const int first = test::freeTcpPort();
    int ports[2];
    int hold[2];
    ASSERT_EQ(pipe(ports), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ports[0]);
        close(hold[1]);
        std::vector<int> mine;
        for (int i = 0; i < kEach; ++i) mine.push_back(test::freeTcpPort());
        const auto bytes = static_cast<ssize_t>(mine.size() * sizeof(int));
        if (write(ports[1], mine.data(), static_cast<size_t>(bytes)) != bytes) _exit(1);
        close(ports[1]);
        // Alive, with its ports, until the parent has drawn its own.
        char c;
        [[maybe_unused]] ssize_t n = read(hold[0], &c, 1);
        _exit(0);
    }
    close(ports[1]);
    close(hold[0]);
    std::vector<int> theirs(kEach);
    std::size_t got = 0;
    const std::size_t want = theirs.size() * sizeof(int);
    while (got < want) {
        const ssize_t n = read(ports[0], reinterpret_cast<char*>(theirs.data()) + got, want - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(ports[0]);
    std::set<int> mine{first};
    if (got == want)
        for (int i = 0; i < kEach; ++i) mine.insert(test::freeTcpPort());
    close(hold[1]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, want);
    EXPECT_EQ(status, 0);
    std::vector<int> shared;
    for (int p : theirs)
        if (mine.contains(p)) shared.push_back(p);
    EXPECT_TRUE(shared.empty()) << shared.size() << " ports handed to both, the first " << shared.front();
}

}  // namespace freeTcpPortE2e
}  // namespace tavrix
