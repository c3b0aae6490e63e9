// The built service against a hostile host: bodies and frames too large or too deeply nested,
// floods of connections and bodies, pages that rebind their own name to this machine, secrets
// in answers, sessions that end, and the access point rule off the gateway unit. The "LAN host"
// is a second network namespace joined to the test's own over a veth pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/JsonText.h"
#include "WholeServiceHelpers.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/StalledWebSocket.h"
#include "support/WebSocketTestClient.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::ServiceProcess;
using test::WebSocketTestClient;
using test::WsMessage;

const std::string tooLargeText = "The request is too large or too deeply nested";

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Moves this test process into a network namespace of its own (loopback up) and makes a second
// one, the LAN host, joined over a veth pair: this side `ownAddress`, the host `hostAddress`.
// The service started afterwards lives in the test's namespace.
class LanHost {
public:
    LanHost(std::string ownAddress, std::string hostAddress) : own_(std::move(ownAddress)), host_(std::move(hostAddress)) {
        if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("no network namespace of its own");
        ownNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        run("ip link set lo up");
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            char byte = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            (void)!::write(ready[1], &byte, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        if (byte != 1) throw std::runtime_error("the LAN host has no namespace");
        hostNs_ = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        run("ip link add tvxa type veth peer name tvxb");
        run("ip link set tvxb netns " + std::to_string(pid_));
        run("ip addr add " + own_ + "/24 dev tvxa && ip link set tvxa up");
        inHost([&] { run("ip link set lo up && ip addr add " + host_ + "/24 dev tvxb && ip link set tvxb up"); });
    }
    ~LanHost() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(hostNs_);
        ::close(ownNs_);
    }

    // Runs `work` with this thread in the LAN host's namespace: sockets made there stay there.
    void inHost(const std::function<void()>& work) {
        ::setns(hostNs_, CLONE_NEWNET);
        try {
            work();
        } catch (...) {
            ::setns(ownNs_, CLONE_NEWNET);
            throw;
        }
        ::setns(ownNs_, CLONE_NEWNET);
    }

    // One more address of the LAN host: connections from it are another host to the service.
    void addAddress(const std::string& address) {
        inHost([&] { run("ip addr add " + address + "/24 dev tvxb"); });
    }

