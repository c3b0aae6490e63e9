// The reference page of the browser interface ("/api") names every request that the service
// answers in this build. The table is put together here as the service's Manager does: the
// built-in actions, the update and Wi-Fi actions laid over them, then the channel requests
// that the WebSocket server appends and the topic requests of MQTT.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "UserInterface/InterpretInterface.h"
#include "UserInterface/WebSocketServer.h"
#include "UserInterface/ZorvSocket.h"
#include "foundation/BuildParams.h"
#include "foundation/EventManager.h"
#include "network/Mqtt.h"
#include "requestActions/BuiltinActions.h"
#include "support/TestFolder.h"
#include "upkeep/UpkeepActions.h"
#include "upkeep/updateDownloader.h"

namespace tavrix::test {
namespace {

TEST(WebApiPageTest, NamesEveryRequestOfTheService) {
    auto em = std::make_shared<EventManager>();
    InterpretInterface interpreter(upkeepTable(builtinTable(em), em, updateDownloader::create(*em)));
    ZorvSocket zorv(interpreter);
    const auto server = start_websocket_server(zorv);
    Mqtt mq(interpreter);
    registerMqttActions(interpreter, mq);

    const std::string page =
        readFile(std::filesystem::path(TAVRIX_SOURCE_DIR) / "assets" / "templates" / "api" / "index.html");
    const auto table = interpreter.actions();
    // Each place that adds to the table has added.
    for (const char* name : {"getVersion", "installUpdate", "checkUpdate", "subscribeChannel", "addMqttTopic"})
        ASSERT_NE(table->find(name), nullptr) << name;
    EXPECT_EQ(table->find("getWifi") != nullptr, !buildParams().alwaysToken);
    for (const auto& action : table->actions) {
        EXPECT_NE(page.find("<code>" + action->name + "</code>"), std::string::npos)
            << "the reference page lacks the request \"" << action->name << "\"";
    }
}

}  // namespace
}  // namespace tavrix::test
