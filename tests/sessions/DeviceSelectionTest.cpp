// Selecting the attached devices that a request names.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sessions/AbsentMeteo.h"
#include "sessions/DeviceSelection.h"
#include "support/SessionTestPeers.h"

namespace tavrix {
namespace {

using test::FoundMeteo;
using test::ModelLink;
using test::SessionRig;
using test::SimulatedMeterSettings;

// Checks which registered entries selectDevices returns for a JSON request. A test fills entries,
// mostly through add, which opens a session over a simulated meter; select then runs the selection
// and turns the result back into serials. The expected lists follow the order of entries, so
// moving an add call changes what a test asserts.
class DeviceSelection : public ::testing::Test {
protected:
    std::shared_ptr<disConnectable> add(const std::string& serial) {
        SimulatedMeterSettings s;
        s.serial = serial;
        auto d = rig.session(std::make_shared<ModelLink>(s), "677");
        entries.push_back(d);
        return d;
    }
    // The serials of a selection; "meteo" for the weather station.
    std::vector<std::string> select(const Json& requested) {
        std::vector<std::string> out;
        for (const auto& e : selectDevices(entries, requested)) {
            auto d = std::dynamic_pointer_cast<Device>(e);
            out.push_back(d ? d->serial() : "meteo");
        }
        return out;
    }

    // Declared before entries and so destroyed after it: the fixture lets go of its session
    // pointers while the rig still exists.
    SessionRig rig;
    std::vector<std::shared_ptr<disConnectable>> entries;
};

TEST_F(DeviceSelection, NamedSerialsInRegistryOrder) {
    add("12345");
    entries.push_back(std::make_shared<FoundMeteo>());
    add("678");
    add("012345");
    add("A1");
    add("12345");
    using V = std::vector<std::string>;
    struct Case {
        Json requested;
        V selected;
    };
    // Null and the empty or zero values select everything. A list filters: ["678", "12345"] gives
    // 12345, 678, 12345, in the order of entries and with both meters of the same serial. 12345.0
    // is not a whole number, so it matches nothing and does not throw, even with A1 present.
    const std::vector<Case> cases{
        {nullptr, {"12345", "meteo", "678", "012345", "A1", "12345"}},
        {Json::array(), {"12345", "meteo", "678", "012345", "A1", "12345"}},
        {false, {"12345", "meteo", "678", "012345", "A1", "12345"}},
        {0, {"12345", "meteo", "678", "012345", "A1", "12345"}},
        {"", {"12345", "meteo", "678", "012345", "A1", "12345"}},
        {Json::object(), {"12345", "meteo", "678", "012345", "A1", "12345"}},
        {Json::array({"678", "12345"}), {"12345", "678", "12345"}},
        {Json::array({"012345"}), {"012345"}},
        {Json::array({"99999"}), {}},
        {Json::array({12345.0}), {}},
        {Json::array({nullptr, Json::array({"678"}), Json::object({{"serial", "678"}})}), {}},
        {Json::array({"A1", "meteo"}), {"A1"}},
        {Json::array({" 678"}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(select(c.requested), c.selected) << c.requested.dump();
}

TEST_F(DeviceSelection, WholeNumbersReadTheSerialAsANumber) {
    add("12345");
    add("012345");
    add("678");
    // The number 12345 equals both serials, since 012345 reads as the same number, while the text
    // fits the first alone. That first meter matches twice and is still listed once.
    EXPECT_EQ(select(Json::array({12345, "12345"})), (std::vector<std::string>{"12345", "012345"}));
    EXPECT_EQ(select(Json::array({678u})), (std::vector<std::string>{"678"}));
}

TEST_F(DeviceSelection, ANumberAgainstASerialThatIsNoNumberFails) {
    add("A1");
    add("12345");
    EXPECT_EQ(select(Json::array({"A1", 5})), (std::vector<std::string>{"A1"}));  // matched before the number
    EXPECT_THROW(select(Json::array({5})), std::invalid_argument);
    // With 5 first, A1 is read as a number before its own text is tried.
    EXPECT_THROW(select(Json::array({5, "A1"})), std::invalid_argument);
}

TEST_F(DeviceSelection, ArgumentsThatAreNoListFailWhenThereIsSomethingToWalk) {
    EXPECT_TRUE(select("12345").empty());  // nothing registered, nothing walked
    add("12345");
    for (const Json& bad : {Json("12345"), Json(12345), Json(true), Json::object({{"a", 1}})})
        EXPECT_THROW(select(bad), std::invalid_argument) << bad.dump();
}

}  // namespace
}  // namespace tavrix
