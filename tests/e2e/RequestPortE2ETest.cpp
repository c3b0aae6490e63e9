// The built program as a whole: started in a temporary data folder on free ports, spoken to
// over its request port, stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "support/ServiceProcess.h"

namespace tavrix {
namespace {

using test::rawExchange;
using test::ServiceProcess;

// Status line and headers of a JSON answer. Tests append the body and compare the whole byte
// string, so an extra header or a changed space in the JSON fails them.
const std::string jsonHead = "HTTP/1.0 200 OK\r\nContent-type: application/json\r\n\r\n";

// The text after the second " - " of a log line, so "time - ERROR - a - b" gives "a - b". A line
// with fewer than two separators comes back whole.
std::string logMessage(const std::string& line) {
    auto level = line.find(" - ");
    auto message = level == std::string::npos ? level : line.find(" - ", level + 3);
    return message == std::string::npos ? line : line.substr(message + 3);
}

// Reads the log again at every call, so the result is a snapshot: lines logged later need a new
// call.
std::vector<std::string> logMessages(const ServiceProcess& service) {
    std::vector<std::string> messages;
    std::istringstream in(service.log());
    for (std::string line; std::getline(in, line);) messages.push_back(logMessage(line));
    return messages;
}

// The version the program announced in its status line.
std::string announcedVersion(const ServiceProcess& service) {
    // rfind with position 0 is a starts-with test, and 16 is the length of "Tavrix version: ".
    for (const auto& m : logMessages(service))
        if (m.rfind("Tavrix version: ", 0) == 0) return m.substr(16);
    return "<none>";
}

TEST(RequestPortE2E, StartsWithItsStatusLinesAndAnswersExactly) {
    ServiceProcess service(TAVRIX_EXECUTABLE);
    service.start();
    auto messages = logMessages(service);
    // Index of the first message that starts with `prefix`, or -1. It holds `messages` by
    // reference, so after the vector is refilled below it searches the newer log.
    auto at = [&](const std::string& prefix) {
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (messages[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
        return -1L;
    };
    // Each line is there, and in this order.
    const std::vector<std::string> startLines = {"Logger initiallized.", "Tavrix is starting...", "Tavrix version: ",
                                                 "Tavrix is ready!"};
    for (std::size_t i = 0; i < startLines.size(); ++i) {
        // A missing line has index -1 and would pass the order check below as "earlier", so
        // presence is checked separately.
        EXPECT_GE(at(startLines[i]), 0) << startLines[i];
        if (i > 0) {
            EXPECT_LT(at(startLines[i - 1]), at(startLines[i])) << startLines[i];
        }
    }

    std::string version = announcedVersion(service);
    EXPECT_EQ(rawExchange(service.tcpPort(), test::postRequest(R"({"Request": "getVersion"})")).bytes,
              jsonHead + R"({"Request": "getVersion", "Status": "ok", "Response": {"version": ")" + version +
                  R"("}, "Echo": {"Request": "getVersion"}})");
    // An unknown command is still HTTP 200, and the error is told in the JSON body. The echo
    // returns the token to the caller, which makes the log check below meaningful.
    EXPECT_EQ(rawExchange(service.tcpPort(), test::postRequest(R"({"Request": "noSuchThing", "token": "x"})")).bytes,
              jsonHead + R"({"Request": "noSuchThing", "Status": "error", "StatusMessage": "Unknown command", )"
                         R"("Echo": {"Request": "noSuchThing", "token": "x"}})");
    EXPECT_EQ(service.log().find("\"token\": \"x\""), std::string::npos) << "tokens never reach the log";

