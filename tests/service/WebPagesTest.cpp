// GET "/" and GET "/files": the page each kind of caller gets, the variables the pages carry,
// the session cookie cleared for unauthenticated callers, and the what-is-my-IP look-up.
#include <gtest/gtest.h>

#include "WebServerRig.h"
#include "service/web/WebTemplate.h"
#include "sessions/Device.h"
#include "support/SessionTestPeers.h"
#include "support/LogCapture.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;

// Which template a page was rendered from.
std::string pageKind(const HttpReply& reply) {
    // Each template is known by its literal title, so a changed title turns the result into "?"
    // and the expectations that compare kinds fail. The dash is part of the text and has to match
    // the template's bytes.
    if (reply.body.find("<title>Tavrix – Live</title>") != std::string::npos) return "index";
    if (reply.body.find("<title>Tavrix – Files</title>") != std::string::npos) return "files";
    if (reply.body.find("<title>Tavrix – Log in</title>") != std::string::npos) return "login";
    if (reply.body.find("<title>Tavrix – Starting</title>") != std::string::npos) return "loading";
    return "?";
}

// A cleared cookie is one sent again with an empty value: "token=; Path=/" matches, while
// "token=abc; Path=/" does not. The reply may carry several Set-Cookie headers, so they are
// searched one by one.
bool clearsCookie(const HttpReply& reply) {
    for (const auto& c : reply.all("Set-Cookie"))
        if (c.starts_with("token=;")) return true;
    return false;
}

TEST(WebPages, LoadingPageUntilTheStartUpHasFinished) {
    WebRig rig;
    // The argument false holds the server in the state before its start-up has finished. The
    // caller address below is the one that gets the login page in the later tests, so the loading
    // page must win over the choice by caller.
    rig.start(false);
    LogCapture log;
    for (const std::string target : {"/", "/files"}) {
        auto reply = httpGet(rig.port, target, {}, "127.0.0.2");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(pageKind(reply), "loading") << target;
        // The version stands in the page as HTML text, so the search uses its escaped form. The
        // raw constant would not be found if it held a character such as "&".
        EXPECT_NE(reply.body.find(WebTemplate::escapeHtml(constants().tavrixVersion)), std::string::npos);
        EXPECT_TRUE(reply.all("Set-Cookie").empty());
    }
    // A loading page is answered before the caller is classified, and so neither the address line
    // is logged nor a cookie cleared.
    EXPECT_FALSE(log.contains("INFO", "request.remote_addr"));
    // The relay works before the pages are ready.
    EXPECT_EQ(httpPost(rig.port, "/", R"({"Request": "getVersion"})").status, 200);
}

