// The web interface server over real HTTP: readiness, the route table, the security headers on
// every answer, static files, the address and port that run() chooses, stop and restart, and
// requests served side by side.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "WebServerRig.h"
#include "support/Eventually.h"
#include "foundation/JsonText.h"
#include "service/web/WebTemplate.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A socket on 127.0.0.1:port that is bound (listening or not) until it goes.
class HeldPort {
public:
    // Bound without listening, the socket refuses connections yet still blocks another bind to the
    // same address and port. A search that merely tries to connect would take such a port for
    // free.
    HeldPort(int port, bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("port taken");
        if (listening) ::listen(fd_, 4);
    }
    ~HeldPort() { ::close(fd_); }

private:
    int fd_;
};

TEST(WebInterfaceServer, ReadyAnswersNotReadyUntilTheStartUpHasFinished) {
    WebRig rig;
    // With false the server runs but its start-up flag stays unset, which is the state between
    // opening the port and the end of the service's start-up.
    rig.start(false);
    auto before = httpGet(rig.port, "/ready");
    EXPECT_EQ(before.status, 500);
    EXPECT_EQ(before.body, "Tavrix is not ready");
    EXPECT_EQ(before.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(rig.server->manager_initialized());

    // The flag takes effect on the running server; no restart lies between the two answers.
    rig.server->set_manager_initialized();
    auto after = httpGet(rig.port, "/ready");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "Tavrix is ready");
}

TEST(WebInterfaceServer, EveryAnswerCarriesBothSecurityHeaders) {
    WebRig rig;
    rig.start();
    struct Case {
        std::string method, target;
        int status;
        std::string contentType;  // "" when any
    };
    // A known path with the wrong method gives 405, an unknown path 404. "/api/index.html" is
    // among the unknown ones: the page is reached by its route, not by the name of its template
    // file.
    const std::vector<Case> cases = {
        {"GET", "/ready", 200, "text/html; charset=utf-8"},
        {"GET", "/api", 200, "text/html; charset=utf-8"},
        {"GET", "/api/", 200, "text/html; charset=utf-8"},
        {"GET", "/favicon.png", 200, "image/png"},
        {"GET", "/static/css/tavrix.css", 200, "text/css; charset=utf-8"},
        {"GET", "/static/js/index.js", 200, "text/javascript; charset=utf-8"},
        {"GET", "/static/vendor/uplot/uPlot.esm.js", 200, "text/javascript; charset=utf-8"},
        {"GET", "/api/index.html", 404, ""},
        {"GET", "/no/such/page", 404, ""},
        {"GET", "/static/missing.css", 404, ""},
        {"POST", "/api", 405, ""},
        {"POST", "/ready", 405, ""},
        {"DELETE", "/", 405, ""},
        {"PUT", "/files", 405, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        HttpClient client(rig.port);
        auto reply = client.exchange(c.method, c.target, {{"Connection", "close"}});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
        // header() yields one value, so a header sent twice would go unnoticed without this count.
        EXPECT_EQ(reply.all("X-Frame-Options").size(), 1u);
        if (!c.contentType.empty()) {
            EXPECT_EQ(reply.header("Content-Type"), c.contentType);
        }
    }
}

TEST(WebInterfaceServer, HostsOfOtherNamesAndOversizedBodiesAreRefused) {
    WebRig rig;
    rig.start();
    // The second host carries the server's own port, which must not make up for the foreign name.
    for (const std::string& host : {std::string("evil.example"), "evil.example:" + std::to_string(rig.port)}) {
        SCOPED_TRACE(host);
        HttpClient client(rig.port);
        auto reply = client.exchange("GET", "/ready", {{"Host", host}, {"Connection", "close"}});
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, "Host not allowed");
    }
    // A chunked body beyond the limit: 413 as for a Content-Length beyond it.
    HttpClient client(rig.port);
    client.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(1024 * 1024, 'x');
    char size[32];
    // A chunk starts with its length in hexadecimal: 1048576 bytes give "100000" and a line end.
    // Seventeen of them make 17 MiB, sent without any Content-Length that would announce the size
    // beforehand.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    try {
        for (int i = 0; i < 17; ++i) client.send(size + chunk + "\r\n");
    } catch (const std::exception&) {
        // The server may stop reading once the limit is passed.
    }
    // Read even when a send has failed, since the refusal may have been sent before the server
    // stopped reading.
    auto reply = client.readReply(10s);
    EXPECT_EQ(reply.status, 413);
}