    // A TCP connection from the LAN host (from `source` when given) to `port` of the service's
    // machine; -1 when refused.
    int connect(int port, const std::string& source = "") {
        int fd = -1;
        inHost([&] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        if (!source.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                ::close(fd);
                return -1;
            }
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, own_.c_str(), &to.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        // Generous: a loaded machine's unoptimised service takes long over a 16 MiB body
        // before the first byte of its answer.
        timeval limit{120, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }

    // One exchange from the LAN host: the request sent, everything read to the end.
    std::string exchange(int port, const std::string& request) {
        int fd = connect(port);
        if (fd < 0) return "";
        for (std::size_t sent = 0; sent < request.size();) {
            ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        std::string answer;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return answer;
    }

    const std::string& ownAddress() const { return own_; }

private:
    std::string own_, host_;
    int ownNs_ = -1, hostNs_ = -1;
    pid_t pid_ = -1;
};

std::string post(const std::string& body, const std::string& host = "127.0.0.1", const std::string& extra = "") {
    return "POST / HTTP/1.0\r\nHost: " + host + "\r\n" + extra + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string deepRequest(std::size_t depth) {
    return R"({"Request": "getVersion", "Params": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

std::string manyKeys(std::size_t count) {
    std::string text = R"({"Request": "getVersion", "Params": {)";
    for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return text + "}}";
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

class Hardening : public ::testing::Test {
protected:
    void startService(std::optional<std::pair<std::string, std::string>> lan = std::nullopt) {
        if (lan) this->lan = std::make_unique<LanHost>(lan->first, lan->second);
        wsPort = test::freeTcpPort();
        ServiceProcess::Options options;
        options.settings = Json{{"wsEnabled", true}, {"wsPort", wsPort}, {"kelvora", false}, {"echo", true}};
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        service->start();
        webPort = e2e::webInterfacePort(*service);
        ASSERT_NE(webPort, 0);
    }
    void TearDown() override {
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }
    std::string ask(int port, const std::string& body, const std::string& host = "127.0.0.1") {
        return test::rawExchange(port, post(body, host), "", 30s).bytes;
    }
    bool alive() {
        return ask(service->tcpPort(), R"({"Request": "getVersion"})").find(R"("Status": "ok")") != std::string::npos;
    }

    std::unique_ptr<LanHost> lan;
    std::unique_ptr<ServiceProcess> service;
    int wsPort = 0;
    int webPort = 0;
};

TEST_F(Hardening, DeepAndWideTextsFromTheLanAreRefusedAndTheServiceLivesOn) {
    startService(std::make_pair("10.77.0.1", "10.77.0.2"));
    const std::string own = lan->ownAddress();
    for (int port : {service->tcpPort(), webPort}) {
        SCOPED_TRACE(port == webPort ? "relay" : "request port");
        for (const std::string& body : {deepRequest(50000), manyKeys(100000)}) {
            const auto started = std::chrono::steady_clock::now();
            const std::string answer = lan->exchange(port, post(body, own));
            EXPECT_EQ(status(answer).substr(0, 12), "HTTP/1.0 413") << status(answer);
            EXPECT_NE(answer.find(tooLargeText), std::string::npos);
            // Well under a second on an idle machine; the bound leaves room for the unoptimised
            // test build on a loaded machine and still catches the quadratic reading (tens of seconds).
            EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        }
        EXPECT_TRUE(alive());
    }
    WebSocketTestClient client;
    WebSocketTestClient::Options o;
    o.host = own;
    o.hostHeader = own;
    bool connected = false;
    lan->inHost([&] { connected = client.connect(wsPort, o); });
    ASSERT_TRUE(connected) << client.error();
    client.sendText(R"({"Request": "login", "Params": {"password": "Korvena481"}})");
    ASSERT_EQ(client.receive(10s).data.size(), 64u);  // the session token
    client.receive(10s);                              // the update status
    client.sendText(deepRequest(50000));
    auto refusal = client.receive(10s);
    EXPECT_NE(refusal.data.find(tooLargeText), std::string::npos) << refusal.data;
    EXPECT_TRUE(alive());
}

TEST_F(Hardening, PagesOfOtherNamesAreRefusedOnEveryFrontEnd) {
    startService();
    char machine[256] = {};
    ::gethostname(machine, sizeof machine - 1);
    const std::string getVersion = R"({"Request": "getVersion"})";
    auto web = [&](const std::string& method, const std::string& host, const std::string& origin) {
        std::string request = method + " / HTTP/1.0\r\nHost: " + host + "\r\n";
        if (!origin.empty()) request += "Origin: " + origin + "\r\n";
        if (method == "POST") request += "Content-Length: " + std::to_string(getVersion.size()) + "\r\n\r\n" + getVersion;
        else request += "\r\n";
        return test::rawExchange(webPort, request, "", 30s).bytes;
    };
    auto websocket = [&](const std::string& host, const std::string& origin) {
        WebSocketTestClient client;
        WebSocketTestClient::Options o;
        o.hostHeader = host;
        if (!origin.empty()) o.origin = origin;
        client.connect(wsPort, o);
        return client.handshakeStatus();
    };
    for (const std::string& evil : {std::string("evil.example"), "evil.example:" + std::to_string(webPort)}) {
        SCOPED_TRACE(evil);
        const std::string origin = "http://" + evil;
        const std::string answer = test::rawExchange(service->tcpPort(), post(getVersion, evil, "Origin: " + origin + "\r\n")).bytes;
        EXPECT_EQ(status(answer), "HTTP/1.0 403 Forbidden");
        EXPECT_EQ(test::answerBody(answer), "Host not allowed");
        for (const char* method : {"GET", "POST"}) {
            const std::string page = web(method, evil, origin);
            EXPECT_EQ(status(page), "HTTP/1.0 403 Forbidden") << method;
            EXPECT_EQ(test::answerBody(page), "Host not allowed") << method;
        }
        EXPECT_EQ(websocket(evil, origin), 403);
    }
    for (const std::string& name : {std::string("localhost"), std::string("127.0.0.1"), std::string("[::1]"), std::string(machine)}) {
        SCOPED_TRACE(name);
        EXPECT_NE(ask(service->tcpPort(), getVersion, name).find(R"("Status": "ok")"), std::string::npos);
        EXPECT_EQ(status(web("GET", name, "")), "HTTP/1.0 200 OK");
        EXPECT_NE(web("POST", name + ":" + std::to_string(webPort), "http://" + name + ":" + std::to_string(webPort))
                      .find(R"("Status": "ok")"),
                  std::string::npos);
        EXPECT_EQ(websocket(name + ":" + std::to_string(wsPort), ""), 101);
    }
}

TEST_F(Hardening, AnswersShowNeitherThePasswordNorTheRelaysToken) {
    startService();
    const std::string login = R"({"Request": "login", "Params": {"password": "Korvena481"}})";
    const Json direct = parseJson(test::answerBody(ask(service->tcpPort(), login)));
    EXPECT_EQ(direct["Status"], "ok");
    EXPECT_EQ(direct["Echo"]["Params"]["password"], "********");
    EXPECT_EQ(direct["Response"]["token"].get<std::string>().size(), 64u) << "the request port's caller gets its token";

    const std::string relayed = test::rawExchange(webPort, post(login), "", 30s).bytes;
    EXPECT_NE(relayed.find("Set-Cookie: token="), std::string::npos);
    const Json page = parseJson(test::answerBody(relayed));
    EXPECT_EQ(page["Status"], "ok");
    EXPECT_FALSE(page["Response"].contains("token"));
    EXPECT_EQ(relayed.find("Korvena481"), std::string::npos);
}

TEST_F(Hardening, ASessionEndsOnItsWebSocketConnectionsToo) {
    startService(std::make_pair("10.77.0.1", "10.77.0.2"));
    WebSocketTestClient client;
    WebSocketTestClient::Options o;
    o.host = lan->ownAddress();
    o.hostHeader = lan->ownAddress();
    lan->inHost([&] { ASSERT_TRUE(client.connect(wsPort, o)) << client.error(); });
    client.sendText(R"({"Request": "login", "Params": {"password": "Korvena481"}})");
    const std::string token = client.receive(10s).data;
    ASSERT_EQ(token.size(), 64u);
    client.receive(10s);  // the update status
    client.sendText(R"({"Channel": "live", "Requests": [{"Request": "getVersion", "Interval": 200}]})");
    bool streaming = false;
    for (int i = 0; i < 20 && !streaming; ++i) streaming = client.receive(5s).data.find("\"version\"") != std::string::npos;
    ASSERT_TRUE(streaming);

    const std::string logout = R"({"Request": "logout", "token": ")" + token + "\"}";
    EXPECT_NE(ask(service->tcpPort(), logout).find(R"("Status": "ok")"), std::string::npos);
    bool told = false;
    for (int i = 0; i < 50 && !told; ++i) {
        auto m = client.receive(5s);
        if (m.kind != WsMessage::Kind::TEXT) break;
        told = m.data == R"({"Request": "tokenInvalid", "Status": "ok"})";
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(client.receive(1500ms).kind, WsMessage::Kind::TIMEOUT) << "the channel no longer streams";
}

TEST_F(Hardening, AnAccessPointAddressIsAnyLanCallerOffTheGatewayUnit) {
    startService(std::make_pair("192.168.5.1", "192.168.5.2"));
    WebSocketTestClient client;
    WebSocketTestClient::Options o;
    o.host = "192.168.5.1";
    o.hostHeader = "192.168.5.1";
    lan->inHost([&] { ASSERT_TRUE(client.connect(wsPort, o)) << client.error(); });
    // Not let in without a login: a frame that is neither login nor token is refused.
    client.sendText(R"({"Request": "getVersion"})");
    auto m = client.receive(10s);
    EXPECT_EQ(m.kind, WsMessage::Kind::CLOSED) << m.data;
}

TEST_F(Hardening, ADeepSetConfigIsRefusedAndTheFileKept) {
    startService();
    const auto file = service->folder() / "config.json";
    const std::string before = [&] { std::ifstream in(file); return std::string(std::istreambuf_iterator<char>(in), {}); }();
    std::string deep = "1";
    for (int i = 0; i < 40; ++i) deep = R"({"a": )" + deep + "}";
    const Json answer = parseJson(test::answerBody(ask(service->tcpPort(), R"({"Request": "setConfig", "Params": {"app": {"deep": )" + deep + "}}}")));
    EXPECT_EQ(answer["Status"], "error");
    EXPECT_EQ(answer["StatusMessage"], "The settings are too large");
    const std::string after = [&] { std::ifstream in(file); return std::string(std::istreambuf_iterator<char>(in), {}); }();
    EXPECT_EQ(after, before);
    EXPECT_TRUE(alive());
}

TEST_F(Hardening, FloodsOfConnectionsAndBodiesFromTheLanAreBounded) {
    startService(std::make_pair("10.77.0.1", "10.77.0.2"));
    // The service at a small descriptor limit.
    rlimit small{1024, 1024};
    ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &small, nullptr), 0);
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    mine.rlim_cur = mine.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &mine);

    for (int port : {service->tcpPort(), webPort, wsPort}) {
        SCOPED_TRACE(port);
        std::vector<int> idle;
        for (int i = 0; i < 500; ++i) {
            int fd = lan->connect(port);
            if (fd >= 0) idle.push_back(fd);
        }
        // A further one from the same host finds no place.
        const std::string refused = lan->exchange(port, post(R"({"Request": "getVersion"})", lan->ownAddress()));
        EXPECT_EQ(status(refused), "HTTP/1.0 503 Service Unavailable");
        EXPECT_TRUE(alive()) << "a normal request is answered meanwhile";
        for (int fd : idle) ::close(fd);
    }
    // Eight bodies of 16 MiB at once: the memory stays bounded.
    const std::string big = post(R"({"Request": "getVersion", "Params": {"pad": ")" + std::string(16 * 1024 * 1024 - 60, 'x') + "\"}}",
                                 lan->ownAddress());
    std::atomic<long> peak{0};
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done) {
            peak = std::max(peak.load(), residentKiB(service->pid()));
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 8; ++i) answers.push_back(std::async(std::launch::async, [&] { return status(lan->exchange(service->tcpPort(), big)); }));
    int served = 0;
    for (auto& a : answers) {
        const std::string s = a.get();
        served += s == "HTTP/1.0 200 OK";
        // Refused: 503, or a reset when the refusal came while the body was still being sent.
        EXPECT_TRUE(s == "HTTP/1.0 200 OK" || s == "HTTP/1.0 503 Service Unavailable" || s.empty()) << s;
    }
    done = true;
    watch.join();
    EXPECT_GE(served, 1);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer's shadow memory and quarantine hold several times what the service
    // itself holds: the plain build checks the bound.
    EXPECT_LT(peak.load(), 200 * 1024) << "KiB";
#endif
    EXPECT_TRUE(test::eventually([&] { return alive(); }, 60s));
}

// Connections that send nothing, or idle between requests, give their places to newcomers at
// the cap; slow heads and bodies are cut off; memory comes back after a flood of bodies.
class Floods : public Hardening {
protected:
    const std::string getVersion = R"({"Request": "getVersion"})";
    // A request answered, and how long it took.
    std::pair<bool, std::chrono::milliseconds> timedAsk(int port) {
        const auto started = std::chrono::steady_clock::now();
        const bool ok = ask(port, getVersion).find(R"("Status": "ok")") != std::string::npos;
        return {ok, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
    }

    // `count` loopback WebSocket clients subscribed to `channel` of `requests`: the first one
    // configures it, the others join it.
    std::vector<std::unique_ptr<WebSocketTestClient>> subscribers(int count, const std::string& channel,
                                                                  const std::string& requests) {
        std::vector<std::unique_ptr<WebSocketTestClient>> clients;
        for (int i = 0; i < count; ++i) {
            auto client = std::make_unique<WebSocketTestClient>();
            WebSocketTestClient::Options o;
            o.keepUpdateCheck = false;
            EXPECT_TRUE(client->connect(wsPort, o)) << client->error();
            client->sendText(i == 0 ? R"({"Channel": ")" + channel + R"(", "Requests": )" + requests + "}"
                                    : R"({"Request": "subscribeChannel", "Params": {"channel": ")" + channel + "\"}}");
            bool answered = false;
            for (int m = 0; m < 100 && !answered; ++m) {
                const auto message = client->receive(10s);
                if (message.kind != WsMessage::Kind::TEXT) break;
                answered = message.data.find(i == 0 ? "Configuration applied" : R"("Request": "subscribeChannel")") !=
                           std::string::npos;
            }
            EXPECT_TRUE(answered) << "subscriber " << i;
            clients.push_back(std::move(client));
        }
        return clients;
    }

