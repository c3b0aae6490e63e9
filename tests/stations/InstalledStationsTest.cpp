// The stations as the layers below build them once they are installed: the device factory's
// docking station, and the device manager keeping the station it found, also one that dials in.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "links/LoggingConnection.h"
#include "support/DeviceManagerRig.h"
#include "support/MeterSliceRig.h"
#include "support/SessionTestPeers.h"
#include "sessions/deviceFactory.h"
#include "stations/Dock.h"
#include "stations/StationMakers.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace installed_stations_test {

using namespace std::chrono_literals;
using test::DeviceManager;
using test::MeterSlice;
using test::LogCapture;
using test::ModelLink;
using test::SessionRig;
using test::SimulatedMeterSettings;

// The base fixture is complete before this constructor calls installStations, and the test body
// runs after both, so a manager used in the body already meets the installed makers.
class InstalledStations : public DeviceManager {
protected:
    InstalledStations() { installStations(); }
};

class InstalledStationsSlice : public MeterSlice {
protected:
    InstalledStationsSlice() { installStations(); }
};

// A plain test has no fixture to install the makers, so it calls installStations itself before the
// factory runs. Nothing here starts the dock, so the test ends without the disconnected and
// waitStopped pair of the manager tests.
TEST(DeviceFactory, CreatesAnUnstartedDockPollingEveryFourSeconds) {
    installStations();
    SessionRig rig;
    SimulatedMeterSettings s;
    s.type = "614";
    s.subtype = "11";
    s.serial = "808";
    auto link = std::make_shared<ModelLink>(s);
    deviceFactory factory(link, rig.environment());
    LogCapture log;
    auto product = factory.create();
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<DockInterface>>(product));
    auto dock = std::get<std::shared_ptr<DockInterface>>(product);
    ASSERT_NE(std::dynamic_pointer_cast<Dock>(dock), nullptr) << "the installed maker builds the station";
    EXPECT_EQ(dock->period(), 4);
    // inter() gives a logging wrapper around the link, so the original link is compared through
    // connectionInterface() and not with inter() itself.
    auto proxy = std::dynamic_pointer_cast<LoggingConnection>(dock->inter());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->connectionInterface(), link);
    EXPECT_EQ(proxy->logType(), "Dock");
    const auto lines = log.messages("INFO");
    auto created = std::find(lines.begin(), lines.end(), "Creating device type 614 subtype 11");
    ASSERT_NE(created, lines.end());
    // The search begins at the creation line, which also fixes the order: the detection has to be
    // logged after it.
    EXPECT_NE(std::find(created, lines.end(), "Dock detected"), lines.end());
    EXPECT_EQ(rig.registry.size(), 0u);
}

TEST_F(InstalledStations, DockingStationIsKeptStartedAndGivenBothHandlers) {
    auto& m = manager();
    SimulatedMeterSettings s;
    s.type = "614";
    s.subtype = "10";
    auto link = std::make_shared<ModelLink>(s);
    m.handleNewDeviceInterface(link);
    // The list is read with no wait, so handleNewDeviceInterface must have added the dock by the
    // time it returns.
    auto docks = m.dockList();
    ASSERT_EQ(docks.size(), 1u);
    auto dock = docks[0];
    ASSERT_NE(dock, nullptr);
    EXPECT_EQ(rig.registry.size(), 0u);
    EXPECT_TRUE(m.kxDevices().empty());
    ASSERT_TRUE(dock->newDevicehandler);
    ASSERT_TRUE(dock->removedDeviceHandler);

    // What the station reports goes through the manager.
    auto docked = meterSession("677", "61401");
    // Calling the handlers by hand stands in for a station's report: the first puts the session in
    // the manager and starts its loop, the second marks it not connected and takes it out again.
    dock->newDevicehandler(docked);
    EXPECT_TRUE(docked->loopStarted());
    EXPECT_EQ(m.kxDevices(), (std::vector<std::shared_ptr<Device>>{docked}));
    dock->removedDeviceHandler(docked);
    EXPECT_FALSE(docked->isConnected);
    EXPECT_TRUE(m.kxDevices().empty());

    // The USB discovery sees the dock with its own link and can drop it.
    auto linked = m.docks();
    ASSERT_EQ(linked.size(), 1u);
    auto proxy = std::dynamic_pointer_cast<LoggingConnection>(linked[0].link);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->connectionInterface(), link);
    m.dropDock(linked[0].object);
    EXPECT_TRUE(m.dockList().empty());
    // dropDock takes the station out of the list; the test still has to end the dock and wait for
    // it.
    dock->disconnected();
    EXPECT_TRUE(dock->waitStopped(10s));
}

TEST_F(InstalledStationsSlice, DockingStationGetsNoMeterSession) {
    LogCapture log;
    start();
    SimulatedMeterSettings s;
    s.type = "614";
    s.subtype = "10";
    s.serial = "52004";
    auto& sim = meter(s);
    dial(sim);
    ASSERT_TRUE(test::eventually([&] { return manager->dockList().size() == 1; }, 10s));
    auto dock = manager->dockList()[0];
    EXPECT_EQ(dock->period(), 4);
    EXPECT_TRUE(log.contains("INFO", "Dock detected"));
    // Waiting for the poll first gives the two zero checks below their meaning: the station is by
    // then recognised and being talked to.
    EXPECT_TRUE(sim.waitForCommand("#@0,7,UL;", 5s)) << "the station is polled for its meters";
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(sim.commandCount("#1,S1;"), 0u);
    dock->disconnected();
    EXPECT_TRUE(dock->waitStopped(10s));
    // There is no wait here, so the dock has to leave the list before waitStopped reports the
    // stop.
    EXPECT_TRUE(manager->dockList().empty()) << "a lost station leaves the manager";
}

}  // namespace installed_stations_test
}  // namespace tavrix