TEST(WebInterfaceServer, AFullDescriptorTableLeavesNoConnectionOpenForGood) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer build checks every virtual call's object through a pipe it opens: with no
    // descriptor free that check fails on a sound object. The plain build checks this.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    WebRig rig;
    rig.start();
    // Room for the accepted connection only: nothing is left for the loop that would serve it.
    const long open = openDescriptors();
    // The helper reports a problem as text; an empty string means that the shortage was produced
    // as planned, without which the checks below would prove nothing.
    ASSERT_EQ(clientsWhileDescriptorsRunOut(rig.port, 1), "");
    // Every connection the server took ends with its client; the port serves again, and the
    // server stops without waiting for a connection that never was.
    long now = 0;
    // The count is polled, because the server closes its side some time after the clients have
    // gone. The last value is kept for the failure message.
    EXPECT_TRUE(eventually([&] { return (now = openDescriptors()) <= open; })) << now << " open, " << open << " before";
    EXPECT_EQ(httpGet(rig.port, "/ready").status, 200);
    // Runs in a thread of its own so that the wait for it can be limited to 20 s.
    auto stopped = std::async(std::launch::async, [&] { rig.server->stop(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the stop waits for a lost connection";
}

// A chunked body that stalls after its first chunk holds what it may send in its time at its
// rate, not the whole limit: the pages' own requests still get through.
TEST(WebInterfaceServer, AStalledChunkedBodyDoesNotShutOutTheOthers) {
    WebRig rig;
    rig.upstream.answerJson({{"Request", "getVersion"}, {"Status", "ok"}});
    rig.start();
    std::vector<std::unique_ptr<HttpClient>> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<HttpClient>(rig.port));
        // One chunk of one byte, "{", and no closing chunk of length 0: the body stays unfinished
        // and the server has to go on waiting for it.
        stalled.back()->send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n");
    }
    for (int round = 0; round < 3; ++round) {
        HttpClient client(rig.port);
        // Both stalled connections are still open here, as the vector owns them until the test
        // ends. An answer within 5 s shows that they have not used up the room for request bodies.
        auto reply = client.exchange("POST", "/", {{"Content-Type", "application/json"}, {"Connection", "close"}},
                                     R"({"Request": "getVersion"})", 5s);
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
}

TEST(WebInterfaceServer, ApiPageAnswersOnBothPathsWithTheVersion) {
    WebRig rig;
    rig.start();
    auto a = httpGet(rig.port, "/api");
    auto b = httpGet(rig.port, "/api/");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, b.body);
    // Without a Location header the second path is answered directly and not by a redirect to the
    // first.
    EXPECT_FALSE(a.header("Location"));
    // The version is escaped in the same way as the page's text, so the search also holds for a
    // version with characters such as "&".
    EXPECT_NE(a.body.find("API " + WebTemplate::escapeHtml(constants().tavrixVersion)), std::string::npos);
}

TEST(WebInterfaceServer, MissingTemplateIsTheGenericErrorWithTheHeaders) {
    WebRig rig;
    // Assets without the API page.
    const fs::path assets = rig.data / "assets";
    // Works on a copy in the rig's own folder, so that removing the page leaves the shipped assets
    // whole for the other tests.
    fs::copy(rig.options.assetsFolder, assets, fs::copy_options::recursive);
    fs::remove(assets / "templates/api/index.html");
    rig.options.assetsFolder = assets;
    rig.start();
    auto reply = httpGet(rig.port, "/api");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
}

