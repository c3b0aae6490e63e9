// The reference page of the browser interface ("/api") and the README's list of requests
// name every request that the service answers in this build. The table is put together here
// as the service's Manager does: the built-in actions, the update and Wi-Fi actions laid over
// them, then the channel requests that the WebSocket server appends and the topic requests of
// MQTT.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "UserInterface/requests/ActionArray.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/webSocket/WebSocketServer.h"
#include "UserInterface/webSocket/ZorvSocket.h"
#include "foundation/BuildParams.h"
#include "foundation/EventManager.h"
#include "network/Mqtt.h"
#include "requestActions/BuiltinActions.h"
#include "support/TestFolder.h"
#include "upkeep/UpkeepActions.h"
#include "upkeep/updateDownloader.h"

namespace tavrix::test {
namespace {

// The service's action table, built in the service's four steps.
struct ServiceTable {
    std::shared_ptr<EventManager> em = std::make_shared<EventManager>();
    InterpretInterface interpreter{upkeepTable(builtinTable(em), em, updateDownloader::create(*em))};
    ZorvSocket zorv{interpreter};
    std::shared_ptr<WebSocketServer> server = start_websocket_server(zorv);
    Mqtt mq{interpreter};

    ServiceTable() { registerMqttActions(interpreter, mq); }

    std::shared_ptr<const ActionArray> actions() const {
        const auto table = interpreter.actions();
        // Each place that adds to the table has added.
        for (const char* name : {"getVersion", "installUpdate", "checkUpdate", "subscribeChannel", "addMqttTopic"})
            EXPECT_NE(table->find(name), nullptr) << name;
        EXPECT_EQ(table->find("getWifi") != nullptr, !buildParams().alwaysToken);
        return table;
    }
};

const std::filesystem::path source(TAVRIX_SOURCE_DIR);

TEST(WebApiPageTest, NamesEveryRequestOfTheService) {
    ServiceTable service;
    const std::string page = readFile(source / "assets" / "templates" / "api" / "index.html");
    const auto table = service.actions();
    for (const auto& action : table->actions) {
        EXPECT_NE(page.find("<code>" + action->name + "</code>"), std::string::npos)
            << "the reference page lacks the request \"" << action->name << "\"";
    }
}

// Its "Requests" section: one line per file, "- `name`, `name` (a note): src/folder/file.cpp".
TEST(ReadmeRequests, NameEveryRequestOfTheServiceAndTheFileThatServesIt) {
    std::istringstream readme(readFile(source / "README.md"));
    std::map<std::string, std::string> servedBy;
    bool inSection = false;
    const std::regex entry(R"(- (`\w+`(, `\w+`)*)( \([^)]*\))?: (src/\S+\.cpp))");
    const std::regex name(R"(`(\w+)`)");
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("## ", 0) == 0) inSection = line == "## Requests";
        std::smatch m;
        if (!inSection || !std::regex_match(line, m, entry)) continue;
        const std::string names = m[1], file = m[4];
        for (std::sregex_iterator n(names.begin(), names.end(), name), end; n != end; ++n) servedBy[(*n)[1]] = file;
    }
    ASSERT_FALSE(servedBy.empty()) << "no request lines under \"## Requests\"";
    // Every line is true: its file holds the request's name (Wi-Fi lines too, in any build).
    for (const auto& [request, file] : servedBy) {
        const auto path = source / file;
        ASSERT_TRUE(std::filesystem::exists(path)) << request << ": " << file;
        EXPECT_NE(readFile(path).find("\"" + request + "\""), std::string::npos) << request << " is not in " << file;
    }
    // And no request is left out.
    ServiceTable service;
    const auto table = service.actions();
    for (const auto& action : table->actions)
        EXPECT_TRUE(servedBy.count(action->name)) << "the README names no file for \"" << action->name << "\"";
}

}  // namespace
}  // namespace tavrix::test
