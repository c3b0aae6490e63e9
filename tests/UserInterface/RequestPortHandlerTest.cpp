// The request port's handler without a connection: what it answers each request it is given
// (the connection core's own checks come before it and are tested with the front ends).
#include "UserInterface/requestPort/RequestPortHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "support/FakeHttpExchange.h"
#include "support/ProbeAction.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpExchange;

TEST(RequestPortHandler, AnswersEachKindOfRequestAsTheRequestPortShould) {
    // Built without a token manager, which is enough here because the probe action never requires
    // a token.
    InterpretInterface interpreter{[] {
        return std::vector<std::shared_ptr<Action>>{std::make_shared<test::ProbeAction>(
            "probe", EtokenRequireLevel::NeverRequire,
            [](Request& r, const ActionExtras&) { r.add_to_Response(Json{{"Response", {{"ok", true}}}}); })};
    }};
    // The second argument is the longest body accepted, in bytes. The row with 4097 blanks is one
    // byte over it and is answered with 413.
    auto handler = makeRequestPortHandler(interpreter, 4096, 1s);
    const std::string probe = R"({"Request": "probe"})";
    // Computes Content-Length from the body so that the two agree. The extra fields go between two
    // header lines, so a non-empty value has to end with its own line break.
    auto post = [&](const std::string& fields, const std::string& body) {
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    struct Case {
        const char* what;
        std::string request;
        std::string answerBegins;  // the answer's first bytes
        FakeHttpExchange::End end = FakeHttpExchange::End::NONE;  // how the handler itself ended it, if it did
    };
    // The two pre-flights differ only in the Connection field: with keep-alive the answer starts
    // with HTTP/1.1, without it with HTTP/1.0. The foreign origin is refused although its body is
    // the same command that succeeds in the last row.
    const std::vector<Case> cases = {
        {"GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.0 405 Method Not Allowed\r\nAllow: POST, OPTIONS\r\n\r\n"},
        {"HEAD", "HEAD /x HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed\r\nAllow: POST, OPTIONS\r\n\r\n"},
        {"PUT", "PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.0 501 Not Implemented\r\n\r\n"},
        {"a pre-flight that keeps its connection", "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"},
        {"a pre-flight", "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"},
        {"a command without a length", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.0 500 Internal Server Error\r\n\r\n"},
        {"a command longer than the limit", post("", std::string(4097, ' ')), "HTTP/1.0 413 Payload Too Large\r\n"},
        {"a command of another origin", post("Origin: http://127.0.0.1:9999\r\n", probe), "HTTP/1.0 403 Forbidden\r\n"},
        {"a command", post("", probe), "HTTP/1.0 200 OK\r\nContent-type: application/json\r\n\r\n",
         FakeHttpExchange::End::REPLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own exchange, since both the answer and the way it ended are recorded
        // there.
        auto exchange = std::make_shared<FakeHttpExchange>(c.request);
        const std::string answer = test::handled(*handler, exchange);
        // Only the beginning is compared, which leaves further header fields and the body open;
        // the whole answer is printed on a mismatch.
        EXPECT_EQ(answer.substr(0, c.answerBegins.size()), c.answerBegins) << answer;
        EXPECT_EQ(exchange->end, c.end);
    }
}

}  // namespace
}  // namespace tavrix