    EXPECT_EQ(service.stop(), 0);
    messages = logMessages(service);
    EXPECT_LT(at("Exit requested"), at("Exiting Tavrix"));
    // Needed beside the order check: a missing "Exit requested" would give -1, which is also less
    // than the index of "Exiting Tavrix".
    EXPECT_GE(at("Exit requested"), 0);
}

TEST(RequestPortE2E, BodiesFormsAndMethods) {
    ServiceProcess service(TAVRIX_EXECUTABLE);
    service.start();
    const int port = service.tcpPort();
    const std::string json = R"({"Request": "getVersion", "Params": {"a": "b c"}})";
    auto raw = rawExchange(port, test::postRequest(json));
    EXPECT_EQ(raw.bytes.rfind(jsonHead, 0), 0u);
    // The payload decodes to the same text as `json` (%7B is a brace, %22 a quote, + a space, so
    // "b+c" becomes "b c"). The echo carries the parameters back, so equal bytes prove equal
    // decoding.
    auto form = rawExchange(port, test::postRequest("payload=%7B%22Request%22%3A+%22getVersion%22%2C+%22Params%22%3A+%7B%22a%22%3A+%22b+c%22%7D%7D",
                                                    {{"Content-Type", "application/x-www-form-urlencoded"}}));
    EXPECT_EQ(form.bytes, raw.bytes);

    // An empty body gets a bare 500 without JSON, and the reason is found in the log alone.
    EXPECT_EQ(rawExchange(port, test::postRequest("")).bytes, "HTTP/1.0 500 Internal Server Error\r\n\r\n");
    EXPECT_NE(service.log().find("ERROR - Error handling request: No payload received"), std::string::npos);

    EXPECT_EQ(rawExchange(port, "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").bytes,
              "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type\r\n\r\n");
    EXPECT_EQ(rawExchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").bytes,
              "HTTP/1.0 405 Method Not Allowed\r\nAllow: POST, OPTIONS\r\n\r\n");
    // Just the start of the status line is compared, so the reason phrase, headers and body of the
    // 501 answer are left open.
    EXPECT_EQ(rawExchange(port, "PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").bytes.rfind("HTTP/1.0 501 ", 0), 0u);
}

TEST(RequestPortE2E, LongResponsesAreLoggedAsTheirLength) {
    ServiceProcess service(TAVRIX_EXECUTABLE);
    service.start();
    // With the echo on, the padding comes back in the answer and pushes the body over 1000 bytes.
    std::string pad(1000, 'p');
    auto answer = rawExchange(service.tcpPort(),
                              test::postRequest(R"({"Request": "getVersion", "Params": {"pad": ")" + pad + R"("}})"));
    std::string body = test::answerBody(answer.bytes);
    ASSERT_GT(body.size(), 1000u);
    bool counted = false;
    // The log line expected is the request text, " -> " and the body's byte count in place of the
    // body itself.
    for (const auto& m : logMessages(service))
        counted = counted || m == R"({"Request": "getVersion", "Params": {"pad": ")" + pad + R"("}} -> )" +
                                      std::to_string(body.size());
    EXPECT_TRUE(counted) << "the exchange line shows the response's length";
}

// Same request as in the first test, but the JSON must close right after "Response", with no
// "Echo" key at all.
TEST(RequestPortE2E, EchoOffDropsTheEcho) {
    ServiceProcess service(TAVRIX_EXECUTABLE, {.settings = {{"echo", false}}, .environment = {}});
    service.start();
    EXPECT_EQ(rawExchange(service.tcpPort(), test::postRequest(R"({"Request": "getVersion"})")).bytes,
              jsonHead + R"({"Request": "getVersion", "Status": "ok", "Response": {"version": ")" +
                  announcedVersion(service) + R"("}})");
}

TEST(RequestPortE2E, ASecondCopyRefusesToRunAndTheFirstGoesOn) {
    ServiceProcess service(TAVRIX_EXECUTABLE);
    service.start();
    auto second = service.runAgain();
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("Another instance is already running, quitting."), std::string::npos) << second.err;
    std::string log = service.log();
    // Equal first and last positions mean that the line does not occur twice, so the second copy
    // left before it logged its own start.
    EXPECT_EQ(log.find("Tavrix is starting..."), log.rfind("Tavrix is starting...")) << "the second copy started nothing";
    EXPECT_EQ(rawExchange(service.tcpPort(), test::postRequest(R"({"Request": "getVersion"})")).bytes.rfind(jsonHead, 0),
              0u);
    EXPECT_EQ(service.stop(), 0);
}

TEST(RequestPortE2E, ABusyRequestPortIsReplacedByTheNextFreeOne) {
    ServiceProcess service(TAVRIX_EXECUTABLE);
    // The port is read before the start, because the listener below must hold it by the time the
    // service tries to bind.
    const int configured = service.tcpPort();
    // Another program listens on the configured port.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(configured));
    // Listening on every local address makes the port clash whichever address the service binds
    // to.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int one = 1;
    // Lets the bind succeed while old connections on the port are still in TIME_WAIT. The port
    // still counts as taken once this socket listens.
    setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    service.start();
    std::smatch match;
    std::string out = service.standardOutput();
    // Group 1 is the configured port and group 2 the substitute. The test learns the substitute
    // from this line and sends its request there.
    ASSERT_TRUE(std::regex_search(out, match, std::regex("Warning\\. (\\d+) is unavailable using (\\d+) instead\\.")))
        << out;
    EXPECT_EQ(std::stoi(match[1]), configured);
    int substitute = std::stoi(match[2]);
    EXPECT_NE(substitute, configured);
    EXPECT_EQ(rawExchange(substitute, test::postRequest(R"({"Request": "getVersion"})")).bytes.rfind(jsonHead, 0), 0u);
    // The socket stays open until the exchange is over, so the configured port cannot have become
    // free in between.
    close(busy);
}

}  // namespace
}  // namespace tavrix
