/*
 * Scans the bus for one vendor's devices, records each under a bus and address key and hands it
 * with two endpoints to the host; when a device departs, its sessions are ended and its key is
 * dropped, so that plugging it in again counts as a new arrival. Scans run on the first-scan
 * thread as well as on the monitor's thread. They share dev_nodes_, and holding its lock from the
 * lookup to the recording keeps two scans from taking up the same device. Calls into the host are
 * made with that lock released.
 */
#include "links/UsbDiscovery.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "foundation/BuildParams.h"
#include "foundation/ErrorMessage.h"
#include "foundation/LoggerClass.h"
#include "foundation/PlatformHelpers.h"
#include "links/LinkErrors.h"
#include "links/platform/LibusbBackend.h"
#include "links/platform/UnixEncpoint.h"
#include "links/platform/WindowsHexlaneDevice.h"
#include "links/platform/WindowsUSBEndpoint.h"

namespace tavrix {

namespace {

// The report's attributes as they are shown in the arrival and departure lines.
std::string attributesText(const UsbHotplugMonitor::Attributes& info) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : info) {
        if (!first) out += ", ";
        first = false;
        out += "'" + k + "': '" + v + "'";
    }
    return out + "}";
}

// A whole decimal number, or nothing.
std::optional<int> decimal(const std::string& text) {
    // Nine digits at most keep std::stoi within a 32-bit int: 999999999 fits, while a ten-digit
    // 2147483648 would throw.
    if (text.empty() || text.size() > 9) return std::nullopt;
    // A sign, a blank or a hex letter anywhere rejects the whole text. The unsigned char parameter
    // matters because isdigit is undefined for negative char values.
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoi(text);
}

// Takes no lock itself; when the list is dev_nodes_, the caller must hold dev_nodes_lock_.
bool contains(const std::vector<UsbNodeKey>& keys, const UsbNodeKey& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string keyText(const UsbNodeKey& key) {
    return std::to_string(key.bus) + "/" + std::to_string(key.address);
}

}  // namespace

UsbPlatform UsbPlatform::process() {
    UsbPlatform p;
    p.system = systemName();
    utsname u{};
    p.platformName = uname(&u) == 0 ? u.sysname : p.system;
    p.executableFolder = realExecutablePath().parent_path();
    p.assetsPath = getAssetsPath();
    p.architecture = buildParams().architecture;
    // libusb comes with the program's own build here; a library file is not loaded at run time.
    p.openBackend = [](const std::optional<std::filesystem::path>&) -> std::shared_ptr<UsbBackend> {
        // The path is ignored, so with this platform both branches of macosBackend() get the same
        // libusb and differ only in what they log.
        return LibusbBackend::shared();
    };
    p.loadLibrary = &HexlaneLibrary::load;
    return p;
}

UsbDiscovery::UsbDiscovery(UsbHost& host, UsbPlatform platform)
    : host_(host), platform_(std::move(platform)) {}

// The monitor goes first: its callbacks use this object, and stop() returns only when its thread
// has ended. The scan thread must then be joined, because destroying a joinable std::thread
// terminates the program.
UsbDiscovery::~UsbDiscovery() {
    stopMonitor();
    if (firstScan_.joinable()) firstScan_.join();
}

std::vector<UsbNodeKey> UsbDiscovery::dev_nodes() const {
    std::lock_guard lock(dev_nodes_lock_);
    // The copy is made under the lock, so callers can walk it while other threads change the list.
    return dev_nodes_;
}

void UsbDiscovery::update_usb_devices() {
    if (platform_.system == "linux") _update_usb_devices_linux();
    else if (platform_.system == "windows") _update_usb_devices_windows();
    else _update_usb_devices_default();
}

// Failures to open the backend or to enumerate are not caught here and reach the caller of the
// scan.
void UsbDiscovery::_update_usb_devices_linux() {
    logger().info("Updating USB devices using Linux-specific method");
    std::shared_ptr<UsbBackend> backend = platform_.openBackend(std::nullopt);
    scanLibusb(*backend, false);
}

