#pragma once
// The device manager: turns the links that the USB, serial-port and TCP dial-in monitors report
// into running meters. It identifies what is behind each link, registers, starts and hands
// every new meter session to the automatic download, keeps the docking stations it finds and
// removes devices when their hardware goes. It also holds the download-step calculator and the
// automatic-download engine that the rest of the service uses.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/JsonText.h"
#include "foundation/PlatformHelpers.h"
#include "links/SerialMonitor.h"
#include "links/TCPMonitor.h"
#include "links/UsbDiscovery.h"
#include "sessions/AutoDownloadInterface.h"
#include "sessions/ConnectedDevices.h"
#include "sessions/Device.h"
#include "sessions/DockInterface.h"
#include "sessions/Meteo.h"

namespace tavrix {

// The transfer layer's step calculator; the service's start-up supplies its maker.
class DownloadStepCalculator;

// What the manager is built from. Each part left empty is the service's own; tests give
// their own monitors, port listers, ports and stores.
struct DeviceManagerParts {
    using StepCalculatorMaker = std::function<std::shared_ptr<DownloadStepCalculator>()>;
    // Builds the engine on the store folder (the "path" of the setting "autoDownload", as
    // stored, or "."), the database file and the step calculator; the engine starts its
    // settings watcher.
    using AutoDownloadMaker = std::function<std::shared_ptr<AutoDownloadInterface>(
        const Json& path, const std::string& db_path, const std::shared_ptr<DownloadStepCalculator>& dsc)>;

    std::function<Json(const std::string& key)> setting;  // one "app" setting
    StepCalculatorMaker makeStepCalculator;                // none: no calculator
    AutoDownloadMaker makeAutoDownloader;                  // none: a download that takes nothing
    ConnectedDevices* registry = nullptr;                  // the service's registry
    std::shared_ptr<UsbHotplugMonitor> usbMonitor;         // the udev hot-plug monitor
    std::optional<UsbPlatform> usbPlatform;                // this process's platform
    SerialPortLister serialPorts;                          // the host's serial ports
    double serialInterval = 1.0;                           // seconds between two listings
    // Opens a meter's serial port (115200 baud, RTS/CTS).
    std::function<std::shared_ptr<ConnectionInterface>(const std::string& port)> openSerial;
    // Builds the weather station for an FTDI port; none: the installed maker's reader on the
    // port the lister shows.
    std::function<std::shared_ptr<Meteo>()> makeMeteo;
    // The weather station's answer time during its set-up (with the default makeMeteo).
    std::chrono::milliseconds meteoExchangeTimeout{2000};
    TCPMonitor::Options tcp;       // the dial-in listener's options
    Device::Environment sessions;  // what the meter sessions use
};

class DeviceCommunication : public UsbHost {
public:
    using StepCalculatorMaker = DeviceManagerParts::StepCalculatorMaker;
    using AutoDownloadMaker = DeviceManagerParts::AutoDownloadMaker;
    using Parts = DeviceManagerParts;

    // Builds the calculator and the engine, then starts the USB hot-plug monitor, the
    // serial-port monitor, the dial-in listener (listening only when "deviceTcpServer" is on)
    // and the first USB scan, which it does not wait for.
    explicit DeviceCommunication(Parts parts = {});
    ~DeviceCommunication() override;
    DeviceCommunication(const DeviceCommunication&) = delete;
    DeviceCommunication& operator=(const DeviceCommunication&) = delete;

    // The registered meter sessions, in registry order.
    std::vector<std::shared_ptr<Device>> kxDevices() const;
    // The registered devices a request names (see selectDevices).
    std::vector<std::shared_ptr<disConnectable>> parse_devices(const Json& requestedDevices = Json::array()) const;

    // A new USB device: builds its link and identifies what is behind it.
    void USB_Device_Connected(std::shared_ptr<UsbDevice> device, std::shared_ptr<EndPoint> ep,
                              std::shared_ptr<EndPoint> ep_in) override;
    // Identifies a new USB or TCP link and installs the docking station or meter session behind
    // it; every failure is logged ("creating device ") and reaches no caller.
    void handleNewDeviceInterface(std::shared_ptr<ConnectionInterface> devInterface);
    // Registers, starts and hands a new meter session to the automatic download. A session
    // whose start fails is ended again before the failure goes on.
    void addDevice(std::shared_ptr<Device> d);
    void onSerialConnected(const SerialPortInfo& portInfo);
    void onSerialDisconnected(const SerialPortInfo& portInfo);
    // Takes the device out of the registry and ends it.
    void removedDevice(const std::shared_ptr<disConnectable>& device) override;

    // The USB discovery, reached through the manager.
    void update_usb_devices() { usb_->update_usb_devices(); }
    void _on_usb_connect(const std::string& device_id, const UsbHotplugMonitor::Attributes& device_info) {
        usb_->_on_usb_connect(device_id, device_info);
    }
    void _on_usb_disconnect(const std::string& device_id, const UsbHotplugMonitor::Attributes& device_info) {
        usb_->_on_usb_disconnect(device_id, device_info);
    }
    std::vector<UsbNodeKey> dev_nodes() const { return usb_->dev_nodes(); }

    // What the USB discovery needs of the manager.
    std::vector<Linked> meterSessions() override;
    std::vector<Linked> docks() override;
    void dropDock(const std::shared_ptr<disConnectable>& dock) override;

    const std::shared_ptr<DownloadStepCalculator>& dsc() const { return dsc_; }
    const std::shared_ptr<AutoDownloadInterface>& afd() const { return afd_; }
    ConnectedDevices& connectedDevices() const { return *connectedDevices_; }
    TCPMonitor& tcpmonitor() const { return *tcpmonitor_; }
    // The docking stations found, in the order found.
    std::vector<std::shared_ptr<DockInterface>> dockList() const;
    // The meter session on each serial port that carries one.
    std::map<std::string, std::shared_ptr<Device>> serialDevices() const;

private:
    // Identifies and installs; false when nothing could be built on the link.
    bool attach(const std::shared_ptr<ConnectionInterface>& devInterface);
    Json setting(const std::string& key) const;

    Parts parts_;
    Device::Environment env_;
    ConnectedDevices* connectedDevices_;
    std::shared_ptr<DownloadStepCalculator> dsc_;
    std::shared_ptr<AutoDownloadInterface> afd_;

    mutable std::mutex docksMutex_;
    std::vector<std::shared_ptr<DockInterface>> docks_;
    mutable std::mutex serialMutex_;
    std::map<std::string, std::shared_ptr<Device>> serialDevices_;

    // Last, so they stop before anything they call into goes.
    std::unique_ptr<UsbDiscovery> usb_;
    std::shared_ptr<UsbHotplugMonitor> monitor_;
    std::unique_ptr<SerialMonitor> serial_monitor_;
    std::unique_ptr<TCPMonitor> tcpmonitor_;
};

// The service's one device manager: created once during start-up, never destroyed.
DeviceCommunication& createDevicesManager(DeviceCommunication::Parts parts);
// std::logic_error before createDevicesManager.
DeviceCommunication& devices_manager();

}  // namespace tavrix
