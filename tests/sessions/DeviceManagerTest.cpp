// The device manager with injected monitors, port lists and links: start-up, serial attach and
// detach, new USB and TCP links, docking stations, removal and the lists it offers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Paths.h"
#include "sessions/DeviceCommunication.h"
#include "support/DeviceManagerRig.h"
#include "sessions/NoAutoDownload.h"
#include "support/SessionTestPeers.h"
#include "support/FakeUsbBackend.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::DeviceManager;
using test::FoundMeteo;
using test::LogCapture;
using test::ModelLink;
using test::port;
using test::SimulatedMeterSettings;

// Builds a DeviceCommunication from replaceable parts and drives it through the ways a device can
// arrive or leave: a port plugged or unplugged, a link handed over, a session added or removed, a
// USB callback. The results are read from the shared registry, the meter and port lists, the fake
// download and the log. Settings are read while the manager is built, so a test changes them
// first. Plugged ports take effect later and are awaited with eventually, while direct calls are
// checked as soon as they return.
TEST_F(DeviceManager, BuildsTheCalculatorThenTheDownloadOnTheStoreFolder) {
    // The path counts even with enabled false: the download is still built, and on this folder.
    settings["autoDownload"] = Json::object({{"enabled", false}, {"path", "/srv/store"}});
    auto& m = manager();
    // The order matters because the download is given the calculator, as the pointer check below
    // shows; built first, it would have none to take.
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
    // A null setting, an empty object and an object without a path all have to end at ".".
    for (const Json& setting : {Json(), Json::object(), Json::object({{"enabled", true}})}) {
        settings["autoDownload"] = setting;
        // A new manager for each round, since an existing one would keep the folder it was built
        // with.
        DeviceCommunication m(parts());
        EXPECT_EQ(afdPath, ".") << setting.dump();
    }
    // With no makers the two differ: dsc() is null, while afd() still returns an object, one that
    // takes nothing, so sessions can be handed over as usual.
    auto p = parts();
    p.makeStepCalculator = nullptr;
    p.makeAutoDownloader = nullptr;
    DeviceCommunication m(p);
    EXPECT_EQ(m.dsc(), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<NoAutoDownload>(m.afd()), nullptr);
}

// The setting decides only whether the listener starts along with the manager. An explicit
// restart() brings it up with the setting off.
TEST_F(DeviceManager, DialInListenerListensOnlyWhenTheSettingIsOn) {
    auto& m = manager();
    EXPECT_FALSE(m.tcpmonitor().port().has_value());
    EXPECT_FALSE(m.tcpmonitor().boundPort().has_value());
    m.tcpmonitor().restart();
    // Polled, because the port need not be bound yet when restart() returns.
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
    // The port's entry is the last step of an attach. Once it is there, the session is registered,
    // started and handed to the download, so the checks below need no further waiting.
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
    // The name is made from the type: "677" gives "KX 677".
    EXPECT_EQ(download->list()[0].name, "KX 677");
    // The download gets the session's own connection object, and the same pointer later identifies
    // the session when it is taken out again.
    EXPECT_EQ(download->list()[0].helper, d->connection());
    // The type is read once, and the subtype is not asked.
    EXPECT_EQ(link->count("#1,U?;"), 1u);
    EXPECT_EQ(link->count("#7,US;"), 0u);
    EXPECT_TRUE(log.contains("INFO", "Serial device connected: /dev/ttyS9 (/dev/ttyS9 - n/a)"));
}

// A serial meter does not go through the retrying type getter. There "#1,U?;" would be a refusal
// and be asked again; here its "?" becomes the type and the session is still made.
TEST_F(DeviceManager, SerialTypeIsTakenAsAnswered) {
    auto link = meterOnPort("/dev/ttyS1", "677", "61");
    link->answerWith("#1,U?;", "#1,U?;");
    auto& m = manager();
    plug(port("/dev/ttyS1", 0x0403, 0x6015));  // FTDI, but not the weather station's chip
    ASSERT_TRUE(test::eventually([&] { return m.serialDevices().count("/dev/ttyS1") == 1; }));
    track();
    EXPECT_EQ(m.serialDevices().at("/dev/ttyS1")->type(), "?");
}

// Two different failures: the first port opens but its meter stays silent, the second cannot be
// opened at all. Each is logged with its own text and neither may stop the manager from handling
// the other.
TEST_F(DeviceManager, SerialPortsThatGiveNoMeterRegisterNothing) {
    auto silent = meterOnPort("/dev/ttyS2", "677", "62");
    silent->answerWith("#1,U?;", std::nullopt);
    LogCapture log;
    auto& m = manager();
    plug(port("/dev/ttyS2"));
    plug(port("/dev/ttyS3", 0x1234, 0x5678));  // cannot be opened
    // Both error lines are awaited before the lists are checked, since empty lists prove nothing
    // while an attempt is still running.
    ASSERT_TRUE(test::eventually([&] { return log.contains("ERROR", "Error creating device for serial port /dev/ttyS3"); }));
    ASSERT_TRUE(test::eventually([&] { return log.contains("ERROR", "creating serial device"); }));
    EXPECT_TRUE(log.contains("ERROR", "Error creating device for serial port /dev/ttyS3: could not open port /dev/ttyS3"));
    EXPECT_EQ(rig.registry.size(), 0u);
    EXPECT_TRUE(m.serialDevices().empty());
    EXPECT_TRUE(download->list().empty());
}