// Serves macOS and every system that is neither Linux nor Windows. Only a missing backend is
// handled here, by logging it and leaving dev_nodes_ as it was; other exceptions pass through to
// the caller.
void UsbDiscovery::_update_usb_devices_default() {
    logger().info("Updating USB devices using default method for " + platform_.platformName);
    std::shared_ptr<UsbBackend> backend;
    try {
        backend = platform_.system == "darwin" ? macosBackend() : platform_.openBackend(std::nullopt);
    } catch (const UsbBackendUnavailable&) {
        logger().error(
            "FATAL: No USB backend could be found. Please ensure libusb is installed or properly bundled.");
        return;
    }
    scanLibusb(*backend, true);
}

std::shared_ptr<UsbBackend> UsbDiscovery::macosBackend() {
    std::filesystem::path path = platform_.executableFolder / "libusb-1.0.0.dylib";
    logger().info("macOS: Attempting to find libusb at " + path.string());
    // With an error code, exists() reports a path that cannot be examined as absent instead of
    // throwing, so the fallback is still tried.
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        std::shared_ptr<UsbBackend> backend = platform_.openBackend(path);
        logger().info("macOS: Set backend to use bundled libusb at " + path.string());
        return backend;
    }
    logger().warning("macOS: Bundled libusb not found at " + path.string() +
                     ". Falling back to system default.");
    return platform_.openBackend(std::nullopt);
}

// `defaultMethod`: the configuration rules of the default scan (busy ignored, other errors
// skip the device for this scan, kernel driver detached on macOS); otherwise a failing
// configuration is ignored.
void UsbDiscovery::scanLibusb(UsbBackend& backend, bool defaultMethod) {
    std::vector<std::shared_ptr<UsbBackendDevice>> devices = backend.devicesOfVendor(kVendorId);
    if (!defaultMethod) logger().info("Detected " + std::to_string(devices.size()) + " devices");
    for (const auto& device : devices) {
        const UsbNodeKey key{device->bus, device->address};
        const std::string address = std::to_string(device->address);
        {
            // Held across lookup, configuration and recording: if it were released in between, a
            // second scan could find the same key absent and set the device up too.
            std::lock_guard lock(dev_nodes_lock_);
            if (contains(dev_nodes_, key)) continue;
            if (defaultMethod) {
                try {
                    // A failure while asking for or detaching the driver lands in the same
                    // handlers as a failing configuration, so EBUSY is passed over here as well.
                    if (platform_.system == "darwin" && device->kernelDriverActive(0)) {
                        logger().info("Detaching kernel driver from device " + address);
                        device->detachKernelDriver(0);
                    }
                    device->setConfiguration();
                } catch (const UsbError& e) {
                    // EBUSY falls through to the recording below. The other errors leave by
                    // continue before the key is stored, so the next scan tries this device again.
                    if (e.errnoValue() != EBUSY) {
                        logger().error("Error setting configuration for device " + address + ": " + e.what());
                        continue;
                    }
                } catch (const std::exception& e) {
                    logger().error("Unhandled error during device configuration for " + address + ": " +
                                   e.what());
                    continue;
                }
            } else {
                try {
                    device->setConfiguration();
                } catch (...) {
                    // Many meters work in the configuration they already have.
                }
            }
            // From here on a failure keeps the device recorded: it is not tried again until it
            // has been pulled out and plugged in again.
            dev_nodes_.push_back(key);
        }
        // The lock is already released here, so the host may take its time over the device or call
        // dev_nodes() without a deadlock.
        try {
            device->readActiveConfiguration();
            setUp(device, key);
        } catch (...) {
            logger().error("Error setting up USB device " + keyText(key) + ": " +
                           errorMessage(std::current_exception()));
        }
    }
}

// Bit 0x80 of an endpoint address gives its direction, set for IN and clear for OUT, and the first
// of each kind is used. Endpoints 0x81, 0x02, 0x83 give out 0x02 and in 0x81, and 0x83 is ignored.
// If either direction is missing this throws; scanLibusb() logs it and the key stays recorded.
void UsbDiscovery::setUp(const std::shared_ptr<UsbBackendDevice>& device, UsbNodeKey key) {
    std::vector<std::uint8_t> endpoints = device->interface0Endpoints();
    auto out = std::find_if(endpoints.begin(), endpoints.end(), [](std::uint8_t e) { return !(e & 0x80); });
    auto in = std::find_if(endpoints.begin(), endpoints.end(), [](std::uint8_t e) { return e & 0x80; });
    if (out == endpoints.end()) throw std::runtime_error("no OUT endpoint on interface 0");
    if (in == endpoints.end()) throw std::runtime_error("no IN endpoint on interface 0");
    // Both objects are built alike, over the same device and with both endpoint addresses; they
    // differ only in the argument position in which the host receives them.
    auto ep = std::make_shared<UnixEncpoint>(device, *out, *in, key.address);
    auto ep_in = std::make_shared<UnixEncpoint>(device, *out, *in, key.address);
    host_.USB_Device_Connected(device, ep, ep_in);
}

