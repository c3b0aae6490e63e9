/*
 * Checks who may run an action and how an action is found by its name. FunctionRequirements turns
 * the level, the websocket rule, the caller's address, token and channel, and the external-login
 * setting into a refusal text or none. An Action holds such requirements, and ActionArray looks
 * actions up in list order by their current or older names. Most decisions go through outcome()
 * with all inputs given; one test instead edits the shared config and puts the value back at its
 * end.
 */
#include <gtest/gtest.h>

#include "UserInterface/requests/Action.h"
#include "UserInterface/requests/ActionArray.h"
#include "UserInterface/requests/FunctionRequirements.h"
#include "support/ProbeAction.h"
#include "foundation/Config.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using Level = EtokenRequireLevel;

const std::string local = "127.0.0.1";
const std::string remote = "203.0.113.9";
const std::string websocketOnly = "Request is websocket only";
const std::string badToken = "Invalid or missing token";

using test::ProbeAction;

std::shared_ptr<ProbeAction> named(std::string requestName, std::vector<std::string> older = {}) {
    return std::make_shared<ProbeAction>(std::move(requestName), Level::requireOnWifi, ProbeAction::Body{},
                                         std::move(older));
}

// The outcome as a text: "" when allowed, else the refusal.
std::string outcome(Level level, bool wsOnly, const std::string& ip, bool token, bool overWebsocket, bool trusted,
                    std::optional<bool> disabledExternalLogin) {
    FunctionRequirements requirements(level, wsOnly);
    auto refusal = requirements.refusal(ip, token, overWebsocket, trusted, disabledExternalLogin);
    // canExec has to reach the same verdict as refusal for the same arguments. The optional holds
    // a value when the call is refused, hence the negation.
    EXPECT_EQ(requirements.canExec(ip, token, overWebsocket, trusted, disabledExternalLogin), !refusal);
    return refusal ? std::string(*refusal) : std::string();
}

