// The WebSocket channel requests on the built service: the channel it restores at start-up,
// a connection moved into it, the request port's refusal, and a deletion that outlasts a
// restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/JsonText.h"
#include "support/ServiceProcess.h"
#include "support/WebSocketTestClient.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::ServiceProcess;
using test::WebSocketTestClient;
using test::WsMessage;

// Reads the connection's messages until one answers the request `name` (channel rounds and
// pushes in between are passed over); null when none comes.
Json nextAnswerTo(WebSocketTestClient& client, const std::string& name) {
    for (int i = 0; i < 20; ++i) {
        WsMessage m = client.receive(5s);
        if (m.kind == WsMessage::Kind::CLOSED || m.kind == WsMessage::Kind::TIMEOUT) break;
        if (m.kind != WsMessage::Kind::TEXT) continue;
        Json message = parseJson(m.data);
        if (message.is_object() && message.value("Request", Json()) == name) return message;
    }
    return nullptr;
}

Json askOver(WebSocketTestClient& client, const Json& request) {
    client.sendText(toJsonText(request));
    return nextAnswerTo(client, request["Request"].get<std::string>());
}

TEST(ChannelActionsE2E, RestoredChannelIsListedJoinedAndDeletedForGood) {
    const int wsPort = test::freeTcpPort();
    ServiceProcess::Options options;
    options.settings = Json{{"wsEnabled", true}, {"wsPort", wsPort}, {"echo", false}, {"activeUI", false}, {"kelvora", false}};
    ServiceProcess service(TAVRIX_EXECUTABLE, options);
    // The older single-channel form of the channel store.
    const auto store = service.folder() / "websocketConfig.json";
    test::writeFile(store, R"({"Requests": [{"Request": "getVersion", "Interval": 1000}]})");
    service.start();

    WebSocketTestClient client;
    ASSERT_TRUE(client.connect(wsPort)) << client.error();
    Json list = askOver(client, Json{{"Request", "getChannelList"}});
    EXPECT_EQ(toJsonText(list), R"({"Request": "getChannelList", "Status": "ok", "Response": )"
                                R"([{"Requests": [{"Request": "getVersion", "Interval": 1000}], "Channel": "main"}]})");

    Json joined = askOver(client, Json{{"Request", "subscribeChannel"}, {"Params", {{"channel", "main"}}}});
    EXPECT_EQ(toJsonText(joined), R"({"Request": "subscribeChannel", "Status": "ok"})");
    EXPECT_EQ(nextAnswerTo(client, "getVersion").value("Status", ""), "ok") << "the channel's rounds reach it";

    const Json deletion{{"Request", "deleteChannel"}, {"Params", {{"channel", "main"}}}};
    Json overHttp = parseJson(
        test::answerBody(test::rawExchange(service.tcpPort(), test::postRequest(toJsonText(deletion))).bytes));
    EXPECT_EQ(overHttp.value("StatusMessage", ""), "Request is websocket only");

    Json done = askOver(client, deletion);
    EXPECT_EQ(done["Response"], Json({{"message", "The channel has been deleted successfully"}}));
    EXPECT_EQ(client.receive(1200ms).kind, WsMessage::Kind::TIMEOUT) << "no rounds after the deletion";
    EXPECT_EQ(parseJson(test::readFile(store)), Json({{"version", "1.0.0"}}));

    ASSERT_EQ(service.stop(), 0);
    std::filesystem::remove(service.folder() / "logs" / "debug.log");  // start() waits for a new ready line
    service.start();
    WebSocketTestClient again;
    ASSERT_TRUE(again.connect(wsPort)) << again.error();
    EXPECT_EQ(askOver(again, Json{{"Request", "getChannelList"}})["Response"], Json::array());
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace tavrix
