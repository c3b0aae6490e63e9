// The request relay of POST "/": what reaches the request port (token, body, the three
// headers), what reaches the browser (status, filtered headers, a streamed body), the session
// cookie at login and logout, failures, foreign origins, and the real request port judging the
// browser by its relayed address.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "UserInterface/requestPort/ClientCommunication.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "support/ProbeAction.h"
#include "WebServerRig.h"
#include "service/web/WebRequest.h"
#include "support/LogCapture.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;

// The two tokens differ in their letter, so a comparison shows which of them was forwarded or
// leaked. The scripted upstream does not check tokens, so they need not be valid ones.
const std::string cookieToken = std::string(64, 'c');
const std::string bodyToken = std::string(64, 'b');

Json lastJson(const ScriptedUpstream& upstream) { return parseJson(upstream.lastBody()); }

// The name is compared without regard to case, the value exactly, and the first part with that
// name decides. Attributes without a value, such as HttpOnly, are looked up with "", so
// hasPart(parts, "HttpOnly", "") asks whether the flag is there.
bool hasPart(const Headers& parts, const std::string& name, const std::string& value) {
    for (const auto& [k, v] : parts)
        if (lowerAscii(k) == lowerAscii(name)) return v == value;
    return false;
}

TEST(WebProxy, TokenOfTheCookieGoesIntoAnObjectThatBringsNone) {
    struct Case {
        std::string name;
        std::string body;
        bool cookie;
        Json expectedToken;  // null: no "token" member
    };
    // Empty, null and false tokens count as no token, and the cookie's token replaces them. A real
    // token in the body wins over the cookie. Without a cookie the object is forwarded with
    // nothing added.
    const std::vector<Case> cases = {
        {"no token, cookie", R"({"Request": "getStatus"})", true, cookieToken},
        {"empty token, cookie", R"({"Request": "getStatus", "token": ""})", true, cookieToken},
        {"null token, cookie", R"({"Request": "getStatus", "token": null})", true, cookieToken},
        {"false token, cookie", R"({"Request": "getStatus", "token": false})", true, cookieToken},
        {"own token, cookie", R"({"Request": "getStatus", "token": ")" + bodyToken + R"("})", true, bodyToken},
        {"no token, no cookie", R"({"Request": "getStatus"})", false, nullptr},
        {"own token, no cookie", R"({"Request": "getStatus", "token": ")" + bodyToken + R"("})", false, bodyToken},
    };
    WebRig rig;
    rig.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers headers;
        // Another cookie stands before the token, so the relay has to take the header apart and
        // cannot rely on "token=" being at its start.
        if (c.cookie) headers.emplace_back("Cookie", "theme=dark; token=" + cookieToken);
        auto reply = httpPost(rig.port, "/", c.body, headers);
        EXPECT_EQ(reply.status, 200);
        Json forwarded = lastJson(rig.upstream);
        EXPECT_EQ(forwarded["Request"], "getStatus");
        // A null expectation means that the member is absent. Forwarding "token": null would be a
        // different request and must fail here.
        if (c.expectedToken.is_null())
            EXPECT_FALSE(forwarded.contains("token"));
        else
            EXPECT_EQ(forwarded["token"], c.expectedToken);
    }
}

