/*
 * Turns links from the USB, serial and TCP monitors into running sessions. USB and TCP links meet
 * in attach(), where deviceFactory tells a docking station from a meter, while serial ports are
 * sorted by their USB ids and build their session directly. Meters from these paths, and those a
 * docking station reports, go through addDevice(), which registers, starts and then offers them to
 * the download engine. The dock list and the port map have a mutex each, held only for short list
 * work and not while sessions start or end. The constructor starts the monitors only after the
 * state their callbacks use is in place.
 */
#include "sessions/DeviceCommunication.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include "foundation/Config.h"
#include "foundation/ErrorMessage.h"
#include "foundation/JsonTruth.h"
#include "foundation/LoggerClass.h"
#include "foundation/Paths.h"
#include "links/LinkErrors.h"
#include "links/LoggingConnection.h"
#include "links/SerialConnection.h"
#include "links/UsbConnection.h"
#include "links/platform/UdevUsbMonitor.h"
#include "sessions/DeviceSelection.h"
#include "sessions/NoAutoDownload.h"
#include "sessions/deviceFactory.h"

namespace tavrix {
namespace {

// The same ids appear as the texts "0403" and "6001" in the port search of onSerialConnected();
// both places must change together.
constexpr int kFtdiVendor = 0x0403;
constexpr int kFtdiProduct = 0x6001;

// A port without USB ids equals neither number, so it is treated as a meter port.
bool isFtdi(const SerialPortInfo& port) { return port.vid == kFtdiVendor && port.pid == kFtdiProduct; }

// The port lister gives no description; "n/a" is what a lister shows for a port without one.
const char* const kNoDescription = "n/a";

// The mask keeps the result at four digits, which fits the buffer with its terminator: 1027 gives
// "0403".
std::string hex4(int id) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", id & 0xFFFF);
    return buf;
}

// The port record as text: its name and description, and its USB ids when it has them.
std::string portText(const SerialPortInfo& port) {
    std::string text = port.device + " - " + kNoDescription;
    // With both ids known the text ends like " - n/a USB VID:PID=0403:6001"; with one missing, the
    // whole USB part is left out.
    if (port.vid && port.pid) text += " USB VID:PID=" + hex4(*port.vid) + ":" + hex4(*port.pid);
    return text;
}

}  // namespace

// The order matters: the setting reader comes first because the lines below use it, and the
// engine, registry and session environment must be ready before a monitor starts, since a callback
// may use them at once.
DeviceCommunication::DeviceCommunication(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.setting) parts_.setting = [](const std::string& key) { return config().get(key); };
    usb_ = std::make_unique<UsbDiscovery>(*this, parts_.usbPlatform ? *parts_.usbPlatform : UsbPlatform::process());

    Json autoDownload = setting("autoDownload");
    // A setting of another type counts as an empty object, so the path below falls back to ".".
    if (!autoDownload.is_object()) autoDownload = Json::object();
    if (parts_.makeStepCalculator) dsc_ = parts_.makeStepCalculator();
    const std::string db_path = (basePath() / "database.db").string();
    const Json path = autoDownload.contains("path") ? autoDownload["path"] : Json(".");
    if (parts_.makeAutoDownloader) afd_ = parts_.makeAutoDownloader(path, db_path, dsc_);
    // Also covers a maker that returns null, so addDevice() can call the engine without a check.
    if (!afd_) afd_ = std::make_shared<NoAutoDownload>();

    connectedDevices_ = parts_.registry ? parts_.registry : &ConnectedDevices::instance();
    // Sessions leave the registry they were added to; the rest of their environment is
    // filled in when each is built.
    env_ = parts_.sessions;
    // A registry given with the session environment wins; otherwise sessions use the one the
    // manager adds them to.
    if (!env_.registry) env_.registry = connectedDevices_;

    // A host without a reachable udev still serves serial and TCP meters and the first scan.
    monitor_ = parts_.usbMonitor ? parts_.usbMonitor : std::make_shared<UdevUsbMonitor>();
    try {
        usb_->startMonitor(monitor_);
    } catch (...) {
        logger().error("USB hot-plug monitor not started: " + errorMessage(std::current_exception()));
    }
    serial_monitor_ = std::make_unique<SerialMonitor>([this](const SerialPortInfo& p) { onSerialConnected(p); },
                                                      [this](const SerialPortInfo& p) { onSerialDisconnected(p); },
                                                      parts_.serialInterval, parts_.serialPorts);
    serial_monitor_->start();
    // Built even when the listener stays off, because tcpmonitor() dereferences it without a
    // check.
    tcpmonitor_ = std::make_unique<TCPMonitor>(
        [this](std::shared_ptr<TCPConnection> link) {
            // A meter that could not be identified is let go, so that it can dial in again.
            if (!attach(link)) link->con()->close();
        },
        parts_.tcp);
    if (jsonTruth(setting("deviceTcpServer"))) tcpmonitor_->restart();
    usb_->startFirstScan();
}

