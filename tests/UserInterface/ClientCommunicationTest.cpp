/*
 * Tests the HTTP request port over real sockets, comparing answers byte for byte in most places.
 * The fixture starts a ClientCommunication on a system-chosen port over an interpreter filled by
 * testActions(); tests then send raw requests with post(), rawExchange() or a RawConnection when
 * the timing of the bytes matters. Two globals, transferScript and waitRelease, steer the "file"
 * and "wait" actions and must be set before the request goes out. The TLS tests add a working
 * directory of their own, in which the certificate files are placed before the server starts.
 */
#include "support/Eventually.h"
#include "UserInterface/requestPort/ClientCommunication.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "UserInterface/requests/InterpretInterface.h"
#include "support/ProbeAction.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/TokenManager.h"
#include "foundation/Config.h"
#include "support/LogCapture.h"
#include "support/ServiceProcess.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using Level = EtokenRequireLevel;
using test::ProbeAction;
using test::rawExchange;

// This head has no Content-Length: the client knows the end of the body by the close of the
// connection. Many checks use rfind(jsonHead, 0) == 0, which can match at position 0 alone and so
// means "starts with".
const std::string jsonHead = "HTTP/1.0 200 OK\r\nContent-type: application/json\r\n\r\n";
const std::string error500 = "HTTP/1.0 500 Internal Server Error\r\n\r\n";

// What the transfer thread of the "file" action does; the test sets it.
std::function<void(Request&)> transferScript;

ProbeAction::Body answerWith(Json response) {
    // The answer is captured by value, so one body can serve many requests after the argument is
    // gone.
    return [response](Request& r, const ActionExtras&) { r.add_to_Response(Json{{"Response", response}}); };
}

// What the "wait" action waits for; the test sets it.
std::shared_future<void> waitRelease;

// An action that says it never waits: it runs on the connection's I/O thread.
std::shared_ptr<Action> neverWaiting(std::shared_ptr<Action> action) {
    // The mark is set before the action enters the list, so it is in place by the time a server
    // can find the action.
    action->neverWaits(true);
    return action;
}

std::vector<std::shared_ptr<Action>> testActions() {
    return {
        std::make_shared<ProbeAction>("probe", Level::NeverRequire, answerWith({{"ok", true}})),
        neverWaiting(std::make_shared<ProbeAction>("quick", Level::NeverRequire, answerWith({{"ok", true}}))),
        std::make_shared<ProbeAction>("wait", Level::NeverRequire,
                                      [](Request& r, const ActionExtras&) {
                                          // A default-made shared_future has no state and must not
                                          // be waited on; without a release set by the test the
                                          // action answers at once.
                                          if (waitRelease.valid()) waitRelease.wait();
                                          r.add_to_Response(Json{{"Response", "waited"}});
                                      }),
        // Against the rule, but a file answer must still reach the client whole.
        neverWaiting(std::make_shared<ProbeAction>("quickFile", Level::NeverRequire,
                                                   [](Request& r, const ActionExtras&) {
                                                       r.setResponseFile("quick.bin");
                                                       r.appendFileBytes("quick file");
                                                       r.setReady();
                                                   })),
        std::make_shared<ProbeAction>("guarded", Level::requireOnWifi, answerWith({{"ran", true}})),
        std::make_shared<ProbeAction>("apGuarded", Level::requireOnAccessPoint, answerWith({{"ran", true}})),
        std::make_shared<ProbeAction>("file", Level::NeverRequire,
                                      [](Request& r, const ActionExtras&) {
                                          // The action returns as soon as the thread is started,
                                          // while the bytes still come. The detached thread keeps
                                          // the request alive through its own pointer and takes a
                                          // copy of the script, so a later change of the global
                                          // does not reach a running transfer.
                                          r.setResponseFile("data.bin");
                                          std::thread([keep = r.shared_from_this(), script = transferScript] {
                                              script(*keep);
                                          }).detach();
                                      }),
    };
}

std::string urlEncoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Reading the bytes as unsigned keeps isalnum defined and the table index within 0 to 15 for
    // bytes above 127. '&' is 0x26 and becomes "%26"; a space becomes '+', as forms write it.
    for (unsigned char c : text) {
        if (std::isalnum(c))
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

using test::eventually;

// A guarded request answered "ok" ran; one answered with the refusal did not.
std::string guardedOutcome(const test::RawAnswer& answer) {
    // Refusals come back as a normal JSON answer with a Status other than "ok", so the body and
    // not the HTTP status tells whether the action ran.
    Json body = parseJson(test::answerBody(answer.bytes));
    return body["Status"] == "ok" ? "ran" : body.value("StatusMessage", "?");
}

// Holds one server for a test along with the interpreter that it uses. The server is declared
// after the interpreter, so it is destroyed first even where TearDown did not run.
class RequestPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The config is shared by the tests of the process, so both settings are put back before
        // each one: the expected answers contain the "Echo", and one test leaves external login
        // disabled.
        config().edit([](Json& tree) {
            tree["app"]["echo"] = true;
            tree["app"]["disabledExternalLogin"] = false;
        });
        transferScript = [](Request& r) {
            r.appendFileBytes("all");
            r.setReady();
        };
    }
    // Ends the server here rather than with the members, so a derived fixture can undo its own
    // setup after the server is gone.
    void TearDown() override { server.reset(); }

    void startServer(ClientCommunication::Limits limits = {}) {
        // Port 0 lets the system choose. The real number is known after the bind, so it is read
        // once the server is listening.
        server = std::make_unique<ClientCommunication>(0, interpreter, limits);
        server->start();
        waitListening();
        port = server->port();
    }
    void waitListening() {
        // A failed ASSERT leaves this helper alone; the calling test goes on.
        ASSERT_TRUE(eventually([&] { return server->isListening(); }));
    }
    test::RawAnswer post(const std::string& body, const test::HeaderList& headers = {},
                         const std::string& from = "") {
        return rawExchange(port, test::postRequest(body, headers), from);
    }

    InterpretInterface interpreter{testActions};
    std::unique_ptr<ClientCommunication> server;
    int port = 0;
};

// The tests' ports for services of their own: never one that an outgoing connection of a test
// running beside them could take between the probe and the service's bind, never one twice.
TEST(FreeTcpPort, GivesDistinctBindablePortsOutsideTheEphemeralRange) {
    // The system takes the ports of outgoing connections from this range. If the file could not be
    // read, both values stay 0 and the assertion stops the test.
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    ASSERT_GT(low, 0);
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) {
        const int port = test::freeTcpPort();
        EXPECT_TRUE(port < low || port > high) << port;
        // insert() reports false in `second` for a number already in the set, which catches a port
        // given twice among the 200.
        EXPECT_TRUE(seen.insert(port).second) << "given twice: " << port;
    }
    const int port = test::freeTcpPort();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A plain bind without address reuse is the strictest check that nothing else holds the port.
    // Port and address go in network byte order.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    close(fd);
}