TEST(WebInterfaceServer, StaticFilesStayInsideTheStaticFolder) {
    WebRig rig;
    writeFile(rig.data / "secret.txt", "secret");
    rig.start();
    // The ways out tried here are plain dots, dots encoded in lower and upper case, an encoded
    // slash, a doubled slash that could turn the rest into an absolute path, a NUL character, and
    // the folder itself, which must give no listing.
    for (const std::string target :
         {"/static/../templates/index.html", "/static/%2e%2e/templates/index.html", "/static/%2E%2E%2Fsecret.txt",
          "/static//etc/passwd", "/static/css/..%2F..%2Ftemplates%2Findex.html", "/static/%00", "/static/"}) {
        SCOPED_TRACE(target);
        auto reply = httpGet(rig.port, target);
        EXPECT_EQ(reply.status, 404);
        // "{{" would appear if the raw text of a template had been sent along with the 404.
        EXPECT_EQ(reply.body.find("{{"), std::string::npos);
    }
}

TEST(WebInterfaceServer, AddressAndConsoleLinesFollowTlsAndTheGatewaySerial) {
    struct Case {
        std::string name;
        bool cert, key;
        std::string serial;
        std::string scheme, host;
    };
    // TLS needs both files: one alone falls back to plain HTTP. The host is the configured
    // localHostName when there is a gateway serial, and "localhost" when the serial is empty or
    // the word UNKNOWN.
    const std::vector<Case> cases = {
        {"plain", false, false, "", "http://", "localhost"},
        {"tls", true, true, "", "https://", "localhost"},
        {"only the certificate", true, false, "", "http://", "localhost"},
        {"only the key", false, true, "", "http://", "localhost"},
        {"gateway", false, false, "HB642-0042", "http://", "unit.example"},
        {"gateway with tls", true, true, "HB642-0042", "https://", "unit.example"},
        {"serial UNKNOWN", false, false, "UNKNOWN", "http://", "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebRig rig;
        rig.setApp("localHostName", "unit.example");
        // The pair is made in a folder of its own, and the case then copies to the configured
        // paths just the files it wants present.
        writeSelfSignedCertificate(rig.data / "pair/cert.pem", rig.data / "pair/key.pem");
        // copy_file creates no folders, so the target folder has to exist first.
        fs::create_directories(rig.data / "certificates");
        if (c.cert) fs::copy_file(rig.data / "pair/cert.pem", rig.options.certPath);
        if (c.key) fs::copy_file(rig.data / "pair/key.pem", rig.options.keyPath);
        rig.options.gatewaySerial = c.serial;
        // A port chosen beforehand lets the address and the console text be compared in full.
        const int wanted = freeTcpPort();
        rig.options.startPort = wanted;
        rig.start();
        EXPECT_EQ(rig.port, wanted);
        EXPECT_EQ(rig.address, c.scheme + c.host + ":" + std::to_string(wanted));
        const bool tls = c.scheme == "https://";
        const std::string line =
            std::string(tls ? "Starting UI with SSL on port: " : "Starting UI without SSL on port: ") + std::to_string(wanted);
        // The whole console text is compared, so an additional line, such as a warning about a
        // taken port, would fail the test too.
        EXPECT_EQ(rig.console(), "UI start\n" + line + "\n");
        // An empty serial is read back as "UNKNOWN".
        EXPECT_EQ(rig.server->serial(), c.serial.empty() ? "UNKNOWN" : c.serial);
        auto reply = httpGet(rig.port, "/ready", {}, "", tls);
        EXPECT_EQ(reply.status, 200);
    }
}

// The console as a watcher reads it: the moment a line names the port, a connection to it.
class PortLineWatcher : public std::stringbuf {
public:
    std::vector<std::pair<int, bool>> tried;  // port named, connection accepted then

protected:
    // The stream calls this on a flush, so the connection is tried while the server is still
    // inside its print and before it can do anything further. From "on port: 8000" and a line end,
    // the text after the 9 characters of the marker gives 8000. A line without its end is left for
    // the next flush.
    int sync() override {
        static const std::string marker = "on port: ";
        const std::string text = str();
        for (auto at = text.find(marker, seen_); at != std::string::npos; at = text.find(marker, at + 1)) {
            const auto end = text.find('\n', at);
            if (end == std::string::npos) break;
            const int port = std::stoi(text.substr(at + marker.size(), end - at - marker.size()));
            tried.emplace_back(port, accepts(port));
            // The next search starts behind this line; otherwise a later flush would try the same
            // port again and add a second entry.
            seen_ = end;
        }
        return 0;
    }

private:
    // Connecting is the whole test: the connection closes as it goes out of scope, and a refusal
    // arrives as a runtime_error.
    static bool accepts(int port) {
        try {
            RawConnection connection(port);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }
    std::size_t seen_ = 0;
};

// A program that starts the service reads the port from this line and connects at once.
TEST(WebInterfaceServer, ThePortLineNamesAPortAlreadyServedAndOnlyThat) {
    for (bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "first port bound by another" : "first port free");
        // Made before the rig: its server prints to them until it is gone.
        PortLineWatcher watcher;
        std::ostream console(&watcher);
        WebRig rig;
        rig.options.out = &console;
        const int first = freeTcpPort();
        std::optional<HeldPort> held;
        // Bound by another without listening: the line names only the port served.
        if (taken) held.emplace(first, false);
        rig.options.startPort = first;
        rig.start();
        // One entry exactly: a line that first named the taken port would add another. ASSERT,
        // because front() needs an entry.
        ASSERT_EQ(watcher.tried.size(), 1u) << watcher.str();
        EXPECT_EQ(watcher.tried.front().first, rig.port);
        EXPECT_TRUE(watcher.tried.front().second) << watcher.str();
    }
}

TEST(WebInterfaceServer, PortThatIsTakenOrCannotBeBoundMakesTheSearchGoOn) {
    for (bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "something listens" : "bound without listening");
        WebRig rig;
        const int taken = freeTcpPort();
        // A listening holder can be noticed by connecting to it, the other one just by a failing
        // bind. Both must send the search on to a higher port.
        HeldPort held(taken, listening);
        rig.options.startPort = taken;
        rig.start();
        EXPECT_GT(rig.port, taken);
        EXPECT_NE(rig.console().find("Warning. " + std::to_string(taken) + " is unavailable using " +
                                     std::to_string(rig.port) + " instead."),
                  std::string::npos);
        EXPECT_EQ(rig.address, "http://localhost:" + std::to_string(rig.port));
        EXPECT_EQ(httpGet(rig.port, "/ready").status, 200);
    }
}

