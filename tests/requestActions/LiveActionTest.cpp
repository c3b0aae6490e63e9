// What the live meter actions share: the truth test of switches, the period rule, "Params",
// the results-name filter, Base64 of setup files and the access levels of the table.
#include "requestActions/LiveAction.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "UserInterface/requests/InterpretInterface.h"
#include "foundation/EventManager.h"
#include "UserInterface/requests/Request.h"
#include "foundation/Config.h"
#include "requestActions/BuiltinActions.h"

namespace tavrix {
namespace {

// A switch counts as set by the emptiness of its value, not by its meaning: null, false, zero, ""
// and empty containers are unset, and whatever else the table holds is set. Hence the texts
// "false" and "0" switch on, and so does an array whose single element is 0.
TEST(LiveActionParams, TruthTestOfSwitches) {
    struct Case {
        Json value;
        bool set;
    };
    const std::vector<Case> cases{
        {true, true},        {false, false},        {nullptr, false},   {0, false},
        {0.0, false},        {1, true},             {-1, true},         {0.25, true},
        {"", false},         {"false", true},       {"0", true},        {Json::array(), false},
        {Json::array({0}), true}, {Json::object(), false}, {Json{{"a", 0}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(LiveAction::isSet(c.value), c.set) << toJsonText(c.value);
}

// A period always comes out as whole seconds from 0 to INT_MAX. Numbers lose their fraction toward
// zero (59.9 gives 59, -0.5 gives 0), and booleans count as 1 and 0.
TEST(LiveActionParams, PeriodRule) {
    struct Case {
        Json value;
        int seconds;
    };
    // Texts are stricter than numbers: blanks around and a leading sign are accepted, but the rest
    // must be a whole integer, so "5.5" falls back to 3600 although the number 59.9 is merely cut.
    // The unsigned 18446744073709551615 is here because a plain cast to int would usually make it
    // -1, which the below-zero rule would then turn into 0 instead of INT_MAX.
    const std::vector<Case> cases{
        {120, 120},
        {"120", 120},
        {" +7\t", 7},
        {59.9, 59},
        {-0.5, 0},
        {true, 1},
        {false, 0},
        {7200, 7200},
        // Nothing below zero reaches the history.
        {-5, 0},
        {"-30", 0},
        {-59.9, 0},
        // Malformed or of another kind: the whole hour.
        {nullptr, 3600},
        {"5.5", 3600},
        {"abc", 3600},
        {"", 3600},
        {"-", 3600},
        {"1 2", 3600},
        {Json::array({5}), 3600},
        {Json::object(), 3600},
        // Far too large values stay large, never wrap around.
        {"99999999999999999999999", INT_MAX},
        {1e300, INT_MAX},
        {18446744073709551615ULL, INT_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(LiveAction::period(c.value), c.seconds) << toJsonText(c.value);
}

TEST(LiveActionParams, ParamsMembersAndTheirDefaults) {
    // The inner {"1"} builds a one-element array, while "period" is present with a null value, so
    // the two lookups below tell a given null from a missing member.
    Request withParams(Json{{"Request", "x"}, {"Params", {{"period", nullptr}, {"devices", {"1"}}}}});
    EXPECT_EQ(LiveAction::param(withParams, "period", 300), Json(nullptr)) << "a given null is no absent member";
    EXPECT_EQ(LiveAction::param(withParams, "devices"), Json::array({"1"}));
    EXPECT_EQ(LiveAction::param(withParams, "results", "none"), Json("none"));

    Request withoutParams(Json{{"Request", "x"}});
    EXPECT_EQ(LiveAction::param(withoutParams, "period", 300), Json(300));
    // A "Params" that is no object is dropped by the envelope: every default applies.
    Request badParams(Json{{"Request", "x"}, {"Params", {1, 2}}});
    // {1, 2} becomes a JSON array, since its first element is no text that could serve as a key.
    EXPECT_EQ(LiveAction::param(badParams, "period", 300), Json(300));
}

// The kind of the request decides how names match: an array by equal elements, with non-texts such
// as 5 ignored, an object by its keys whatever their values, and a text by substring. An unset
// value keeps every name.
TEST(LiveActionParams, ResultsNameFilter) {
    const std::vector<std::string> names{"LAeq", "LAeq,15m", "LAF", "LCpeak", "LAE"};
    struct Case {
        Json requested;
        std::vector<std::string> kept;
    };
    // The text "LAeq,15m" also contains "LAeq", so both names stay; as an array element it would
    // have to equal the name.
    const std::vector<Case> cases{
        {nullptr, names},
        {Json::array(), names},
        {"", names},
        {false, names},
        {Json::array({"LAeq", "nothing", 5}), {"LAeq"}},
        // A text keeps every name that occurs in it.
        {"LAeq,15m", {"LAeq", "LAeq,15m"}},
        {Json{{"LAF", 1}, {"LCpeak", nullptr}}, {"LAF", "LCpeak"}},
    };
    for (const auto& c : cases) {
        LiveAction::NameFilter filter(c.requested);
        std::vector<std::string> kept;
        for (const auto& n : names)
            if (filter.keeps(n)) kept.push_back(n);
        // Comparing whole vectors also fails on a name kept wrongly, not just on a missing one.
        EXPECT_EQ(kept, c.kept) << toJsonText(c.requested);
    }
    // A set value that holds no names is refused, whereas false above counts as no filter at all.
    for (const Json& bad : {Json(true), Json(5), Json(0.5)})
        EXPECT_THROW(LiveAction::NameFilter{bad}, std::invalid_argument) << toJsonText(bad);
}

TEST(LiveActionBase64, EncodesStandardBase64) {
    // The inputs of one to six bytes cover each padding length twice. The last one needs its
    // explicit length of 3, because a plain literal would end at its zero byte.
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(LiveAction::base64Encode(bytes), text);
        EXPECT_EQ(LiveAction::base64Decode(text), bytes) << text;
    }
    // All 256 byte values make 85 groups of three and one byte over, so the round trip also passes
    // through a "==" ending.
    std::string every;
    for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
    EXPECT_EQ(LiveAction::base64Decode(LiveAction::base64Encode(every)), every);
}

TEST(LiveActionBase64, DecodesLenientlyAndRefusesWhatCannotDecode) {
    // Characters outside the alphabet are skipped; a complete padding ends the data.
    EXPECT_EQ(LiveAction::base64Decode("Zm9v\r\nYm Fy"), "foobar");
    EXPECT_EQ(LiveAction::base64Decode("Zg==Zm9v"), "f");
    // Text without a single data character decodes to nothing and is no error.
    EXPECT_EQ(LiveAction::base64Decode("!!!***"), "");
    // A "=" ahead of the data completes no group, so it is skipped and "Zm8=" still decodes to
    // "fo".
    EXPECT_EQ(LiveAction::base64Decode("=Zm8="), "fo");

    struct Bad {
        Json value;
        std::string text;
    };
    // Three or six data characters lack only padding, but a fifth one leaves 6 bits over, too few
    // for a byte, so it gets its own message. Non-ASCII bytes are refused rather than skipped like
    // "!" or a line break.
    const std::vector<Bad> bad{
        {"Zm9", "Incorrect padding"},
        {"Zm9vYg", "Incorrect padding"},
        {"Zm9vY", "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
        {"Zm9v\xc3\xa9", "string argument should contain only ASCII characters"},
        {42, "the Base64 data must be a text"},
        {Json::array({"Zm9v"}), "the Base64 data must be a text"},
    };
    for (const auto& b : bad) {
        try {
            LiveAction::base64Decode(b.value);
            ADD_FAILURE() << "decoded " << toJsonText(b.value);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), b.text);
        }
    }
}

// The setting lives in the shared configuration, so each test saves it first and puts it back in
// TearDown, which runs after a failed assertion too.
class LiveActionLevels : public ::testing::Test {
protected:
    void SetUp() override { saved_ = config().get("disabledExternalLogin"); }
    void TearDown() override { setExternalLogin(saved_); }
    static void setExternalLogin(const Json& value) {
        config().edit([&](Json& tree) { tree["app"]["disabledExternalLogin"] = value; });
    }
    // The hotspot and remote callers share one outside address and differ only in the last
    // argument of accessRefusal.
    enum class Caller { local, hotspot, remote };
    // The refusal text of the table's action for a caller without a token, or "" when it runs.
    // Outside callers count as access-point callers while external logins are off.
    static std::string refusal(InterpretInterface& interpreter, const std::string& name, Caller caller) {
        // "unknown" equals neither "" nor the refusal text, so a missing action fails whichever
        // outcome a test expects.
        auto action = interpreter.find(name);
        if (!action) return "unknown";
        const std::string ip = caller == Caller::local ? "127.0.0.1" : "203.0.113.9";
        return std::string(action->accessRefusal(ip, false, false, false, caller == Caller::hotspot).value_or(""));
    }

    Json saved_;
};

TEST_F(LiveActionLevels, LiveReadsFollowTheSettingWhenTheTableIsBuiltTheOthersNeedATokenOffThisMachine) {
    const std::vector<std::string> reads{"getStatus", "getResults", "getSpectrumResults", "getResultsHistory",
                                         "getSpectrumHistory"};
    const std::vector<std::string> commands{"getSetup", "copySetup", "sendRawCommand", "setSetup",
                                            "startMeasurement", "stopMeasurement"};
    const auto local = Caller::local, hotspot = Caller::hotspot, remote = Caller::remote;
    const std::string refused = "Invalid or missing token";

    // The setting has to be written before the interpreter gets its table, because the reads take
    // their access level from it at that moment.
    setExternalLogin(false);
    InterpretInterface interpreter(builtinTable(std::make_shared<EventManager>()));
    for (const auto& name : reads) {
        EXPECT_EQ(refusal(interpreter, name, local), "") << name;
        EXPECT_EQ(refusal(interpreter, name, hotspot), "") << name;
        EXPECT_EQ(refusal(interpreter, name, remote), refused) << name;
    }
    for (const auto& name : commands) {
        EXPECT_EQ(refusal(interpreter, name, local), "") << name;
        EXPECT_EQ(refusal(interpreter, name, hotspot), refused) << name;
        EXPECT_EQ(refusal(interpreter, name, remote), refused) << name;
    }

    // Built while the setting is on, the live reads need no token from anyone, also after the
    // setting is off again; the setup and command actions still need one.
    setExternalLogin(true);
    // The rebuild must stand between the two writes: if the level were looked up per call, the
    // remote reads below would be refused again.
    interpreter.initActionArray();
    setExternalLogin(false);
    for (const auto& name : reads) EXPECT_EQ(refusal(interpreter, name, remote), "") << name;
    for (const auto& name : commands) EXPECT_EQ(refusal(interpreter, name, remote), refused) << name;
}

TEST_F(LiveActionLevels, TheServiceTableHoldsEveryLiveAction) {
    InterpretInterface interpreter(builtinTable(std::make_shared<EventManager>()));
    for (const char* name : {"getStatus", "getResults", "getSpectrumResults", "getResultsHistory", "getSpectrumHistory",
                             "getSetup", "copySetup", "sendRawCommand", "setSetup", "startMeasurement",
                             "stopMeasurement"}) {
        auto action = interpreter.find(name);
        // This has to be an ASSERT, as the lines after it dereference the action.
        ASSERT_NE(action, nullptr) << name;
        // Being found is not enough: the entry must carry the requested name as its own.
        EXPECT_EQ(action->name, name);
        EXPECT_TRUE(action->deprecatedNames.empty()) << name;
        EXPECT_FALSE(action->wsOnly()) << name;
    }
}

}  // namespace
}  // namespace tavrix
