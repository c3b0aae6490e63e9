// The device manager with injected monitors, port lists and links: start-up, serial attach and
// detach, new USB and TCP links, docking stations, removal and the lists it offers.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Device/AbsentMeteo.h"
#include "Device/DeviceCommunication.h"
#include "Device/LoggingConnection.h"
#include "Device/NoAutoDownload.h"
#include "SessionTestPeers.h"
#include "support/FakeUsbBackend.h"
#include "foundation/Paths.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::FoundMeteo;
using test::LogCapture;
using test::ModelLink;
using test::SessionRig;
using test::SimulatedMeterSettings;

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
            std::lock_guard g(m);
            added.push_back({serial, name, std::move(helper)});
        }
        if (duringAdd) duringAdd();
        return true;
    }
    void removeDevice(const std::string& serial, const connectionHelper* helper) override {
        std::lock_guard g(m);
        removed.push_back({serial, helper});
    }
    std::vector<std::pair<std::string, const connectionHelper*>> removedList() {
        std::lock_guard g(m);
        return removed;
    }
    std::vector<Added> list() {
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
    ~DeviceManager() override {
        manager_.reset();
        track();
    }

    DeviceManagerParts parts() {
        DeviceManagerParts p;
        p.setting = [this](const std::string& key) { return settings.contains(key) ? settings[key] : Json(); };
        p.makeStepCalculator = [this] {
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
            opened.push_back(name);
            auto it = serialLinks.find(name);
            if (it == serialLinks.end()) throw std::runtime_error("could not open port " + name);
            return it->second;
        };
        p.makeMeteo = [this]() -> std::shared_ptr<Meteo> {
            ++meteosBuilt;
            if (meteoFound) return std::make_shared<FoundMeteo>();
            return std::make_shared<AbsentMeteo>();
        };
        p.tcp.bindAddress = "127.0.0.1";
        p.tcp.portSetting = [] { return 0; };
        p.tcp.settle = 10ms;
        p.sessions = rig.environment();
        return p;
    }

    DeviceCommunication& manager() {
        if (!manager_) manager_ = std::make_unique<DeviceCommunication>(parts());
        return *manager_;
    }

    void plug(const SerialPortInfo& p) {
        std::lock_guard g(portsMutex);
        ports.push_back(p);
    }
    void unplug(const std::string& name) {
        std::lock_guard g(portsMutex);
        std::erase_if(ports, [&](const SerialPortInfo& p) { return p.device == name; });
    }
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
    std::shared_ptr<Device> meterSession(const std::string& type, const std::string& serial,
                                         connectionEnum kind = connectionEnum::UNDEFINED,
                                         std::shared_ptr<UsbDevice> dev = nullptr) {
        SimulatedMeterSettings s;
        s.type = type;
        s.serial = serial;
        return rig.session(std::make_shared<ModelLink>(s, kind, std::move(dev)), type);
    }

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
    std::unique_ptr<DeviceCommunication> manager_;
};

TEST_F(DeviceManager, BuildsTheCalculatorThenTheDownloadOnTheStoreFolder) {
    settings["autoDownload"] = Json::object({{"enabled", false}, {"path", "/srv/store"}});
    auto& m = manager();
    EXPECT_EQ(order, (std::vector<std::string>{"calculator", "download"}));
    EXPECT_EQ(afdPath, "/srv/store");
    EXPECT_EQ(afdDatabase, (basePath() / "database.db").string());
    ASSERT_NE(m.dsc(), nullptr);
    EXPECT_EQ(afdCalculator, m.dsc());
    EXPECT_EQ(m.afd(), download);
    EXPECT_EQ(&m.connectedDevices(), &rig.registry);
    EXPECT_NE(usbMonitor->onConnect, nullptr);
}

TEST_F(DeviceManager, StoreFolderDefaultsToTheCurrentFolderAndTheDownloadToOneThatTakesNothing) {
    for (const Json& setting : {Json(), Json::object(), Json::object({{"enabled", true}})}) {
        settings["autoDownload"] = setting;
        DeviceCommunication m(parts());
        EXPECT_EQ(afdPath, ".") << setting.dump();
    }
    auto p = parts();
    p.makeStepCalculator = nullptr;
    p.makeAutoDownloader = nullptr;
    DeviceCommunication m(p);
    EXPECT_EQ(m.dsc(), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<NoAutoDownload>(m.afd()), nullptr);
}