// Vendor 0x0403 with product 0x6001 marks the weather station's port. The station enters the
// registry but none of the meter lists, and it is not handed to the download.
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
    // There is no event to wait for when nothing should happen. meteosBuilt may reach 2 before a
    // registration would follow, so this pause gives a wrong one time to show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.registry.size(), 1u);
    // Neither port was opened as a meter link, not even the one where no station was found.
    EXPECT_TRUE(openedPorts().empty());
}

TEST_F(DeviceManager, SerialDetachEndsTheMeterOrTheWeatherStation) {
    meterOnPort("/dev/ttyS4", "677", "64");
    meterOnPort("/dev/ttyS5", "679", "65");
    auto& m = manager();
    plug(port("/dev/ttyS4"));
    plug(port("/dev/ttyS5"));
    plug(port("/dev/ttyUSB0", 0x0403, 0x6001));
    // Both counts are needed: the registry holds two meters and the station, 3 in all, while
    // serialDevices lists only the 2 meters.
    ASSERT_TRUE(test::eventually([&] { return rig.registry.size() == 3 && m.serialDevices().size() == 2; }));
    track();
    auto first = m.serialDevices().at("/dev/ttyS4");
    auto second = m.serialDevices().at("/dev/ttyS5");

    LogCapture log;
    unplug("/dev/ttyS4");
    // The checks below rely on the session being ended and unregistered by the time its port entry
    // is gone.
    ASSERT_TRUE(test::eventually([&] { return m.serialDevices().count("/dev/ttyS4") == 0; }));
    EXPECT_FALSE(first->isConnected);
    EXPECT_TRUE(second->isConnected);
    EXPECT_EQ(rig.registry.size(), 2u);
    EXPECT_TRUE(log.contains("INFO", "Serial device disconnected: /dev/ttyS4 (n/a)"));

    unplug("/dev/ttyUSB0");
    // The station has no entry in serialDevices, so its departure shows only in the registry,
    // which drops from 2 to 1.
    ASSERT_TRUE(test::eventually([&] { return rig.registry.size() == 1; }));
    EXPECT_TRUE(second->isConnected);
    EXPECT_EQ(m.kxDevices(), (std::vector<std::shared_ptr<Device>>{second}));

    // A port that carries nothing known only writes its line.
    m.onSerialDisconnected(port("/dev/ttyS8"));
    EXPECT_TRUE(log.contains("INFO", "Serial device disconnected: /dev/ttyS8 (n/a)"));
    EXPECT_EQ(rig.registry.size(), 1u);
    EXPECT_TRUE(second->isConnected);
}

// kxDevices() filters the shared registry and keeps its order, so the station added between a and
// b is skipped. parse_devices() without an argument returns all three, and with a list it picks by
// serial.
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
    // Removing a session that was never registered must leave it connected; only a registered one
    // is ended and dropped, as with a below.
    m.removedDevice(stranger);
    EXPECT_TRUE(stranger->isConnected);
    EXPECT_EQ(rig.registry.size(), 3u);
    m.removedDevice(a);
    EXPECT_FALSE(a->isConnected);
    EXPECT_EQ(m.kxDevices(), (std::vector<std::shared_ptr<Device>>{b}));
}

// The whole path runs inside the call: identify, create, register, start, hand over. That is why
// the session can be looked up right after it, without polling.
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
    // Type 683 is no docking station type, so the link must end up as a meter only.
    EXPECT_TRUE(m.dockList().empty());
}

