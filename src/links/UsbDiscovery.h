#pragma once
// Finding the maker's USB meters and docking stations (vendor 0x0F3A), handing each new one to
// the device manager, and letting go of the ones that are pulled out. Owns the list of devices
// already set up (`dev_nodes`) and its lock; the device manager is reached through UsbHost.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "links/ConnectionInterface.h"
#include "links/EndPoint.h"
#include "links/UsbBackend.h"
#include "links/UsbHotplugMonitor.h"
#include "links/disConnectable.h"
#include "links/platform/HexlaneLibrary.h"

namespace tavrix {

// What the USB discovery needs of the device manager.
class UsbHost {
public:
    // A meter session or dock together with its link (a dock's own link `inter`).
    struct Linked {
        std::shared_ptr<disConnectable> object;
        std::shared_ptr<ConnectionInterface> link;
    };

    virtual ~UsbHost() = default;
    // Builds the USB link over the device and identifies and starts what is behind it;
    // reports its own failures.
    virtual void USB_Device_Connected(std::shared_ptr<UsbDevice> device, std::shared_ptr<EndPoint> ep,
                                      std::shared_ptr<EndPoint> ep_in) = 0;
    // A copy of the registry's meter sessions, in registry order (other entries left out).
    virtual std::vector<Linked> meterSessions() = 0;
    // Takes the session out of the registry and ends it.
    virtual void removedDevice(const std::shared_ptr<disConnectable>& session) = 0;
    // A copy of the docks.
    virtual std::vector<Linked> docks() = 0;
    // Takes the dock out of the list of docks.
    virtual void dropDock(const std::shared_ptr<disConnectable>& dock) = 0;
};

// A USB device's key in `dev_nodes`: bus and address (Linux, macOS); on Windows bus 0 and the
// library's device number.
struct UsbNodeKey {
    int bus = 0;
    int address = 0;
    bool operator==(const UsbNodeKey&) const = default;
};

// The platform beneath the scans.
struct UsbPlatform {
    std::string system;        // "linux", "windows", "darwin", ...
    std::string platformName;  // the name the operating system gives itself ("Darwin")
    std::filesystem::path executableFolder;
    std::filesystem::path assetsPath;
    std::optional<std::string> architecture;
    // libusb: the system's (no path) or the one in the given file. UsbBackendUnavailable when
    // no libusb can be had.
    std::function<std::shared_ptr<UsbBackend>(const std::optional<std::filesystem::path>& libraryFile)>
        openBackend;
    // Loads the Windows library; std::runtime_error with the loader's text on failure.
    std::function<std::shared_ptr<HexlaneLibrary>(const std::filesystem::path& dll)> loadLibrary;

    // This process's platform: systemName(), the executable's folder, getAssetsPath(), the
    // build's architecture, the system's libusb and the DLL loader.
    static UsbPlatform process();
};

class UsbDiscovery {
public:
    static constexpr std::uint16_t kVendorId = 0x0F3A;

    UsbDiscovery(UsbHost& host, UsbPlatform platform);
    ~UsbDiscovery();
    UsbDiscovery(const UsbDiscovery&) = delete;
    UsbDiscovery& operator=(const UsbDiscovery&) = delete;

    // Scans by platform and takes up every device not yet set up. Per-device failures are
    // logged and do not end the scan; a failing enumeration reaches the caller.
    void update_usb_devices();
    void _update_usb_devices_linux();
    void _update_usb_devices_windows();
    void _update_usb_devices_default();
    std::vector<int> getDeviceList(HexlaneLibrary& usb_lib);
    std::shared_ptr<HexlaneLibrary> loadLib();

    // Hot-plug reports.
    void _on_usb_connect(const std::string& device_id, const UsbHotplugMonitor::Attributes& device_info);
    void _on_usb_disconnect(const std::string& device_id, const UsbHotplugMonitor::Attributes& device_info);
    void _usb_disconnectWindows(const std::string& device_id, const UsbHotplugMonitor::Attributes& device_info);
    void _usb_disconnectLinux(const std::string& device_id, const UsbHotplugMonitor::Attributes& device_info);
    void _usb_disconnectMacOS();

    // Starts the monitor with the two callbacks above, each guarded so that no failure reaches
    // the monitor's thread; stopped again by stopMonitor() or the destructor.
    void startMonitor(std::shared_ptr<UsbHotplugMonitor> monitor);
    void stopMonitor();
    // The first scan, on a thread of its own; its failure is logged.
    void startFirstScan();

    // A copy of the keys of the devices set up.
    std::vector<UsbNodeKey> dev_nodes() const;

private:
    void scanLibusb(UsbBackend& backend, bool macos);
    void setUp(const std::shared_ptr<UsbBackendDevice>& device, UsbNodeKey key);
    bool isMakers(const UsbHotplugMonitor::Attributes& device_info) const;
    void endSessionsOf(const std::function<bool(const UsbNodeKey&)>& gone);
    std::shared_ptr<UsbBackend> macosBackend();

    UsbHost& host_;
    const UsbPlatform platform_;
    mutable std::mutex dev_nodes_lock_;
    std::vector<UsbNodeKey> dev_nodes_;
    std::shared_ptr<UsbHotplugMonitor> monitor_;
    std::thread firstScan_;
};

}  // namespace tavrix