// The pages download files by submitting a form, so that the answer goes to the browser's
// own download: its "payload" field is the request, which gets the cookie's token like any.
TEST(WebProxy, FormPayloadGetsTheCookiesTokenAndIsKnownByItsRequest) {
    WebRig rig;
    rig.start();
    // Decoded, the field is {"Request": "logout", "Params": {"a": "x&y=z"}}, with "+" standing for
    // a space. The "&" and "=" inside the value are percent-encoded, so the form must be split
    // into fields before it is decoded; the other order would cut the JSON at "x".
    const std::string form = "payload=%7B%22Request%22%3A+%22logout%22%2C+%22Params%22%3A+%7B%22a%22%3A+%22x%26y%3Dz%22%7D%7D";
    auto reply = httpPost(rig.port, "/", form,
                          {{"Cookie", "token=" + cookieToken}, {"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(reply.status, 200);
    const Json forwarded = lastJson(rig.upstream);
    EXPECT_EQ(forwarded["Request"], "logout");
    EXPECT_EQ(forwarded["Params"], (Json{{"a", "x&y=z"}}));
    EXPECT_EQ(forwarded["token"], cookieToken);
    // Logout is used because it has an effect visible from outside: the cookie is cleared only if
    // the relay recognised the action inside the form field.
    bool cleared = false;
    for (const auto& [name, value] : reply.headers)
        if (lowerAscii(name) == "set-cookie" && value.starts_with("token=;")) cleared = true;
    EXPECT_TRUE(cleared) << "the relay did not see the form's request";
}

// The form's answer lands in a frame of the page that sent it: a refusal there must be
// readable to that page, and to no page of another site.
TEST(WebProxy, RelayedAnswersMayBeFramedByThePagesOwnOriginOnly) {
    WebRig rig;
    rig.start();
    for (const std::string& upstream : {std::string("HTTP/1.0 200 OK\r\nContent-type: application/json\r\n\r\n{}"),
                                        std::string("HTTP/1.0 200 OK\r\nContent-type: application/json\r\nX-Frame-Options: ALLOWALL\r\n\r\n{}")}) {
        rig.upstream.script({{upstream, 0ms}});
        auto reply = httpPost(rig.port, "/", R"({"Request": "getStatus"})");
        EXPECT_EQ(reply.status, 200);
        // Comparing the whole list demands exactly one such header. In the second round the
        // upstream sends a value of its own, which has to be replaced; adding SAMEORIGIN beside it
        // would give two entries and fail.
        EXPECT_EQ(reply.all("X-Frame-Options"), std::vector<std::string>{"SAMEORIGIN"});
    }
}

TEST(WebProxy, EchoNeverShowsThePageTheCookiesToken) {
    WebRig rig;
    rig.start();
    // The request port repeats the request it received, including the token that the relay put in.
    // The browser's script never had that token, so the echo would hand it the content of an
    // HttpOnly cookie.
    const Json echoed = {{"Request", "getStatus"}, {"Status", "ok"}, {"Response", Json::array()},
                         {"Echo", {{"Request", "getStatus"}, {"token", cookieToken}}}};
    const Json withoutToken = {{"Request", "getStatus"}, {"Status", "ok"}, {"Response", Json::array()},
                               {"Echo", {{"Request", "getStatus"}}}};
    const Json ownEcho = {{"Request", "getStatus"}, {"Status", "ok"}, {"Echo", {{"token", bodyToken}}}};
    struct Case {
        std::string name;
        std::string body;
        std::string contentType;
        Json answer;
        std::string expected;
    };
    // The echo is edited only when the token came from the cookie and the answer is declared as
    // JSON. A token that the page sent itself is no news to it and stays. An answer of another
    // type is passed on unchanged even if its bytes happen to be JSON, as a downloaded file must
    // not be altered.
    const std::vector<Case> cases = {
        {"token from the cookie", R"({"Request": "getStatus"})", "application/json", echoed, toJsonText(withoutToken)},
        {"the page's own token", R"({"Request": "getStatus", "token": ")" + bodyToken + R"("})", "application/json",
         ownEcho, toJsonText(ownEcho)},
        {"not a JSON answer", R"({"Request": "getStatus"})", "application/octet-stream", echoed, toJsonText(echoed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.upstream.script({{"HTTP/1.0 200 OK\r\nContent-type: " + c.contentType + "\r\n\r\n" + toJsonText(c.answer), 0ms}});
        auto reply = httpPost(rig.port, "/", c.body, {{"Cookie", "token=" + cookieToken}});
        EXPECT_EQ(reply.body, c.expected);
    }
}

TEST(WebProxy, BodiesThatAreNoObjectPassByteForByte) {
    WebRig rig;
    rig.start();
    LogCapture log;
    // These bodies have no place for a token: invalid JSON, an array, a number, a string, and an
    // object whose byte 0xff is not valid UTF-8. The last one is built with its length of 8,
    // because a plain C string would end at the zero byte.
    const std::vector<std::string> bodies = {"not json at all", R"([{"Request": "getStatus"}])", "42", R"("text")",
                                             "{\"Request\": \"get\xff\"}", std::string("nul\0byte", 8)};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        auto reply = httpPost(rig.port, "/", body, {{"Cookie", "token=" + cookieToken}, {"Content-Type", "text/plain"}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(rig.upstream.lastBody(), body);
    }
    // The action is logged as None when the body yields no object to read it from. An object that
    // merely lacks "Request" is logged with an empty action instead.
    EXPECT_TRUE(log.contains("INFO", "Proxy: action=None, upstream_status=200"));
}

TEST(WebProxy, SendsExactlyTheRelayHeadersWithTheBrowsersAddress) {
    WebRig rig;
    rig.start();
    LogCapture log;
    httpPost(rig.port, "/", R"({"Params": {}})",
             {{"X-Forwarded-For", "10.9.9.9"}, {"X-Real-IP", "10.9.9.9"}, {"Cookie", "token=" + cookieToken},
              {"User-Agent", "browser"}, {"Origin", "http://127.0.0.1:" + std::to_string(rig.port)}},
             "127.0.0.2");
    EXPECT_EQ(rig.upstream.lastHeader("X-Forwarded-For"), "127.0.0.2");
    EXPECT_EQ(rig.upstream.lastHeader("X-Real-IP"), "127.0.0.2");
    // The request named no content type, yet the request port is told that it gets JSON.
    EXPECT_EQ(rig.upstream.lastHeader("Content-Type"), "application/json");
    for (const std::string absent : {"Cookie", "User-Agent", "Origin"}) EXPECT_FALSE(rig.upstream.lastHeader(absent)) << absent;
    // An object without "Request" is relayed and logged with an empty action.
    EXPECT_EQ(lastJson(rig.upstream)["token"], cookieToken);
    EXPECT_TRUE(log.contains("INFO", "Proxy: action=, upstream_status=200"));
}

TEST(WebProxy, AnswerKeepsStatusAndBodyAndLosesTheHeadersOnlyThisServerSets) {
    WebRig rig;
    // The upstream mixes headers that belong to the answer, such as the file name and the caching
    // rule, with headers that only this server may decide: cookies, cross-origin access,
    // connection handling and encoding. The status 500 is relayed like any other and is not turned
    // into the relay's own error text.
    rig.upstream.script({{"HTTP/1.0 500 Internal Server Error\r\n"
                          "Content-type: application/octet-stream\r\n"
                          "Content-Disposition: attachment; filename=\"A.KXN\"\r\n"
                          "Cache-Control: no-store\r\n"
                          "Set-Cookie: token=stolen\r\n"
                          "Access-Control-Allow-Origin: *\r\n"
                          "Connection: keep-alive\r\n"
                          "Content-Encoding: identity\r\n"
                          "X-Content-Type-Options: sniff\r\n"
                          "\r\n"
                          "file bytes",
                          0ms}});
    rig.start();
    auto reply = httpPost(rig.port, "/", R"({"Request": "downloadFile"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "file bytes");
    EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"A.KXN\"");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_TRUE(reply.all("Set-Cookie").empty());
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(reply.header("Content-Encoding"));
    EXPECT_NE(reply.header("Connection"), "keep-alive");
    // The upstream's "sniff" is replaced and not merely dropped, so the browser gets the server's
    // own value.
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
}

TEST(WebProxy, StreamsALongAnswerAsItArrives) {
    WebRig rig;
    // The time-out limits the silence between two pieces, not the whole answer. The five later
    // pieces come 200 ms apart, about 1000 ms in total, which is more than 400 ms, while no single
    // gap reaches it. A limit on the whole transfer would cut this answer off.
    rig.options.relayTimeout = 400ms;
    std::vector<ScriptedUpstream::Piece> pieces = {{"HTTP/1.0 200 OK\r\nContent-type: application/octet-stream\r\n\r\n", 0ms},
                                                   {"first-", 0ms}};
    // Longer in total than the time-out, but never silent for that long.
    for (int i = 0; i < 4; ++i) pieces.push_back({"more-", 200ms});
    pieces.push_back({"last", 200ms});
    rig.upstream.script(pieces);
    rig.start();
    // The raw client is used because the test has to look at the answer while it is still
    // arriving; a helper that returns the finished reply could not show this.
    HttpClient client(rig.port);
    client.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.readUntil("first-", 2s));
    // The first piece is in the browser while the request port still sends.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 700ms);
    auto reply = client.readReply(5s);
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.body, "first-more-more-more-more-last");
}

// Every chunk is a trip through the connection's loop and a packet of its own: an answer that
// arrives at once must not be cut into kilobyte pieces (that cost ms of CPU a request).
TEST(WebProxy, AnAnswerThatArrivesAtOnceGoesOnInLargeChunks) {
    WebRig rig;
    std::string body;
    // The loop is bounded by the size of the body and not by the counter, which only makes the
    // pieces differ. A lost or repeated block would then show in the comparison of the bodies.
    for (int i = 0; body.size() < 256 * 1024; ++i) body += "{\"serial\": " + std::to_string(i) + "}, ";
    rig.upstream.script({{"HTTP/1.0 200 OK\r\nContent-type: application/json\r\n\r\n" + body, 0ms}});
    rig.start();
    HttpClient client(rig.port);
    client.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
    auto reply = client.readReply(5s);
    ASSERT_TRUE(reply.complete);
    ASSERT_EQ(reply.body, body);
    ASSERT_EQ(reply.header("Transfer-Encoding"), "chunked");
    const std::string& raw = client.received();
    // The chunks are counted in the raw bytes, since the parsed reply has them already joined. The
    // search starts behind the blank line that ends the headers.
    std::size_t at = raw.find("\r\n\r\n") + 4;
    std::size_t chunks = 0;
    for (;;) {
        const std::size_t lineEnd = raw.find("\r\n", at);
        // This has to stop the test at once: calculating on with npos would wrap around and send
        // the loop to a wrong place.
        ASSERT_NE(lineEnd, std::string::npos);
        const std::size_t size = std::stoul(raw.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0) break;
        ++chunks;
        // A chunk is its size in hexadecimal, a line end, the data and another line end. For a
        // size line of "10000" the next chunk thus starts 2 + 65536 + 2 bytes after the end of the
        // digits. The size 0 marks the end of the body and is not counted.
        at = lineEnd + 2 + size + 2;
    }
    // Up to 64 KiB a chunk; a few smaller where a read caught the sender mid-way.
    EXPECT_LE(chunks, 16u) << "average chunk " << body.size() / chunks << " B";
}

TEST(WebProxy, SilentOrMissingRequestPortGivesErrorForwardingRequest) {
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "closed port");
        WebRig rig;
        rig.options.relayTimeout = 300ms;
        if (silent) {
            // With an empty script the connection is accepted but nothing is sent, so the relay's
            // time-out of 300 ms has to end the wait. The other branch covers a connection that
            // cannot be made at all; both must look the same to the browser.
            rig.upstream.script({});
        } else {
            const int closed = rig.closedPort;
            rig.sources.requestPort = [closed] { return closed; };
        }
        rig.start();
        LogCapture log;
        auto reply = httpPost(rig.port, "/", R"({"Request": "getStatus"})");
        EXPECT_EQ(reply.status, 500);
        // The browser gets a fixed text, while the reason of the failure goes to the log only.
        EXPECT_EQ(reply.body, "Error forwarding request");
        EXPECT_TRUE(log.contains("ERROR", "Failed to forward POST request: "));
        // A failed relay asks for exactly one pause of a second. The rig records the pauses, which
        // lets the test check the length.
        ASSERT_EQ(rig.pauses.size(), 1u);
        EXPECT_EQ(rig.pauses[0], 1000ms);
    }
}

TEST(WebProxy, RequestPortThatBreaksOffMidAnswerBreaksTheBrowsersAnswerOff) {
    WebRig rig;
    // The header promises 100 bytes but only the 9 of "only part" follow before the upstream
    // closes.
    rig.upstream.script({{"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly part", 0ms}});
    rig.start();
    HttpClient client(rig.port);
    client.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
    auto reply = client.readReply(3s);
    // The status 200 may already be with the browser when the upstream breaks off, so the failure
    // can no longer be reported as an error status. Ending the connection without completing the
    // body is the remaining sign; a properly ended reply would pass off a cut file as a whole one.
    EXPECT_FALSE(reply.complete);
    EXPECT_TRUE(client.ended());
}

TEST(WebProxy, LoginSetsTheSessionCookieOnlyForASuccessfulLogin) {
    struct Case {
        std::string name;
        std::string answer;
        bool cookie;
        std::string logLine;
        std::string pageBody = "";  // "": the answer as it came
    };
    const std::string token = std::string(40, 'a') + std::string(24, '7');
    // A cookie needs status "ok", an object as "Response" and a token that fits into a cookie. An
    // answer that cannot be read this way is logged as an error but still reaches the page
    // unchanged. In the last case the JSON escapes become a real line break after parsing, which
    // would start a new header in Set-Cookie: the token is logged as present, yet no cookie is set
    // and the page does not get it either.
    const std::vector<Case> cases = {
        {"ok with token", R"({"Request": "login", "Status": "ok", "Response": {"token": ")" + token +
                              R"(", "message": "Login successful"}})",
         true, "Proxy login response: Status=ok, has_token=True",
         R"({"Request": "login", "Status": "ok", "Response": {"message": "Login successful"}})"},
        {"wrong password", R"({"Request": "login", "Status": "error", "StatusMessage": "Wrong password"})", false,
         "Proxy login response: Status=error, has_token=False"},
        {"ok without token", R"({"Request": "login", "Status": "ok", "Response": {"message": "?"}})", false,
         "Proxy login response: Status=ok, has_token=False"},
        {"no status", R"({"Request": "login"})", false, "Proxy login response: Status=None, has_token=False"},
        {"not json", "<html>oops</html>", false, "Proxy: failed to parse login response: "},
        {"response no object", R"({"Request": "login", "Status": "ok", "Response": ["x"]})", false,
         "Proxy: failed to parse login response: "},
        {"token a cookie cannot carry", R"({"Request": "login", "Status": "ok", "Response": {"token": "a;b\r\nX: y"}})",
         false, "Proxy login response: Status=ok, has_token=True", R"({"Request": "login", "Status": "ok", "Response": {}})"},
    };
    WebRig rig;
    rig.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script is replaced for each case, so one running server sees the different answers
        // in turn.
        rig.upstream.script({{"HTTP/1.0 200 OK\r\nContent-type: application/json\r\n\r\n" + c.answer, 0ms}});
        LogCapture log;
        auto reply = httpPost(rig.port, "/", R"({"Request": "login", "Params": {"password": "pw"}})");
        // The page's script gets the answer, but never the token that the HttpOnly cookie keeps.
        EXPECT_EQ(reply.body, c.pageBody.empty() ? c.answer : c.pageBody);
        EXPECT_EQ(reply.body.find(token), std::string::npos);
        const auto cookies = reply.all("Set-Cookie");
        if (c.cookie) {
            ASSERT_EQ(cookies.size(), 1u);
            const Headers parts = cookieParts(cookies[0]);
            EXPECT_EQ(parts[0], (std::pair<std::string, std::string>("token", token)));
            // The cookie lives 86400 seconds, one day. WebPagesTest.cpp finds a token invalid one
            // second after that age.
            EXPECT_TRUE(hasPart(parts, "Max-Age", "86400"));
            EXPECT_TRUE(hasPart(parts, "Path", "/"));
            EXPECT_TRUE(hasPart(parts, "SameSite", "Lax"));
            EXPECT_TRUE(hasPart(parts, "HttpOnly", ""));
            // This rig serves plain HTTP, where a browser would not send a Secure cookie back. The
            // TLS test below expects the flag.
            EXPECT_FALSE(hasPart(parts, "Secure", ""));
            EXPECT_TRUE(log.contains("INFO", "HttpOnly token cookie set"));
            // The token is as good as a password while it lives, so no captured log line may
            // contain it; the log says only that there was one.
            for (const auto& line : log.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
        } else {
            EXPECT_TRUE(cookies.empty());
        }
        // Answers that could not be parsed are logged as errors, all others at the level INFO. The
        // start of the expected line tells which applies.
        EXPECT_TRUE(log.contains(c.logLine.starts_with("Proxy: failed") ? "ERROR" : "INFO", c.logLine));
    }
}

