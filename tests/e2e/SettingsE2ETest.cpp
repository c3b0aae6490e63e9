// "setConfig" on the built service: the running services follow the new settings at once, and
// the settings file keeps them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/Eventually.h"
#include "foundation/JsonText.h"
#include "support/ServiceProcess.h"
#include "support/TestFolder.h"
#include "support/WebSocketTestClient.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::ServiceProcess;
using test::WebSocketTestClient;
using test::WsMessage;

using test::eventually;

// The answer of the request port at `port`; {"Status": "no answer"} when nothing listens there.
Json ask(int port, const Json& request) {
    try {
        std::string body = test::answerBody(test::rawExchange(port, test::postRequest(toJsonText(request))).bytes);
        return body.empty() ? Json{{"Status", "no answer"}} : parseJson(body);
    } catch (const std::runtime_error&) {
        return Json{{"Status", "no answer"}};
    }
}

Json setConfig(int port, const Json& app, bool reload = false) {
    Json request{{"Request", "setConfig"}, {"Params", {{"app", app}}}};
    if (reload) request["Reload"] = true;
    return ask(port, request);
}

bool answersOn(int port) { return ask(port, Json{{"Request", "getVersion"}})["Status"] == "ok"; }

bool webSocketOpensOn(int port) {
    WebSocketTestClient probe;
    return probe.connect(port);
}

const Json ok{{"Request", "setConfig"}, {"Status", "ok"}};

TEST(SettingsE2E, TheRunningServiceFollowsSetConfig) {
    const int wsPort = test::freeTcpPort();
    ServiceProcess service(TAVRIX_EXECUTABLE, {.settings = {{"activeUI", false}, {"wsEnabled", true},
                                                            {"wsPort", wsPort}, {"echo", false}},
                                               .environment = {}});
    service.start();

    // A channel subscriber is told to reload its interface.
    WebSocketTestClient subscriber;
    ASSERT_TRUE(subscriber.connect(wsPort)) << subscriber.error();
    subscriber.sendText(R"({"Requests": [], "Channel": "x"})");
    ASSERT_TRUE(subscriber.receive(5s).isText(
        R"({"Channel": "x", "Status": "ok", "Response": {"message": "Configuration applied successfully"}})"));
    EXPECT_EQ(ask(service.tcpPort(), Json{{"Request", "setConfig"}, {"Params", Json::object()}, {"Reload", true}}), ok);
    EXPECT_TRUE(subscriber.receive(5s).isText(R"({"Request": "reloadUI", "Status": "ok"})"));

    // The request port moves; the answer still comes over the old port's connection.
    const int oldPort = service.tcpPort();
    const int newPort = test::freeTcpPort();
    EXPECT_EQ(setConfig(oldPort, {{"tcpPort", newPort}}), ok);
    EXPECT_TRUE(eventually([&] { return answersOn(newPort); }, 10s, 50ms));
    EXPECT_FALSE(answersOn(oldPort));

    // The WebSocket listener closes, and opens again on its port.
    EXPECT_EQ(setConfig(newPort, {{"wsEnabled", false}}), ok);
    EXPECT_TRUE(eventually([&] { return subscriber.receive(1s).kind == WsMessage::Kind::CLOSED; }, 10s, 50ms));
    EXPECT_TRUE(eventually([&] { return !webSocketOpensOn(wsPort); }, 10s, 50ms));
    EXPECT_EQ(setConfig(newPort, {{"wsEnabled", true}}), ok);
    EXPECT_TRUE(eventually([&] { return webSocketOpensOn(wsPort); }, 10s, 50ms));

    // A value the service could not start with again is refused and changes nothing.
    Json refused = setConfig(newPort, {{"tcpPort", "8000"}});
    EXPECT_EQ(refused["StatusMessage"], "\"tcpPort\" must be a whole number from 1 to 65535");
    EXPECT_TRUE(answersOn(newPort));

    Json saved = parseJson(test::readFile(service.folder() / "config.json"));
    EXPECT_EQ(saved["app"]["tcpPort"], newPort);
    EXPECT_EQ(saved["app"]["wsEnabled"], true);
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace tavrix
