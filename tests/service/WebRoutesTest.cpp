// The web interface's handler without a connection: where each request is routed and what
// it answers (the connection core's own checks come before it and are tested with the front
// ends).
#include "service/web/WebRoutes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "WebServerRig.h"
#include "service/web/WebContext.h"
#include "support/FakeHttpExchange.h"

namespace tavrix {
namespace {

using test::FakeHttpExchange;

// The rig supplies only sources and options here: start() is not called, so no port is opened and
// each request goes straight into the handler as text. The cases pin the routing rule that scheme
// and host of an absolute target drop out and the path alone decides, provided the scheme is the
// web's.
TEST(WebRoutes, AnAbsoluteFormTargetIsRoutedByItsPathAndOversizedBodiesAreRefusedAtTheHead) {
    test::WebRig rig;
    // The options in the context point into the rig, so the rig is declared first and therefore
    // destroyed last.
    auto context = std::make_shared<WebContext>(rig.sources, rig.options);
    context->managerInitialized = true;
    auto routes = makeWebRoutes(context, webRules(context));
    struct Case {
        const char* what;
        std::string request;
        std::string answerBegins;
        std::string bodyHas;
    };
    // The last case declares 16 * 1048576 + 1 = 16777217 bytes and sends none of them, so its 413
    // can only come from the header. The upper-case HTTPS case shows that the scheme is matched
    // without regard to case and that the query takes no part in routing.
    const std::vector<Case> cases = {
        {"an origin-form target", "GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK\r\n",
         "Tavrix is ready"},
        {"an absolute-form target", "GET http://127.0.0.1:8080/ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\n", "Tavrix is ready"},
        {"an absolute-form target with a query", "GET HTTPS://127.0.0.1/ready?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\n", "Tavrix is ready"},
        {"an absolute-form target of another path", "GET http://127.0.0.1/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 404 ", ""},
        {"a scheme that is not the web's", "GET ftp://127.0.0.1/ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 404 ", ""},
        {"a body longer than the limit", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777217\r\n\r\n",
         "HTTP/1.1 413 ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto exchange = std::make_shared<FakeHttpExchange>(c.request);
        const std::string answer = test::handled(*routes, exchange);
        // Only the beginning is compared, so "HTTP/1.1 404 " leaves the reason phrase open. An
        // answer shorter than the expected beginning is a plain mismatch, since substr cuts at the
        // end of the text.
        EXPECT_EQ(answer.substr(0, c.answerBegins.size()), c.answerBegins) << answer.substr(0, 300);
        if (!c.bodyHas.empty()) {
            EXPECT_NE(answer.find(c.bodyHas), std::string::npos) << answer.substr(0, 300);
        }
    }
}

}  // namespace
}  // namespace tavrix
