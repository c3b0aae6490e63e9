/*
 * Builds a DeviceCommunication whose every outside dependency is a lambda or fake owned by the
 * fixture, so a test plugs ports, plays USB reports and then reads what was recorded. The manager
 * is created on the first call of manager(), from parts(), and its lambdas read the fixture's
 * members each time they run. Port data is shared with the manager's threads under portsMutex, and
 * the download recorder has a mutex of its own. On teardown the manager goes first, then the
 * sessions left in the registry are handed to the rig.
 */
#pragma once
// The device manager with injected monitors, port lists and links, and what it hands on
// recorded: the rig of the device manager's own tests and of its test with the stations
// installed.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sessions/AbsentMeteo.h"
#include "sessions/DeviceCommunication.h"
#include "support/SessionTestPeers.h"
#include "support/FakeUsbBackend.h"

namespace tavrix::test {

// Records every meter handed to the automatic download.
class RecordingDownload : public AutoDownloadInterface {
public:
    struct Added {
        std::string serial;
        std::string name;
        std::shared_ptr<connectionHelper> helper;
    };
    bool addDevice(const std::string& serial, const std::string& name,
                   std::shared_ptr<connectionHelper> helper) override {
        {
            // The lock ends before duringAdd runs, so that callback may call list() or
            // removeDevice() without deadlocking on this non-recursive mutex. The meter is already
            // recorded by then.
            std::lock_guard g(m);
            added.push_back({serial, name, std::move(helper)});
        }
        if (duringAdd) duringAdd();
        return true;
    }
    void removeDevice(const std::string& serial, const connectionHelper* helper) override {
        std::lock_guard g(m);
        // The helper is kept as a bare address to compare with; it owns nothing and may outlive
        // its object, so don't dereference it.
        removed.push_back({serial, helper});
    }
    std::vector<std::pair<std::string, const connectionHelper*>> removedList() {
        std::lock_guard g(m);
        return removed;
    }
    std::vector<Added> list() {
        // Returns a copy taken under the lock, so a test can look through it while other threads
        // still register meters.
        std::lock_guard g(m);
        return added;
    }
    std::mutex m;
    std::vector<Added> added;
    std::vector<std::pair<std::string, const connectionHelper*>> removed;
    // Runs inside each registration (a meter that hangs up meanwhile).
    std::function<void()> duringAdd;
};

// A monitor whose reports the test plays.
struct ScriptedUsbMonitor : UsbHotplugMonitor {
    // Nothing is reported on its own: the test calls onConnect or onDisconnect itself, and both
    // are empty until start() has run.
    void start(Callback c, Callback d) override {
        onConnect = std::move(c);
        onDisconnect = std::move(d);
    }
    void stop() override { ++stops; }
    Callback onConnect, onDisconnect;
    std::atomic<int> stops{0};
};

SerialPortInfo port(const std::string& name, std::optional<int> vid = std::nullopt, std::optional<int> pid = std::nullopt) {
    return SerialPortInfo{name, vid, pid};
}

class DeviceManager : public ::testing::Test {
protected:
    DeviceManager() {
        rig.time.hold(true);  // every started poll loop waits after its first pass
        settings["deviceTcpServer"] = false;
        settings["deviceTcpPort"] = 0;
    }
    // The manager is destroyed before track() reads the registry, so it can't add a session after
    // the rig has collected them.
    ~DeviceManager() override {
        manager_.reset();
        track();
    }

