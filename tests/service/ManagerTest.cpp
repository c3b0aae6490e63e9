/*
 * Runs a whole Manager in the test process and talks to it both directly and over its TCP request
 * port. The fixture writes a free port into the shared configuration and then builds the Manager;
 * a test calls _init() with a LineCollector, which gathers the start-up lines, and may then change
 * the configuration and trigger an event to make the Manager act on it. Since serving may begin a
 * little after _init() or an event returns, tests poll the port before they rely on it.
 */
#include "service/Manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "Measurement/LastValueContainer.h"
#include "UserInterface/requestPort/ClientCommunication.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/TokenManager.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/EventManager.h"
#include "foundation/NotifierInterface.h"
#include "support/LogCapture.h"
#include "support/ServiceProcess.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

class LineCollector : public NotifierInterface {
public:
    void addMessage(const std::string& m) override { lines.push_back(m); }
    std::vector<std::string> lines;
};

// Searches the raw bytes for the status text, so the space after the colon counts: an answer
// written without it would read as not served.
bool servesVersion(int port) {
    auto answer = test::rawExchange(port, test::postRequest(R"({"Request": "getVersion"})"));
    return answer.bytes.find("\"Status\": \"ok\"") != std::string::npos;
}

// Up to 300 tries with 10 ms between them, so about 3 s plus the time of the exchanges. An
// exception, such as a refused connection, counts as not serving yet. FAIL() leaves this helper
// alone; the calling test goes on.
void waitUntilServing(int port) {
    for (int i = 0; i < 300; ++i) {
        try {
            if (servesVersion(port)) return;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "port " << port << " is not served";
}

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = test::freeTcpPort();
        config().edit([&](Json& tree) {
            tree["app"]["tcpPort"] = port;
            tree["app"]["disabledExternalLogin"] = false;
            // The web interface has tests of its own; here it would only add status lines.
            tree["app"]["activeUI"] = false;
        });
        // Built after the configuration is edited, so that it cannot see the earlier port or
        // switches. The optional lets SetUp() delay the construction until then.
        manager.emplace(Manager::Options{.readyWait = 0ms});
    }
    int port = 0;
    LineCollector lines;
    std::optional<Manager> manager;
};

TEST_F(ManagerTest, StartUpPostsItsLinesAndServesTheRequestPort) {
    EXPECT_EQ(manager->tcp_port(), std::nullopt);
    EXPECT_EQ(manager->client_comp(), nullptr);
    manager->_init(lines);
    // The test process has no shipped version ("---"): the update status cannot be had, and
    // nothing is fetched for it.
    EXPECT_EQ(lines.lines, (std::vector<std::string>{"Tavrix is starting...",
                                                     "Tavrix version: " + constants().tavrixVersion,
                                                     "Unable to check for updates", "Tavrix is ready!"}));
    EXPECT_EQ(manager->tcp_port(), port);
    EXPECT_EQ(manager->flaskAddress(), std::nullopt);
    EXPECT_EQ(manager->lastval(), &LastValueContainer::instance());
    waitUntilServing(port);

    Request request(Json{{"Request", "getVersion"}});
    EXPECT_EQ(manager->interpret_Request(request).get_response()["Status"], "ok");
}

TEST_F(ManagerTest, RestartTcpMovesTheRequestPortButNotTheStartUpPort) {
    manager->_init(lines);
    waitUntilServing(port);
    int newPort = test::freeTcpPort();
    config().edit([&](Json& tree) { tree["app"]["tcpPort"] = newPort; });
    // Editing the setting is not what this test relies on to move the port: the event follows it,
    // and the new number must be in place by then.
    manager->em()->trigger(EventName::RESTART_TCP);
    waitUntilServing(newPort);
    EXPECT_EQ(manager->client_comp()->port(), newPort);
    // The two numbers part here: client_comp() gives the port now served, while tcp_port() keeps
    // the one chosen in _init().
    EXPECT_EQ(manager->tcp_port(), port);
}

TEST_F(ManagerTest, TheExternalLoginEventRebuildsTheTableAndKeepsAppendedActions) {
    manager->_init(lines);
    auto interpreter = manager->interpretInterface();
    // Holding the old action keeps its address in use, so the rebuilt one cannot land on it and
    // the inequality below proves a new object.
    auto before = interpreter->find("getVersion");
    class Appended : public Action {
    public:
        Appended() : Action("Appended") { name = "appended"; }
    };
    auto appended = std::make_shared<Appended>();
    interpreter->append(appended);
    manager->em()->trigger(EventName::EXTERNAL_TOKEN_REQ_CHANGE);
    EXPECT_NE(interpreter->find("getVersion"), before);
    EXPECT_EQ(interpreter->find("appended"), appended);
}

TEST_F(ManagerTest, LogDownloadRule) {
    std::string token = TokenManager::instance().generate_token();
    struct Case {
        const char* ip;
        bool validToken;
        bool disabledExternalLogin;
        bool allowed;
    };
    // A loopback address passes even with a bad token. Another address needs a valid token unless
    // disabledExternalLogin is set, and an empty address is treated like an outside one.
    const Case cases[] = {
        {"127.0.0.1", false, false, true},
        {"203.0.113.4", false, false, false},
        {"203.0.113.4", true, false, true},
        {"203.0.113.4", false, true, true},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        config().edit([&](Json& tree) { tree["app"]["disabledExternalLogin"] = c.disabledExternalLogin; });
        auto [allowed, reason] = manager->validate_log_download(c.ip, c.validToken ? token : "not-a-token");
        EXPECT_EQ(allowed, c.allowed);
        EXPECT_EQ(reason, c.allowed ? "" : "Invalid or missing token");
    }
}

TEST_F(ManagerTest, AnUnusablePortSettingStartsOnTheBuiltInPort) {
    // Once a reason to stop the start-up, a port written as text now gives the built-in one.
    config().edit([](Json& tree) { tree["app"]["tcpPort"] = "not a port"; });
    test::LogCapture log;
    ASSERT_NO_THROW(manager->_init(lines));
    // ASSERT, because back() on an empty list in the next line would be undefined.
    ASSERT_EQ(lines.lines.size(), 4u);
    EXPECT_EQ(lines.lines.back(), "Tavrix is ready!");
    ASSERT_TRUE(manager->tcp_port().has_value());
    // The exact port cannot be fixed here, as another program may hold the built-in one; so the
    // test takes the number from the Manager and checks that it is served.
    EXPECT_GE(*manager->tcp_port(), 8000) << "the built-in port, or the next free one";
    EXPECT_NE(manager->client_comp(), nullptr);
    waitUntilServing(*manager->tcp_port());
    bool warned = false;
    for (const auto& m : log.messages("WARNING")) warned = warned || m.starts_with("Setting tcpPort has an unusable value");
    EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tavrix