    // Each client's arrival times of the pushes holding `marker` over `window` (each client read
    // on a thread of its own).
    static std::vector<std::vector<std::chrono::steady_clock::time_point>> arrivals(
        std::vector<std::unique_ptr<WebSocketTestClient>>& clients, const std::string& marker,
        std::chrono::seconds window) {
        std::vector<std::vector<std::chrono::steady_clock::time_point>> times(clients.size());
        std::vector<std::thread> reading;
        const auto end = std::chrono::steady_clock::now() + window;
        for (std::size_t c = 0; c < clients.size(); ++c) {
            reading.emplace_back([&, c] {
                while (std::chrono::steady_clock::now() < end) {
                    const auto message = clients[c]->receive(200ms);
                    if (message.kind == WsMessage::Kind::CLOSED) return;
                    if (message.kind == WsMessage::Kind::TEXT && message.data.find(marker) != std::string::npos)
                        times[c].push_back(std::chrono::steady_clock::now());
                }
            });
        }
        for (auto& t : reading) t.join();
        return times;
    }

    // Milliseconds between the earliest and the latest of pushes due every `period`: measured
    // against the client's first push, the k-th is due at first + k periods (a push missing
    // shows as every later one a period late).
    static double scheduleSpread(const std::vector<std::chrono::steady_clock::time_point>& times,
                                 std::chrono::milliseconds period) {
        using Ms = std::chrono::duration<double, std::milli>;
        double early = 0, late = 0;
        for (std::size_t k = 0; k < times.size(); ++k) {
            const double off = Ms(times[k] - times[0]).count() - static_cast<double>(k) * Ms(period).count();
            early = std::min(early, off);
            late = std::max(late, off);
        }
        return late - early;
    }

