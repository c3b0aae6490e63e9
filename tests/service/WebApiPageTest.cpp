// The reference page of the browser interface ("/api") names every request that the service
// answers: the built-in table and the channel requests that the WebSocket server adds.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "UserInterface/InterpretInterface.h"
#include "UserInterface/WebSocketServer.h"
#include "UserInterface/ZorvSocket.h"
#include "foundation/EventManager.h"
#include "requestActions/BuiltinActions.h"
#include "support/TestFolder.h"

namespace tavrix::test {
namespace {

TEST(WebApiPageTest, NamesEveryRequestOfTheService) {
    InterpretInterface interpreter(builtinTable(std::make_shared<EventManager>()));
    ZorvSocket zorv(interpreter);
    const auto server = start_websocket_server(zorv);

    const std::string page =
        readFile(std::filesystem::path(TAVRIX_SOURCE_DIR) / "assets" / "templates" / "api" / "index.html");
    const auto table = interpreter.actions();
    ASSERT_NE(table->find("subscribeChannel"), nullptr) << "the WebSocket server added no channel requests";
    for (const auto& action : table->actions) {
        EXPECT_NE(page.find("<code>" + action->name + "</code>"), std::string::npos)
            << "the reference page lacks the request \"" << action->name << "\"";
    }
}

}  // namespace
}  // namespace tavrix::test