    // Most lambdas look at the fixture when called, so later changes to settings, ports or
    // meteoFound still count. usbMonitor is copied here, so replacing that pointer works only
    // before the first manager() call.
    DeviceManagerParts parts() {
        DeviceManagerParts p;
        // Checks contains() first because operator[] would insert a missing key; an absent setting
        // reads as null.
        p.setting = [this](const std::string& key) { return settings.contains(key) ? settings[key] : Json(); };
        p.makeStepCalculator = [this] {
            // Together with the entry made by makeAutoDownloader, this shows in which order the
            // two were built.
            order.push_back("calculator");
            // The calculator belongs to a higher layer; a stand-in pointer, never used, shows
            // the hand-over.
            return std::shared_ptr<DownloadStepCalculator>(calculatorToken,
                                                           reinterpret_cast<DownloadStepCalculator*>(calculatorToken.get()));
        };
        p.makeAutoDownloader = [this](const Json& path, const std::string& db_path,
                                      const std::shared_ptr<DownloadStepCalculator>& dsc) {
            order.push_back("download");
            afdPath = path;
            afdDatabase = db_path;
            afdCalculator = dsc;
            return download;
        };
        p.registry = &rig.registry;
        p.usbMonitor = usbMonitor;
        // The platform is fixed, so the tests take the same path on every host.
        UsbPlatform platform;
        platform.system = "linux";
        platform.platformName = "Linux";
        platform.executableFolder = rig.folder.path();
        platform.openBackend = [this](const std::optional<std::filesystem::path>&) -> std::shared_ptr<UsbBackend> {
            return usbBackend;
        };
        platform.loadLibrary = [](const std::filesystem::path&) -> std::shared_ptr<HexlaneLibrary> {
            throw std::runtime_error("no library here");
        };
        p.usbPlatform = platform;
        p.serialPorts = [this] {
            std::lock_guard g(portsMutex);
            return ports;
        };
        p.serialInterval = 0.02;
        p.openSerial = [this](const std::string& name) -> std::shared_ptr<ConnectionInterface> {
            std::lock_guard g(portsMutex);
            // Noted before the lookup, so failed attempts are listed too. A port that was plugged
            // without a link in serialLinks throws here.
            opened.push_back(name);
            auto it = serialLinks.find(name);
            if (it == serialLinks.end()) throw std::runtime_error("could not open port " + name);
            // Opening the same name again returns the same link object, with whatever state it has
            // by then.
            return it->second;
        };
        p.makeMeteo = [this]() -> std::shared_ptr<Meteo> {
            // Counts every build, whether or not a station is found.
            ++meteosBuilt;
            if (meteoFound) return std::make_shared<FoundMeteo>();
            return std::make_shared<AbsentMeteo>();
        };
        p.tcp.bindAddress = "127.0.0.1";
        // Binding to port 0 lets the system choose a free port, so parallel test runs don't
        // collide.
        p.tcp.portSetting = [] { return 0; };
        p.tcp.settle = std::chrono::milliseconds(10);
        p.sessions = rig.environment();
        return p;
    }

    // Built on first use, so a test must set what the constructor reads before calling this or
    // sessionOf().
    DeviceCommunication& manager() {
        if (!manager_) manager_ = std::make_unique<DeviceCommunication>(parts());
        return *manager_;
    }

    void plug(const SerialPortInfo& p) {
        std::lock_guard g(portsMutex);
        ports.push_back(p);
    }
    // Takes the name out of the listing only; its link stays in serialLinks, so plugging the port
    // again finds the same meter.
    void unplug(const std::string& name) {
        std::lock_guard g(portsMutex);
        std::erase_if(ports, [&](const SerialPortInfo& p) { return p.device == name; });
    }
    // Prepares what opening the port will return but doesn't list the port: plug() is needed as
    // well for the manager to see it.
    std::shared_ptr<ModelLink> meterOnPort(const std::string& name, const std::string& type, const std::string& serial) {
        SimulatedMeterSettings s;
        s.type = type;
        s.serial = serial;
        auto link = std::make_shared<ModelLink>(s);
        std::lock_guard g(portsMutex);
        serialLinks[name] = link;
        return link;
    }
    std::vector<std::string> openedPorts() {
        std::lock_guard g(portsMutex);
        return opened;
    }
    // Null when no session has this serial, so it can be polled until the meter appears.
    std::shared_ptr<Device> sessionOf(const std::string& serial) {
        for (const auto& d : manager().kxDevices())
            if (d->serial() == serial) return d;
        return nullptr;
    }
    // The rig ends every session it knows before its store goes.
    void track() {
        for (const auto& e : rig.registry.get_devices())
            if (auto d = std::dynamic_pointer_cast<Device>(e)) rig.keep(d);
    }
    // Makes a session through the rig alone, without the manager opening any port.
    std::shared_ptr<Device> meterSession(const std::string& type, const std::string& serial,
                                         connectionEnum kind = connectionEnum::UNDEFINED,
                                         std::shared_ptr<UsbDevice> dev = nullptr) {
        SimulatedMeterSettings s;
        s.type = type;
        s.serial = serial;
        return rig.session(std::make_shared<ModelLink>(s, kind, std::move(dev)), type);
    }

    // Declared first and so destroyed last: the manager holds a pointer to its registry.
    SessionRig rig;
    Json settings = Json::object();
    std::vector<std::string> order;
    Json afdPath;
    std::string afdDatabase;
    std::shared_ptr<DownloadStepCalculator> afdCalculator;
    std::shared_ptr<int> calculatorToken = std::make_shared<int>(0);
    std::shared_ptr<RecordingDownload> download = std::make_shared<RecordingDownload>();
    std::shared_ptr<ScriptedUsbMonitor> usbMonitor = std::make_shared<ScriptedUsbMonitor>();
    std::shared_ptr<test::FakeUsbBackend> usbBackend = std::make_shared<test::FakeUsbBackend>();
    std::mutex portsMutex;
    std::vector<SerialPortInfo> ports;
    std::map<std::string, std::shared_ptr<ModelLink>> serialLinks;
    std::vector<std::string> opened;
    std::atomic<int> meteosBuilt{0};
    bool meteoFound = true;
    // Declared last, so it is destroyed before the members its lambdas use.
    std::unique_ptr<DeviceCommunication> manager_;
};

}  // namespace tavrix::test