    // Pushes due every `period` arrive each within a second of its time (and `allowance` ms).
    static void expectOnSchedule(const std::vector<std::chrono::steady_clock::time_point>& times,
                                 std::chrono::milliseconds period, std::chrono::seconds window, double allowance = 0) {
        ASSERT_GE(times.size(), static_cast<std::size_t>(window / period / 2)) << "pushes arrived";
        EXPECT_LT(scheduleSpread(times, period), 1000.0 + allowance)
            << "ms between the earliest and the latest push against the schedule";
        using Ms = std::chrono::duration<double, std::milli>;
        // Every push of the window arrived, but those due within the lateness allowed before its
        // end: none missing.
        const double mayBeLate = (1000.0 + allowance) / Ms(period).count();
        EXPECT_GE(static_cast<double>(times.size()), Ms(window).count() / Ms(period).count() - mayBeLate - 1);
    }
};

TEST_F(Floods, IdleLoopbackConnectionsNeverLockClientsOut) {
    startService();
    std::vector<std::unique_ptr<test::RawConnection>> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<test::RawConnection>(service->tcpPort()));
    // Let the accepts catch up: the last idle one is accepted once a request behind it is.
    ASSERT_TRUE(alive());
    for (int port : {service->tcpPort(), webPort}) {
        SCOPED_TRACE(port == webPort ? "relay" : "request port");
        const auto [ok, took] = timedAsk(port);
        EXPECT_TRUE(ok);
        EXPECT_LT(took, 1s);
    }
}

