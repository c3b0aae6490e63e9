// The connection core under a handler of the test's own: what it writes reaches the client
// whole, over plain TCP as over TLS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "UserInterface/core/HttpConnectionCore.h"
#include "UserInterface/core/TlsServerContext.h"
#include "support/TestFolder.h"
#include "support/WebTestPeers.h"

namespace tavrix {
namespace {

namespace http = boost::beast::http;

// Bytes that differ from one position to the next, so a piece lost, doubled or moved shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

std::size_t sizeIn(std::string_view target) {
    std::size_t size = 0;
    const auto slash = target.rfind('/');
    std::from_chars(target.data() + slash + 1, target.data() + target.size(), size);
    return size;
}

// "/reply/N": N bytes as one whole answer from the loop; "/stream/N": the head, then N bytes
// in pieces of 64 KiB written from a blocking task.
class SizedAnswers : public HttpHandler {
public:
    std::string refusal(unsigned status, std::string_view text, unsigned) override {
        return "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) + "\r\nContent-Length: 0\r\n\r\n";
    }
    HeadVerdict onHead(HttpExchange&) override { return {}; }
    std::string bodyFailed(HttpExchange&, const boost::system::error_code&) override {
        return refusal(400, "Bad Request", 11);
    }
    void onRequest(const std::shared_ptr<HttpExchange>& exchange) override {
        const std::string target(exchange->request().target());
        const std::size_t size = sizeIn(target);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        if (target.starts_with("/reply/")) return exchange->reply(head, patterned(size), true);
        exchange->runBlocking([exchange, head, size] {
            const std::string body = patterned(size);
            exchange->writeFromTask(head);
            constexpr std::size_t piece = 64 * 1024;
            for (std::size_t at = 0; at < size; at += piece)
                exchange->writeFromTask(std::string_view(body).substr(at, piece));
            exchange->onLoop([](HttpExchange& e) { e.next(); });
        });
    }
};

int listeningSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

TEST(HttpConnectionCore, EveryAnswerArrivesWholeOverPlainTcpAndTls) {
    test::TestFolder folder;
    const auto cert = folder.path() / "cert.pem";
    const auto key = folder.path() / "key.pem";
    test::writeSelfSignedCertificate(cert, key);
    const std::vector<std::size_t> sizes = {1,         16 * 1024 - 1, 16 * 1024,       16 * 1024 + 1,
                                            64 * 1024, 1024 * 1024,   16 * 1024 * 1024};
    for (const bool tls : {false, true}) {
        HttpRules rules;
        rules.frontEnd = "Test";
        HttpServerCore core(rules, std::make_shared<SizedAnswers>());
        int port = 0;
        const int fd = listeningSocket(port);
        ASSERT_GE(fd, 0);
        core.listen(fd, tls ? makeTlsServerContext(cert, key) : nullptr);
        // Every answer on one kept connection, then each on a connection of its own.
        test::HttpClient kept(port, "", tls);
        for (const char* way : {"/reply/", "/stream/"}) {
            for (const std::size_t size : sizes) {
                const std::string target = way + std::to_string(size);
                SCOPED_TRACE((tls ? "https " : "http ") + target);
                const auto onKept = kept.exchange("GET", target, {}, "", std::chrono::seconds(20));
                EXPECT_EQ(onKept.status, 200);
                EXPECT_TRUE(onKept.complete);
                EXPECT_TRUE(onKept.body == patterned(size)) << "got " << onKept.body.size() << " bytes";
                const auto alone = test::httpGet(port, target, {}, "", tls);
                EXPECT_TRUE(alone.complete);
                EXPECT_TRUE(alone.body == patterned(size)) << "got " << alone.body.size() << " bytes";
            }
        }
    }
}


// "/echo": 200 with the body it was sent; any other target 404.
class Echo : public SizedAnswers {
public:
    HeadVerdict onHead(HttpExchange&) override {
        HeadVerdict verdict;
        verdict.bodyLimit = 1024 * 1024;
        return verdict;
    }
    void onRequest(const std::shared_ptr<HttpExchange>& exchange) override {
        auto& request = exchange->request();
        const bool echo = request.target() == "/echo";
        const std::string body = echo ? request.body() : "";
        exchange->reply(std::string(echo ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                        body, true);
    }
};

// Each part of a request the core holds is held up to the front end's own cap, not one of the
// core's: past it the answer, and the connection ends; up to it the request is served.
TEST(HttpConnectionCore, EachPartOfARequestIsHeldUpToItsRuleAndAnsweredPastIt) {
    test::TestFolder folder;
    const auto cert = folder.path() / "cert.pem";
    const auto key = folder.path() / "key.pem";
    test::writeSelfSignedCertificate(cert, key);
    constexpr std::size_t head = 6000;  // neither a default nor a multiple of a read
    constexpr std::size_t line = 700;
    const std::string chunked = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"a request line at its cap", "GET /" + std::string(line - 14, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"a request line past its cap", "GET /" + std::string(line - 13, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
        {"a request line past the head's cap", "GET /" + std::string(head, 'a'), 414},
        {"a head within its cap", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(head - 60, 'x') + "\r\n\r\n", 404},
        {"a head past its cap", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(head, 'x') + "\r\n\r\n", 431},
        {"a chunk extension within the cap", chunked + "2;x=" + std::string(head - 200, 'e') + "\r\nok\r\n0\r\n\r\n", 200},
        {"a chunk extension past the cap", chunked + "2;x=" + std::string(head, 'e') + "\r\nok\r\n0\r\n\r\n", 400},
        {"leading zeros past the cap", chunked + std::string(head, '0') + "2\r\nok\r\n0\r\n\r\n", 400},
        {"trailers within the cap", chunked + "2\r\nok\r\n0\r\nX-T: " + std::string(head - 200, 't') + "\r\n\r\n", 200},
        {"trailers past the cap", chunked + "2\r\nok\r\n0\r\nX-T: " + std::string(head, 't') + "\r\n\r\n", 431},
        {"a trailer line past the cap", chunked + "2\r\nok\r\n0\r\nX-T: " + std::string(head, 't'), 431},
        {"many chunks, each small", chunked + [] {
             std::string chunks;
             for (int i = 0; i < 4000; ++i) chunks += "1;n=" + std::to_string(i) + "\r\nx\r\n";
             return chunks;
         }() + "0\r\n\r\n", 200},
    };
    for (const bool tls : {false, true}) {
        HttpRules rules;
        rules.frontEnd = "Test";
        rules.headerLimit = head;
        rules.requestLineLimit = line;
        HttpServerCore core(rules, std::make_shared<Echo>());
        int port = 0;
        const int fd = listeningSocket(port);
        ASSERT_GE(fd, 0);
        core.listen(fd, tls ? makeTlsServerContext(cert, key) : nullptr);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tls ? "https: " : "http: ") + c.what);
            test::HttpClient client(port, "", tls);
            try {
                client.send(c.request);
            } catch (const std::exception&) {
                // Answered before the whole request was taken.
            }
            const auto reply = client.readReply(std::chrono::seconds(10));
            EXPECT_EQ(reply.status, c.status) << client.received().substr(0, 200);
            if (c.status >= 400 && c.status != 404) {
                EXPECT_TRUE(client.seesClose(std::chrono::seconds(5)));
            }
        }
    }
}

// A blocking task that holds a connection while its server goes: the server waits for the
// connection, and the connection, its stream and its timers go before the loop they were made
// on, whichever of the two threads lets go last.
class HeldByATask : public SizedAnswers {
public:
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool serverGoing = false;

