// The built service's three listeners (request port, web interface with its relay, WebSocket
// server) tried as real clients and hostile ones would: the TLS they accept, the Host and
// Origin rules, "Expect: 100-continue", the WebSocket handshake and close codes, and who may
// replace a stored channel.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/JsonText.h"
#include "WholeServiceHelpers.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/TestFolder.h"
#include "support/WebSocketTestClient.h"
#include "support/WebTestPeers.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::ServiceProcess;
using test::WebSocketTestClient;
using test::WsMessage;

struct CommandRun {
    int status = -1;
    std::string out;  // standard output and error together
};

CommandRun runCommand(const std::string& command) {
    CommandRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) run.out.append(chunk.data(), n);
    run.status = ::pclose(pipe);
    return run;
}

// The status code of an HTTP answer (0: none).
int statusCode(const std::string& answer) {
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.c_str() + 9);
}

class FrontEnds : public ::testing::Test {
protected:
    // `tls`: a certificate and key in the service's "certificates" folder before it starts.
    // `prepare` runs on the service's folder before it starts.
    void startService(bool tls, Json extra = Json::object(),
                      const std::function<void(const std::filesystem::path&)>& prepare = {}) {
        wsPort = test::freeTcpPort();
        ServiceProcess::Options options;
        options.settings = Json{{"wsEnabled", true}, {"wsPort", wsPort}, {"kelvora", false}, {"echo", false}};
        options.settings.update(extra);
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        if (tls) {
            const auto folder = service->folder() / "certificates";
            std::filesystem::create_directories(folder);
            const auto made = runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                                         "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                                         (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() + "'");
            ASSERT_EQ(made.status, 0) << made.out;
        }
        if (prepare) prepare(service->folder());
        service->start();
        webPort = e2e::webInterfacePort(*service);
        ASSERT_NE(webPort, 0);
    }
    void TearDown() override {
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }

    std::string post(int port, const std::string& body, const std::string& headers) {
        std::string request = "POST / HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
        return test::rawExchange(port, request, "", 30s).bytes;
    }

    std::unique_ptr<ServiceProcess> service;
    int wsPort = 0;
    int webPort = 0;
};

// A flood's connections need more descriptors than a test is given.
void raiseDescriptorLimit() {
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    mine.rlim_cur = mine.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &mine);
}

// What a TLS client gets from one listener: whether the handshake was made, and the output.
CommandRun tlsClient(int port, const std::string& flags) {
    return runCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername localhost " + flags +
                      " </dev/null");
}