TEST_F(RequestPortTest, AnswersAJsonPostOnAnyPathAndCloses) {
    startServer();
    auto answer = post(R"({"Request": "probe"})");
    // The whole answer is compared, including the order of the fields and the spaces after colons
    // and commas, so a change in how JSON is written shows here.
    EXPECT_EQ(answer.bytes, jsonHead + R"({"Request": "probe", "Status": "ok", "Response": {"ok": true}, )"
                                       R"("Echo": {"Request": "probe"}})");
    EXPECT_FALSE(answer.reset);
    EXPECT_FALSE(answer.timedOut);

    // An unknown command is still HTTP 200; the error is in the JSON.
    auto unknown = post(R"({"Request": "nothing"})");
    EXPECT_EQ(unknown.bytes, jsonHead + R"({"Request": "nothing", "Status": "error", "StatusMessage": )"
                                        R"("Unknown command", "Echo": {"Request": "nothing"}})");
}

TEST_F(RequestPortTest, AFormPayloadGivesTheSameAnswerAsARawBody) {
    startServer();
    // The text holds a space, '&' and '=', which would split the form or change its value if they
    // were not encoded and decoded properly.
    const std::string json = R"({"Request": "probe", "Params": {"text": "a b&c=d"}})";
    auto raw = post(json);
    // In the second form the first "payload" is empty and gets passed over in favour of the later
    // one.
    for (const std::string& form : {"payload=" + urlEncoded(json), "other=1&payload=&payload=" + urlEncoded(json)}) {
        SCOPED_TRACE(form);
        EXPECT_EQ(post(form, {{"Content-Type", "application/x-www-form-urlencoded"}}).bytes, raw.bytes);
    }
}