TEST(WebProxy, LogoutClearsTheCookieWhateverTheRequestPortAnswers) {
    WebRig rig;
    rig.start();
    for (const auto& answer : {Json{{"Request", "logout"}, {"Status", "ok"}},
                               Json{{"Request", "logout"}, {"Status", "error"}, {"StatusMessage", "Invalid token"}}}) {
        // The refusal comes with status 500, so the cookie must go both when the answer reports an
        // error and when the HTTP status does. Otherwise a browser with an invalid token could not
        // get rid of it by logging out.
        rig.upstream.answerJson(answer, answer["Status"] == "ok" ? 200 : 500);
        auto reply = httpPost(rig.port, "/", R"({"Request": "logout"})", {{"Cookie", "token=" + cookieToken}});
        // The token still goes to the request port with the logout, because clearing the cookie in
        // the browser does not by itself end the session there.
        EXPECT_EQ(lastJson(rig.upstream)["token"], cookieToken);
        const auto cookies = reply.all("Set-Cookie");
        ASSERT_EQ(cookies.size(), 1u);
        const Headers parts = cookieParts(cookies[0]);
        EXPECT_EQ(parts[0], (std::pair<std::string, std::string>("token", "")));
        // A date in the past makes the browser delete the cookie. The path has to equal the one
        // used at login, since browsers keep cookies of the same name under different paths apart.
        EXPECT_NE(cookies[0].find("Expires=Thu, 01 Jan 1970 00:00:00 GMT"), std::string::npos);
        EXPECT_NE(cookies[0].find("HttpOnly"), std::string::npos);
        EXPECT_NE(cookies[0].find("Path=/"), std::string::npos);
    }
}

