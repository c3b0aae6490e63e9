// A whole-service test run by hand (`ctest -R ...` or the program itself, no unshare around
// it) keeps every packet on this machine: the service runs in the test program's own network
// namespace, which has nothing but loopback, and it is never started from the namespace the
// program started in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/OwnNetwork.h"
#include "support/ServiceProcess.h"

namespace tavrix {
namespace ownNetworkE2e {

ino_t namespaceOf(const std::string& link) {
    struct stat s {};
    return stat(link.c_str(), &s) == 0 ? s.st_ino : 0;
}

// The interfaces of `pid`'s network namespace, by name.
std::vector<std::string> interfacesOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/dev");
    std::vector<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;  // the two heading lines
        std::istringstream name(line.substr(0, colon));
        std::string n;
        name >> n;
        names.push_back(n);
    }
    return names;
}

TEST(OwnNetwork, TheServiceRunsInANamespaceWithOnlyLoopback) {
    ASSERT_GE(test::startNetworkNamespace(), 0) << "the test program's main made no namespace";
    test::ServiceProcess service(TAVRIX_EXECUTABLE);
    service.start();
    const ino_t ns = namespaceOf("/proc/" + std::to_string(service.pid()) + "/ns/net");
    ASSERT_NE(ns, 0u);
    EXPECT_NE(ns, namespaceOf("/proc/self/fd/" + std::to_string(test::startNetworkNamespace())))
        << "the service runs in the namespace the test program started in";
    EXPECT_NE(ns, namespaceOf("/proc/1/ns/net")) << "the service runs in the machine's namespace";
    EXPECT_EQ(interfacesOf(service.pid()), std::vector<std::string>{"lo"});
    EXPECT_EQ(service.stop(), 0);
}

TEST(OwnNetwork, NothingStartsFromTheNamespaceTheProgramStartedIn) {
    EXPECT_EQ(test::ownNetworkRefusal(), "");
    std::string refusal;
    // Only the checking thread goes back: the namespace is per thread.
    std::thread back([&] {
        if (setns(test::startNetworkNamespace(), CLONE_NEWNET) != 0) {
            refusal = "setns failed";
            return;
        }
        refusal = test::ownNetworkRefusal();
    });
    back.join();
    EXPECT_NE(refusal, "setns failed");
    EXPECT_NE(refusal.find("refusing"), std::string::npos) << refusal;
}

}  // namespace ownNetworkE2e
}  // namespace tavrix
