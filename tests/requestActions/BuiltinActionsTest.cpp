/*
 * Puts the table from builtinTable behind an InterpretInterface and sends requests through it, so
 * that look-up by name, access and answer are checked together. Two tests build the table from an
 * event bus alone; the third also hands it the sources of a LiveRig, so that meter requests have
 * an attached meter to work on. Each test has a table and an interpreter of its own, while
 * config() is shared by the whole process.
 */
#include "requestActions/BuiltinActions.h"

#include <gtest/gtest.h>

#include "UserInterface/requests/InterpretInterface.h"
#include "foundation/EventManager.h"
#include "UserInterface/requests/Request.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "requestActions/LiveActionRig.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

TEST(BuiltinActions, GetVersionAnswersEveryCallerWithTheVersion) {
    // The answers are compared below as whole texts, which leave no room for the parameters that
    // were sent.
    config().edit([](Json& tree) { tree["app"]["echo"] = false; });
    test::LogCapture log;
    InterpretInterface interpreter(builtinTable(std::make_shared<EventManager>()));
    // An outside address, this machine and a caller without an address: none of them sends a
    // token, and all three must get the same text.
    for (const std::optional<std::string>& caller : {std::optional<std::string>("203.0.113.1"),
                                                      std::optional<std::string>("127.0.0.1"),
                                                      std::optional<std::string>()}) {
        Request request(Json{{"Request", "getVersion"}, {"Params", {{"ignored", 1}}}}, caller);
        interpreter.interpret_Request(request);
        EXPECT_EQ(toJsonText(request.get_response()),
                  toJsonText(Json{{"Request", "getVersion"},
                                  {"Status", "ok"},
                                  {"Response", {{"version", constants().tavrixVersion}}}}));
    }
    // The capture is opened before the table is built, otherwise the line about the creation would
    // be missed.
    EXPECT_TRUE(log.contains("INFO", "getVersion execute"));
    EXPECT_TRUE(log.contains("INFO", "Action getVersion created"));
}

TEST(BuiltinActions, WifiRequestsAreUnknownInTheDefaultBuild) {
    InterpretInterface interpreter(builtinTable(std::make_shared<EventManager>()));
    for (const char* name : {"setWifi", "getWifi"}) {
        // A local caller, so the refusal cannot be about a token.
        Request request(Json{{"Request", name}}, "127.0.0.1");
        interpreter.interpret_Request(request);
        EXPECT_EQ(request.get_response()["StatusMessage"], "Unknown command") << name;
    }
}

// Without a device manager (a harness, a tool) the table's meter actions work on the registry
// and store they are given instead of failing at the look-up of the service's own.
TEST(BuiltinActions, MeterActionsUseTheSourcesTheTableIsGiven) {
    test::LiveRig rig;
    rig.attach("677", "12345");
    InterpretInterface interpreter(builtinTable(std::make_shared<EventManager>(), rig.sources()));
    const Json devices{{"devices", Json::array({"12345"})}};
    for (const char* name : {"getStatus", "getResults", "getSpectrumResults", "getResultsHistory",
                             "getSpectrumHistory", "getSetup", "startMeasurement", "stopMeasurement",
                             "getFileList", "eraseDisk"}) {
        Request request(test::request(name, devices), std::string("127.0.0.1"));
        request.disableEcho();
        interpreter.interpret_Request(request);
        const std::string answer = toJsonText(request.get_response());
        // Only the general failure text is searched for: an action that answers with an ordinary
        // error of its own still passes.
        EXPECT_EQ(answer.find(test::unhandled), std::string::npos) << name << ": " << answer;
    }
    Request status(test::request("getStatus", devices), std::string("127.0.0.1"));
    interpreter.interpret_Request(status);
    EXPECT_NE(toJsonText(status.get_response()).find("12345"), std::string::npos);
}

}  // namespace
}  // namespace tavrix