TEST(WebProxy, PasswordChangeRenewsTheCookieAndKeepsTheNewTokenFromThePage) {
    const std::string fresh = std::string(60, 'f') + "1234";
    struct Case {
        const char* name;
        Json answer;
        bool cookie;
    };
    // Here the new token is a member of the answer itself, not of "Response" as at login. The
    // cookie follows the token and not the status: in the second case the password was changed
    // although the answer says "error", and keeping the old cookie would leave the browser with
    // the wrong token.
    const Case cases[] = {
        {"changed", Json{{"Request", "setNewPassword"}, {"Status", "ok"}, {"token", fresh}}, true},
        {"changed, the event failed",
         Json{{"Request", "setNewPassword"}, {"Status", "error"}, {"StatusMessage", "Error sending change password callback"},
              {"token", fresh}},
         true},
        {"refused", Json{{"Request", "setNewPassword"}, {"Status", "error"}, {"StatusMessage", "Wrong password"}}, false},
        {"a token a cookie cannot carry", Json{{"Request", "setNewPassword"}, {"Status", "ok"}, {"token", "a;b"}}, false},
    };
    WebRig rig;
    rig.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json answer = c.answer;
        // Each answer also echoes the old token from the cookie, so two tokens have to be kept
        // from the page: the new one at the top and the old one in the echo.
        answer["Echo"] = Json{{"Request", "setNewPassword"}, {"token", cookieToken}};
        rig.upstream.answerJson(answer, 200);
        auto reply = httpPost(rig.port, "/", R"({"Request": "setNewPassword", "Params": {"oldPassword": "x"}})",
                              {{"Cookie", "token=" + cookieToken}});
        EXPECT_EQ(lastJson(rig.upstream)["token"], cookieToken);
        const Json shown = parseJson(reply.body);
        // The member is removed even if its value cannot be set as a cookie, as with "a;b". The
        // page then learns the status but not the token.
        EXPECT_FALSE(shown.contains("token"));
        EXPECT_EQ(reply.body.find(cookieToken), std::string::npos) << reply.body;
        EXPECT_EQ(shown["Status"], c.answer["Status"]);
        const auto cookies = reply.all("Set-Cookie");
        if (c.cookie) {
            ASSERT_EQ(cookies.size(), 1u);
            const Headers parts = cookieParts(cookies[0]);
            EXPECT_EQ(parts[0], (std::pair<std::string, std::string>("token", fresh)));
            EXPECT_TRUE(hasPart(parts, "HttpOnly", ""));
        } else {
            EXPECT_TRUE(cookies.empty());
        }
    }
}