// The monitors go before the members their callbacks reach through this. Resetting usb_ here also
// ends the discovery while monitor_ still holds the hot-plug monitor; the implicit reverse order
// would drop monitor_ first.
DeviceCommunication::~DeviceCommunication() {
    tcpmonitor_.reset();
    serial_monitor_.reset();
    usb_.reset();
}

Json DeviceCommunication::setting(const std::string& key) const { return parts_.setting(key); }

std::vector<std::shared_ptr<Device>> DeviceCommunication::kxDevices() const {
    std::vector<std::shared_ptr<Device>> out;
    // The registry also holds weather stations; the cast leaves out whatever is not a meter
    // session.
    for (const auto& entry : connectedDevices_->get_devices())
        if (auto session = std::dynamic_pointer_cast<Device>(entry)) out.push_back(std::move(session));
    return out;
}

std::vector<std::shared_ptr<disConnectable>> DeviceCommunication::parse_devices(const Json& requestedDevices) const {
    return selectDevices(connectedDevices_->get_devices(), requestedDevices);
}

void DeviceCommunication::USB_Device_Connected(std::shared_ptr<UsbDevice> device, std::shared_ptr<EndPoint> ep,
                                               std::shared_ptr<EndPoint> ep_in) {
    logger().infoType("connection", "Device connected");
    std::shared_ptr<ConnectionInterface> link;
    try {
        link = std::make_shared<UsbConnection>(std::move(device), std::move(ep), std::move(ep_in));
    } catch (...) {
        // Without a link there is nothing to identify, so the failure ends here and does not reach
        // the USB discovery.
        logger().error("creating device ", errorMessage(std::current_exception()));
        return;
    }
    handleNewDeviceInterface(std::move(link));
}

void DeviceCommunication::handleNewDeviceInterface(std::shared_ptr<ConnectionInterface> devInterface) {
    // The result is dropped because attach() has logged the failure; only the dial-in callback
    // acts on it, by closing the link.
    attach(devInterface);
}

// Works in two stages. A failure while identifying or building returns false; a later one, while
// installing or starting, is logged but still returns true, so the dial-in callback closes only
// links on which nothing was built.
bool DeviceCommunication::attach(const std::shared_ptr<ConnectionInterface>& devInterface) {
    deviceFactory::Product product;
    try {
        deviceFactory factory(devInterface, env_);
        product = factory.create();
    } catch (...) {
        logger().error("creating device ", errorMessage(std::current_exception()));
        return false;
    }
    try {
        if (auto* dock = std::get_if<std::shared_ptr<DockInterface>>(&product)) {
            {
                // The dock is listed before it polls, so endedHandler can find it. The lock ends
                // with this block because endedHandler takes the same non-recursive mutex and may
                // run as soon as polling starts.
                std::lock_guard lock(docksMutex_);
                docks_.push_back(*dock);
            }
            (*dock)->newDevicehandler = [this](std::shared_ptr<Device> d) { addDevice(std::move(d)); };
            // Hands back that very session: a meter connected directly with the same serial stays.
            (*dock)->removedDeviceHandler = [this](std::shared_ptr<disConnectable> d) {
                connectedDevices_->discard(*d);
                d->disconnected();
            };
            (*dock)->endedHandler = [this, ended = dock->get()] {
                // The captured raw pointer serves only for comparison; a shared_ptr stored in the
                // dock's own handler would make the dock keep itself alive.
                std::lock_guard lock(docksMutex_);
                std::erase_if(docks_, [&](const std::shared_ptr<DockInterface>& d) { return d.get() == ended; });
            };
            (*dock)->startPeriodicDock();
        } else {
            logger().infoType("connection", "Adding device");
            addDevice(std::get<std::shared_ptr<Device>>(product));
        }
    } catch (...) {
        logger().error("creating device ", errorMessage(std::current_exception()));
    }
    return true;
}

