// The weather station as the device manager takes it: a simulated station on a pseudo-terminal
// that the injected port lister shows with the FTDI ids 0403:6001; the manager builds its
// default reader for it, by the installed maker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/Paths.h"
#include "sessions/DeviceCommunication.h"
#include "support/SessionTestPeers.h"
#include "stations/MeteoStation.h"
#include "stations/StationMakers.h"
#include "support/Eventually.h"
#include "support/FakeUsbBackend.h"
#include "support/LogCapture.h"
#include "support/SimulatedWeatherStation.h"

namespace tavrix {
namespace meteo_manager_test {

using namespace std::chrono_literals;
using test::LogCapture;
using test::SimulatedWeatherStation;

// No USB hot-plug reports in these tests.
struct QuietUsbMonitor : UsbHotplugMonitor {
    void start(Callback, Callback) override {}
    void stop() override {}
};

class MeteoManager : public ::testing::Test {
protected:
    MeteoManager() { installStations(); }
    ~MeteoManager() override { manager_.reset(); }

    void start() {
        DeviceCommunication::Parts p;
        p.setting = [](const std::string& key) -> Json {
            if (key == "autoDownload") return Json::object();
            return nullptr;
        };
        p.registry = &rig.registry;
        p.usbMonitor = std::make_shared<QuietUsbMonitor>();
        UsbPlatform platform;
        platform.system = "linux";
        platform.platformName = "Linux";
        platform.executableFolder = rig.folder.path();
        platform.openBackend = [](const std::optional<std::filesystem::path>&) -> std::shared_ptr<UsbBackend> {
            return std::make_shared<test::FakeUsbBackend>();
        };
        p.usbPlatform = platform;
        p.serialPorts = [this] {
            std::lock_guard g(mutex_);
            return ports_;
        };
        p.serialInterval = 0.05;
        p.meteoExchangeTimeout = 300ms;
        p.sessions = rig.environment();
        manager_ = std::make_unique<DeviceCommunication>(p);
    }
    void plug(const std::string& path) {
        std::lock_guard g(mutex_);
        ports_ = {SerialPortInfo{path, 0x0403, 0x6001}};
    }
    void unplug() {
        std::lock_guard g(mutex_);
        ports_.clear();
    }
    std::shared_ptr<MeteoStation> registered() {
        for (const auto& e : rig.registry.get_devices())
            if (auto m = std::dynamic_pointer_cast<MeteoStation>(e)) return m;
        return nullptr;
    }

    test::SessionRig rig;
    std::mutex mutex_;
    std::vector<SerialPortInfo> ports_;
    std::unique_ptr<DeviceCommunication> manager_;
};

TEST_F(MeteoManager, StationOnAnFtdiPortIsReadIntoTheHistory) {
    LogCapture log;
    SimulatedWeatherStation station;
    start();
    plug(station.path());
    ASSERT_TRUE(test::eventually([&] { return registered() != nullptr; }, 20s));
    auto meteo = registered();
    EXPECT_TRUE(manager_->kxDevices().empty()) << "the weather station is no meter";

    const auto file = basePath() / "meteo.kxn";
    // The header is written just after the file is made: wait for all of it.
    ASSERT_TRUE(test::eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(file, ec) >= 645 && !ec;
    }, 5s));
    std::ifstream in(file, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(bytes.size(), 645u);
    EXPECT_EQ(bytes.substr(32, 4), std::string("\x61\x02\x00\x00", 4));

    // One history entry per report line, each with the nine values.
    const int from = station.linesSent();
    ASSERT_TRUE(station.waitForLines(from + 3, 10s));
    ASSERT_TRUE(test::eventually([&] { return rig.slots("12345678").second >= 2; }, 10s));
    auto latest = rig.latest("12345678");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->values.at(1).size(), 9u);
    EXPECT_EQ(latest->header()["serial"], "12345678");

    // The adapter is pulled: the reader ends, once.
    station.unplug();
    unplug();
    ASSERT_TRUE(test::eventually([&] { return registered() == nullptr; }, 10s));
    EXPECT_TRUE(meteo->waitStopped(5s));
    std::this_thread::sleep_for(300ms);
    const auto infos = log.messages("INFO");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Meteo disconnected"), 1);
    EXPECT_EQ(rig.latest("12345678")->header()["status"], "ok") << "the last reading stays";
}

TEST_F(MeteoManager, SilentStationIsLoggedAndItsPortFreed) {
    LogCapture log;
    SimulatedWeatherStation station;
    station.silent = true;
    start();
    plug(station.path());
    ASSERT_TRUE(test::eventually([&] { return log.contains("ERROR", "Meteo enter setup mode"); }, 30s));
    EXPECT_EQ(registered(), nullptr);
    // Freed: the same port can be opened and set up by a new reader.
    station.silent = false;
    unplug();
    ASSERT_TRUE(test::eventually([&] { return log.contains("INFO", "Serial device disconnected"); }, 5s));
    plug(station.path());
    ASSERT_TRUE(test::eventually([&] { return registered() != nullptr; }, 20s));
    auto meteo = registered();
    rig.registry.remove_device(meteo);
    EXPECT_TRUE(meteo->waitStopped(5s));
}

}  // namespace meteo_manager_test
}  // namespace tavrix