TEST_F(Floods, IdleConnectionsOfEightLanHostsLeaveRoomForANinthAndTheRelay) {
    startService(std::make_pair("10.77.0.1", "10.77.0.2"));
    std::vector<int> idle;
    for (int host = 10; host < 18; ++host) {
        const std::string address = "10.77.0." + std::to_string(host);
        lan->addAddress(address);
        for (int i = 0; i < 16; ++i) {
            const int fd = lan->connect(service->tcpPort(), address);
            ASSERT_GE(fd, 0);
            idle.push_back(fd);
        }
    }
    ASSERT_TRUE(alive());
    const std::string answer = lan->exchange(service->tcpPort(), post(getVersion, lan->ownAddress()));
    EXPECT_EQ(status(answer), "HTTP/1.0 200 OK") << "the ninth host";
    const auto [ok, took] = timedAsk(webPort);
    EXPECT_TRUE(ok) << "the relay";
    EXPECT_LT(took, 1s);
    for (int fd : idle) ::close(fd);
}

TEST_F(Floods, ASlowHeadIsCutOffAfterTenSecondsAndAPausingClientKeepsItsConnection) {
    startService();
    // One header byte a second, on the request port and the web server at once.
    auto slow = [](int port) {
        test::RawConnection c(port);
        const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(40, 'x');
        const auto started = std::chrono::steady_clock::now();
        for (char byte : head) {
            c.send(std::string(1, byte));
            if (c.readUntil("\r\n\r\n", 1s)) break;
        }
        const auto took = std::chrono::steady_clock::now() - started;
        return std::make_pair(status(c.received()), took);
    };
    auto direct = std::async(std::launch::async, slow, service->tcpPort());
    auto web = std::async(std::launch::async, slow, webPort);
    // Meanwhile a keep-alive client pauses 5 s between its requests and keeps its connection.
    test::RawConnection kept(service->tcpPort());
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nContent-Length: " +
                                std::to_string(getVersion.size()) + "\r\n\r\n" + getVersion;
    auto answered = [&] {
        std::size_t found = 0;
        for (auto at = kept.received().find("\"Status\": \"ok\""); at != std::string::npos;
             at = kept.received().find("\"Status\": \"ok\"", at + 1))
            ++found;
        return found;
    };
    for (std::size_t round = 1; round <= 3; ++round) {
        kept.send(request);
        ASSERT_TRUE(test::eventually([&] {
            kept.readUntil("\x01", 100ms);  // gathers what arrives
            return answered() >= round;
        }, 10s)) << "round " << round << ": " << kept.received();
        if (round < 3) std::this_thread::sleep_for(5s);  // the client's own pause
    }
    for (auto* result : {&direct, &web}) {
        const auto [line, took] = result->get();
        EXPECT_EQ(line.substr(8, 4), " 408") << line;
        EXPECT_GE(took, 9s);
        EXPECT_LT(took, 25s);
    }
}