TEST_F(DeviceManager, DialInListenerListensOnlyWhenTheSettingIsOn) {
    auto& m = manager();
    EXPECT_FALSE(m.tcpmonitor().port().has_value());
    EXPECT_FALSE(m.tcpmonitor().boundPort().has_value());
    m.tcpmonitor().restart();
    EXPECT_TRUE(test::eventually([&] { return m.tcpmonitor().boundPort().has_value(); }));

    settings["deviceTcpServer"] = true;
    DeviceCommunication listening(parts());
    EXPECT_TRUE(test::eventually([&] { return listening.tcpmonitor().boundPort().has_value(); }));
}

TEST_F(DeviceManager, SerialMeterIsIdentifiedRegisteredStartedAndHandedOn) {
    auto link = meterOnPort("/dev/ttyS9", "677", "4711");
    LogCapture log;
    auto& m = manager();
    plug(port("/dev/ttyS9"));
    ASSERT_TRUE(test::eventually([&] { return m.serialDevices().count("/dev/ttyS9") == 1; }));
    track();

    auto d = m.serialDevices().at("/dev/ttyS9");
    EXPECT_EQ(d->serial(), "4711");
    EXPECT_EQ(d->type(), "677");
    EXPECT_EQ(d->subtype(), "1");
    EXPECT_TRUE(d->loopStarted());
    EXPECT_TRUE(link->measuring());
    EXPECT_EQ(m.kxDevices(), (std::vector<std::shared_ptr<Device>>{d}));
    ASSERT_EQ(download->list().size(), 1u);
    EXPECT_EQ(download->list()[0].serial, "4711");
    EXPECT_EQ(download->list()[0].name, "KX 677");
    EXPECT_EQ(download->list()[0].helper, d->connection());
    // The type is read once, and the subtype is not asked.
    EXPECT_EQ(link->count("#1,U?;"), 1u);
    EXPECT_EQ(link->count("#7,US;"), 0u);
    EXPECT_TRUE(log.contains("INFO", "Serial device connected: /dev/ttyS9 (/dev/ttyS9 - n/a)"));
}

TEST_F(DeviceManager, SerialTypeIsTakenAsAnswered) {
    auto link = meterOnPort("/dev/ttyS1", "677", "61");
    link->answerWith("#1,U?;", "#1,U?;");
    auto& m = manager();
    plug(port("/dev/ttyS1", 0x0403, 0x6015));  // FTDI, but not the weather station's chip
    ASSERT_TRUE(test::eventually([&] { return m.serialDevices().count("/dev/ttyS1") == 1; }));
    track();
    EXPECT_EQ(m.serialDevices().at("/dev/ttyS1")->type(), "?");
}

TEST_F(DeviceManager, SerialPortsThatGiveNoMeterRegisterNothing) {
    auto silent = meterOnPort("/dev/ttyS2", "677", "62");
    silent->answerWith("#1,U?;", std::nullopt);
    LogCapture log;
    auto& m = manager();
    plug(port("/dev/ttyS2"));
    plug(port("/dev/ttyS3", 0x1234, 0x5678));  // cannot be opened
    ASSERT_TRUE(test::eventually([&] { return log.contains("ERROR", "Error creating device for serial port /dev/ttyS3"); }));
    ASSERT_TRUE(test::eventually([&] { return log.contains("ERROR", "creating serial device"); }));
    EXPECT_TRUE(log.contains("ERROR", "Error creating device for serial port /dev/ttyS3: could not open port /dev/ttyS3"));
    EXPECT_EQ(rig.registry.size(), 0u);
    EXPECT_TRUE(m.serialDevices().empty());
    EXPECT_TRUE(download->list().empty());
}

