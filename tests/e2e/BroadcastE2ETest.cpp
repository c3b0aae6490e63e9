// The address broadcast of the built service, received on UDP port 37020 over a veth pair made
// for the test. Runs only where the network namespace holds nothing but loopback, so no
// datagram can reach a real network.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "foundation/JsonText.h"
#include "support/ChildProcess.h"
#include "support/ServiceProcess.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Datagram {
    std::string bytes;
    Clock::time_point at;
};

class Broadcast : public ::testing::Test {
protected:
    void SetUp() override {
        if (struct if_nameindex* names = if_nameindex()) {
            std::string other;
            for (struct if_nameindex* i = names; i->if_index != 0; ++i)
                if (std::string(i->if_name) != "lo") other = i->if_name;
            if_freenameindex(names);
            if (!other.empty()) GTEST_SKIP() << "needs a network namespace with only loopback (found " << other << ")";
        }
        link = "tvxa" + std::to_string(::getpid() % 100000);
        test::runProgram({"ip", "link", "add", link, "type", "veth", "peer", "name", "tvxb" + link.substr(4)});
        test::runProgram({"ip", "addr", "add", "10.77.0.5/24", "dev", link});
        test::runProgram({"ip", "link", "set", link, "up"});
        test::runProgram({"ip", "link", "set", "tvxb" + link.substr(4), "up"});
        receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(receiver, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(37020);
        ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    void TearDown() override {
        if (service) service->stop();
        if (receiver >= 0) ::close(receiver);
        if (!link.empty()) test::runProgram({"ip", "link", "del", link});
    }
    // The datagrams of this test's service (its request port) that come within `window`.
    std::vector<Datagram> collect(std::chrono::milliseconds window, std::size_t enough = 100) {
        std::vector<Datagram> out;
        const auto deadline = Clock::now() + window;
        while (Clock::now() < deadline && out.size() < enough) {
            pollfd p{receiver, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[2048];
            ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            std::string bytes(buffer, static_cast<std::size_t>(n));
            Json parsed = parseJson(bytes);
            if (parsed.value("port", 0) == servicePort) out.push_back({bytes, Clock::now()});
        }
        return out;
    }

    std::string link;
    int receiver = -1;
    int servicePort = 0;
    std::unique_ptr<test::ServiceProcess> service;
};

// The interval is an installation setting (5 s when unset): shortened to 1 s here, the pause
// between datagrams shows that the service keeps to it.
TEST_F(Broadcast, AnnouncesAtItsIntervalWithTheExactDatagramAndStopsAtExit) {
    test::ServiceProcess::Options options;
    const int wsPort = test::freeTcpPort();
    options.settings = Json{{"wsEnabled", true}, {"wsPort", wsPort}};
    options.environment = {{"TAVRIX_BROADCAST_INTERVAL", "1"}};
    // The web interface would take port 80, which its address leaves out: held here, it takes
    // another one, which the datagram must carry.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in eighty{};
    eighty.sin_family = AF_INET;
    eighty.sin_port = htons(80);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&eighty), sizeof eighty), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    service = std::make_unique<test::ServiceProcess>(TAVRIX_EXECUTABLE, options);
    service->start();
    servicePort = service->tcpPort();

    auto seen = collect(15s, 3);
    ASSERT_EQ(seen.size(), 3u) << service->log();
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const double gap = std::chrono::duration<double>(seen[i].at - seen[i - 1].at).count();
        EXPECT_GT(gap, 0.8);
        EXPECT_LT(gap, 3.0);
    }

    const Json d = parseJson(seen[0].bytes);
    const std::string version = test::readFile(service->folder() / "assets" / "version");
    const int port = service->tcpPort();
    // The web interface's port, as the service announced it at start.
    const std::string log = service->log();
    const std::string ui = "Starting UI without SSL on port: ";
    const auto uiAt = log.find(ui);
    ASSERT_NE(uiAt, std::string::npos) << log;
    const std::string webPort = log.substr(uiAt + ui.size(), log.find('\n', uiAt) - uiAt - ui.size());
    ASSERT_NE(webPort, "80");
    std::string expected = R"({"service": "Tavrix", "address": "10.77.0.5", "interface": ")" + link +
                           R"(", "addresses": ["10.77.0.5"], "port": )" + std::to_string(port) +
                           R"(, "url": "http://10.77.0.5:)" + std::to_string(port) + R"(", "timestamp": )" +
                           std::to_string(d["timestamp"].get<long long>()) + R"(, "flask_port": )" +
                           webPort + R"(, "websocket_port": )" + std::to_string(wsPort) +
                           R"(, "serial": )" + toJsonText(d["serial"]) + R"(, "platform": "Linux", "version": )" +
                           toJsonText(d["version"]) + "}";
    EXPECT_EQ(seen[0].bytes, expected);
    EXPECT_TRUE(std::regex_match(d["serial"].get<std::string>(), std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}")));
    EXPECT_EQ(d["version"].get<std::string>(), version.substr(0, version.find_last_not_of("\r\n") + 1));
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::llabs(now - d["timestamp"].get<long long>()), 15);

    // The orderly exit stops the broadcaster before the process ends.
    ASSERT_EQ(service->stop(), 0);
    EXPECT_NE(service->log().find("Address broadcaster stopped"), std::string::npos);
    ::close(held);
}

}  // namespace
}  // namespace tavrix