TEST_F(Floods, AnAnnouncedBodyThatNeverComesHoldsNoBudget) {
    startService(std::make_pair("10.77.0.1", "10.77.0.2"));
    const std::string head = "POST / HTTP/1.1\r\nHost: 10.77.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(16 * 1024 * 1024) + "\r\n\r\n";
    std::vector<int> stalled;
    for (int port : {service->tcpPort(), webPort}) {
        const int fd = lan->connect(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        stalled.push_back(fd);
    }
    // Let both heads be read.
    ASSERT_TRUE(alive());
    for (int port : {service->tcpPort(), webPort}) {
        SCOPED_TRACE(port == webPort ? "relay" : "request port");
        EXPECT_EQ(status(lan->exchange(port, post(getVersion, lan->ownAddress()))), "HTTP/1.0 200 OK");
    }
    for (int fd : stalled) ::close(fd);
}

TEST_F(Floods, MemoryComesBackAfterAFloodOfBodies) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's quarantine holds freed memory on purpose";
#endif
    startService();
    ASSERT_TRUE(alive());
    const long before = residentKiB(service->pid());
    const std::string big = post(R"({"Request": "getVersion", "Params": {"pad": ")" + std::string(16 * 1024 * 1024 - 60, 'x') + "\"}}");
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 8; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return status(test::rawExchange(service->tcpPort(), big, "", 60s).bytes); }));
    int served = 0;
    for (auto& a : answers) served += a.get() == "HTTP/1.0 200 OK";
    EXPECT_GE(served, 1);
    long after = 0;
    EXPECT_TRUE(test::eventually([&] {
        after = residentKiB(service->pid());
        return after - before < 10 * 1024;
    }, 10s, 200ms)) << "before " << before << " KiB, after " << after << " KiB";
}