TEST_F(DeviceManager, LinkThatCannotBeIdentifiedIsLoggedAndDropped) {
    auto& m = manager();
    SimulatedMeterSettings s;
    auto link = std::make_shared<ModelLink>(s);
    // With no answer to the type question every exchange fails. Failed exchanges are repeated
    // without a wait, so the ten tries are over quickly.
    link->answerWith("#1,U?;", std::nullopt);
    LogCapture log;
    // The factory's exception is caught and logged here, so one bad link does not reach the caller
    // as an error.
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

// The stations are built by makers that the layer above installs; in a program that installs
// none, a station costs only its own link or port, and says why.
TEST_F(DeviceManager, StationsWithoutAnInstalledMakerAreLoggedAndLeaveNothingBehind) {
    auto p = parts();
    p.makeMeteo = nullptr;
    DeviceCommunication m(p);
    LogCapture log;
    SimulatedMeterSettings s;
    s.type = "614";
    // "614" with "10" is a docking station, so the link takes the branch that needs the maker.
    s.subtype = "10";
    EXPECT_NO_THROW(m.handleNewDeviceInterface(std::make_shared<ModelLink>(s)));
    EXPECT_TRUE(log.contains("ERROR", "creating device  no docking station maker is installed"));
    EXPECT_TRUE(m.dockList().empty());

    plug(port("/dev/ttyUSB0", 0x0403, 0x6001));
    // The port is handled after plug() returns, so its error line is awaited, while the link above
    // was handled within the call.
    EXPECT_TRUE(test::eventually([&] {
        return log.contains("ERROR",
                            "Error creating weather station on serial port /dev/ttyUSB0: no weather station maker is installed");
    }));
    EXPECT_EQ(rig.registry.size(), 0u);
    EXPECT_TRUE(openedPorts().empty());
}

TEST_F(DeviceManager, SessionThatCannotStartDoesNotStayRegistered) {
    auto& m = manager();
    SimulatedMeterSettings s;
    s.serial = "999";
    auto link = std::make_shared<ModelLink>(s);
    auto d = rig.session(link, "677");
    // Pulled after the session is built and before it is added, so the failure falls into
    // addDevice().
    link->pullOut();
    // Unlike handleNewDeviceInterface(), addDevice() passes the failure on to its caller, but only
    // after ending the session and taking it out of the registry.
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
        // Ends the session from inside the download's own add, the moment when a removal could get
        // lost or come before the entry it should remove.
        if (endsDuringHandOver) download->duringAdd = [&] { d->disconnected(); };
        m.addDevice(d);
        // The callback holds a reference to this round's d, so it must be gone before d is.
        download->duringAdd = nullptr;
        if (!endsDuringHandOver) {
            EXPECT_TRUE(download->removedList().empty());
            d->disconnected();
        }
        // A second or third end must not report another removal; the count below stays at 1 in
        // both rounds.
        d->disconnected();
        const auto removed = download->removedList();
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].first, serial);
        EXPECT_EQ(removed[0].second, d->connection().get());
        std::lock_guard g(download->m);
        // Emptied under the fake's lock so that the next round counts from zero.
        download->removed.clear();
    }
}

// One session for each kind of link, so that ending too many of them would show. The vendor id
// decides whether an unplugged device concerns a meter at all: 0f3a does, 1234 does not.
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

// A meter that dials in again under its serial (its old connection half-open), or a second
// meter under that serial, takes the old session's place: the old link is closed and its
// session ends once, as a hang-up; the serial never has two sessions.
TEST_F(DeviceManager, ANewLinkUnderARegisteredSerialReplacesTheOldSession) {
    auto& m = manager();
    SimulatedMeterSettings s;
    s.type = "677";
    s.serial = "91";
    // Both links are built from the same settings and so both stand for serial 91, one as the old
    // connection and one as the new.
    auto oldLink = std::make_shared<ModelLink>(s, connectionEnum::TCP);
    auto newLink = std::make_shared<ModelLink>(s, connectionEnum::TCP);
    auto other = meterSession("677", "92", connectionEnum::TCP);
    auto old = rig.session(oldLink, "677");
    m.addDevice(old);
    m.addDevice(other);
    LogCapture log;
    auto fresh = rig.session(newLink, "677");
    m.addDevice(fresh);
    EXPECT_FALSE(old->isConnected);
    EXPECT_TRUE(old->destroyEvent());
    EXPECT_EQ(oldLink->closes.load(), 1);
    EXPECT_EQ(newLink->closes.load(), 0);
    EXPECT_TRUE(fresh->isConnected);
    EXPECT_TRUE(fresh->loopStarted());
    // The new session takes the old one's position. Removing and appending would give other, fresh
    // instead.
    EXPECT_EQ(m.kxDevices(), (std::vector<std::shared_ptr<Device>>{fresh, other}));
    const auto removed = download->removedList();
    ASSERT_EQ(removed.size(), 1u);
    // The removal names the old connection, not just the serial, which both sessions share; by
    // serial alone the new session could be taken out instead.
    EXPECT_EQ(removed[0].second, old->connection().get());
    int lines = 0;
    for (const auto& line : log.messages("WARNING")) lines += line == "Meter 91 connected again: its earlier link is closed";
    EXPECT_EQ(lines, 1);
    // Ending the old session again changes nothing for the new one.
    old->disconnected();
    // A late end of the old session must act on that session and not on whichever one now holds
    // serial 91.
    EXPECT_EQ(m.kxDevices(), (std::vector<std::shared_ptr<Device>>{fresh, other}));
}

TEST_F(DeviceManager, StopsItsMonitorsWhenDestroyed) {
    manager();
    manager_.reset();
    // The fixture holds the monitor too, so it can still be read after the manager is gone; the
    // count of 1 also rules out a second stop.
    EXPECT_EQ(usbMonitor->stops, 1);
}

}  // namespace
}  // namespace tavrix
