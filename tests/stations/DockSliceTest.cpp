// A simulated docking station dials into the device manager over real TCP: its meters are
// identified and polled through the station's link, also when the station's answers arrive
// cut into small pieces.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sessions/DeviceCommunication.h"
#include "sessions/SessionTestPeers.h"
#include "stations/StationMakers.h"
#include "support/Eventually.h"
#include "support/FakeUsbBackend.h"
#include "support/LogCapture.h"
#include "support/SimulatedDock.h"

namespace tavrix {
namespace dock_slice_test {

using namespace std::chrono_literals;
using test::SimulatedDock;
using test::SimulatedDockModel;

struct NoUsb : UsbHotplugMonitor {
    void start(Callback, Callback) override {}
    void stop() override {}
};

class DockSlice : public ::testing::Test {
protected:
    DockSlice() : store(test::SessionRig::storeOptions(folder.path())) {
        test::useShippedSubtypeMap();
        installStations();
    }
    ~DockSlice() override {
        station.reset();
        for (const auto& d : manager ? manager->dockList() : std::vector<std::shared_ptr<DockInterface>>{}) {
            d->disconnected();
            EXPECT_TRUE(d->waitStopped(10s));
        }
        manager.reset();
        for (const auto& d : seen) d->disconnected();
        for (const auto& d : seen) d->waitLoopStopped(5s);
        store.stop();
    }

    void start() {
        DeviceManagerParts p;
        p.setting = [](const std::string& key) -> Json { return key == "deviceTcpServer" ? Json(true) : Json(); };
        p.registry = &registry;
        p.usbMonitor = std::make_shared<NoUsb>();
        UsbPlatform platform;
        platform.system = "linux";
        platform.openBackend = [](const std::optional<std::filesystem::path>&) -> std::shared_ptr<UsbBackend> {
            return std::make_shared<test::FakeUsbBackend>();
        };
        p.usbPlatform = platform;
        p.serialPorts = [] { return std::vector<SerialPortInfo>{}; };
        p.tcp.bindAddress = "127.0.0.1";
        p.tcp.portSetting = [] { return 0; };
        p.tcp.settle = 50ms;
        p.sessions.store = &store;
        p.sessions.registry = &registry;
        manager = std::make_unique<DeviceCommunication>(p);
        ASSERT_TRUE(test::eventually([&] { return manager->tcpmonitor().boundPort().has_value(); }));
    }

    int measuredSeconds(const std::string& serial) {
        auto window = store.get_buffer_window(serial);
        if (!window) return 0;
        int n = 0;
        for (int i = 0; i < window->count; ++i) {
            bool any = false;
            for (const auto& [name, samples] : window->result_data) any = any || samples[static_cast<std::size_t>(i)];
            n += any;
        }
        return n;
    }

    test::TestFolder folder;
    LastValueContainer store;
    ConnectedDevices registry;
    std::unique_ptr<DeviceCommunication> manager;
    std::unique_ptr<SimulatedDock> station;
    std::vector<std::shared_ptr<Device>> seen;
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
