/*
 * Runs the device manager in one process with meters that dial in over loopback. A test calls
 * start(), creates a meter, dials it and waits for its session, and the measurements then gather
 * in the store. The meters dial the port the manager's listener reports, so start() with TCP on
 * must come before dial(). The members are shared with the manager through pointers and callbacks,
 * which is why the destructor takes things down in a fixed order.
 */
#pragma once
// The device manager with its real TCP dial-in listener and serial-port monitor, simulated
// meters at the other end and a measurement store in a temporary folder: the rig of the
// manager's slice tests, of its slice test with the stations installed and of the docking
// station's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Measurement/LastValueContainer.h"
#include "sessions/DeviceCommunication.h"
#include "support/SessionTestPeers.h"
#include "support/Eventually.h"
#include "support/FakeUsbBackend.h"
#include "support/SimulatedMeter.h"
#include "support/TestFolder.h"

namespace tavrix::test {

// The callbacks are dropped, so no plug or unplug event ever reaches the manager from here.
struct NoUsbMonitor : UsbHotplugMonitor {
    void start(Callback, Callback) override {}
    void stop() override {}
};

// The meter's clock stands still, so every second it shows the same live values.
const auto kMeterTime = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

class MeterSlice : public ::testing::Test {
protected:
    MeterSlice() : store(test::SessionRig::storeOptions(folder.path())) { test::useShippedSubtypeMap(); }

    ~MeterSlice() override {
        // The manager goes first, as its callbacks use members of this fixture. The sessions are
        // then told to end and waited for before the store they were given is stopped.
        manager.reset();
        for (const auto& d : seen) d->disconnected();
        for (const auto& d : seen) EXPECT_TRUE(d->waitLoopStopped(std::chrono::seconds(5))) << d->text();
        meters.clear();
        store.stop();
    }

    void start(bool tcp = true) {
        DeviceManagerParts p;
        // Any other key gets a default Json, the answer for a setting that has no value.
        p.setting = [tcp](const std::string& key) -> Json {
            if (key == "deviceTcpServer") return tcp;
            return Json();
        };
        p.registry = &registry;
        p.usbMonitor = std::make_shared<NoUsbMonitor>();
        UsbPlatform platform;
        platform.system = "linux";
        platform.openBackend = [](const std::optional<std::filesystem::path>&) -> std::shared_ptr<UsbBackend> {
            return std::make_shared<test::FakeUsbBackend>();
        };
        p.usbPlatform = platform;
        p.serialPorts = [this] {
            // The manager calls this on its own schedule, so a test that changes `ports` must hold
            // portsMutex.
            std::lock_guard g(portsMutex);
            return ports;
        };
        p.serialInterval = 0.1;
        p.tcp.bindAddress = "127.0.0.1";
        // Port 0 lets the system choose a free one, so rigs running side by side don't collide;
        // boundPort() tells which it was.
        p.tcp.portSetting = [] { return 0; };
        p.tcp.settle = std::chrono::milliseconds(50);
        p.sessions.store = &store;
        p.sessions.registry = &registry;
        manager = std::make_unique<DeviceCommunication>(p);
        if (tcp) {
            // A failed ASSERT leaves just this function, not the test that called it.
            ASSERT_TRUE(test::eventually([&] { return manager->tcpmonitor().boundPort().has_value(); }));
        }
    }

    SimulatedMeter& meter(SimulatedMeterSettings s) {
        // Each meter is held by pointer, so the reference returned stays valid when the vector
        // grows.
        meters.push_back(std::make_unique<SimulatedMeter>(std::move(s), [] { return kMeterTime; }));
        return *meters.back();
    }
    void dial(SimulatedMeter& m) {
        m.dialTcp("127.0.0.1", static_cast<std::uint16_t>(*manager->tcpmonitor().boundPort()));
    }

    std::shared_ptr<Device> waitForSession(const std::string& serial) {
        std::shared_ptr<Device> found;
        test::eventually([&] {
            for (const auto& d : manager->kxDevices())
                if (d->serial() == serial) found = d;
            return found != nullptr;
        }, std::chrono::seconds(10));
        // Sessions found here are kept for the destructor to end and wait for. After ten seconds
        // without a match the result is null, which the caller has to check.
        if (found) seen.push_back(found);
        return found;
    }

    // Seconds of the serial's history that hold a measurement.
    int measuredSeconds(const std::string& serial) {
        auto window = store.get_buffer_window(serial);
        if (!window) return 0;
        int n = 0;
        for (int i = 0; i < window->count; ++i) {
            bool any = false;
            // A second counts once however many values it has: with a count of 3 and samples at
            // index 0 in two series and at index 2 in one, the result is 2.
            for (const auto& [name, samples] : window->result_data) any = any || samples[static_cast<std::size_t>(i)];
            n += any;
        }
        return n;
    }

    // Declared before the store because the store's options are built from its path; destruction
    // runs the other way, so the folder outlives the store.
    test::TestFolder folder;
    LastValueContainer store;
    ConnectedDevices registry;
    std::mutex portsMutex;
    std::vector<SerialPortInfo> ports;
    std::unique_ptr<DeviceCommunication> manager;
    std::vector<std::unique_ptr<SimulatedMeter>> meters;
    std::vector<std::shared_ptr<Device>> seen;
};

}  // namespace tavrix::test