TEST_F(DeviceManager, WeatherStationPortIsNeverAskedForAMeter) {
    auto& m = manager();
    plug(port("/dev/ttyUSB0", 0x0403, 0x6001));
    ASSERT_TRUE(test::eventually([&] { return rig.registry.size() == 1; }));
    EXPECT_NE(std::dynamic_pointer_cast<Meteo>(rig.registry.at(0)), nullptr);
    EXPECT_TRUE(m.kxDevices().empty());
    EXPECT_TRUE(m.serialDevices().empty());
    EXPECT_TRUE(download->list().empty());

    meteoFound = false;  // no station answers on the second such port
    plug(port("/dev/ttyUSB1", 0x0403, 0x6001));
    ASSERT_TRUE(test::eventually([&] { return meteosBuilt == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.registry.size(), 1u);
    EXPECT_TRUE(openedPorts().empty());
}

TEST_F(DeviceManager, SerialDetachEndsTheMeterOrTheWeatherStation) {
    meterOnPort("/dev/ttyS4", "677", "64");
    meterOnPort("/dev/ttyS5", "679", "65");
    auto& m = manager();
    plug(port("/dev/ttyS4"));
    plug(port("/dev/ttyS5"));
    plug(port("/dev/ttyUSB0", 0x0403, 0x6001));
    ASSERT_TRUE(test::eventually([&] { return rig.registry.size() == 3 && m.serialDevices().size() == 2; }));
    track();
    auto first = m.serialDevices().at("/dev/ttyS4");
    auto second = m.serialDevices().at("/dev/ttyS5");

    LogCapture log;
    unplug("/dev/ttyS4");
    ASSERT_TRUE(test::eventually([&] { return m.serialDevices().count("/dev/ttyS4") == 0; }));
    EXPECT_FALSE(first->isConnected);
    EXPECT_TRUE(second->isConnected);
    EXPECT_EQ(rig.registry.size(), 2u);
    EXPECT_TRUE(log.contains("INFO", "Serial device disconnected: /dev/ttyS4 (n/a)"));

    unplug("/dev/ttyUSB0");
    ASSERT_TRUE(test::eventually([&] { return rig.registry.size() == 1; }));
    EXPECT_TRUE(second->isConnected);
    EXPECT_EQ(m.kxDevices(), (std::vector<std::shared_ptr<Device>>{second}));

    // A port that carries nothing known only writes its line.
    m.onSerialDisconnected(port("/dev/ttyS8"));
    EXPECT_TRUE(log.contains("INFO", "Serial device disconnected: /dev/ttyS8 (n/a)"));
    EXPECT_EQ(rig.registry.size(), 1u);
    EXPECT_TRUE(second->isConnected);
}

TEST_F(DeviceManager, MeterListHoldsOnlySessionsInRegistryOrder) {
    auto& m = manager();
    auto a = meterSession("677", "1");
    auto b = meterSession("679", "2");
    rig.registry.add_device(a);
    rig.registry.add_device(std::make_shared<FoundMeteo>());
    rig.registry.add_device(b);
    EXPECT_EQ(m.kxDevices(), (std::vector<std::shared_ptr<Device>>{a, b}));
    EXPECT_EQ(m.parse_devices().size(), 3u);
    EXPECT_EQ(m.parse_devices(Json::array({"2"})), (std::vector<std::shared_ptr<disConnectable>>{b}));

    auto stranger = meterSession("677", "3");
    m.removedDevice(stranger);
    EXPECT_TRUE(stranger->isConnected);
    EXPECT_EQ(rig.registry.size(), 3u);
    m.removedDevice(a);
    EXPECT_FALSE(a->isConnected);
    EXPECT_EQ(m.kxDevices(), (std::vector<std::shared_ptr<Device>>{b}));
}

TEST_F(DeviceManager, NewLinkBecomesARunningMeter) {
    auto& m = manager();
    SimulatedMeterSettings s;
    s.type = "683";
    s.subtype = "1";
    s.serial = "883";
    auto link = std::make_shared<ModelLink>(s, connectionEnum::TCP);
    LogCapture log;
    m.handleNewDeviceInterface(link);
    track();
    auto d = sessionOf("883");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->loopStarted());
    EXPECT_EQ(d->type(), "683");
    EXPECT_EQ(download->list().size(), 1u);
    EXPECT_TRUE(log.contains("INFO", "Creating device type 683 subtype 1"));
    EXPECT_TRUE(log.contains("INFO", "Adding device"));
    EXPECT_TRUE(m.dockList().empty());
}

TEST_F(DeviceManager, LinkThatCannotBeIdentifiedIsLoggedAndDropped) {
    auto& m = manager();
    SimulatedMeterSettings s;
    auto link = std::make_shared<ModelLink>(s);
    link->answerWith("#1,U?;", std::nullopt);
    LogCapture log;
    EXPECT_NO_THROW(m.handleNewDeviceInterface(link));
    EXPECT_TRUE(log.contains("ERROR", "creating device  Failed to get dev type"));
    EXPECT_EQ(rig.registry.size(), 0u);
    EXPECT_TRUE(m.dockList().empty());

    // The same for a USB device that answers nothing.
    auto device = std::make_shared<test::FakeUsbDevice>(1, 9);
    auto endpoint = std::make_shared<test::FakeEndPoint>();
    log.mark();
    EXPECT_NO_THROW(m.USB_Device_Connected(device, endpoint, endpoint));
    EXPECT_TRUE(log.contains("INFO", "Device connected"));
    EXPECT_TRUE(log.contains("ERROR", "creating device "));
    EXPECT_EQ(rig.registry.size(), 0u);
}

TEST_F(DeviceManager, DockingStationIsKeptStartedAndGivenBothHandlers) {
    auto& m = manager();
    SimulatedMeterSettings s;
    s.type = "614";
    s.subtype = "10";
    auto link = std::make_shared<ModelLink>(s);
    m.handleNewDeviceInterface(link);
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
    dock->disconnected();
    EXPECT_TRUE(dock->waitStopped(10s));
}

TEST_F(DeviceManager, SessionThatCannotStartDoesNotStayRegistered) {
    auto& m = manager();
    SimulatedMeterSettings s;
    s.serial = "999";
    auto link = std::make_shared<ModelLink>(s);
    auto d = rig.session(link, "677");
    link->pullOut();
    EXPECT_THROW(m.addDevice(d), Disconnected);
    EXPECT_FALSE(d->isConnected);
    EXPECT_EQ(rig.registry.size(), 0u);
    EXPECT_TRUE(download->list().empty());
}

TEST_F(DeviceManager, AnEndedSessionIsTakenOutOfTheDownloadOnce) {
    auto& m = manager();
    // Ended after the hand-over, and ended while it was being handed over.
    for (bool endsDuringHandOver : {false, true}) {
        SCOPED_TRACE(endsDuringHandOver);
        const std::string serial = endsDuringHandOver ? "82" : "81";
        auto d = meterSession("677", serial, connectionEnum::TCP);
        if (endsDuringHandOver) download->duringAdd = [&] { d->disconnected(); };
        m.addDevice(d);
        download->duringAdd = nullptr;
        if (!endsDuringHandOver) {
            EXPECT_TRUE(download->removedList().empty());
            d->disconnected();
        }
        d->disconnected();
        const auto removed = download->removedList();
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].first, serial);
        EXPECT_EQ(removed[0].second, d->connection().get());
        std::lock_guard g(download->m);
        download->removed.clear();
    }
}