// Uses the library's device numbers as addresses on bus 0. Errors of a single device are logged
// inside the loop and the next number follows; a failed load or listing is logged at the end and
// not passed on to the caller.
void UsbDiscovery::_update_usb_devices_windows() {
    if (platform_.system != "windows") {
        logger().error("Windows-specific USB device detection called on non-Windows platform");
        return;
    }
    logger().info("Updating USB devices using Windows-specific method");
    try {
        std::shared_ptr<HexlaneLibrary> usb_lib = loadLib();
        for (int number : getDeviceList(*usb_lib)) {
            const UsbNodeKey key{0, number};
            // A unique_lock, because it has to be released by hand before the host is called, yet
            // must cover the lookup and the building of the device.
            std::unique_lock lock(dev_nodes_lock_);
            if (contains(dev_nodes_, key)) continue;
            try {
                logger().info("Initializing device " + std::to_string(number));
                auto device = std::make_shared<WindowsHexlaneDevice>(usb_lib, number);
                auto ep = std::make_shared<WindowsUSBEndpoint>(device, true);
                auto ep_in = std::make_shared<WindowsUSBEndpoint>(device, false);
                // Recorded only once the device and both endpoints exist, so a failed construction
                // is tried again by the next scan. A failure in the host call below comes later
                // and leaves the key recorded.
                dev_nodes_.push_back(UsbNodeKey{0, device->address});
                lock.unlock();
                host_.USB_Device_Connected(device, ep, ep_in);
            } catch (...) {
                // The exception may come from before or after the unlock above, and unlocking a
                // unique_lock that owns nothing would itself throw.
                if (lock.owns_lock()) lock.unlock();
                logger().error("Error initializing device " + std::to_string(number) + ": " +
                               errorMessage(std::current_exception()));
            }
        }
    } catch (...) {
        logger().error("Error in Windows USB device update: " + errorMessage(std::current_exception()));
    }
}

// Returns the numbers the library reports at this moment; a non-zero status throws instead of
// passing for an empty list, which the disconnect handling would read as all devices gone.
std::vector<int> UsbDiscovery::getDeviceList(HexlaneLibrary& usb_lib) {
    if (platform_.system != "windows") {
        logger().error("Windows-specific device count called on non-Windows platform");
        throw std::runtime_error("Windows func called");
    }
    std::int32_t count = 0;
    // Zeroed beforehand, since zero marks an unused slot below. The capacity passed is one less
    // than the array's size.
    std::uint32_t slots[128] = {};
    std::int32_t result = usb_lib.GetDevicesList(slots, 127, &count);
    logger().info("Getting device count: " + std::to_string(count));
    if (result != 0) {
        logger().error("Failed to get device count, error code: " + std::to_string(result));
        throw std::runtime_error("Failed to get device list with code " + std::to_string(result));
    }
    std::vector<int> numbers;
    // Goes by slot content and not by count, which is only logged: slots 3, 0, 7 yield 3 and 7.
    for (std::uint32_t slot : slots)
        if (slot != 0) numbers.push_back(static_cast<int>(slot));
    return numbers;
}

// The DLL lies in a folder named after the architecture below the assets path. A missing
// architecture throws before any path is built.
std::shared_ptr<HexlaneLibrary> UsbDiscovery::loadLib() {
    if (platform_.system != "windows") {
        logger().error("Windows-specific library loading called on non-Windows platform");
        throw std::runtime_error("Windows func called");
    }
    if (!platform_.architecture) throw std::runtime_error("no architecture to find the USB library by");
    std::filesystem::path path = platform_.assetsPath / *platform_.architecture / "Hexlane.dll";
    logger().info("Loading DLL for " + *platform_.architecture + " architecture from: " + path.string());
    try {
        return platform_.loadLibrary(path);
    } catch (...) {
        // The loader's own text goes to the log only; callers get the fixed message thrown below.
        logger().error("Failed to load USB library: " + errorMessage(std::current_exception()));
        throw std::runtime_error("Error loading usb dll");
    }
}