TEST_F(FrontEnds, EveryListenerSpeaksOnlyModernTlsWithForwardSecrecyInItsOwnOrder) {
    startService(true);
    const std::vector<std::pair<const char*, int>> listeners = {
        {"request port", service->tcpPort()}, {"web interface", webPort}, {"WebSocket server", wsPort}};
    struct Case {
        const char* what;
        std::string flags;
        bool agreed;
    };
    const std::vector<Case> cases = {
        {"TLS 1.3", "-brief -tls1_3", true},
        {"TLS 1.2 with ECDHE and AES-GCM", "-brief -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
        {"TLS 1.2 with ECDHE and ChaCha20", "-brief -tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
        {"TLS 1.0", "-brief -tls1 -cipher DEFAULT@SECLEVEL=0", false},
        {"TLS 1.1", "-brief -tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
        {"a CBC suite", "-brief -tls1_2 -cipher ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA", false},
        {"static RSA with AES-GCM", "-brief -tls1_2 -cipher AES128-GCM-SHA256:AES256-GCM-SHA384", false},
        {"static RSA with CBC", "-brief -tls1_2 -cipher AES128-SHA:AES256-SHA256", false},
    };
    for (const auto& [name, port] : listeners) {
        SCOPED_TRACE(name);
        for (const auto& c : cases) {
            const auto run = tlsClient(port, c.flags);
            const bool agreed = run.status == 0 && run.out.find("Protocol version: TLSv1.") != std::string::npos;
            EXPECT_EQ(agreed, c.agreed) << c.what << "\n" << run.out;
        }
        // The server's order, not the client's.
        const auto ordered = tlsClient(port, "-brief -tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256");
        EXPECT_NE(ordered.out.find("Ciphersuite: ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos) << ordered.out;
        // A second connection resumes the first one's session.
        test::TestFolder folder;
        const std::string session = (folder / "session.pem").string();
        const auto first = tlsClient(port, "-tls1_2 -sess_out '" + session + "'");
        ASSERT_EQ(first.status, 0) << first.out;
        const auto second = tlsClient(port, "-tls1_2 -sess_in '" + session + "'");
        EXPECT_NE(second.out.find("Reused, TLSv1.2"), std::string::npos) << second.out;
    }
}

#ifdef __SANITIZE_ADDRESS__
// The sanitizers' allocator keeps what is freed in a quarantine of its own, and their checks
// slow every step: resident sizes and the largest echoes are measured in the other build.
constexpr bool underSanitizers = true;
#else
constexpr bool underSanitizers = false;
#endif

// Bytes that differ from one position to the next, so a piece lost, doubled or moved shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// Every answer of every front end reaches the client whole, whatever its size, over TLS as
// over plain TCP: static files of the web interface, the request port's answers and the same
// answers through the web interface's relay.
TEST_F(FrontEnds, EveryAnswerArrivesWholeOverHttpAndHttps) {
    const std::vector<std::size_t> sizes = {1,         16 * 1024 - 1, 16 * 1024,       16 * 1024 + 1,
                                            64 * 1024, 1024 * 1024,   16 * 1024 * 1024};
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        startService(tls, Json{{"echo", true}}, [&](const std::filesystem::path& folder) {
            for (const std::size_t size : sizes)
                test::writeFile(folder / "assets" / "static" / ("sized-" + std::to_string(size) + ".bin"), patterned(size));
        });
        for (const std::size_t size : sizes) {
            SCOPED_TRACE("static file of " + std::to_string(size) + " bytes");
            test::HttpClient client(webPort, "", tls);
            const auto reply = client.exchange("GET", "/static/sized-" + std::to_string(size) + ".bin", {}, "", 30s);
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(reply.complete);
            EXPECT_TRUE(reply.body == patterned(size)) << "got " << reply.body.size() << " bytes";
        }
        // An answer of a chosen size: the request's echo carries a padding of the length that
        // makes it so. The answer of an empty padding tells how much the rest takes.
        auto ask = [&](int port, const std::string& padding) {
            const Json request = {{"Request", "getVersion"}, {"Params", {{"pad", padding}}}};
            test::HttpClient client(port, "", tls);
            return client.exchange("POST", "/", {{"Content-Type", "application/json"}}, toJsonText(request), 60s);
        };
        for (const auto& [name, port] : std::vector<std::pair<const char*, int>>{{"request port", service->tcpPort()},
                                                                                   {"relay", webPort}}) {
            SCOPED_TRACE(name);
            const auto bare = ask(port, "");
            ASSERT_TRUE(bare.complete);
            const std::size_t rest = bare.body.size();
            for (const std::size_t size : sizes) {
                // A request of 16 MiB takes the service (unoptimised, in a test build) seconds
                // to read and echo, and under the sanitizers more than a minute through the
                // relay: that size is asked where answers of many records broke, and the static
                // files of 16 MiB are asked in every build.
                if (size <= rest || (size > 1024 * 1024 && (!tls || underSanitizers))) continue;
                SCOPED_TRACE("answer of " + std::to_string(size) + " bytes");
                const std::string padding = patterned(size - rest);
                const auto reply = ask(port, padding);
                EXPECT_EQ(reply.status, 200);
                EXPECT_TRUE(reply.complete);
                ASSERT_EQ(reply.body.size(), size);
                const Json answer = parseJson(reply.body);
                EXPECT_EQ(answer["Status"], "ok");
                EXPECT_TRUE(answer["Echo"]["Params"]["pad"] == padding);
            }
        }
        EXPECT_EQ(service->stop(), 0);
        service.reset();
    }
}

// curl asks before a body over 1 MiB and waits a second for the answer unless it comes.
TEST_F(FrontEnds, ABodyAfterExpectContinueIsAskedForAtOnce) {
    startService(false);
    test::TestFolder folder;
    const std::string bodyFile = (folder / "body.json").string();
    std::ofstream(bodyFile) << R"({"Request": "getVersion", "Params": {"pad": ")" << std::string(2 * 1024 * 1024, 'x')
                            << R"("}})";
    for (int port : {service->tcpPort(), webPort}) {
        SCOPED_TRACE(port == webPort ? "relay" : "request port");
        const auto run = runCommand("curl -sS -v --max-time 20 -H 'Content-Type: application/json' --data-binary @'" +
                                    bodyFile + "' http://127.0.0.1:" + std::to_string(port) +
                                    "/ -w '\\ntook %{time_total}\\n'");
        EXPECT_NE(run.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << run.out.substr(0, 2000);
        EXPECT_NE(run.out.find(R"("Status": "ok")"), std::string::npos) << run.out.substr(0, 2000);
    }
}

TEST_F(FrontEnds, HostAndOriginRulesHoldOnEveryFrontEnd) {
    startService(false);
    const std::string body = R"({"Request": "getVersion"})";
    const std::string pageOrigin = "http://127.0.0.1:" + std::to_string(webPort);
    // The browser loads the page first.
    const std::string page = test::rawExchange(webPort, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(webPort) +
                                                            "\r\nConnection: close\r\n\r\n", "", 30s).bytes;
    ASSERT_EQ(statusCode(page), 200) << page.substr(0, 200);
    for (int port : {service->tcpPort(), webPort}) {
        SCOPED_TRACE(port == webPort ? "web interface" : "request port");
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        EXPECT_EQ(statusCode(post(port, body, "")), 400);
        EXPECT_EQ(statusCode(post(port, body, host + "Host: evil.example\r\n")), 400);
        const std::string old = test::rawExchange(port, "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                                                            "\r\n\r\n" + body, "", 30s).bytes;
        EXPECT_NE(old.find(R"("Status": "ok")"), std::string::npos) << "HTTP/1.0 without Host: " << old;
        // A page of another port of this host may not drive the service; the web interface's
        // own pages may.
        EXPECT_EQ(statusCode(post(port, body, host + "Origin: http://127.0.0.1:9999\r\n")), 403);
        EXPECT_NE(post(port, body, host + "Origin: " + pageOrigin + "\r\n").find(R"("Status": "ok")"), std::string::npos);
    }
    auto websocket = [&](std::optional<std::string> origin) {
        WebSocketTestClient client;
        WebSocketTestClient::Options o;
        o.origin = std::move(origin);
        client.connect(wsPort, o);
        return client.handshakeStatus();
    };
    EXPECT_EQ(websocket(pageOrigin), 101);
    EXPECT_EQ(websocket("http://127.0.0.1:9999"), 403);
    test::RawConnection noHost(wsPort);
    noHost.send("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    ASSERT_TRUE(noHost.readUntil("\r\n\r\n", 30s));
    EXPECT_EQ(statusCode(noHost.received()), 400);
}

TEST_F(FrontEnds, TheWebSocketHandshakeNeedsAProperKeyAndABadCloseCodeIsAProtocolError) {
    startService(false);
    test::RawConnection shortKey(wsPort);
    shortKey.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(wsPort) +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: abc\r\n\r\n");
    ASSERT_TRUE(shortKey.readUntil("\r\n\r\n", 30s));
    EXPECT_EQ(statusCode(shortKey.received()), 400);
    for (int code : {5000, 65535}) EXPECT_EQ(test::closeCodeAnswered(wsPort, code, 30s), 1002) << code;
    EXPECT_EQ(test::closeCodeAnswered(wsPort, 4000, 30s), 4000);
}

// With external login off every caller is let in, but one that may not delete a stored channel
// may not empty or replace it either.
TEST_F(FrontEnds, ACallerThatMayNotDeleteAChannelCannotEmptyIt) {
    startService(false, Json{{"disabledExternalLogin", true}});
    WebSocketTestClient::Options o;
    o.keepUpdateCheck = false;
    WebSocketTestClient local;
    ASSERT_TRUE(local.connect(wsPort, o)) << local.error();
    local.sendText(R"({"Channel": "kept", "Requests": [{"Request": "getVersion", "Interval": 60000}]})");
    ASSERT_NE(local.receive(10s).data.find("Configuration applied successfully"), std::string::npos);
    const auto storeFile = service->folder() / "websocketConfig.json";
    const Json stored = parseJson(test::readFile(storeFile));
    ASSERT_TRUE(stored.contains("kept")) << toJsonText(stored);

    WebSocketTestClient outside;
    o.bindAddress = "127.0.0.2";
    ASSERT_TRUE(outside.connect(wsPort, o)) << outside.error();
    outside.sendText(R"({"Channel": "kept", "Requests": []})");
    auto refusal = outside.receive(10s);
    EXPECT_NE(refusal.data.find("Invalid or missing token"), std::string::npos) << refusal.data;
    EXPECT_EQ(parseJson(test::readFile(storeFile)), stored);
}

// Hostile clients hold what they send, not what they announce or where they stand: normal
// clients are served within two seconds throughout.
TEST_F(FrontEnds, FloodsThatHoldPlacesOrTheBudgetShutNobodyOut) {
    startService(false);
    raiseDescriptorLimit();
    const std::string getVersion = R"({"Request": "getVersion"})";
    auto servedInTime = [&](int port) {
        const auto started = std::chrono::steady_clock::now();
        const std::string answer = post(port, getVersion, "Host: 127.0.0.1\r\n");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_NE(answer.find(R"("Status": "ok")"), std::string::npos) << answer.substr(0, 200);
        EXPECT_LT(took, 2s);
    };

    // Heads announcing 16 MiB, each followed by one byte of its body.
    std::vector<std::unique_ptr<test::RawConnection>> announcing;
    for (int port : {service->tcpPort(), webPort}) {
        for (int i = 0; i < 6; ++i) {
            announcing.push_back(std::make_unique<test::RawConnection>(port));
            announcing.back()->send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777000\r\n\r\n{");
        }
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        servedInTime(service->tcpPort());
        servedInTime(webPort);
    }
    announcing.clear();

    // 300 raw connections on the WebSocket port that never send their opening request, opened
    // again when closed, and twenty callers that never log in.
    std::vector<std::unique_ptr<test::RawConnection>> raw;
    for (int i = 0; i < 300; ++i) raw.push_back(std::make_unique<test::RawConnection>(wsPort));
    std::vector<std::unique_ptr<WebSocketTestClient>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<WebSocketTestClient>());
        WebSocketTestClient::Options o;
        o.bindAddress = "127.0.0.2";
        silent.back()->connect(wsPort, o);
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        for (auto& c : raw) {
            c->readToEnd(0ms);
            if (c->ended()) c = std::make_unique<test::RawConnection>(wsPort);
        }
        const auto started = std::chrono::steady_clock::now();
        WebSocketTestClient client;
        WebSocketTestClient::Options o;
        o.keepUpdateCheck = false;
        ASSERT_TRUE(client.connect(wsPort, o)) << client.handshakeStatus() << " " << client.error();
        client.sendText(getVersion);
        const auto answer = client.receive(5s);
        EXPECT_NE(answer.data.find(R"("Status": "ok")"), std::string::npos) << answer.data;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        client.close(1000);
    }
    servedInTime(service->tcpPort());
}

// Forty new connections a second whose heads come a byte at a time fill the places within
// seconds: at the cap a head slower than a plain client's gives its place.
TEST_F(FrontEnds, SlowHeadsAtFortyASecondShutNobodyOut) {
    startService(false);
    raiseDescriptorLimit();
    std::atomic<bool> done{false};
    std::thread flood([&] {
        std::vector<std::unique_ptr<test::RawConnection>> slow;
        std::size_t next = 0;
        const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(400, 'x');
        for (int tick = 0; !done; ++tick) {
            // Each tick: a new one on each port, and a byte more on every open one.
            for (int port : {service->tcpPort(), webPort}) slow.push_back(std::make_unique<test::RawConnection>(port));
            for (auto& c : slow) {
                try {
                    c->send(head.substr(next % head.size(), 1));
                } catch (const std::exception&) {
                }
            }
            ++next;
            std::this_thread::sleep_for(25ms);
        }
    });
    const std::string getVersion = R"({"Request": "getVersion"})";
    const auto until = std::chrono::steady_clock::now() + 7s;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
        for (int port : {service->tcpPort(), webPort}) {
            SCOPED_TRACE(port == webPort ? "relay" : "request port");
            const auto started = std::chrono::steady_clock::now();
            const std::string answer = post(port, getVersion, "Host: 127.0.0.1\r\n");
            EXPECT_NE(answer.find(R"("Status": "ok")"), std::string::npos) << answer.substr(0, 200);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        }
        ++rounds;
        std::this_thread::sleep_for(200ms);
    }
    done = true;
    flood.join();
    EXPECT_GT(rounds, 5);
}

// A number of the service's /proc/<pid>/status ("Threads") or of its open descriptors.
long threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
    return -1;
}