TEST(WebProxy, ForeignOriginIsRefusedWithoutReachingTheRequestPort) {
    WebRig rig;
    // The configured host name is accepted as an origin next to the loopback names, whatever name
    // the Host header uses.
    rig.setApp("localHostName", "gateway");
    rig.start();
    const std::string port = std::to_string(rig.port);
    struct Case {
        std::string origin;  // "" none
        std::string host;
        int status;
    };
    // A missing Origin passes, which leaves room for callers that are not browsers. Otherwise
    // scheme, name and port must all be the server's own, with upper and lower case treated alike.
    // "https" on the right port is refused because this rig serves HTTP, and "null" names no
    // origin at all. Agreement between Origin and Host is not enough, as the last two rows show.
    const std::vector<Case> cases = {
        {"", "127.0.0.1:" + port, 200},
        {"http://127.0.0.1:" + port, "127.0.0.1:" + port, 200},
        {"HTTP://LOCALHOST:" + port, "localhost:" + port, 200},
        {"http://evil.example", "127.0.0.1:" + port, 403},
        {"http://127.0.0.1:1", "127.0.0.1:" + port, 403},
        {"https://127.0.0.1:" + port, "127.0.0.1:" + port, 403},
        {"null", "127.0.0.1:" + port, 403},
        {"http://gateway:" + port, "gateway", 200},
        {"http://gateway:" + port, "127.0.0.1:" + port, 200},
        // Port 80 only as the Host header names it: nothing of the service listens there.
        {"http://gateway", "gateway", 403},
        {"http://gateway:80", "gateway", 403},
        {"http://127.0.0.1", "127.0.0.1", 403},
        // A page that rebinds its own name to this machine names itself in both.
        {"http://evil.example:" + port, "evil.example:" + port, 403},
        {"http://evil.example", "evil.example", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + " for " + c.host);
        // The rig is shared by all cases, so the upstream's list keeps growing and only the
        // difference counts: one more request for status 200, none for 403. A refusal sent after
        // relaying would still have started the measurement.
        const auto before = rig.upstream.requests().size();
        Headers headers{{"Host", c.host}};
        if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
        auto reply = httpPost(rig.port, "/", R"({"Request": "startMeasurement"})", headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(rig.upstream.requests().size(), before + (c.status == 200 ? 1 : 0));
    }
}

TEST(WebProxy, RelayOverTlsAcceptsOnlyTheRequestPortsOwnCertificate) {
    WebRig rig;
    // The interface's own certificate is written to the configured paths before the start, so that
    // the server runs with TLS. It is also the one that the relay expects from the request port.
    writeSelfSignedCertificate(rig.options.certPath, rig.options.keyPath);
    // The second certificate is self-signed just like the first. A relay that accepted any
    // self-signed certificate would therefore pass the first case and fail the second.
    writeSelfSignedCertificate(rig.data / "other/cert.pem", rig.data / "other/key.pem");
    rig.options.relayTimeout = 1s;
    rig.start();
    const std::string login = "HTTP/1.0 200 OK\r\n\r\n{\"Status\": \"ok\", \"Response\": {\"token\": \"" + cookieToken + "\"}}";
    struct Case {
        std::string name;
        std::optional<std::filesystem::path> upstreamCert, upstreamKey;
        bool relayed;
    };
    const std::vector<Case> cases = {
        {"the same certificate", rig.options.certPath, rig.options.keyPath, true},
        {"another certificate", rig.data / "other/cert.pem", rig.data / "other/key.pem", false},
        {"no TLS at the request port", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a certificate the upstream speaks plain HTTP. The relay must not fall back to
        // that, because passwords and tokens would then travel unencrypted.
        ScriptedUpstream upstream(c.upstreamCert ? std::optional<ScriptedUpstream::Tls>({*c.upstreamCert, *c.upstreamKey})
                                                 : std::nullopt);
        upstream.script({{login, 0ms}});
        rig.sources.requestPort = [&] { return upstream.port(); };
        // A new server is built for each case after the source of the request port has been
        // pointed to the upstream of that case. The port is asked from the new server, not taken
        // from the rig.
        rig.server = std::make_unique<WebInterfaceServer>(rig.sources, rig.options);
        rig.server->run();
        auto reply = httpPost(*rig.server->port(), "/", R"({"Request": "login"})", {}, "", true);
        if (c.relayed) {
            EXPECT_EQ(reply.status, 200);
            ASSERT_EQ(reply.all("Set-Cookie").size(), 1u);
            // The interface runs with TLS, so the cookie is Secure.
            EXPECT_TRUE(hasPart(cookieParts(reply.all("Set-Cookie")[0]), "Secure", ""));
        } else {
            EXPECT_EQ(reply.status, 500);
            EXPECT_EQ(reply.body, "Error forwarding request");
        }
    }
}

// The real request port behind the relay: it judges the browser by the relayed address.
TEST(WebProxy, RealRequestPortJudgesTheBrowserByItsRelayedAddress) {
    WebRig rig;
    // The interpreter has a single action that needs a token only from callers on another network,
    // and it shares the token store with the web server. That is why a token generated by the rig
    // is valid on both sides of the relay.
    InterpretInterface interpreter(
        [] {
            return InterpretInterface::ActionList{std::make_shared<ProbeAction>(
                "localOnly", EtokenRequireLevel::requireOnAccessPoint,
                [](Request& r, const ActionExtras&) { r.add_to_Response(Json{{"Response", "ran"}}); })};
        },
        rig.tokens);
    // Port 0 lets the system choose a free port. The actual number is known only once the port is
    // listening, so it is read through requestPort.port() afterwards.
    ClientCommunication requestPort(0, interpreter);
    requestPort.initialize();
    // The listening state is polled for at most 200 times 5 ms, about one second, because the port
    // may come up after initialize() has returned.
    for (int i = 0; i < 200 && !requestPort.isListening(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(requestPort.isListening());
    rig.sources.requestPort = [&] { return requestPort.port(); };
    rig.start();

    auto local = parseJson(httpPost(rig.port, "/", R"({"Request": "localOnly"})", {}, "127.0.0.1").body);
    EXPECT_EQ(local["Status"], "ok");
    // Both requests reach the request port over a connection from the relay on this machine. Only
    // the relayed address tells them apart: without it the second caller would count as local too
    // and the action would run without a token.
    auto remote = parseJson(httpPost(rig.port, "/", R"({"Request": "localOnly"})", {}, "127.0.0.2").body);
    EXPECT_EQ(remote["Status"], "error");
    EXPECT_EQ(remote["StatusMessage"], "Invalid or missing token");
    // The same caller with the session cookie of a valid token passes.
    const std::string token = rig.tokens.generate_token();
    auto withCookie =
        parseJson(httpPost(rig.port, "/", R"({"Request": "localOnly"})", {{"Cookie", "token=" + token}}, "127.0.0.2").body);
    EXPECT_EQ(withCookie["Status"], "ok");
    // The request port echoes the request; the token the relay added is not in it.
    ASSERT_TRUE(withCookie.contains("Echo"));
    EXPECT_EQ(withCookie["Echo"], (Json{{"Request", "localOnly"}}));
    requestPort.stop();
}

}  // namespace
}  // namespace tavrix::test