// Compares the vendor as four upper-case hex digits. A missing attribute, or one of another
// length, counts as a foreign device.
bool UsbDiscovery::isMakers(const UsbHotplugMonitor::Attributes& device_info) const {
    auto it = device_info.find("ID_VENDOR_ID");
    if (it == device_info.end()) return false;
    std::string vendor = it->second;
    // The attribute is decimal on macOS: "3898" becomes "0F3A". Without the padding of %04X it
    // would be "F3A" and fail the length check. The largest number decimal() lets through has
    // eight hex digits, so the buffer suffices.
    if (platform_.system == "darwin") {
        std::optional<int> number = decimal(vendor);
        if (!number) return false;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%04X", *number);
        vendor = hex;
    }
    if (vendor.size() != 4) return false;
    std::transform(vendor.begin(), vendor.end(), vendor.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The same vendor as kVendorId, written as text; the two have to change together.
    return vendor == "0F3A";
}

void UsbDiscovery::_on_usb_connect(const std::string& /*device_id*/,
                                   const UsbHotplugMonitor::Attributes& device_info) {
    logger().warning("USB device connected: model id -  (" + attributesText(device_info) + ")");
    // The report only triggers a scan and does not say which device to take up; devices already
    // recorded are skipped there.
    if (isMakers(device_info)) update_usb_devices();
}

// Departures of foreign devices are logged too, but go no further. On a system other than the
// three below, logging is all that happens.
void UsbDiscovery::_on_usb_disconnect(const std::string& device_id,
                                      const UsbHotplugMonitor::Attributes& device_info) {
    logger().infoType("connection", "USB device disconnected: model id - (" + attributesText(device_info) + ")");
    if (!isMakers(device_info)) return;
    if (platform_.system == "windows") _usb_disconnectWindows(device_id, device_info);
    else if (platform_.system == "linux") _usb_disconnectLinux(device_id, device_info);
    else if (platform_.system == "darwin") _usb_disconnectMacOS();
}

// Ends each meter session whose device key satisfies the predicate. The list is a copy, so
// removedDevice() can change the registry during the loop. Sessions without a link or a device are
// passed over. Callers do not hold dev_nodes_lock_ here.
void UsbDiscovery::endSessionsOf(const std::function<bool(const UsbNodeKey&)>& gone) {
    for (const UsbHost::Linked& session : host_.meterSessions()) {
        if (!session.link) continue;
        std::shared_ptr<UsbDevice> dev = session.link->dev();
        if (dev && gone(UsbNodeKey{dev->bus, dev->address})) host_.removedDevice(session.object);
    }
}

// The report is not used: a recorded device is gone when the library no longer lists its number.
// The loop runs over a copy, which makes erasing from dev_nodes_ inside it harmless. Exceptions
// from loading or listing end the loop and, for hot-plug reports, are logged by the guard set in
// startMonitor().
void UsbDiscovery::_usb_disconnectWindows(const std::string& /*device_id*/,
                                          const UsbHotplugMonitor::Attributes& /*device_info*/) {
    for (const UsbNodeKey& key : dev_nodes()) {
        std::shared_ptr<HexlaneLibrary> usb_lib = loadLib();
        std::vector<int> listed = getDeviceList(*usb_lib);
        if (std::find(listed.begin(), listed.end(), key.address) != listed.end()) continue;
        for (const UsbHost::Linked& dock : host_.docks()) {
            std::shared_ptr<UsbDevice> dev = dock.link ? dock.link->dev() : nullptr;
            if (!dev || dev->address != key.address) continue;
            // The dock releases what it holds before it leaves the host's list; the copied entry
            // keeps the object alive through both calls.
            dock.object->disconnected();
            host_.dropDock(dock.object);
        }
        endSessionsOf([&](const UsbNodeKey& k) { return k.address == key.address; });
        std::lock_guard lock(dev_nodes_lock_);
        // Searched afresh, because the list may have changed since the copy was taken.
        auto it = std::find(dev_nodes_.begin(), dev_nodes_.end(), key);
        if (it != dev_nodes_.end()) dev_nodes_.erase(it);
    }
}

void UsbDiscovery::_usb_disconnectLinux(const std::string& device_id,
                                        const UsbHotplugMonitor::Attributes& /*device_info*/) {
    try {
        // The device node ends in ".../<bus>/<address>".
        std::size_t last = device_id.rfind('/');
        std::string addressPart = last == std::string::npos ? device_id : device_id.substr(last + 1);
        // Looks for the slash before the bus part. The test for 0 is needed because last - 1 would
        // wrap round and make rfind search the whole text.
        std::size_t before = last == std::string::npos || last == 0 ? std::string::npos
                                                                     : device_id.rfind('/', last - 1);
        // From "/dev/bus/usb/001/007" this cuts "001", and the address part is "007"; decimal()
        // turns them into key 1/7, dropping the leading zeros. In "1/7" there is no earlier slash,
        // so the bus starts at position 0. Without a slash the bus is empty and the identifier is
        // refused below.
        std::string busPart = last == std::string::npos ? std::string()
                              : device_id.substr(before == std::string::npos ? 0 : before + 1,
                                                 last - (before == std::string::npos ? 0 : before + 1));
        std::optional<int> address = decimal(addressPart);
        std::optional<int> bus = decimal(busPart);
        if (!address || !bus)
            throw std::runtime_error("no bus and address in the device identifier '" + device_id + "'");
        const UsbNodeKey key{*bus, *address};
        // Sessions end before the key is erased, so a scan running meanwhile still sees the device
        // as known. They end even if the key turns out not to be recorded.
        endSessionsOf([&](const UsbNodeKey& k) { return k == key; });
        std::lock_guard lock(dev_nodes_lock_);
        auto it = std::find(dev_nodes_.begin(), dev_nodes_.end(), key);
        if (it == dev_nodes_.end()) throw std::runtime_error("device " + keyText(key) + " was not set up");
        dev_nodes_.erase(it);
    } catch (...) {
        logger().error("Disconnecting usb device " + errorMessage(std::current_exception()));
    }
}

// Works from what is still attached instead of from the report: with 20/6 left on the bus, a
// session on 20/5 ends. Enumeration comes first, so if it throws, neither the list nor the
// sessions are touched.
void UsbDiscovery::_usb_disconnectMacOS() {
    std::shared_ptr<UsbBackend> backend = macosBackend();
    std::vector<UsbNodeKey> attached;
    for (const auto& device : backend->devicesOfVendor(kVendorId))
        attached.push_back(UsbNodeKey{device->bus, device->address});
    {
        std::lock_guard lock(dev_nodes_lock_);
        dev_nodes_ = attached;
    }
    endSessionsOf([&](const UsbNodeKey& k) { return !contains(attached, k); });
}

// The monitor must not be null. Its callbacks capture this object, so it has to be stopped before
// the object goes away.
void UsbDiscovery::startMonitor(std::shared_ptr<UsbHotplugMonitor> monitor) {
    monitor_ = std::move(monitor);
    auto guarded = [](auto handler) {
        // Holds its own copy of the handler, because the callback outlives this call.
        return [handler](const std::string& id, const UsbHotplugMonitor::Attributes& info) {
            try {
                handler(id, info);
            } catch (...) {
                logger().error("USB hot-plug handling failed: " + errorMessage(std::current_exception()));
            }
        };
    };
    monitor_->start(guarded([this](const std::string& id, const UsbHotplugMonitor::Attributes& info) {
                        _on_usb_connect(id, info);
                    }),
                    guarded([this](const std::string& id, const UsbHotplugMonitor::Attributes& info) {
                        _on_usb_disconnect(id, info);
                    }));
}

void UsbDiscovery::stopMonitor() {
    // The pointer is kept, so after an explicit call the destructor calls stop() a second time.
    if (monitor_) monitor_->stop();
}

void UsbDiscovery::startFirstScan() {
    // A finished thread stays joinable until it is joined, so later calls do nothing even when the
    // first scan is long over.
    if (firstScan_.joinable()) return;
    firstScan_ = std::thread([this] {
        // An exception leaving a thread's function would terminate the program.
        try {
            update_usb_devices();
        } catch (...) {
            logger().error("USB scan failed: " + errorMessage(std::current_exception()));
        }
    });
}

}  // namespace tavrix