// Registers, ends a replaced session, starts polling, hands over to the download and hooks the
// clean-up, in that order. If the hand-over throws, the session stays registered and polling, and
// the exception goes on to the caller.
void DeviceCommunication::addDevice(std::shared_ptr<Device> d) {
    // One session per serial: a meter that dials in again (its old connection half-open) or a
    // second meter under its serial takes the place of the old session, which ends as a
    // hang-up, so no two links ever feed one history.
    if (auto replaced = connectedDevices_->replace_device(d)) {
        logger().warning("Meter " + d->serial() + " connected again: its earlier link is closed");
        // Only a meter session has a link to close here; any other replaced entry is just ended.
        if (auto old = std::dynamic_pointer_cast<Device>(replaced)) old->connectionInterface()->close();
        replaced->disconnected();
    }
    // Polling starts only after the replaced session was closed and ended, which keeps the old and
    // new links from overlapping.
    try {
        d->startLoop();
    } catch (...) {
        // Registered but not polling, it would stand for a meter that nobody reads.
        d->disconnected();
        throw;
    }
    // Whatever the download made for the meter goes when its session ends, also when the
    // session ended before it was handed over.
    auto release = [d, afd = afd_] {
        // The callback captures the serial and the helper's address but not the session, so a
        // session storing it does not own itself. The address goes along because a successor can
        // carry the same serial.
        d->whenEnded([afd, serial = d->info().serial, helper = d->connection().get()] {
            afd->removeDevice(serial, helper);
        });
    };
    try {
        afd_->addDevice(d->info().serial, d->info().name, d->connection());
    } catch (...) {
        // The engine may have made something for the meter before it threw, so the clean-up is
        // hooked on this path too.
        release();
        throw;
    }
    // Hooked after the hand-over: the other way round, a session ending in between could be
    // removed first and added afterwards, leaving its download behind.
    release();
}

