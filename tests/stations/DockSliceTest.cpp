// A simulated docking station dials into the device manager over real TCP: its meters are
// identified and polled through the station's link, also when the station's answers arrive
// cut into small pieces.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/MeterSliceRig.h"
#include "stations/StationMakers.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/SimulatedDock.h"

namespace tavrix {
namespace dock_slice_test {

using namespace std::chrono_literals;
using test::SimulatedDock;
using test::SimulatedDockModel;

// The meter slice's rig with the stations installed, and a station dialling in.
class DockSlice : public test::MeterSlice {
protected:
    DockSlice() { installStations(); }
    ~DockSlice() override {
        station.reset();
        for (const auto& d : manager ? manager->dockList() : std::vector<std::shared_ptr<DockInterface>>{}) {
            d->disconnected();
            EXPECT_TRUE(d->waitStopped(10s));
        }
    }

    std::unique_ptr<SimulatedDock> station;
};

TEST_F(DockSlice, MetersArePolledThroughAStationThatSendsInPieces) {
    test::LogCapture log;
    start();
    station = std::make_unique<SimulatedDock>();
    station->withModel([](SimulatedDockModel& m) {
        for (const char* serial : {"111", "222"}) {
            test::SimulatedMeterSettings s;
            s.serial = serial;
            m.dock(s);
        }
        return 0;
    });
    station->splitAnswers(7, 1ms);
    station->dialTcp("127.0.0.1", static_cast<std::uint16_t>(*manager->tcpmonitor().boundPort()));
    ASSERT_TRUE(test::eventually([&] { return manager->kxDevices().size() == 2; }, 30s));
    seen = manager->kxDevices();
    ASSERT_EQ(manager->dockList().size(), 1u);
    ASSERT_TRUE(test::eventually([&] { return measuredSeconds("111") >= 3 && measuredSeconds("222") >= 3; }, 20s));

    // The station hangs up: its meters' sessions end and the station leaves the manager.
    station->stop();
    ASSERT_TRUE(test::eventually([&] { return manager->kxDevices().empty(); }, 20s));
    ASSERT_TRUE(test::eventually([&] { return manager->dockList().empty(); }, 20s));
    for (const auto& d : seen) EXPECT_FALSE(d->isConnected);
}

}  // namespace dock_slice_test
}  // namespace tavrix