TEST(WebInterfaceServer, CertificateThatCannotBeLoadedFailsTheStartAndNothingServes) {
    WebRig rig;
    writeFile(rig.options.certPath, "not a certificate");
    writeFile(rig.options.keyPath, "not a key");
    // Made by hand instead of through rig.start(), so that the exception of run() itself is what
    // the test sees.
    rig.server = std::make_unique<WebInterfaceServer>(rig.sources, rig.options);
    EXPECT_ANY_THROW(rig.server->run());
    // A failed start must leave no port behind that a caller could take for a served one.
    EXPECT_FALSE(rig.server->port());
}

TEST(WebInterfaceServer, StopWithoutServerOnlyPrintsAndRunAfterStopServesAgain) {
    WebRig rig;
    rig.server = std::make_unique<WebInterfaceServer>(rig.sources, rig.options);
    // Stopping before any run() is allowed, and so is stopping twice; each call prints its line.
    rig.server->stop();
    rig.server->stop();
    EXPECT_EQ(rig.console(), "Stopping UI server...\nStopping UI server...\n");

    rig.server->run();
    rig.server->set_manager_initialized();
    // Read before the stop, as port() is empty afterwards.
    const int first = *rig.server->port();
    rig.server->stop();
    EXPECT_FALSE(rig.server->port());
    // The client connects in its constructor, so a closed port shows as this exception.
    EXPECT_THROW(HttpClient{first}, std::runtime_error);

    rig.server->run();
    // The start-up flag outlives the stop: ready at once.
    auto reply = httpGet(*rig.server->port(), "/ready");
    EXPECT_EQ(reply.status, 200);
}