void DeviceCommunication::onSerialConnected(const SerialPortInfo& portInfo) {
    logger().infoType("connection", "Serial device connected: " + portInfo.device + " (" + portText(portInfo) + ")");
    if (isFtdi(portInfo)) {
        // A station that cannot be set up costs this port only; the monitor goes on.
        try {
            std::shared_ptr<Meteo> meteo;
            if (parts_.makeMeteo) {
                meteo = parts_.makeMeteo();
            } else {
                // The finder owns a copy of the lister, so it stays usable if the station keeps it
                // beyond this call.
                auto findPort = [lister = parts_.serialPorts] {
                    return find_ftdi_port("0403", "6001", 3, lister ? lister : SerialPortLister(&listSerialPorts),
                                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
                };
                meteo = makeMeteoStation(findPort, env_.store, parts_.meteoExchangeTimeout);
            }
            // A station that was not set up is not registered. A registered one gets no entry in
            // serialDevices_, which is why the disconnect finds it by its class.
            if (meteo && meteo->valid()) connectedDevices_->add_device(meteo);
        } catch (...) {
            logger().error("Error creating weather station on serial port " + portInfo.device + ": " +
                           errorMessage(std::current_exception()));
        }
        // Reached after a failure as well: a port with these ids is never tried as a meter.
        return;
    }
    try {
        std::shared_ptr<ConnectionInterface> port =
            parts_.openSerial ? parts_.openSerial(portInfo.device) : std::make_shared<SerialConnection>(portInfo.device);
        auto link = std::make_shared<LoggingConnection>(port, "serial");
        std::string type;
        try {
            const std::string answer = link->read_singleStr("#1,U?;");
            // Cuts the first four characters and the last one, so an eight-character answer keeps
            // its characters 5 to 7. The size test keeps the start inside the text and size() - 5
            // from wrapping below zero.
            type = answer.size() > 4 ? answer.substr(4, answer.size() - 5) : "";
        } catch (...) {
            logger().error("creating serial device");
            // Nothing is registered yet, so there is nothing to undo.
            return;
        }
        // Only the type is asked from the meter; the subtype is fixed at "1", where deviceFactory
        // would read it.
        auto session = std::make_shared<Device>(link, type, "1", true, env_);
        addDevice(session);
        // Locked only after addDevice() has returned, so a slow start does not block
        // serialDevices(). A new session on the same port overwrites the earlier entry.
        std::lock_guard lock(serialMutex_);
        serialDevices_[portInfo.device] = session;
    } catch (...) {
        logger().error("Error creating device for serial port " + portInfo.device + ": " +
                       errorMessage(std::current_exception()));
    }
}

void DeviceCommunication::onSerialDisconnected(const SerialPortInfo& portInfo) {
    logger().infoType("connection",
                      "Serial device disconnected: " + portInfo.device + " (" + std::string(kNoDescription) + ")");
    if (isFtdi(portInfo)) {
        // No record ties a station to its port, so each weather station in the registry is
        // removed.
        for (const auto& entry : connectedDevices_->get_devices())
            if (std::dynamic_pointer_cast<Meteo>(entry)) connectedDevices_->remove_device(entry);
        return;
    }
    std::shared_ptr<Device> session;
    {
        std::lock_guard lock(serialMutex_);
        auto it = serialDevices_.find(portInfo.device);
        if (it == serialDevices_.end()) return;
        // The copy keeps the session alive and lets the lock go before remove_device(), which
        // would otherwise run with serialMutex_ held.
        session = it->second;
    }
    connectedDevices_->remove_device(session);
    std::lock_guard lock(serialMutex_);
    auto it = serialDevices_.find(portInfo.device);
    // The port may have received a new session while the lock was free; the entry is erased only
    // if it still holds the session removed above.
    if (it != serialDevices_.end() && it->second == session) serialDevices_.erase(it);
}

void DeviceCommunication::removedDevice(const std::shared_ptr<disConnectable>& device) {
    connectedDevices_->remove_device(device);
}

std::vector<UsbHost::Linked> DeviceCommunication::meterSessions() {
    std::vector<Linked> out;
    for (const auto& session : kxDevices()) out.push_back({session, session->connectionInterface()});
    return out;
}

std::vector<UsbHost::Linked> DeviceCommunication::docks() {
    std::vector<Linked> out;
    // dockList() returns a copy, so inter() is called without docksMutex_ held.
    for (const auto& dock : dockList()) out.push_back({dock, dock->inter()});
    return out;
}

void DeviceCommunication::dropDock(const std::shared_ptr<disConnectable>& dock) {
    std::lock_guard lock(docksMutex_);
    // Docks are compared by address, as the caller holds only the base type; an unknown or null
    // pointer removes nothing.
    std::erase_if(docks_, [&](const std::shared_ptr<DockInterface>& d) { return d.get() == dock.get(); });
}

std::vector<std::shared_ptr<DockInterface>> DeviceCommunication::dockList() const {
    std::lock_guard lock(docksMutex_);
    // The copied pointers keep the docks alive for the caller even if one is dropped from the list
    // meanwhile.
    return docks_;
}

std::map<std::string, std::shared_ptr<Device>> DeviceCommunication::serialDevices() const {
    std::lock_guard lock(serialMutex_);
    return serialDevices_;
}

namespace {

std::mutex managerMutex;
DeviceCommunication* theManager = nullptr;

}  // namespace

DeviceCommunication& createDevicesManager(DeviceCommunication::Parts parts) {
    // Held during the whole construction, so another thread in devices_manager() waits for the
    // finished manager. Code the constructor runs on this thread must not call devices_manager(),
    // as the mutex is not recursive. If the constructor throws, theManager stays null and creation
    // can be tried again.
    std::lock_guard lock(managerMutex);
    if (theManager) throw std::logic_error("the device manager exists already");
    // Never destroyed: its monitors' threads run until the process ends.
    theManager = new DeviceCommunication(std::move(parts));
    return *theManager;
}

DeviceCommunication& devices_manager() {
    std::lock_guard lock(managerMutex);
    if (!theManager) throw std::logic_error("the device manager has not been created");
    return *theManager;
}

}  // namespace tavrix