TEST(WebPages, PageByCallerClass) {
    struct Case {
        std::string name;
        std::string from;
        bool validCookie;
        bool disabledExternalLogin;
        std::string gatewaySerial;
        std::string clientType;
        std::string mainPage, filesPage;
    };
    // Two rows show rules that are easy to break. With the external login switched off, a caller
    // from elsewhere is a "hotspot" that sees the main page but still has to log in for the files.
    // With a valid session the same address counts as "local" and gets both.
    const std::vector<Case> cases = {
        {"this machine", "127.0.0.1", false, false, "", "local", "index", "files"},
        {"own LAN address", "127.0.0.3", false, false, "", "local", "index", "files"},
        {"another network", "127.0.0.2", false, false, "", "remote", "login", "login"},
        {"another network, login switched off", "127.0.0.2", false, true, "", "hotspot", "index", "login"},
        {"another network with a session", "127.0.0.2", true, false, "", "local", "index", "files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebRig rig;
        // This machine's LAN address, as the outgoing interface would give it.
        rig.options.localAddress = [] { return std::string("127.0.0.3"); };
        rig.options.gatewaySerial = c.gatewaySerial;
        rig.setApp("disabledExternalLogin", c.disabledExternalLogin);
        rig.start();
        Headers headers;
        // The token comes from the rig's own token store, which is what makes the session valid.
        // Any other string would count as an unknown cookie.
        if (c.validCookie) headers.emplace_back("Cookie", "token=" + rig.tokens.generate_token());
        LogCapture log;
        auto main = httpGet(rig.port, "/", headers, c.from);
        auto files = httpGet(rig.port, "/files", headers, c.from);
        EXPECT_EQ(pageKind(main), c.mainPage);
        EXPECT_EQ(pageKind(files), c.filesPage);
        EXPECT_TRUE(log.contains("INFO", "request.remote_addr " + c.from));
        // The end of the log line is the same for both pages. The fourth case, for example, gives
        // ", has_cookie_token=False, token_valid=False, disabled_external_login=True". The first
        // two values agree in this table because a case sends either a valid token or none.
        const std::string tail = ", has_cookie_token=" + std::string(c.validCookie ? "True" : "False") +
                                 ", token_valid=" + (c.validCookie ? "True" : "False") +
                                 ", disabled_external_login=" + (c.disabledExternalLogin ? "True" : "False");
        EXPECT_TRUE(log.contains("INFO", "GET /: client_type=" + c.clientType + tail));
        EXPECT_TRUE(log.contains("INFO", "GET /files: client_type=" + c.clientType + tail));
        // The login page carries no client_type, so the value can be compared only where the main
        // page was served.
        if (c.mainPage == "index") {
            EXPECT_EQ(pageDataOf(main.body)["client_type"], c.clientType);
        }
        // The cookie is cleared where an unauthenticated caller gets the main content only.
        EXPECT_EQ(clearsCookie(main), c.mainPage == "index" && !c.validCookie);
        // The two pages are judged separately. In the "hotspot" case the main page clears the
        // cookie, but the files request ends at the login page and leaves it alone.
        EXPECT_EQ(clearsCookie(files), c.filesPage == "files" && !c.validCookie);
    }
}

TEST(WebPages, ExpiredOrUnknownCookieCountsAsNoSession) {
    WebRig rig;
    rig.start();
    const std::string token = rig.tokens.generate_token();
    // The token is made first and the rig's clock is then moved by 86401 seconds, one second more
    // than a day, so the token is known but too old. No real waiting is needed.
    rig.now += 86401;
    LogCapture log;
    auto local = httpGet(rig.port, "/", {{"Cookie", "token=" + token}}, "127.0.0.1");
    EXPECT_EQ(pageKind(local), "index");
    EXPECT_FALSE(pageDataOf(local.body)["session_authenticated"].get<bool>());
    EXPECT_TRUE(clearsCookie(local));
    EXPECT_TRUE(log.contains("INFO", "removing invalid token"));
    // A caller from elsewhere gets the login page, and its cookie is left alone.
    auto remote = httpGet(rig.port, "/", {{"Cookie", "token=" + std::string(64, 'f')}}, "127.0.0.2");
    EXPECT_EQ(pageKind(remote), "login");
    EXPECT_TRUE(remote.all("Set-Cookie").empty());
}

TEST(WebPages, MainPageCarriesEveryVariableSafely) {
    WebRig rig;
    rig.options.gatewaySerial = "HB642-0042";
    rig.sources.websocketPort = [] { return std::optional<int>(8123); };
    useShippedSubtypeMap();
    auto first = std::make_shared<Device>(std::make_shared<ModelLink>(SimulatedMeterSettings{}), "677");
    // The same device is listed twice on purpose: initial_device_count is the length of the list,
    // here 2, and not the number of distinct devices.
    rig.sources.meters = [first] { return std::vector<std::shared_ptr<Device>>{first, first}; };
    // A setting that tries to end the script element and a text outside ASCII.
    rig.settings.edit([](Json& tree) { tree["ui"]["note"] = "</script><script>alert(1)</script> \u00e9\u2028"; });
    ScriptedUpstream whatIsMyIp;
    // The look-up service answers with the bare address as its body and no headers, and that text
    // becomes public_ip unchanged.
    whatIsMyIp.script({{"HTTP/1.0 200 OK\r\n\r\n203.0.113.7", 0ms}});
    rig.setApp("publicIpUrl", "http://127.0.0.1:" + std::to_string(whatIsMyIp.port()) + "/");
    rig.start();
    const std::string token = rig.tokens.generate_token();
    auto reply = httpGet(rig.port, "/", {{"Cookie", "token=" + token}});
    ASSERT_EQ(pageKind(reply), "index");
    // The raw page must not contain the text that closes the script element, while the comparison
    // of config["ui"]["note"] further down demands the original text after decoding. Together they
    // require an escaping that loses nothing.
    EXPECT_EQ(reply.body.find("</script><script>alert"), std::string::npos);
    const Json data = pageDataOf(reply.body);
    const std::vector<std::string> names = {"public_ip", "port", "request_ip", "version", "config", "client_type",
                                            "session_authenticated", "nowifi", "serial", "initial_device_count",
                                            "websocketPort"};
    for (const auto& name : names) EXPECT_TRUE(data.contains(name)) << name;
    EXPECT_EQ(data["public_ip"], "203.0.113.7");
    // The port given to the page is that of the request port, here the scripted upstream, and not
    // the port that served the page.
    EXPECT_EQ(data["port"], rig.upstream.port());
    EXPECT_EQ(data["request_ip"], "127.0.0.1");
    EXPECT_EQ(data["version"], constants().tavrixVersion);
    EXPECT_EQ(data["config"], rig.settings.getAll());
    EXPECT_EQ(data["config"]["ui"]["note"], "</script><script>alert(1)</script> \u00e9\u2028");
    EXPECT_EQ(data["client_type"], "local");
    EXPECT_EQ(data["session_authenticated"], true);
    EXPECT_EQ(data["nowifi"], true);
    EXPECT_EQ(data["serial"], "HB642-0042");
    EXPECT_EQ(data["initial_device_count"], 2);
    EXPECT_EQ(data["websocketPort"], 8123);
    EXPECT_TRUE(reply.all("Set-Cookie").empty());
}

TEST(WebPages, LookUpFailuresStillServeTheMainPage) {
    struct Case {
        std::string name;
        // The address is computed by a function because the closed port belongs to the rig of the
        // case, which does not exist yet when the table is built.
        std::function<std::string(WebRig&, ScriptedUpstream&)> url;
    };
    ScriptedUpstream silent;
    // An empty script gives no answer at all, so only the look-up's time-out can end that case.
    silent.script({});
    const std::vector<Case> cases = {
        {"closed port", [](WebRig& rig, ScriptedUpstream&) { return "http://127.0.0.1:" + std::to_string(rig.closedPort) + "/"; }},
        {"no answer in time", [](WebRig&, ScriptedUpstream& s) { return "http://127.0.0.1:" + std::to_string(s.port()) + "/"; }},
        {"a scheme that is no web service", [](WebRig&, ScriptedUpstream&) { return std::string("file:///etc/hostname"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebRig rig;
        // The short time-out keeps the silent case quick. The page waits for the look-up to end
        // before it is complete, since public_ip is part of it.
        rig.options.publicAddressTimeout = 300ms;
        rig.setApp("publicIpUrl", c.url(rig, silent));
        rig.sources.websocketPort = [] { return std::optional<int>(); };
        // This source throws instead of returning an empty list. The page must still be served and
        // report 0 devices, just as a missing websocket port becomes null.
        rig.sources.meters = []() -> std::vector<std::shared_ptr<Device>> { throw std::logic_error("no device manager"); };
        rig.start();
        LogCapture log;
        auto reply = httpGet(rig.port, "/");
        ASSERT_EQ(pageKind(reply), "index");
        const Json data = pageDataOf(reply.body);
        EXPECT_TRUE(data["public_ip"].is_null());
        EXPECT_TRUE(data["websocketPort"].is_null());
        EXPECT_EQ(data["initial_device_count"], 0);
        EXPECT_TRUE(log.contains("ERROR", "Error getting IP"));
    }
}

TEST(WebPages, FilesAndLoginPagesCarryTheirVariables) {
    WebRig rig;
    rig.sources.websocketPort = [] { return std::optional<int>(8124); };
    rig.start();
    auto files = httpGet(rig.port, "/files");
    ASSERT_EQ(pageKind(files), "files");
    const Json f = pageDataOf(files.body);
    // The whole object is compared, not single members, so a further setting that slips into the
    // files page makes the test fail. No serial was given to this rig, which is why the page says
    // "UNKNOWN".
    EXPECT_EQ(f, (Json{{"port", rig.upstream.port()},
                       {"version", constants().tavrixVersion},
                       {"websocketPort", 8124},
                       {"client_type", "local"},
                       {"serial", "UNKNOWN"},
                       {"session_authenticated", false},
                       // The theme alone of the settings.
                       {"config", {{"ui", {{"darkMode", false}}}}}}));
    // A caller who has not logged in learns just these three values: the serial, the settings and
    // the client type must stay out of the login page.
    auto login = httpGet(rig.port, "/", {}, "127.0.0.2");
    ASSERT_EQ(pageKind(login), "login");
    EXPECT_EQ(pageDataOf(login.body),
              (Json{{"port", rig.upstream.port()}, {"version", constants().tavrixVersion}, {"nowifi", true}}));
}

}  // namespace
}  // namespace tavrix::test
