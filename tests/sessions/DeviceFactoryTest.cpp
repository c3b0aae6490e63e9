// Type detection and the device factory: the two getters' tries and waits, and the choice
// between a docking station and a meter session.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "support/ProtocolTestLink.h"
#include "protocol/typeGetter.h"
#include "support/SessionTestPeers.h"
#include "sessions/deviceFactory.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using test::LogCapture;
using test::ModelLink;
using test::ProtocolTestLink;
using test::SessionRig;
using test::SimulatedMeterSettings;
using R = ProtocolTestLink;

// Feeds scripted answers to the type and subtype getters, then checks what the factory makes of
// the two texts. Each GetterCase row goes through runGetter, which queues the replies, records
// sleeps instead of waiting, and compares the result, the waits and the clears. The factory tests
// put a simulated meter behind a ModelLink: constructing a deviceFactory asks for type and
// subtype, and create() then turns them into a session that is neither registered nor started yet.
struct GetterCase {
    const char* what;
    std::vector<ProtocolTestLink::Reply> replies;
    std::optional<std::string> value;  // none: the getter fails
    int waits;
    int clears;
};

// One runner serves both getters: subtype picks the getter, the command it must send and the text
// of its failure. The replies are queued in row order, so their order decides which try succeeds.
void runGetter(const GetterCase& c, bool subtype) {
    SCOPED_TRACE(c.what);
    auto link = std::make_shared<ProtocolTestLink>();
    for (const auto& r : c.replies) link->reply(r);
    std::vector<nanoseconds> waits;
    // Recording the durations keeps the rows with ten one-second waits from taking ten real
    // seconds.
    auto sleep = [&](nanoseconds d) { waits.push_back(d); };
    if (c.value) {
        EXPECT_EQ(subtype ? _get_subtype(link, sleep) : _get_type(link, sleep), *c.value);
    } else {
        try {
            subtype ? _get_subtype(link, sleep) : _get_type(link, sleep);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), subtype ? "Failed to get dev subtype" : "Failed to get dev type");
        }
    }
    // Checks number and length together: waits = 1 expects a list holding a single 1s, so a wait
    // of another length fails just as a missing one does.
    EXPECT_EQ(waits, std::vector<nanoseconds>(static_cast<std::size_t>(c.waits), 1s));
    EXPECT_EQ(link->clears(), c.clears);
    const std::string command = subtype ? "#7,US;" : "#1,U?;";
    for (const auto& sent : link->commands()) EXPECT_EQ(sent, command);
    EXPECT_TRUE(link->misuses().empty());
}

std::vector<ProtocolTestLink::Reply> times(int n, const ProtocolTestLink::Reply& r) {
    return std::vector<ProtocolTestLink::Reply>(static_cast<std::size_t>(n), r);
}

// A "?" in place of the value is a refusal and costs a one-second wait; an answer with a foreign
// head costs the wait and a clear of the link; a failed exchange costs neither. An empty value is
// accepted as it is. The getter also waits after its tenth and last try, hence 10 waits and not 9.
TEST(DeviceFactory, TypeGetterTriesWaitsAndGivesUp) {
    std::vector<GetterCase> cases{
        {"a type at once", {R::bytes("#1,U677;")}, "677", 0, 0},
        {"nothing between head and end", {R::bytes("#1,U;")}, "", 0, 0},
        {"a refusal, then the type", {R::bytes("#1,U?;"), R::bytes("#1,U677;")}, "677", 1, 0},
        {"a foreign answer, then the type", {R::bytes("#1,N123;"), R::bytes("#1,U683;")}, "683", 1, 1},
        {"a short foreign answer", {R::bytes("#1;"), R::bytes("#1,U621;")}, "621", 1, 1},
        {"a failed exchange costs no wait", {R::timeout(), R::lost(), R::bytes("#1,U612;")}, "612", 0, 0},
        {"ten refusals", times(10, R::bytes("#1,U?;")), std::nullopt, 10, 0},
        {"ten foreign answers", times(10, R::bytes("#1,Z0;")), std::nullopt, 10, 10},
    };
    for (const auto& c : cases) runGetter(c, false);
}