TEST(WebInterfaceServer, SecondRunReplacesTheRunningServer) {
    WebRig rig;
    rig.start();
    const int first = rig.port;
    // No stop() comes first: run() itself has to end the old server. The old port must refuse from
    // then on, so the new server is expected on a different one.
    rig.server->run();
    const int second = *rig.server->port();
    EXPECT_THROW(HttpClient{first}, std::runtime_error);
    EXPECT_EQ(httpGet(second, "/ready").status, 200);
}

TEST(WebInterfaceServer, StopEndsIdleConnectionsAndLetsARequestInProgressFinish) {
    WebRig rig;
    // The head is sent at once and the body 600 ms later, which leaves a relayed request half
    // answered when stop() is called.
    rig.upstream.script({{"HTTP/1.0 200 OK\r\nContent-type: application/json\r\n\r\n", 0ms},
                         {R"({"Request": "slow", "Status": "ok"})", 600ms}});
    rig.start();
    HttpClient idle(rig.port);
    // Sent without "Connection: close", so after this answer the connection stays open with
    // nothing to do.
    auto first = idle.exchange("GET", "/ready");
    ASSERT_EQ(first.status, 200);

    auto relayed = std::async(std::launch::async, [&] { return httpPost(rig.port, "/", R"({"Request": "slow"})"); });
    // Waits until the request has reached the upstream; a stop before that could meet a request
    // that is not yet in progress.
    ASSERT_TRUE(rig.upstream.waitRequests(1, 5s));
    // The bound of 500 ms lies below the body's delay of 600 ms, so a stop that waited for the
    // relay would normally exceed it.
    const auto began = std::chrono::steady_clock::now();
    rig.server->stop();
    // The stop does not wait for the relayed request.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
    // The idle connection is closed by the server although the client never asked for it.
    EXPECT_TRUE(idle.seesClose(2s));
    auto reply = relayed.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"Request": "slow", "Status": "ok"})");
}

TEST(WebInterfaceServer, SlowRelayDoesNotHoldUpOtherPages) {
    WebRig rig;
    rig.upstream.script({{"HTTP/1.0 200 OK\r\n\r\n", 0ms}, {"late", 1500ms}});
    rig.start();
    auto relayed = std::async(std::launch::async, [&] { return httpPost(rig.port, "/", R"({"Request": "slow"})"); });
    ASSERT_TRUE(rig.upstream.waitRequests(1, 5s));
    const auto began = std::chrono::steady_clock::now();
    // Three pages together get 1000 ms, less than the 1500 ms the upstream holds back its body. A
    // server that took requests one after another would spend that delay first.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(httpGet(rig.port, "/ready").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1000ms);
    EXPECT_EQ(relayed.get().body, "late");
}

TEST(WebInterfaceServer, KeepsAConnectionForSeveralRequests) {
    WebRig rig;
    rig.start();
    HttpClient client(rig.port);
    for (const std::string target : {"/ready", "/api", "/no-such-page", "/ready"}) {
        // No "Connection: close" is sent, and the unknown page stands in the middle: an error
        // answer must not end the connection either.
        auto reply = client.exchange("GET", target);
        // An answer that is not read to its end would leave bytes that the next exchange takes for
        // the start of its own reply.
        EXPECT_TRUE(reply.complete) << target;
        EXPECT_NE(reply.status, 0) << target;
    }
    EXPECT_FALSE(client.ended());
}

}  // namespace
}  // namespace tavrix::test