long descriptorsOf(pid_t pid) {
    std::error_code ec;
    long count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// Idle browser connections cost a descriptor each, not a thread: with 400 of them opened (the
// cap keeps 128, newcomers take the places of the oldest) the service's threads stay as they
// were, and a page and a relayed request are still answered at once.
TEST_F(FrontEnds, FourHundredIdleWebConnectionsAddNoThreads) {
    startService(false);
    raiseDescriptorLimit();
    const std::string getVersion = R"({"Request": "getVersion"})";
    // The threads that answering needs are there before the count.
    ASSERT_EQ(statusCode(test::rawExchange(webPort, "GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").bytes), 200);
    ASSERT_NE(post(webPort, getVersion, "Host: 127.0.0.1\r\n").find(R"("Status": "ok")"), std::string::npos);
    const pid_t pid = service->pid();
    const long threads = threadsOf(pid);
    const long descriptors = descriptorsOf(pid);
    ASSERT_GT(threads, 0);

    std::vector<std::unique_ptr<test::RawConnection>> idle;
    for (int i = 0; i < 400; ++i) idle.push_back(std::make_unique<test::RawConnection>(webPort));
    ASSERT_TRUE(test::eventually([&] { return descriptorsOf(pid) >= descriptors + 100; }, 10s))
        << descriptorsOf(pid) << " descriptors, " << descriptors << " before";
    long most = threadsOf(pid);
    for (int i = 0; i < 10; ++i) {
        most = std::max(most, threadsOf(pid));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(most, threads + 2) << threads << " threads before";

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(statusCode(test::rawExchange(webPort, "GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").bytes), 200);
    EXPECT_NE(post(webPort, getVersion, "Host: 127.0.0.1\r\n").find(R"("Status": "ok")"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_LE(threadsOf(pid), threads + 2);
}


// The getVersion command both front ends answer (the web interface by its relay).
const std::string askBody = R"({"Request": "getVersion"})";

// A POST of `askBody` with `fields` (each ending in CRLF).
std::string ask(const std::string& version, const std::string& fields) {
    return "POST / HTTP/" + version + "\r\n" + fields + "Content-Length: " + std::to_string(askBody.size()) +
           "\r\n\r\n" + askBody;
}

// A page of the web interface, with `fields`.
std::string page(const std::string& version, const std::string& fields) {
    return "GET /api HTTP/" + version + "\r\n" + fields + "\r\n";
}

// A chunked POST whose body is `body` (the chunks, the last chunk and the trailers as sent).
std::string chunkedAsk(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
           body;
}

std::string hexSize(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

// One table of what the connection core answers, run over the rules and handler of each
// front end (the request port, the web interface) and over plain TCP and TLS. A request is
// sent whole (a front end that answers early may end the sending) and its answer read. The
// Host rows were the two front ends' own tables: each now runs on both.
TEST_F(FrontEnds, OneTableOfCoreCasesHoldsOnBothFrontEndsOverHttpAndHttps) {
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string chunkedBody = hexSize(askBody.size()) + "\r\n" + askBody + "\r\n0\r\n\r\n";
    struct Case {
        std::string what;
        std::string request;
        int requestPort;           // the status the request port answers
        int web;                   // the status the web interface answers
        std::string allow = "";    // the Allow header of the request port's answer, when asked
    };
    const std::vector<Case> cases = {
        // Exactly one Host in HTTP/1.1; HTTP/1.0 may omit it (the connection's own address
        // stands in). The same for a POST (the request port's command, the relay) and a page.
        {"HTTP/1.1 without Host", ask("1.1", json), 400, 400},
        {"a foreign second Host", ask("1.1", json + host + "Host: evil.example\r\n"), 400, 400},
        {"the same Host twice", ask("1.1", json + host + host), 400, 400},
        {"two Hosts in HTTP/1.0", ask("1.0", json + host + "Host: localhost\r\n"), 400, 400},
        {"HTTP/1.0 without Host", ask("1.0", json), 200, 200},
        {"HTTP/1.0 with a foreign Host", ask("1.0", json + "Host: evil.example\r\n"), 403, 403},
        {"a page in HTTP/1.1 without Host", page("1.1", ""), 400, 400},
        {"a page with a foreign second Host", page("1.1", host + "Host: evil.example\r\n"), 400, 400},
        {"a page with the same Host twice", page("1.1", host + host), 400, 400},
        {"a page with two Hosts in HTTP/1.0", page("1.0", host + "Host: localhost\r\n"), 400, 400},
        {"a page in HTTP/1.0 without Host", page("1.0", ""), 405, 200, "POST, OPTIONS"},
        {"a page in HTTP/1.0 with a foreign Host", page("1.0", "Host: evil.example\r\n"), 403, 403},
        {"a foreign Host with its port", ask("1.1", json + "Host: evil.example:8000\r\n"), 403, 403},
        // The request port takes commands only.
        {"GET", "GET / HTTP/1.1\r\n" + host + "\r\n", 405, 200, "POST, OPTIONS"},
        {"HEAD", "HEAD / HTTP/1.1\r\n" + host + "\r\n", 405, 200, "POST, OPTIONS"},
        // An absolute-form target: its authority stands in for Host.
        {"an absolute-form command", "POST http://127.0.0.1/ HTTP/1.1\r\n" + json + host + "Content-Length: " +
                                         std::to_string(askBody.size()) + "\r\n\r\n" + askBody, 200, 200},
        {"an absolute-form page", "GET http://127.0.0.1:8080/ready HTTP/1.1\r\n" + host + "\r\n", 405, 200,
         "POST, OPTIONS"},
        {"an absolute-form page without a path", "GET HTTP://localhost HTTP/1.1\r\n" + host + "\r\n", 405, 200,
         "POST, OPTIONS"},
        {"an absolute-form target naming another host", "POST http://evil.example/ HTTP/1.1\r\n" + json + host +
                                                            "Content-Length: " + std::to_string(askBody.size()) +
                                                            "\r\n\r\n" + askBody, 403, 403},
        {"an absolute-form target over a foreign Host", "GET http://127.0.0.1/ready HTTP/1.1\r\nHost: evil.example\r\n\r\n",
         405, 200, "POST, OPTIONS"},
        {"an absolute-form target with user information", "GET http://me@127.0.0.1/ready HTTP/1.1\r\n" + host + "\r\n",
         400, 400},
        // Transfer codings: chunked, last, once; another coding is not implemented.
        {"a chunked body", chunkedAsk(chunkedBody), 500, 200},
        {"gzip, then chunked", "POST / HTTP/1.1\r\n" + host + json + "Transfer-Encoding: gzip, chunked\r\n\r\n" +
                                   chunkedBody, 501, 501},
        {"gzip, then chunked in two fields", "POST / HTTP/1.1\r\n" + host + json +
                                                 "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                 chunkedBody, 501, 501},
        {"chunked twice", "POST / HTTP/1.1\r\n" + host + json + "Transfer-Encoding: chunked, chunked\r\n\r\n" +
                              chunkedBody, 400, 400},
        {"chunked, then gzip", "POST / HTTP/1.1\r\n" + host + json + "Transfer-Encoding: chunked, gzip\r\n\r\n" +
                                   chunkedBody, 400, 400},
        {"xchunked", "POST / HTTP/1.1\r\n" + host + json + "Transfer-Encoding: xchunked\r\n\r\n" + chunkedBody, 400, 400},
        {"gzip alone", "POST / HTTP/1.1\r\n" + host + json + "Transfer-Encoding: gzip\r\n\r\n" + chunkedBody, 400, 400},
        // Every part of a request the core holds has its cap.
        {"a request line of 64 KiB", "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414, 414},
        {"a request line of 1 MiB", "GET /" + std::string(1024 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414, 414},
        {"a request line just past its cap with a small head",
         "GET /" + std::string(8 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414, 414},
        {"a head of 1 MiB", "POST / HTTP/1.1\r\n" + host + "X-Big: " + std::string(1024 * 1024, 'b') + "\r\n\r\n", 431,
         431},
        {"a head of many fields", "POST / HTTP/1.1\r\n" + host + [] {
             std::string fields;
             for (int i = 0; i < 5000; ++i) fields += "X-F" + std::to_string(i) + ": " + std::string(20, 'f') + "\r\n";
             return fields;
         }() + "\r\n", 431, 431},
        {"a chunk extension of 1 MiB", chunkedAsk("1a;x=" + std::string(1024 * 1024, 'e') + "\r\n"), 500, 400},
        {"a chunk size of 1 MiB of zeros", chunkedAsk(std::string(1024 * 1024, '0') + "1a\r\n"), 500, 400},
        {"a trailer of 1 MiB", chunkedAsk(hexSize(askBody.size()) + "\r\n" + askBody + "\r\n0\r\nX-T: " +
                                          std::string(1024 * 1024, 't') + "\r\n\r\n"), 500, 431},
        {"a small trailer", chunkedAsk(hexSize(askBody.size()) + "\r\n" + askBody + "\r\n0\r\nX-T: t\r\n\r\n"), 500, 200},
        {"a chunked body over the limit", chunkedAsk(hexSize(17 * 1024 * 1024) + "\r\n"), 500, 413},
    };
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        startService(tls);
        for (const auto& [name, port] : std::vector<std::pair<const char*, int>>{{"request port", service->tcpPort()},
                                                                                   {"web interface", webPort}}) {
            SCOPED_TRACE(name);
            const bool web = port == webPort;
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                test::HttpClient client(port, "", tls);
                try {
                    client.send(c.request);
                } catch (const std::exception&) {
                    // Answered before the whole request was taken.
                }
                const auto reply = client.readReply(10s);
                EXPECT_EQ(reply.status, web ? c.web : c.requestPort) << client.received().substr(0, 300);
                // The request port answers in HTTP/1.0 what does not keep its connection.
                if (!web) {
                    EXPECT_EQ(client.received().rfind("HTTP/1.0 ", 0), 0u) << client.received().substr(0, 300);
                }
                if (!web && !c.allow.empty()) {
                    EXPECT_EQ(reply.header("Allow"), c.allow);
                }
                if (reply.status >= 400 && reply.status != 403 && reply.status != 405) {
                    // Refused requests end their connections.
                    EXPECT_TRUE(client.seesClose(5s));
                }
            }
        }
        EXPECT_EQ(service->stop(), 0);
        service.reset();
    }
}

// A failed TLS handshake ends with the server's alert and a clean close, never with a reset,
// on every listener; and every listener resumes a session, by ticket or from its cache, in
// TLS 1.2 and 1.3.
TEST_F(FrontEnds, EveryListenerEndsAFailedHandshakeCleanlyAndResumesSessions) {
    startService(true);
    const std::vector<std::pair<const char*, int>> listeners = {
        {"request port", service->tcpPort()}, {"web interface", webPort}, {"WebSocket server", wsPort}};
    for (const auto& [name, port] : listeners) {
        SCOPED_TRACE(name);
        for (const std::string& bytes : {std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                                         std::string("\x16\x03\x01\x00\x05hello", 10) + std::string(3000, 'x')}) {
            const auto answer = test::rawExchange(port, bytes, "", 15s);
            EXPECT_FALSE(answer.reset) << answer.bytes.size() << " bytes before the end";
            EXPECT_FALSE(answer.timedOut);
        }
        // " quiet": the client ends right after its handshake, as a probe does. "-no_ticket":
        // from the server's cache, which keeps only sessions the server ended with close_notify.
        const std::vector<std::string> ways = {"-tls1_2 quiet", "-tls1_2", "-tls1_3", "-tls1_2 -no_ticket quiet",
                                               "-tls1_2 -no_ticket"};
        for (const std::string& flags : ways) {
            SCOPED_TRACE(flags);
            test::TestFolder folder;
            const std::string file = (folder / "session.pem").string();
            // A request and its answer, read to the end: the client has the session's ticket
            // (TLS 1.3 sends it after the handshake) and the connection ends as a browser's does.
            auto session = [&, &port = port](const std::string& more) {
                if (flags.ends_with(" quiet")) return tlsClient(port, flags.substr(0, flags.size() - 6) + " " + more);
                return runCommand("printf 'GET / HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' | openssl s_client "
                                  "-connect 127.0.0.1:" + std::to_string(port) + " -servername localhost -ign_eof " +
                                  flags + " " + more);
            };
            const auto first = session("-sess_out '" + file + "'");
            ASSERT_NE(first.out.find("New, TLSv1."), std::string::npos) << first.out;
            const auto second = session("-sess_in '" + file + "'");
            EXPECT_NE(second.out.find("Reused, TLSv1."), std::string::npos) << second.out;
        }
    }
}

// The service's resident memory (VmRSS) in bytes.
std::size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return static_cast<std::size_t>(std::atol(line.c_str() + 6)) * 1024;
    return 0;
}

// Hosts that send without end what the core would have to hold (a request line, a head, a
// chunk-size line with its extension, a size of leading zeros, a trailer), many connections
// of each on the three front ends at once, each opened again once it ends: the service's
// memory stays within a few MB of before while they send a GiB or more, and a normal client on
// each front end is answered within two seconds throughout (the WebSocket server's opening
// requests are read by the same core).
TEST_F(FrontEnds, HostsSendingWithoutEndOnEveryFrontEndKeepMemoryFlat) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        startService(tls);
        raiseDescriptorLimit();
        const std::string host = "Host: 127.0.0.1\r\n";
        const std::string chunked = "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
        struct Flood {
            const char* what;
            std::string prefix;
            char filler;
        };
        const std::vector<Flood> floods = {
            {"request line", "GET /", 'a'},
            {"head", "POST / HTTP/1.1\r\n" + host + "X-Big: ", 'b'},
            {"chunk extension", chunked + "1;x=", 'e'},
            {"leading zeros", chunked, '0'},
            {"trailer", chunked + "1\r\nx\r\n0\r\nX-T: ", 't'},
        };
        // The two seconds are the service's; the sanitizers' checks slow a TLS handshake beside
        // 120 flooding connections past them on a busy machine (2.2 s was seen): there it has
        // five.
        const auto answerBound = underSanitizers ? 5s : 2s;
        auto servedInTime = [&](int port) {
            const auto started = std::chrono::steady_clock::now();
            if (port == wsPort) {
                WebSocketTestClient client;
                WebSocketTestClient::Options o;
                o.tls = tls;
                EXPECT_TRUE(client.connect(port, o)) << "WebSocket server: " << client.handshakeStatus();
                EXPECT_LT(std::chrono::steady_clock::now() - started, answerBound) << "WebSocket server";
                return;
            }
            test::HttpClient client(port, "", tls);
            const auto reply =
                port == webPort ? client.exchange("GET", "/ready", {{"Connection", "close"}}, "", 5s)
                                : client.exchange("POST", "/", {{"Content-Type", "application/json"}}, askBody, 5s);
            EXPECT_EQ(reply.status, 200) << (port == webPort ? "web interface" : "request port");
            EXPECT_LT(std::chrono::steady_clock::now() - started, answerBound);
        };
        servedInTime(service->tcpPort());
        servedInTime(webPort);
        servedInTime(wsPort);
        const pid_t pid = service->pid();
        const std::size_t before = residentBytes(pid);
        ASSERT_GT(before, 0u);

        // Per flood and front end, from addresses of their own (each address has a cap of its own).
        constexpr int connectionsEach = 8;
        const auto until = std::chrono::steady_clock::now() + 8s;
        std::atomic<std::size_t> sent{0};
        std::atomic<bool> done{false};
        std::vector<std::thread> senders;
        for (int port : {service->tcpPort(), webPort, wsPort}) {
            for (const auto& flood : floods) {
                for (int i = 0; i < connectionsEach; ++i) {
                    senders.emplace_back([&, port, from = "127.0.0." + std::to_string(2 + i)] {
                        const std::string filler(64 * 1024, flood.filler);
                        while (!done) {
                            try {
                                test::HttpClient client(port, from, tls);
                                client.send(flood.prefix);
                                while (!done) {
                                    client.send(filler);
                                    sent += filler.size();
                                }
                            } catch (const std::exception&) {
                                // Answered and closed: the next connection.
                            }
                        }
                    });
                }
            }
        }
        std::size_t most = before;
        int rounds = 0;
        while (std::chrono::steady_clock::now() < until) {
            most = std::max(most, residentBytes(pid));
            // Far past the bound: the figure is shown, the machine is spared.
            if (!underSanitizers && most > before + 256 * 1024 * 1024) break;
            servedInTime(service->tcpPort());
            servedInTime(webPort);
            servedInTime(wsPort);
            ++rounds;
            std::this_thread::sleep_for(100ms);
        }
        done = true;
        for (auto& sender : senders) sender.join();
        most = std::max(most, residentBytes(pid));
        std::printf("[ figures ] %s: %zu MiB sent on %zu connections at a time in %d rounds; memory %zu KiB before, "
                    "at most %zu KiB\n",
                    tls ? "https" : "http", sent.load() >> 20, senders.size(), rounds, before >> 10, most >> 10);
        if (!underSanitizers) {
            EXPECT_LT(most, before + 32 * 1024 * 1024) << (most - before) / 1024 << " KiB more";
        }
        // Rounds of the three normal clients: each round is its own check (each answer within
        // 2 s), so a few suffice; over TLS on two busy cores a round takes up to three seconds.
        EXPECT_GE(rounds, underSanitizers ? 1 : 2);
        EXPECT_GE(sent.load(), std::size_t(1) << 30);
        EXPECT_EQ(service->stop(), 0);
        service.reset();
    }
}

// The service's own origins are what it knows of itself: Host headers naming twenty other hosts
// make none of theirs its own and push none of its own out; a page opened by any of its
// addresses or names drives every front end.
TEST_F(FrontEnds, HostHeadersOfOtherHostsChangeNoOriginAndEveryOwnNameDrivesEveryFrontEnd) {
    char machineName[256] = {};
    ::gethostname(machineName, sizeof machineName - 1);
    const std::string machine = machineName;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        startService(tls, Json{{"localHostName", "gateway.example"}});
        const std::string scheme = tls ? "https://" : "http://";
        const std::string getVersion = R"({"Request": "getVersion"})";
        // 403, or 200 with the answer of the request port.
        auto drives = [&](int port, const std::string& origin) {
            test::HttpClient client(port, "", tls);
            const auto reply = client.exchange("POST", "/", {{"Content-Type", "application/json"}, {"Origin", origin}},
                                               getVersion, 30s);
            if (reply.status == 200 && reply.body.find(R"("Status": "ok")") == std::string::npos) return -1;
            return reply.status;
        };
        auto upgrade = [&](const std::string& origin) {
            WebSocketTestClient client;
            WebSocketTestClient::Options o;
            o.tls = tls;
            o.origin = origin;
            client.connect(wsPort, o);
            return client.handshakeStatus();
        };
        auto everyFrontEnd = [&](const std::string& origin) {
            return std::vector<int>{drives(service->tcpPort(), origin), drives(webPort, origin), upgrade(origin)};
        };
        const std::vector<int> driven = {200, 200, 101};
        const std::vector<int> refused = {403, 403, 403};

        std::vector<std::string> others;
        for (int i = 0; i < 20; ++i)
            others.push_back((i % 2 ? "127.0.0.1:" : "10.9.0." + std::to_string(i) + ":") + std::to_string(9970 + i));
        for (const auto& other : others) {
            SCOPED_TRACE(other);
            test::HttpClient page(webPort, "", tls);
            page.send("GET /ready HTTP/1.1\r\nHost: " + other + "\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(page.readReply(30s).status, 200);
        }
        for (const auto& other : others) {
            SCOPED_TRACE(other);
            EXPECT_EQ(everyFrontEnd(scheme + other), refused);
        }
        // An address the machine takes while the service runs is its own too.
        ASSERT_EQ(std::system("ip addr add 10.66.0.1/32 dev lo"), 0);
        std::vector<std::string> own = {"127.0.0.1", "localhost", "[::1]", "gateway.example", "10.66.0.1"};
        if (!machine.empty()) {
            own.push_back(machine);
            own.push_back(machine + ".local");
        }
        for (const auto& host : own) {
            SCOPED_TRACE(host);
            const std::string page = scheme + host + ":" + std::to_string(webPort);
            EXPECT_TRUE(test::eventually([&] { return everyFrontEnd(page) == driven; }, 5s, 100ms));
            // The other scheme on that port is another origin.
            EXPECT_EQ(everyFrontEnd((tls ? "http://" : "https://") + host + ":" + std::to_string(webPort)), refused);
        }
        EXPECT_EQ(std::system("ip addr del 10.66.0.1/32 dev lo"), 0);
        EXPECT_EQ(service->stop(), 0);
        service.reset();
    }
}

// Twenty upgraded connections that never send a frame, opened again whenever they are dropped,
// hold the places only while they have not been silent long: a normal client gets its place
// within five seconds, time after time, and keeps it; two hundred such connections change
// nothing.
TEST_F(FrontEnds, SilentWebSocketConnectionsAtTheCapGiveTheirPlacesToNormalClients) {
    raiseDescriptorLimit();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        startService(tls);
        WebSocketTestClient::Options o;
        o.tls = tls;
        o.keepUpdateCheck = false;
        auto asks = [](WebSocketTestClient& client) {
            client.sendText(R"({"Request": "getVersion"})");
            const auto answer = client.receive(5s);
            return answer.kind == WsMessage::Kind::TEXT && answer.data.find(R"("Request": "getVersion")") != std::string::npos;
        };
        for (const std::size_t floodSize : {std::size_t{20}, std::size_t{200}}) {
            SCOPED_TRACE(std::to_string(floodSize) + " silent connections");
            std::vector<std::unique_ptr<WebSocketTestClient>> flood(floodSize);
            auto reopen = [&] {
                for (auto& c : flood) {
                    if (c && c->receive(0ms).kind != WsMessage::Kind::CLOSED) continue;
                    c = std::make_unique<WebSocketTestClient>();
                    c->connect(wsPort, o);
                }
            };
            reopen();
            std::vector<std::unique_ptr<WebSocketTestClient>> served;
            auto longest = std::chrono::steady_clock::duration::zero();
            for (int round = 0; round < 20; ++round) {
                SCOPED_TRACE(round);
                const auto started = std::chrono::steady_clock::now();
                std::unique_ptr<WebSocketTestClient> client;
                while (std::chrono::steady_clock::now() - started < 10s) {
                    reopen();
                    client = std::make_unique<WebSocketTestClient>();
                    if (client->connect(wsPort, o) && asks(*client)) break;
                    client.reset();
                }
                const auto took = std::chrono::steady_clock::now() - started;
                longest = std::max(longest, took);
                ASSERT_TRUE(client) << "no place within ten seconds";
                EXPECT_LT(took, 5s);
                served.push_back(std::move(client));
            }
            std::cout << floodSize << " silent connections over " << (tls ? "wss" : "ws") << ": the longest wait for a place "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms" << std::endl;
            // The twenty that asked keep their places and are served, whatever the flood does.
            for (int i = 0; i < 10; ++i) reopen();
            for (auto& client : served) EXPECT_TRUE(asks(*client));
            flood.clear();
            served.clear();
        }
        EXPECT_EQ(service->stop(), 0);
        service.reset();
    }
}

// A 64-bit frame length with its top bit set is a protocol error (1002), over ws as over wss.
TEST_F(FrontEnds, AWebSocketLengthWithItsTopBitSetIsAProtocolError) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        startService(tls);
        for (const std::uint64_t length : {0x8000000000000000ull, ~0ull, 0x7fffffffffffffffull}) {
            SCOPED_TRACE(length);
            test::HttpClient raw(wsPort, "", tls);
            raw.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(wsPort) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
            ASSERT_TRUE(raw.readUntil("\r\n\r\n", 30s));
            std::string frame{'\x81', '\xff'};
            for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xff);
            raw.send(frame + std::string(4, '\0'));
            EXPECT_TRUE(raw.seesClose(30s));
            EXPECT_EQ(test::closeCodeIn(raw.received()), length >> 63 ? 1002 : 1009);
        }
        EXPECT_EQ(service->stop(), 0);
        service.reset();
    }
}

}  // namespace
}  // namespace tavrix