TEST_F(DeviceManager, PullingAUsbMeterEndsOnlyItsSession) {
    auto& m = manager();
    auto usb = meterSession("677", "71", connectionEnum::USB, std::make_shared<UsbDevice>(7, 1));
    auto tcp = meterSession("677", "72", connectionEnum::TCP);
    auto serial = meterSession("677", "73");
    for (const auto& d : {usb, tcp, serial}) m.addDevice(d);
    ASSERT_EQ(m.meterSessions().size(), 3u);

    LogCapture log;
    usbMonitor->onDisconnect("/dev/bus/usb/001/007", {{"ID_VENDOR_ID", "0f3a"}, {"ID_MODEL_ID", "0001"}});
    EXPECT_FALSE(usb->isConnected);
    EXPECT_TRUE(tcp->isConnected);
    EXPECT_TRUE(serial->isConnected);
    EXPECT_EQ(m.kxDevices(), (std::vector<std::shared_ptr<Device>>{tcp, serial}));
    EXPECT_TRUE(log.contains("INFO", "USB device disconnected: model id - ("));

    // Another maker's device only writes its line.
    usbMonitor->onDisconnect("/dev/bus/usb/001/008", {{"ID_VENDOR_ID", "1234"}});
    EXPECT_EQ(m.kxDevices().size(), 2u);
}

TEST_F(DeviceManager, StopsItsMonitorsWhenDestroyed) {
    manager();
    manager_.reset();
    EXPECT_EQ(usbMonitor->stops, 1);
}

}  // namespace
}  // namespace tavrix