    void onRequest(const std::shared_ptr<HttpExchange>& exchange) override {
        exchange->runBlocking([this, held = exchange]() mutable {
            std::shared_ptr<HttpExchange> exchange = std::move(held);
            std::unique_lock lock(mutex);
            started = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return serverGoing; });
            lock.unlock();
            // The connection's last reference goes here, as the server's destructor waits.
            exchange.reset();
        });
    }
};

TEST(HttpConnectionCore, AConnectionReleasedByATaskAsItsServerGoesEndsCleanly) {
    test::TestFolder folder;
    const auto cert = folder.path() / "cert.pem";
    const auto key = folder.path() / "key.pem";
    test::writeSelfSignedCertificate(cert, key);
    for (const bool tls : {false, true}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::string(tls ? "https" : "http") + " round " + std::to_string(round));
            auto handler = std::make_shared<HeldByATask>();
            const auto started = std::chrono::steady_clock::now();
            {
                HttpRules rules;
                rules.frontEnd = "Test";
                HttpServerCore core(rules, handler);
                int port = 0;
                const int fd = listeningSocket(port);
                ASSERT_GE(fd, 0);
                core.listen(fd, tls ? makeTlsServerContext(cert, key) : nullptr);
                test::HttpClient client(port, "", tls);
                client.send("GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                std::unique_lock lock(handler->mutex);
                ASSERT_TRUE(handler->changed.wait_for(lock, std::chrono::seconds(10), [&] { return handler->started; }));
                handler->serverGoing = true;
                handler->changed.notify_all();
            }
            // The server waited for the connection, not for the task's own deadline.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
        }
    }
}
}  // namespace
}  // namespace tavrix