TEST(FunctionRequirements, DecisionTable) {
    struct Row {
        const char* name;
        bool wsOnly;
        std::string ip;
        bool token;
        bool overWebsocket;
        bool trusted;
        std::optional<bool> disabled;
        std::string onWifi, onAccessPoint, never;
    };
    const Row rows[] = {
        {"websocket-only over http, even with a token", true, local, true, false, true, false, websocketOnly,
         websocketOnly, websocketOnly},
        {"websocket-only from a trusted channel", true, remote, false, true, true, false, "", "", ""},
        {"trusted passes every level", false, remote, false, true, true, false, "", "", ""},
        {"a valid token passes every level", false, remote, true, false, false, false, "", "", ""},
        {"local caller", false, local, false, false, false, false, "", "", ""},
        {"remote caller", false, remote, false, false, false, false, badToken, badToken, ""},
        {"an untrusted websocket frame is judged by its address", false, remote, false, true, false, false,
         badToken, badToken, ""},
        {"remote caller counts as hotspot with external login disabled", false, remote, false, false, false, true,
         "", badToken, ""},
        {"empty address is remote", false, "", false, false, false, false, badToken, badToken, ""},
        {"empty address is hotspot with external login disabled", false, "", false, false, false, true, "",
         badToken, ""},
        {"127.0.1.1 is local", false, "127.0.1.1", false, false, false, false, "", "", ""},
        {"another loopback address is not local", false, "127.0.0.2", false, false, false, false, badToken,
         badToken, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(outcome(Level::requireOnWifi, r.wsOnly, r.ip, r.token, r.overWebsocket, r.trusted, r.disabled),
                  r.onWifi);
        EXPECT_EQ(outcome(Level::requireOnAccessPoint, r.wsOnly, r.ip, r.token, r.overWebsocket, r.trusted,
                          r.disabled),
                  r.onAccessPoint);
        EXPECT_EQ(outcome(Level::NeverRequire, r.wsOnly, r.ip, r.token, r.overWebsocket, r.trusted, r.disabled),
                  r.never);
    }
}

TEST(FunctionRequirements, ReadsTheExternalLoginSettingAtEveryDecision) {
    // One object is asked before and after the edits, with the last argument left out so that the
    // setting comes from the config. A value read once in the constructor would fail the second
    // check.
    FunctionRequirements requirements(Level::requireOnWifi);
    config().edit([](Json& tree) { tree["app"]["disabledExternalLogin"] = false; });
    EXPECT_FALSE(requirements.canExec(remote, false, false, false));
    config().edit([](Json& tree) { tree["app"]["disabledExternalLogin"] = true; });
    EXPECT_TRUE(requirements.canExec(remote, false, false, false));
    // The config outlives this test, so the setting goes back to false for those that follow in
    // the same process.
    config().edit([](Json& tree) { tree["app"]["disabledExternalLogin"] = false; });
}

TEST(FunctionRequirements, LastRefusalStaysUntilTheRequirementsAreReplaced) {
    auto probe = named("x");
    Action& action = *probe;
    action.tokenRequire(Level::requireOnAccessPoint);
    EXPECT_EQ(action.requirements().lastExecBlockMessage(), "");
    EXPECT_FALSE(action.canExecute(remote, false, false, false, false));
    EXPECT_EQ(action.requirements().lastExecBlockMessage(), badToken);
    // An allowed call leaves the earlier text in place, so lastExecBlockMessage() alone does not
    // tell whether the latest call was refused.
    EXPECT_TRUE(action.canExecute(local, false, false, false, false));
    EXPECT_EQ(action.requirements().lastExecBlockMessage(), badToken);

    // Changing the websocket rule puts new requirements in place: the old refusal text goes, but
    // the level set above has to be carried over.
    action.wsOnly(true);
    EXPECT_EQ(action.requirements().lastExecBlockMessage(), "");
    EXPECT_EQ(action.requirements().tokenRequireLevel, Level::requireOnAccessPoint);
    EXPECT_TRUE(action.requirements().websocketOnly);
}

TEST(Action, DefaultsAndCreationLine) {
    // The capture must exist before the action, because the line is logged during construction.
    test::LogCapture log;
    Action action("SomeAction");
    EXPECT_TRUE(log.contains("INFO", "Action SomeAction created"));
    EXPECT_EQ(action.tokenRequire(), Level::requireOnWifi);
    EXPECT_FALSE(action.wsOnly());
    // The numbers are pinned as well as the names, so reordering the enumerators breaks this test.
    EXPECT_EQ(static_cast<int>(Level::requireOnWifi), 1);
    EXPECT_EQ(static_cast<int>(Level::requireOnAccessPoint), 2);
    EXPECT_EQ(static_cast<int>(Level::NeverRequire), 3);
}

TEST(ActionArray, FirstEntryThatAnswersWins) {
    // "getThing" is both an older name of the first entry and the current name of the second. The
    // search takes entries in order and compares all names of one before going on, so the first
    // entry wins.
    auto first = named("deleteFiles", {"getThing"});
    auto second = named("getThing");
    auto third = named("deleteFiles");
    ActionArray table({first, second, third});

    EXPECT_EQ(table.find("deleteFiles"), first);
    EXPECT_EQ(table.find("getThing"), first) << "an older name of an earlier entry shadows a later name";
    EXPECT_EQ(&table["deleteFiles"], first.get());
    EXPECT_TRUE(table.contains("getThing"));
    EXPECT_FALSE(table.contains("DELETEFILES"));

    auto appended = named("late");
    table.append(appended);
    EXPECT_EQ(table.find("late"), appended);

    try {
        // Indexing has to return a reference and so cannot report a miss by a null pointer; it
        // throws with the name in the text.
        table["nothing"];
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Action nothing not found");
    }
}

}  // namespace
}  // namespace tavrix