TEST_F(RequestPortTest, BadRequestsAnswer500WithoutBodyAfterOneErrorLine) {
    ClientCommunication::Limits limits;
    limits.maxBodyBytes = 4096;
    startServer(limits);
    struct Case {
        const char* name;
        std::string request;
        const char* errorText;
    };
    const Case cases[] = {
        {"empty body", test::postRequest(""), "No payload received"},
        {"form without payload", test::postRequest("a=1&b=2"), "No payload received"},
        {"empty payload", test::postRequest("payload="), "No payload received"},
        {"payload that is not JSON", test::postRequest("payload=%7B%22secretMarker"), ""},
        {"object without Request", test::postRequest(R"({"Params": {}})"), ""},
        {"JSON that is not an object", test::postRequest(R"(["Request"])"), ""},
        {"body that is not UTF-8", test::postRequest("{\"Request\": \"probe\xff\"}"), ""},
        {"no Content-Length", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case, so the count below starts at zero for each request and exactly
        // one error line can be demanded.
        test::LogCapture log;
        auto answer = rawExchange(port, c.request);
        EXPECT_EQ(answer.bytes, error500);
        auto errors = log.messages("ERROR");
        int lines = 0;
        for (const auto& m : errors)
            if (m.rfind("Error handling request: ", 0) == 0) {
                ++lines;
                EXPECT_NE(m.find(c.errorText), std::string::npos) << m;
                EXPECT_EQ(m.find("secretMarker"), std::string::npos) << "the input is never quoted";
            }
        EXPECT_EQ(lines, 1);
    }
    // After eight refused requests a good one still gets its normal answer.
    EXPECT_EQ(post(R"({"Request": "probe"})").bytes.rfind(jsonHead, 0), 0u) << "still serving";
}

TEST_F(RequestPortTest, OptionsAnswersThePreflightAndOtherMethodsAreNotImplemented) {
    startServer();
    EXPECT_EQ(rawExchange(port, "OPTIONS /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").bytes,
              "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type\r\n\r\n");
    for (const char* method : {"PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        auto answer = rawExchange(port, std::string(method) + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // Just the status is fixed here; the wording after 501 and the rest of the head are left
        // open.
        EXPECT_EQ(answer.bytes.rfind("HTTP/1.0 501 ", 0), 0u) << answer.bytes;
    }
    // What a browser or a tool sends first is known: it is told what the port takes.
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        auto answer = rawExchange(port, std::string(method) + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(answer.bytes, "HTTP/1.0 405 Method Not Allowed\r\nAllow: POST, OPTIONS\r\n\r\n");
    }
}

// Scheme, host and port: a page of another port of the same host is another origin. The
// service's own are its names under the ports it listens on, whatever Host a request names.
TEST_F(RequestPortTest, PagesOfAnotherOriginAreRefused) {
    startServer();
    // The server's own origin contains the port the system chose, so it can be built only after
    // the start.
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    // Scheme and host are compared without regard to case, and a slash at the end does not make
    // another origin.
    const std::string ownUpper = "HTTP://LOCALHOST:" + std::to_string(port) + "/";
    // The cases keep raw pointers into `own` and `ownUpper`, so both strings have to outlive the
    // table.
    struct Case {
        const char* origin;  // nullptr: no Origin header
        bool served;
    };
    const Case cases[] = {  // the requests name "Host: 127.0.0.1"
        {nullptr, true},
        {own.c_str(), true},
        {ownUpper.c_str(), true},
        // Port 80 is named by the Host header only: nothing of the service listens there.
        {"http://127.0.0.1", false},
        {"HTTP://127.0.0.1:80/", false},
        {"https://127.0.0.1:3000", false},
        {"HTTP://127.0.0.1:8080/", false},
        {"http://127.0.0.1:9999", false},
        {"https://127.0.0.1", false},
        {"http://127.0.0.1:", false},
        {"http://evil.example", false},
        {"http://127.0.0.1.evil.example", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin ? c.origin : "no origin");
        test::HeaderList headers;
        if (c.origin) headers.push_back({"Origin", c.origin});
        auto answer = post(R"({"Request": "probe"})", headers);
        if (c.served)
            EXPECT_EQ(answer.bytes.rfind(jsonHead, 0), 0u) << answer.bytes;
        else
            EXPECT_EQ(answer.bytes, "HTTP/1.0 403 Forbidden\r\n\r\n");
    }
}

TEST_F(RequestPortTest, AFileAnswerStreamsItsChunksAsTheyArrive) {
    // The transfer stops after its first chunk until the client has seen that chunk. A server that
    // collected the whole file before sending would never deliver "first|", and the read below
    // would fail.
    std::promise<void> clientHasFirst;
    auto firstSeen = clientHasFirst.get_future().share();
    transferScript = [firstSeen](Request& r) {
        r.appendFileBytes("first|");
        firstSeen.wait();
        r.appendFileBytes("second|");
        r.appendFileBytes("third");
        r.setReady();
    };
    startServer();
    test::LogCapture log;
    test::RawConnection connection(port);
    connection.send(test::postRequest(R"({"Request": "file"})"));
    ASSERT_TRUE(connection.readUntil("first|"));
    clientHasFirst.set_value();
    // The time counts from the release of the transfer: the remaining chunks and the close have to
    // follow within 1.5 s.
    auto started = std::chrono::steady_clock::now();
    auto answer = connection.readToEnd();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(answer.bytes,
              "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n"
              "Cache-Control: no-cache\r\nConnection: close\r\n\r\nfirst|second|third");
    EXPECT_FALSE(answer.reset);
    int chunkLines = 0;
    // The comparison gives 0 or 1, so the sum is the number of matching lines: one for each of the
    // three appended chunks.
    for (const auto& m : log.messages("INFO")) chunkLines += m == "adding response bytes";
    EXPECT_EQ(chunkLines, 3);
    EXPECT_TRUE(log.contains("INFO", "breaking loop download"));
}

TEST_F(RequestPortTest, ALongTransferKeepsTheConnectionOpenUntilItIsReady) {
    transferScript = [](Request& r) {
        r.appendFileBytes("a");
        std::this_thread::sleep_for(300ms);
        r.appendFileBytes("b");
        r.setReady();
    };
    // The pause of 300 ms spans about three poll periods of 100 ms. Periods without new bytes must
    // not be taken for the end of the file; setReady() is what ends it.
    startServer({.filePoll = 100ms});
    auto answer = post(R"({"Request": "file"})");
    EXPECT_EQ(test::answerBody(answer.bytes), "ab");
    EXPECT_FALSE(answer.reset);
}

TEST_F(RequestPortTest, AFailedTransferEndsTheAnswerWithAReset) {
    // The answer has no length in its head, so a client takes an orderly close as the end of the
    // file. The reset is the one sign that "part" is incomplete.
    transferScript = [](Request& r) {
        r.appendFileBytes("part");
        r.setFailed();
    };
    startServer();
    auto answer = post(R"({"Request": "file"})");
    EXPECT_EQ(test::answerBody(answer.bytes), "part");
    EXPECT_TRUE(answer.reset) << "a clean close would pass for a complete file";
}

TEST_F(RequestPortTest, AClientThatLeavesDuringAFileAnswerCostsOneErrorLine) {
    std::promise<void> stop;
    auto stopped = stop.get_future().share();
    // The transfer goes on producing 64 KiB chunks until told to stop, so the server is certain to
    // be still writing after the client has gone.
    transferScript = [stopped](Request& r) {
        std::string chunk(64 * 1024, 'x');
        while (stopped.wait_for(1ms) != std::future_status::ready) r.appendFileBytes(chunk);
        r.setReady();
    };
    startServer();
    test::LogCapture log;
    {
        test::RawConnection connection(port);
        connection.send(test::postRequest(R"({"Request": "file"})"));
        // With the head received the file answer has begun; the connection then closes at the end
        // of this block, in the middle of the transfer.
        ASSERT_TRUE(connection.readUntil("\r\n\r\n"));
    }
    bool logged = eventually([&] { return log.contains("ERROR", "Error handling request: "); });
    // The stop comes before the check of `logged`, so the detached transfer thread ends in the
    // failing case as well.
    stop.set_value();
    EXPECT_TRUE(logged);
    // Leaves a moment for a second error line that might follow the first, so that the count of
    // one means something.
    std::this_thread::sleep_for(50ms);
    int lines = 0;
    for (const auto& m : log.messages("ERROR")) lines += m.rfind("Error handling request: ", 0) == 0;
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(post(R"({"Request": "probe"})").bytes.rfind(jsonHead, 0), 0u);
}

TEST_F(RequestPortTest, TheRelayedAddressCountsOnlyFromLoopback) {
    startServer();
    // The token is made by the shared manager at run time and later sent inside the JSON command,
    // not in a header.
    std::string token = TokenManager::instance().generate_token();
    struct Case {
        const char* name;
        std::string from;  // client socket address
        const char* realIp;
        bool withToken;
        std::string guarded, apGuarded;
    };
    const std::string refused = "Invalid or missing token";
    const Case cases[] = {
        {"local", "127.0.0.1", nullptr, false, "ran", "ran"},
        {"relayed remote", "127.0.0.1", "203.0.113.5", false, refused, refused},
        {"relayed remote with token", "127.0.0.1", "203.0.113.5", true, "ran", "ran"},
        {"relayed local", "127.0.0.1", "127.0.0.1", false, "ran", "ran"},
        {"the header from another address is ignored", "127.0.0.2", "127.0.0.1", false, refused, refused},
        {"another address with token", "127.0.0.2", nullptr, true, "ran", "ran"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HeaderList headers;
        if (c.realIp) headers.push_back({"X-Real-IP", c.realIp});
        for (const auto& [name, expected] : {std::pair{"guarded", c.guarded}, std::pair{"apGuarded", c.apGuarded}}) {
            Json command = {{"Request", name}};
            if (c.withToken) command["token"] = token;
            EXPECT_EQ(guardedOutcome(post(command.dump(), headers, c.from)), expected) << name;
        }
    }

    // Changed while the server runs: the remote caller now counts as a hotspot one. "guarded" asks
    // for a token on Wi-Fi only and runs, "apGuarded" still refuses.
    config().edit([](Json& tree) { tree["app"]["disabledExternalLogin"] = true; });
    test::HeaderList relayed = {{"X-Real-IP", "203.0.113.5"}};
    EXPECT_EQ(guardedOutcome(post(R"({"Request": "guarded"})", relayed)), "ran");
    EXPECT_EQ(guardedOutcome(post(R"({"Request": "apGuarded"})", relayed)), refused);
}

// The access point exists only on the gateway unit, whose serial is read once per process:
// this test runs itself again with the serial set.
TEST_F(RequestPortTest, AccessFromTheGatewayUnitsAccessPoint) {
    // The variable marks the second run. Without it the child would start yet another child
    // instead of doing the checks.
    if (!std::getenv("TAVRIX_TEST_GATEWAY_CHILD")) {
        // The path is resolved before the fork, so the child has little left to do before it
        // replaces itself.
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=RequestPortTest.AccessFromTheGatewayUnitsAccessPoint";
        pid_t pid = fork();
        if (pid == 0) {
            // The serial has to be in the environment before the new program starts, as it is read
            // once there.
            setenv("HB642_SERIAL", "HB642TEST01", 1);
            setenv("TAVRIX_TEST_GATEWAY_CHILD", "1", 1);
            execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit leaves without running the parent's exit
            // handlers in the copied process, and 127 makes the check below fail.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // The checks further down happen in the child, and its exit status carries their result
        // here. A child ended by a signal fails as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run with the gateway serial failed";
        return;
    }
    startServer();
    const std::string refused = "Invalid or missing token";
    struct Case {
        const char* realIp;
        std::string guarded, apGuarded;
    };
    const Case cases[] = {
        {"192.168.5.1", "ran", "ran"},
        {"192.168.5.23", "ran", refused},
        {"192.168.50.3", refused, refused},
        {"203.0.113.5", refused, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.realIp);
        test::HeaderList headers = {{"X-Real-IP", c.realIp}};
        EXPECT_EQ(guardedOutcome(post(R"({"Request": "guarded"})", headers)), c.guarded);
        EXPECT_EQ(guardedOutcome(post(R"({"Request": "apGuarded"})", headers)), c.apGuarded);
    }
}

TEST_F(RequestPortTest, RestartServesTheNewPortOnly) {
    startServer();
    int oldPort = port;
    int newPort = test::freeTcpPort();
    // restart() takes the port from the config, so the new number is written there first. Until
    // now the server ran on the one given to its constructor.
    config().edit([&](Json& tree) { tree["app"]["tcpPort"] = newPort; });
    server->restart();
    waitListening();
    EXPECT_EQ(server->port(), newPort);
    EXPECT_EQ(rawExchange(newPort, test::postRequest(R"({"Request": "probe"})")).bytes.rfind(jsonHead, 0), 0u);
    // Nothing listens on the old port any more, so the connection attempt itself fails and
    // rawExchange throws.
    EXPECT_THROW(rawExchange(oldPort, test::postRequest(R"({"Request": "probe"})")), std::runtime_error);
}

TEST_F(RequestPortTest, APortThatCannotBeBoundIsLogged) {
    // This socket takes a port and keeps it. Binding with port 0 lets the system choose,
    // getsockname() tells which one, and listen() makes the conflict certain for a second
    // listener.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(listen(busy, 1), 0);
    int taken = ntohs(address.sin_port);

    test::LogCapture log;
    // Built by hand, because startServer() waits for a listening server and this one never gets
    // there.
    server = std::make_unique<ClientCommunication>(taken, interpreter);
    server->start();
    EXPECT_TRUE(eventually(
        [&] { return log.contains("ERROR", "The request port " + std::to_string(taken) + " cannot be bound"); }));
    EXPECT_FALSE(server->isListening());
    close(busy);
}

TEST_F(RequestPortTest, SilentOrSlowClientsAreDroppedAfterTheTimeOut) {
    startServer({.headerTimeout = 300ms, .bodyTimeout = 300ms, .firstIdle = 300ms});
    auto started = std::chrono::steady_clock::now();
    test::RawConnection silent(port);
    // The client waits up to 5 s, so `timedOut` separates a close by the server from a wait that
    // simply ran out.
    auto nothing = silent.readToEnd(5s);
    EXPECT_FALSE(nothing.timedOut);
    EXPECT_EQ(nothing.bytes, "") << "an idle connection is closed without an answer";

    const std::string requestTimeout = "HTTP/1.0 408 Request Timeout\r\n\r\n";
    auto slowHead = rawExchange(port, "POST / HTTP/1.1\r\nHost: 127.", "", 5s);
    EXPECT_EQ(slowHead.bytes, requestTimeout);
    // The head announces 10 bytes and 2 are sent, so the server waits for the rest until the
    // body's time is over.
    auto slowBody = rawExchange(port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"", "", 5s);
    EXPECT_EQ(slowBody.bytes, requestTimeout);
    // Three waits of 300 ms come to about 0.9 s. The bound leaves room for a slow machine but
    // stays below the 5 s of the client's own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// A request is read as its pieces come, whether its head or body came whole with the first
// bytes or not; the head has its time from its first byte, the body from the end of the head.
TEST_F(RequestPortTest, ARequestInPiecesIsAnsweredAndOneThatStopsIs408) {
    startServer({.headerTimeout = 1s, .bodyTimeout = 1s});
    const std::string probe = R"({"Request": "quick"})";
    const std::string whole = test::postRequest(probe);
    // The 4 skips the blank line itself, so this is the length of the head and the offset at which
    // the body starts.
    const std::size_t headEnd = whole.find("\r\n\r\n") + 4;
    const std::string requestTimeout = "HTTP/1.0 408 Request Timeout\r\n\r\n";
    struct Case {
        const char* name;
        std::size_t first;  // bytes sent at once; the rest follows after a pause, if at all
        bool rest;
    };
    // The body is 20 bytes long, so headEnd + 5 sends a quarter of it. The cuts fall inside the
    // head, right after it and inside the body, once with the rest following and once without.
    const Case cases[] = {
        {"whole", whole.size(), false},
        {"head in two pieces", 10, true},
        {"whole head, body later", headEnd, true},
        {"whole head and half the body, the rest later", headEnd + 5, true},
        {"half a head that stops", 10, false},
        {"whole head, no body", headEnd, false},
        {"whole head and half a body that stops", headEnd + 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawConnection connection(port);
        connection.send(whole.substr(0, c.first));
        if (c.rest) {
            std::this_thread::sleep_for(50ms);  // the first piece is read alone (mostly)
            connection.send(whole.substr(c.first));
        }
        auto answer = connection.readToEnd(10s);
        EXPECT_FALSE(answer.timedOut);
        EXPECT_FALSE(answer.reset);
        // The request is complete if the rest was sent or the first piece was already everything;
        // otherwise the time-out answer is due.
        if (c.rest || c.first == whole.size())
            EXPECT_EQ(answer.bytes, jsonHead + R"({"Request": "quick", "Status": "ok", "Response": {"ok": true}, "Echo": )" + probe + "}");
        else
            EXPECT_EQ(answer.bytes, requestTimeout);
    }
}

// After the answer the connection waits a while for the client to end: a client that stays is
// closed after that wait, or sooner when a newcomer needs its place; it has its whole answer.
TEST_F(RequestPortTest, AClientThatStaysAfterTheAnswerIsClosedAfterTheWaitOrForANewcomer) {
    const std::string probe = R"({"Request": "quick"})";
    const std::string answer = jsonHead + R"({"Request": "quick", "Status": "ok", "Response": {"ok": true}, "Echo": )" + probe + "}";
    startServer({.closeWait = 300ms});
    {
        // The answer ends with the server's end of sending; its socket stays open, and takes
        // what the client still sends, until the wait is over: then what the client sends
        // is met with a reset, and its next send fails.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string request = test::postRequest(probe);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // Limits a single recv() to 10 s, so a server that never ends its answer fails the test
        // instead of hanging it.
        timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string got;
        char buffer[4096];
        // recv() gives 0 at the server's end of sending and -1 on a time-out or error. Either ends
        // the loop, and the comparison after it tells whether the answer was whole.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(got, answer);
        // The first send after the close still succeeds and merely provokes the reset, so the
        // attempt is repeated. MSG_NOSIGNAL turns the broken connection into an error code;
        // without it SIGPIPE would end the test process.
        EXPECT_TRUE(eventually([&] { return ::send(fd, "x", 1, MSG_NOSIGNAL) < 0; }, 10s, 50ms))
            << "the server never closed after its wait";
        ::close(fd);
    }
    server.reset();
    // With a wait of 60 s and room for one connection, the newcomer can be served in time only if
    // the staying client is closed early.
    startServer({.closeWait = 60s, .maxConnections = 1});
    test::RawConnection staying(port);
    staying.send(test::postRequest(probe));
    ASSERT_TRUE(staying.readUntil(R"("Echo")"));
    // Its place is given up once its answer is out.
    EXPECT_TRUE(eventually([&] { return post(probe).bytes == answer; }));
    // Being displaced must not cost the first client anything: it has the complete answer and an
    // orderly end.
    auto got = staying.readToEnd(10s);
    EXPECT_FALSE(got.timedOut) << "still holds its place";
    EXPECT_FALSE(got.reset);
    EXPECT_EQ(got.bytes, answer);
}

TEST_F(RequestPortTest, ManyClientsAtOnce) {
    startServer();
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 40; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return post(R"({"Request": "probe"})").bytes; }));
    // Fetching the results also passes on an exception from a client's thread, so a refused
    // connection fails the test too.
    for (auto& a : answers) EXPECT_EQ(a.get().rfind(jsonHead, 0), 0u);
}

TEST_F(RequestPortTest, AFullDescriptorTableLeavesNoConnectionOpenForGood) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer build checks every virtual call's object through a pipe it opens: with no
    // descriptor free that check fails on a sound object. The plain build checks this.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    startServer();
    // Room for two connections: each lands on a loop of its own, where nothing ran before.
    const long open = test::openDescriptors();
    // Returns a description of what went wrong while descriptors were short; the two clients match
    // the two places left open.
    const std::string trouble = test::clientsWhileDescriptorsRunOut(port, 2);
    ASSERT_EQ(trouble, "");
    // Every connection the server took ends with its client; the port serves again.
    long now = 0;
    // Closing happens on the server's threads after the clients have gone, so the count is polled
    // until it is back at the earlier level.
    EXPECT_TRUE(eventually([&] { return (now = test::openDescriptors()) <= open; })) << now << " open, " << open << " before";
    EXPECT_EQ(post(R"({"Request": "probe"})").bytes.rfind(jsonHead, 0), 0u);
}

TEST_F(RequestPortTest, AClientAskingForKeepAliveGetsItsAnswersOnOneConnection) {
    startServer();
    const std::string probe = R"({"Request": "probe"})";
    const std::string body = R"({"Request": "probe", "Status": "ok", "Response": {"ok": true}, "Echo": {"Request": "probe"}})";
    // On a kept connection no close marks the end, so the head carries the length of the body and
    // the version is HTTP/1.1.
    const std::string kept = "HTTP/1.1 200 OK\r\nContent-type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string preflight =
        "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\nContent-Length: 0\r\n\r\n";
    test::RawConnection connection(port);
    // One request, then two sent at once, then a pre-flight: all answered in order.
    connection.send(test::postRequest(probe, {{"Connection", "keep-alive"}}));
    ASSERT_TRUE(connection.readUntil(body));
    // received() holds all bytes since the connection was opened. Later checks therefore compare
    // with the answers added up, which proves their order and that nothing lies between them.
    EXPECT_EQ(connection.received(), kept);
    // Both requests go out in one send, so the second is already in the server's buffer while the
    // first is handled and must not be lost. The differing case of the header value must not
    // matter.
    connection.send(test::postRequest(probe, {{"Connection", "Keep-Alive"}}) +
                    test::postRequest(probe, {{"Connection", "keep-alive"}}));
    ASSERT_TRUE(connection.readUntil(kept + kept + kept));
    connection.send("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(connection.readUntil(kept + kept + kept + preflight));
    // A request without it gets the answer of old, and the connection ends after it.
    connection.send(test::postRequest(probe));
    auto last = connection.readToEnd();
    EXPECT_FALSE(last.timedOut);
    EXPECT_FALSE(last.reset);
    // The last request does not ask to be kept, so its answer has the HTTP/1.0 head without a
    // length and the connection closes behind it.
    EXPECT_EQ(last.bytes, kept + kept + kept + preflight + jsonHead + body);
}

std::size_t threadsOfThisProcess() {
    // Linux lists one entry in this directory for each thread of the process.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// Actions that wait each get a thread at once, none waiting behind another; once they are
// answered those threads end, so an idle port holds no more threads than before its load.
TEST_F(RequestPortTest, WaitingActionsRunAtOnceAndTheirThreadsEndWhenIdle) {
    ClientCommunication::Limits limits;
    // A short idle time lets the extra threads end within the 3 s that the last check allows.
    limits.taskIdleEnd = 200ms;
    startServer(limits);
    // Counted once the server is listening, so its standing threads are part of the base.
    const std::size_t before = threadsOfThisProcess();
    std::promise<void> release;
    waitRelease = release.get_future().share();
    // The probe's run counter shows how many requests are inside the action at the moment, as none
    // can leave before the release.
    auto wait = std::dynamic_pointer_cast<ProbeAction>(interpreter.find("wait"));
    ASSERT_TRUE(wait);
    constexpr int clients = 24;
    std::vector<std::unique_ptr<test::RawConnection>> connections;
    for (int i = 0; i < clients; ++i) {
        connections.push_back(std::make_unique<test::RawConnection>(port));
        connections.back()->send(test::postRequest(R"({"Request": "wait"})"));
    }
    // No action returns before the release, so 24 runs can be reached only if none queues behind
    // another. On a fixed pool smaller than that the count would stop short.
    EXPECT_TRUE(eventually([&] { return wait->runs == clients; })) << wait->runs << " of " << clients << " running";
    EXPECT_GE(threadsOfThisProcess(), before + clients);
    release.set_value();
    for (auto& connection : connections) EXPECT_TRUE(connection->readUntil("waited"));
    connections.clear();
    std::size_t now = 0;
    EXPECT_TRUE(eventually([&] { return (now = threadsOfThisProcess()) <= before; }, 3s))
        << now << " threads, " << before << " before the load";
    // Clears the global so that a later use of "wait" does not pick up this test's release.
    waitRelease = {};
}

// An action that never waits runs on the I/O thread: its answers are those of the workers,
// closed or kept, with a small or a large body; actions that wait never hold up I/O threads.
TEST_F(RequestPortTest, ActionsThatNeverWaitAnswerAlikeOnTheIoThreads) {
    startServer();
    std::promise<void> release;
    waitRelease = release.get_future().share();
    const std::string quick = R"({"Request": "quick"})";
    const std::string body = R"({"Request": "quick", "Status": "ok", "Response": {"ok": true}, "Echo": {"Request": "quick"}})";
    EXPECT_EQ(post(quick).bytes, jsonHead + body);
    // A body beyond what is parsed on an I/O thread: parsed on a worker, the same answer.
    const std::string padding(10000, 'p');
    const std::string large = R"({"Request": "quick", "Params": {"pad": ")" + padding + R"("}})";
    EXPECT_EQ(post(large).bytes, jsonHead + R"({"Request": "quick", "Status": "ok", "Response": {"ok": true}, )" +
                                     R"("Echo": {"Request": "quick", "Params": {"pad": ")" + padding + R"("}}})");

    // More waiting requests than there are I/O threads: none of them holds up the quick ones.
    const unsigned ioThreads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<test::RawConnection>> waiting;
    // Twice as many waiting requests as I/O threads: if they ran there, they would occupy all of
    // them and the quick requests could not be answered before the release.
    for (unsigned i = 0; i < 2 * ioThreads; ++i) {
        waiting.push_back(std::make_unique<test::RawConnection>(port));
        waiting.back()->send(test::postRequest(R"({"Request": "wait"})"));
    }
    const std::string kept = "HTTP/1.1 200 OK\r\nContent-type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<test::RawConnection>> quickOnes;
    for (unsigned i = 0; i < 2 * ioThreads; ++i) {
        quickOnes.push_back(std::make_unique<test::RawConnection>(port));
        quickOnes.back()->send(test::postRequest(quick, {{"Connection", "keep-alive"}}));
    }
    for (auto& connection : quickOnes) {
        // The waiting requests are still held at this point, so an answer within 5 s shows that
        // the quick ones passed them by.
        EXPECT_TRUE(connection->readUntil(kept, 5s)) << "held up by the waiting requests";
        EXPECT_EQ(connection->received(), kept);
    }
    release.set_value();
    for (auto& connection : waiting)
        EXPECT_NE(test::answerBody(connection->readToEnd().bytes).find(R"("Response": "waited")"), std::string::npos);

    auto file = post(R"({"Request": "quickFile"})", {{"Connection", "keep-alive"}});
    // The client asked to keep the connection, but a file is sent without a length, so it ends
    // with a close even though this action ran on the I/O thread.
    EXPECT_EQ(file.bytes,
              "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"quick.bin\"\r\n"
              "Cache-Control: no-cache\r\nConnection: close\r\n\r\nquick file");
    EXPECT_FALSE(file.reset);
    waitRelease = {};
}

TEST_F(RequestPortTest, KeepAliveIsOnlyForHttp11ClientsThatAskAndNeverForFiles) {
    startServer();
    const std::string probe = R"({"Request": "probe"})";
    // The HTTP/1.0 request asks to be kept and is closed all the same; a server that kept it open
    // would leave the client waiting until its time ran out.
    auto old = rawExchange(port, "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nContent-Length: " +
                                     std::to_string(probe.size()) + "\r\n\r\n" + probe);
    EXPECT_EQ(old.bytes.rfind(jsonHead, 0), 0u);
    EXPECT_FALSE(old.timedOut);
    // Where a client names both, "close" wins.
    auto both = post(probe, {{"Connection", "keep-alive, close"}});
    EXPECT_EQ(both.bytes.rfind(jsonHead, 0), 0u);
    EXPECT_FALSE(both.timedOut);
    auto file = post(R"({"Request": "file"})", {{"Connection", "keep-alive"}});
    EXPECT_EQ(file.bytes.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << file.bytes;
    EXPECT_NE(file.bytes.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(test::answerBody(file.bytes), "all");
    EXPECT_FALSE(file.timedOut);
}

TEST_F(RequestPortTest, AConnectionInARequestHoldsItsPlaceAnIdleOneGivesItUp) {
    startServer({.maxConnections = 1});
    test::RawConnection kept(port);
    // The header line is finished but the blank line is missing, so the server has to wait for
    // more and counts this connection as being in a request.
    kept.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // Half a head: the request is in progress, a newcomer finds no place.
    EXPECT_TRUE(eventually([&] { return post(R"({"Request": "probe"})").bytes == "HTTP/1.0 503 Service Unavailable\r\n\r\n"; }));
    // Ends the head begun above. The body is exactly 20 bytes, so the request is complete and the
    // connection becomes idle after its answer.
    kept.send("Connection: keep-alive\r\nContent-Length: 20\r\n\r\n{\"Request\": \"probe\"}");
    ASSERT_TRUE(kept.readUntil("\"Echo\""));
    // Kept and idle between requests: the newcomer takes its place, and it ends without an answer.
    const std::string answered = kept.received();
    EXPECT_EQ(post(R"({"Request": "probe"})").bytes.rfind(jsonHead, 0), 0u);
    auto rest = kept.readToEnd(5s);
    EXPECT_FALSE(rest.timedOut);
    // Comparing with what had arrived before shows that the server closed the idle connection
    // without sending another byte.
    EXPECT_EQ(rest.bytes, answered);
}

std::string deepParams(std::size_t depth) {
    // A depth of 2 gives "Params": [[]]. The enclosing object of the request adds one more level
    // to the nesting.
    return R"({"Request": "probe", "Params": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

std::string manyKeys(std::size_t count) {
    std::string text = R"({"Request": "probe", "Params": {)";
    // The comma comes before all keys but the first, so a count of 2 gives {"k0":1,"k1":1}. The
    // keys differ, so none replaces another.
    for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return text + "}}";
}

TEST_F(RequestPortTest, RequestsTooLargeOrTooDeeplyNestedAre413AndTheServiceGoesOn) {
    // The limit leaves the first three cases below it: 50,000 levels are about 100 kB, in a form
    // about 300 kB, and 100,000 keys about 1.1 MB. They are refused for their structure; the
    // fourth, with 5 MiB, for its length.
    startServer({.maxBodyBytes = 4 * 1024 * 1024});
    const std::string tooLarge =
        "HTTP/1.0 413 Payload Too Large\r\nContent-type: application/json\r\n\r\n"
        R"({"Status": "error", "StatusMessage": "The request is too large or too deeply nested"})";
    struct Case {
        const char* name;
        std::string request;
        bool quick;  // refused as soon as it is read
    };
    const Case cases[] = {
        {"50,000 levels", test::postRequest(deepParams(50000)), true},
        {"50,000 levels in a form", test::postRequest("payload=" + urlEncoded(deepParams(50000))), true},
        {"100,000 keys", test::postRequest(manyKeys(100000)), true},
        {"Content-Length over the limit", test::postRequest(std::string(5 * 1024 * 1024, ' ')), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(rawExchange(port, c.request).bytes, tooLarge);
        // Well within a second on an idle machine; a server that waited for more would take
        // its 30 s read time-out.
        if (c.quick) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        }
    }
    // Within the limits nothing changes.
    EXPECT_EQ(post(deepParams(62)).bytes.rfind(jsonHead, 0), 0u);
    // Ten thousand keys pass where a hundred thousand did not. With 62 nested arrays above, this
    // guards against limits set too low for real requests.
    const auto wide = post(manyKeys(10000)).bytes;
    EXPECT_EQ(wide.rfind(jsonHead, 0), 0u) << wide.substr(0, 300);
}

TEST_F(RequestPortTest, OnlyHostNamesOfThisMachineAreServed) {
    startServer();
    // Set after the server has started, so a served "UNIT.example" shows that the name is looked
    // up while running.
    config().edit([](Json& tree) { tree["app"]["localHostName"] = "unit.example"; });
    // One byte less than the buffer is offered to gethostname(), so the array ends in a zero byte
    // even if the name had to be cut.
    char machine[256] = {};
    ::gethostname(machine, sizeof machine - 1);
    const std::string port_ = std::to_string(port);
    struct Case {
        std::optional<std::string> host;  // none: no Host header
        std::optional<std::string> origin;
        bool served;
    };
    // Names match without regard to case and with or without the port; numeric addresses are
    // accepted as well. "localhost.evil.example" merely begins with a known name and is refused. A
    // matching Origin does not help a foreign Host.
    const std::vector<Case> cases = {
        {"localhost", std::nullopt, true},
        {"LocalHost:" + port_, "http://localhost:" + port_, true},
        {"127.0.0.1:" + port_, std::nullopt, true},
        {"[::1]:" + port_, std::nullopt, true},
        {"192.168.1.20", std::nullopt, true},
        {std::string(machine), std::nullopt, true},
        {std::string(machine) + ".local:" + port_, std::nullopt, true},
        {"UNIT.example", std::nullopt, true},
        {"evil.example", "http://evil.example", false},
        {"evil.example:" + port_, "http://evil.example:" + port_, false},
        {"localhost.evil.example", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("<none>"));
        // Written by hand because the Host line is what varies here, and in one case could be left
        // out altogether.
        std::string request = "POST / HTTP/1.1\r\n";
        if (c.host) request += "Host: " + *c.host + "\r\n";
        if (c.origin) request += "Origin: " + *c.origin + "\r\n";
        const std::string body = R"({"Request": "probe"})";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        auto answer = rawExchange(port, request);
        if (c.served) {
            EXPECT_EQ(answer.bytes.rfind(jsonHead, 0), 0u) << answer.bytes;
        } else {
            EXPECT_EQ(answer.bytes, "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nHost not allowed");
        }
    }
    // A pre-flight is judged by its Host too, so a foreign name does not get the list of allowed
    // methods.
    EXPECT_EQ(rawExchange(port, "OPTIONS / HTTP/1.1\r\nHost: evil.example\r\n\r\n").bytes.rfind("HTTP/1.0 403 ", 0), 0u);
}

// A client that asks before it sends its body hears at once whether to send it.
TEST_F(RequestPortTest, ExpectContinueIsAnsweredAtOnceWith100OrTheRefusal) {
    ClientCommunication::Limits limits;
    limits.maxBodyBytes = 4096;
    startServer(limits);
    const std::string body = R"({"Request": "probe"})";
    // The announced length is a parameter of its own, so a head can promise a body that is never
    // sent.
    auto head = [&](std::size_t length, const std::string& extra = "") {
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n" + extra +
               "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    test::RawConnection asking(port);
    asking.send(head(body.size()));
    // The body is still held back here, so whatever arrives can be an answer to the head alone.
    ASSERT_TRUE(asking.readUntil("\r\n\r\n", 900ms)) << "no answer before the body";
    EXPECT_EQ(asking.received(), "HTTP/1.1 100 Continue\r\n\r\n");
    asking.send(body);
    const auto answer = asking.readToEnd().bytes;
    // The interim line comes first and the real answer follows on the same connection, with the
    // HTTP/1.0 head of an unkept request.
    EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\n" + jsonHead, 0), 0u) << answer;

    // When the head already decides, the refusal comes instead, and no 100.
    struct Refused {
        const char* what;
        std::string head;
        std::string status;
    };
    // 5000 announced bytes exceed the limit of 4096, and the foreign origin is visible in the
    // head. Neither needs the body for the decision.
    for (const auto& r : std::vector<Refused>{
             {"too long", head(5000), "HTTP/1.0 413 "},
             {"another origin", head(body.size(), "Origin: http://evil.example\r\n"), "HTTP/1.0 403 "}}) {
        test::RawConnection refused(port);
        refused.send(r.head);
        ASSERT_TRUE(refused.readUntil("\r\n\r\n", 900ms)) << r.what;
        // The bytes received begin with the refusal, which rules out a "100 Continue" sent ahead
        // of it.
        EXPECT_EQ(refused.received().rfind(r.status, 0), 0u) << r.what << ": " << refused.received();
    }
}

TEST_F(RequestPortTest, ConnectionsBeyondTheLimitAre503AndAPlaceFreesWhenOneEnds) {
    startServer({.maxConnections = 4});
    std::vector<std::unique_ptr<test::RawConnection>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<test::RawConnection>(port));
        busy.back()->send("POST / HTTP/1.1\r\n");  // a request in progress: not idle
    }
    // One whose first bytes the server has not read yet is still idle, and a probe takes its
    // place: such a one is opened again until the server has seen all four busy and the next
    // one finds no place.
    auto keepBusy = [&] {
        for (auto& c : busy) {
            // Reading for 1 ms takes in a close or a refusal that has already arrived; ended()
            // then tells whether this connection lost its place and has to be opened again.
            c->readToEnd(1ms);
            if (!c->ended()) continue;
            c = std::make_unique<test::RawConnection>(port);
            c->send("POST / HTTP/1.1\r\n");
        }
    };
    // Each try repairs the four connections first and then probes. A probe that is served shows
    // that one was still idle, so the next try starts over.
    ASSERT_TRUE(eventually([&] {
        keepBusy();
        return rawExchange(port, test::postRequest(R"({"Request": "probe"})")).bytes ==
               "HTTP/1.0 503 Service Unavailable\r\n\r\n";
    }, 30s, 20ms));
    // One of the four leaves, and a new request finds room as soon as the server has noticed.
    busy.front()->close();
    EXPECT_TRUE(eventually([&] { return post(R"({"Request": "probe"})").bytes.rfind(jsonHead, 0) == 0; }));
}

TEST_F(RequestPortTest, BodiesTogetherStayWithinTheBudget) {
    // Each request counts four times its body (the copies its handling makes).
    startServer({.maxBodyBytes = 4096, .bodyBudgetBytes = 4000});
    // One client announces 800 bytes and sends most of them at once: the whole body is then
    // set aside, as the rest would follow within its time at that rate.
    const std::string held = R"({"Request": "probe", "Params": {"pad": ")" + std::string(800 - 43, 'x') + R"("}})";
    ASSERT_EQ(held.size(), 800u);
    const std::string bigger = R"({"Request": "probe", "Params": {"pad": ")" + std::string(300, 'y') + R"("}})";
    std::unique_ptr<test::RawConnection> slow;
    // Opens the slow connection anew and sends the first `part` bytes of its body. Replacing the
    // pointer closes the one before it.
    auto startSlow = [&](std::size_t part) {
        slow = std::make_unique<test::RawConnection>(port);
        slow->send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 800\r\n\r\n" + held.substr(0, part));
    };
    startSlow(0);
    // The bigger request fits on its own, so it can fail only because of what the slow client
    // holds.
    EXPECT_EQ(post(bigger).bytes.rfind(jsonHead, 0), 0u) << "a head alone holds nothing";
    ASSERT_FALSE(slow->readUntil(" 503 ", 1ms));
    slow->send(held.substr(0, 700));
    std::string last;
    EXPECT_TRUE(eventually([&] {
        // Refused itself while a bigger one was in flight: it comes again, and the next try
        // waits for the server to count its body (posting at once can refuse it again).
        slow->readUntil(" 503 ", 1ms);
        if (slow->received().find(" 503 ") != std::string::npos) {
            startSlow(700);
            return false;
        }
        return (last = post(bigger).bytes) == "HTTP/1.0 503 Service Unavailable\r\n\r\n";
    }, 20s, 50ms)) << last;
    EXPECT_EQ(post(R"({"Request": "probe"})").bytes.rfind(jsonHead, 0), 0u) << "a small body still fits";
    // Whether the slow connection is the first one or was opened again, 700 bytes are sent by now;
    // these last 100 complete the body.
    slow->send(held.substr(700));
    const auto slowAnswer = slow->readToEnd().bytes;
    EXPECT_EQ(slowAnswer.rfind(jsonHead, 0), 0u) << slowAnswer.substr(0, 200);
    // Once the slow request is answered its share is given back. That may happen slightly after
    // the client has read the answer, hence the polling.
    EXPECT_TRUE(eventually([&] { return post(bigger).bytes.rfind(jsonHead, 0) == 0; }, 20s)) << "the budget is back";
}

// A head that announces much and then trickles holds what it may send in its time at its
// rate, not what it announced: the others' bodies still fit.
TEST_F(RequestPortTest, ABodyThatTricklesHoldsLittleOfTheBudget) {
    startServer({.maxBodyBytes = 4096, .bodyBudgetBytes = 4000});
    const std::string bigger = R"({"Request": "probe", "Params": {"pad": ")" + std::string(300, 'y') + R"("}})";
    std::vector<std::unique_ptr<test::RawConnection>> trickling;
    for (int i = 0; i < 2; ++i) {
        trickling.push_back(std::make_unique<test::RawConnection>(port));
        // Each head announces 4096 bytes and sends one. Counted four times, a single one would
        // come to 16384, far beyond the budget of 4000.
        trickling.back()->send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n{");
    }
    // Each would have held the whole budget from its first byte.
    for (int round = 0; round < 3; ++round) {
        const auto answer = post(bigger).bytes;
        EXPECT_EQ(answer.rfind(jsonHead, 0), 0u) << answer.substr(0, 100);
    }
    // The trickling clients are not refused for it: none has received a 503, they are merely
    // charged little so far.
    for (auto& c : trickling) EXPECT_FALSE(c->readUntil(" 503 ", 1ms));
}

TEST_F(RequestPortTest, TheEchoMasksEveryPassword) {
    startServer();
    auto answer = post(R"({"Request": "probe", "Params": {"password": "pw1", "mqtt": {"brokerPassword": "pw2"}, )"
                       R"("list": [{"PASSWORD": "pw3"}], "user": "u"}, "token": "t"})");
    Json echo = parseJson(test::answerBody(answer.bytes))["Echo"];
    // The mask covers keys on different levels, inside lists, in capitals and where "Password" is
    // the end of a longer key. "user" and "token" come back unchanged.
    EXPECT_EQ(echo, parseJson(R"({"Request": "probe", "Params": {"password": "********", "mqtt": )"
                              R"({"brokerPassword": "********"}, "list": [{"PASSWORD": "********"}], "user": "u"}, "token": "t"})"));
}

// --- TLS -------------------------------------------------------------------------------------

// A self-signed certificate and its key in <folder>/certificates.
void writeCertificates(const std::filesystem::path& folder, bool withKey = true) {
    std::filesystem::create_directories(folder / "certificates");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    // The end of validity is one hour from now, given in seconds, so the certificate is valid for
    // the run and nothing has to be stored with the tests.
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(certificate, name);
    // The signature covers the fields set above, so signing has to come last; a later change would
    // make it invalid.
    X509_sign(certificate, key, EVP_sha256());
    FILE* cert = std::fopen((folder / "certificates" / "cert.pem").c_str(), "w");
    PEM_write_X509(cert, certificate);
    std::fclose(cert);
    if (withKey) {
        FILE* keyFile = std::fopen((folder / "certificates" / "key.pem").c_str(), "w");
        // Without a cipher the key is written unencrypted, so the server can load it without a
        // pass phrase.
        PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(keyFile);
    }
    // The certificate holds its own reference to the public key, so both objects are freed
    // separately.
    X509_free(certificate);
    EVP_PKEY_free(key);
}

std::string tlsExchange(int port, const std::string& request) {
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ssl::context context(asio::ssl::context::tls_client);
    // The certificate is self-signed and known to no authority, so checking it would make the
    // handshake fail.
    context.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> stream(ioc, context);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    // Reads until the server closes. The end of the stream arrives as an error, and without `ec`
    // it would be thrown and the answer lost; what was read stays in `answer`.
    asio::read(stream, asio::dynamic_buffer(answer), ec);
    return answer;
}

// Runs the port inside an empty folder of its own, so the certificates present are those that the
// test wrote.
class TlsRequestPortTest : public RequestPortTest {
protected:
    void SetUp() override {
        RequestPortTest::SetUp();
        previous = std::filesystem::current_path();
        // The folder is entered before a test can start the server, because the certificates are
        // looked for relative to the working directory.
        std::filesystem::current_path(folder.path());
    }
    void TearDown() override {
        // The server ends first, while its folder is still current. Then the process leaves the
        // folder, which is destroyed with the members afterwards.
        RequestPortTest::TearDown();
        std::filesystem::current_path(previous);
    }
    test::TestFolder folder;
    std::filesystem::path previous;
};

TEST_F(TlsRequestPortTest, ServesHttpsWhenBothCertificateFilesExist) {
    writeCertificates(folder.path());
    // Standard output is captured before the start, since the line that tells the mode is printed
    // while the server comes up.
    testing::internal::CaptureStdout();
    startServer();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Starting TCP server with SSL"), std::string::npos);

    // A client that connects and never starts its handshake does not hold up the others.
    test::RawConnection idle(port);
    // The idle connection above stays open during this exchange, so a server doing its handshakes
    // one after the other would get stuck on it.
    std::string answer = tlsExchange(port, test::postRequest(R"({"Request": "probe"})"));
    EXPECT_EQ(answer, jsonHead + R"({"Request": "probe", "Status": "ok", "Response": {"ok": true}, )"
                                 R"("Echo": {"Request": "probe"}})");
}

TEST_F(TlsRequestPortTest, OneCertificateFileIsNotEnough) {
    writeCertificates(folder.path(), false);
    testing::internal::CaptureStdout();
    startServer();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Starting TCP server without SSL"), std::string::npos);
    // With the key missing the port falls back to plain HTTP, and an ordinary request without a
    // handshake is answered.
    EXPECT_EQ(post(R"({"Request": "probe"})").bytes.rfind(jsonHead, 0), 0u);
}

}  // namespace
}  // namespace tavrix