// The head here is "#7,US," with its second comma, six characters against the four of "#1,U", so
// "#7,US,03;" leaves "03". The leading zero has to survive, because the docking station choice
// tells "03" from "3".
TEST(DeviceFactory, SubtypeGetterCutsItsLongerHead) {
    std::vector<GetterCase> cases{
        {"a subtype", {R::bytes("#7,US,3;")}, "3", 0, 0},
        {"two digits", {R::bytes("#7,US,11;")}, "11", 0, 0},
        {"kept as text", {R::bytes("#7,US,03;")}, "03", 0, 0},
        {"a refusal, then the subtype", {R::bytes("#7,US,?;"), R::bytes("#7,US,1;")}, "1", 1, 0},
        {"ten refusals", times(10, R::bytes("#7,US,?;")), std::nullopt, 10, 0},
    };
    for (const auto& c : cases) runGetter(c, true);
}

// The questions are asked in the constructor, so a link that never answers makes the construction
// itself throw, before the subtype is reached.
TEST(DeviceFactory, EveryExchangeFailingGivesTenErrorLinesAndNoSubtypeQuestion) {
    auto link = std::make_shared<ProtocolTestLink>();
    for (int i = 0; i < 10; ++i) link->reply(R::timeout());
    LogCapture log;
    std::vector<nanoseconds> waits;
    Device::Environment env;
    env.sleep = [&](nanoseconds d) { waits.push_back(d); };
    EXPECT_THROW(deviceFactory(link, env), std::runtime_error);
    int lines = 0;
    // Each match adds 1, so ten timeouts must give ten lines, one per try.
    for (const auto& m : log.messages("ERROR")) lines += m == "error type getter read timeout";
    EXPECT_EQ(lines, 10);
    EXPECT_TRUE(waits.empty());
    for (const auto& sent : link->commands()) EXPECT_EQ(sent, "#1,U?;");
}

// The serial is fixed because only the session test below reads it back, as "808".
std::shared_ptr<ModelLink> answering(const std::string& type, const std::string& subtype) {
    SimulatedMeterSettings s;
    s.type = type;
    s.subtype = subtype;
    s.serial = "808";
    return std::make_shared<ModelLink>(s);
}

// Both texts must match exactly: type "614" with subtype "3", "4", "10" or "11". Comparing numbers
// or prefixes would wrongly let in "03" or "6140".
TEST(DeviceFactory, DockingStationTypesAndSubtypes) {
    struct Case {
        std::string type;
        std::string subtype;
        bool dock;
    };
    const std::vector<Case> cases{
        {"614", "3", true},  {"614", "4", true},  {"614", "10", true}, {"614", "11", true},
        {"614", "1", false}, {"614", "03", false}, {"677", "3", false}, {"6140", "3", false},
    };
    for (const auto& c : cases) {
        SessionRig rig;
        deviceFactory factory(answering(c.type, c.subtype), rig.environment());
        EXPECT_EQ(factory.type(), c.type);
        EXPECT_EQ(factory.subtype(), c.subtype);
        EXPECT_EQ(factory.isDock(), c.dock) << c.type << "/" << c.subtype;
    }
}

TEST(DeviceFactory, CreatesAnUnregisteredMeterSessionWithItsCloudFlagOn) {
    SessionRig rig;
    auto link = answering("677", "1");
    deviceFactory factory(link, rig.environment());
    // Capture begins after the factory has read type and subtype, so the lines checked below come
    // from create().
    LogCapture log;
    auto product = factory.create();
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Device>>(product));
    auto d = std::get<std::shared_ptr<Device>>(product);
    rig.keep(d);
    EXPECT_TRUE(log.contains("INFO", "Creating device type 677 subtype 1"));
    EXPECT_FALSE(log.contains("INFO", "Dock detected"));
    EXPECT_EQ(d->serial(), "808");
    EXPECT_EQ(d->type(), "677");
    EXPECT_EQ(d->subtype(), "1");
    // create() leaves starting and registering to its caller; a session that did either by itself
    // would be started or listed twice.
    EXPECT_FALSE(d->loopStarted());
    EXPECT_EQ(rig.registry.size(), 0u);
    // The cloud flag shows when the session starts with the setting on.
    rig.time.hold(true);
    // Switched on only after create(), so the single cloud counted below depends on the setting as
    // it stands when the loop starts.
    rig.cloudOn = true;
    d->startLoop();
    EXPECT_EQ(rig.clouds().size(), 1u);
}

}  // namespace
}  // namespace tavrix