// A WebSocket client that never finishes its opening request is closed after ten seconds, and
// meanwhile twenty subscribed clients keep getting their pushes on time.
TEST_F(Floods, AnUnfinishedWebSocketHandshakeIsClosedAfterTenSecondsAndPushesGoOnMeanwhile) {
    startService();
    auto clients = subscribers(20, "flood", R"([{"Request": "getVersion", "Interval": 200}])");
    test::RawConnection slow(wsPort);
    const auto started = std::chrono::steady_clock::now();
    slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n");
    auto closedAfter = std::async(std::launch::async, [&] {
        slow.readToEnd(60s);
        return std::make_pair(slow.ended(), std::chrono::steady_clock::now() - started);
    });
    const auto times = arrivals(clients, "\"version\"", 14s);
    // A handshake that held the server up would stop every push until its ten seconds are out;
    // a loaded machine delays the rounds of all clients alike, by about a second under the
    // sanitizers. Two seconds more tell the two apart.
    for (std::size_t c = 0; c < times.size(); ++c) {
        SCOPED_TRACE("client " + std::to_string(c));
        expectOnSchedule(times[c], 200ms, 14s, 2000);
    }
    const auto [ended, took] = closedAfter.get();
    EXPECT_TRUE(ended);
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 30s);
}

// A subscriber that stops reading 200 kB pushes five times a second delays none of the others:
// they get every push within a second of its time.
TEST_F(Floods, ASubscriberThatStopsReadingDelaysNoOther) {
    startService();
    auto readers = subscribers(3, "flood", R"([{"Request": "getVersion", "Params": {"pad": ")" +
                                               std::string(200 * 1000, 'x') + R"("}, "Interval": 200}])");
    // A channel of its own with the same schedule that no stalled client joins: the pauses of a
    // busy machine delay both, a stalled subscriber only its own channel.
    auto beat = subscribers(1, "beat", R"([{"Request": "getVersion", "Params": {"beat": 1}, "Interval": 200}])");
    readers.push_back(std::move(beat.front()));
    // A loopback client with a small receive buffer joins and never reads again.
    test::StalledWebSocket stalled(wsPort);
    ASSERT_TRUE(stalled.opened());
    ASSERT_TRUE(stalled.sendText(R"({"Request": "subscribeChannel", "Params": {"channel": "flood"}})"));
    // The stalled client falls behind by four mebibytes within seconds; its kernel buffers
    // fill before that. Twenty seconds of pushes reach past the keep-alive time-out, which
    // would otherwise end the stall.
    const auto times = arrivals(readers, "\"version\"", 20s);
    const double busyMachine = scheduleSpread(times.back(), 200ms);
    for (std::size_t c = 0; c + 1 < times.size(); ++c) {
        SCOPED_TRACE("reader " + std::to_string(c) + ", the other channel " + std::to_string(busyMachine) + " ms");
        expectOnSchedule(times[c], 200ms, 20s, busyMachine);
    }
}

}  // namespace
}  // namespace tavrix
