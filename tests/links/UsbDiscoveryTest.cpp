// The USB scans and the hot-plug removal over a scripted USB stack, a scripted Windows library
// and a recording device manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "links/UsbDiscovery.h"
#include "links/platform/UdevUsbMonitor.h"
#include "links/platform/UnixEncpoint.h"
#include "links/platform/WindowsHexlaneDevice.h"
#include "links/platform/WindowsUSBEndpoint.h"
#include "support/FakeHexlane.h"
#include "support/FakeLink.h"
#include "support/FakeUsbBackend.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

using test::FakeHexlane;
using test::FakeLink;
using test::FakeUsbBackend;
using test::FakeUsbDevice;
using test::LogCapture;

// Drives UsbDiscovery through fakes: Rig wires a fake backend, a fake Hexlane library and a
// FakeHost into a UsbPlatform, whose system string decides between the Linux, the default and the
// Windows behaviour. A scan takes devices from the backend or numbers from the library, passes
// them to the host, which records them, and keeps their bus and address in dev_nodes(). The
// departure tests put sessions or docks into the host first and then check which of them were
// ended and how often. Scans may overlap, so the host's callbacks take its mutex around its lists.
class FakeHost;

// Two counters tell a repeated notification from a repeated release: calls goes up on each
// disconnected(), releases only when claimDisconnect() grants the claim. They are atomic because a
// departure need not run on the test's own thread.
struct FakeSession : disConnectable {
    void disconnected() override {
        ++calls;
        if (claimDisconnect()) ++releases;
    }
    std::atomic<int> calls{0};
    std::atomic<int> releases{0};
};

// A docking station: its release ends the sessions of the meters in it.
struct FakeDock : disConnectable {
    explicit FakeDock(FakeHost& host) : host(host) {}
    void disconnected() override;
    // Held by reference, so the host must outlive the dock: disconnected() calls back into it.
    FakeHost& host;
    std::vector<std::shared_ptr<FakeSession>> meters;
    // Counted without claimDisconnect(), so a dock that is notified twice shows 2 here instead of
    // hiding the second call.
    int releases = 0;
};

// Plays the device manager. meterSessions() and docks() return copies made under the mutex, so a
// caller can walk its copy while removedDevice() or dropDock() shortens the real list.
class FakeHost : public UsbHost {
public:
    // One hand-over. The shared pointers keep the device and both endpoints alive, so a test can
    // still examine them after the scan has returned.
    struct Handed {
        std::shared_ptr<UsbDevice> device;
        std::shared_ptr<EndPoint> ep;
        std::shared_ptr<EndPoint> ep_in;
    };

    void USB_Device_Connected(std::shared_ptr<UsbDevice> device, std::shared_ptr<EndPoint> ep,
                              std::shared_ptr<EndPoint> ep_in) override {
        // Thrown before anything is recorded, so a failed hand-over leaves no entry in handed.
        if (connectError) throw std::runtime_error(connectError);
        std::lock_guard lock(mutex);
        handed.push_back({std::move(device), std::move(ep), std::move(ep_in)});
    }
    std::vector<Linked> meterSessions() override {
        std::lock_guard lock(mutex);
        return sessions;
    }
    // Moves the session from sessions to removed and then notifies it. A session that is no longer
    // listed is ignored, so a second removal neither records it again nor calls disconnected()
    // again.
    void removedDevice(const std::shared_ptr<disConnectable>& session) override {
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(sessions.begin(), sessions.end(), [&](const Linked& l) { return l.object == session; });
            if (it == sessions.end()) return;
            sessions.erase(it);
            removed.push_back(session);
        }
        // The block above has released the mutex by now. disconnected() may come back into the
        // host, as FakeDock's does, and one thread must not lock a std::mutex it already holds.
        session->disconnected();
    }
    std::vector<Linked> docks() override {
        std::lock_guard lock(mutex);
        return dockList;
    }
    void dropDock(const std::shared_ptr<disConnectable>& dock) override {
        std::lock_guard lock(mutex);
        std::erase_if(dockList, [&](const Linked& l) { return l.object == dock; });
        // Counted even when no dock matched, so a repeated drop shows up although the list was
        // already empty.
        ++dockDrops;
    }

    // A meter session whose link carries a USB device at bus/address (none: serial or TCP).
    std::shared_ptr<FakeSession> addSession(std::optional<std::pair<int, int>> busAddress) {
        auto s = std::make_shared<FakeSession>();
        std::shared_ptr<UsbDevice> dev;
        // The pair is bus first, but the UsbDevice constructor takes the address first: {1, 7}
        // becomes UsbDevice(7, 1).
        if (busAddress) dev = std::make_shared<UsbDevice>(busAddress->second, busAddress->first);
        // Without a pair the link has a null device and the TCP kind, so a departure finds no bus
        // and address to compare.
        auto link = std::make_shared<FakeLink>(64, dev ? connectionEnum::USB : connectionEnum::TCP, dev);
        std::lock_guard lock(mutex);
        sessions.push_back({s, link});
        return s;
    }

    std::mutex mutex;
    std::vector<Handed> handed;
    std::vector<Linked> sessions;
    std::vector<std::shared_ptr<disConnectable>> removed;
    std::vector<Linked> dockList;
    int dockDrops = 0;
    // The text every hand-over fails with; null lets hand-overs succeed.
    const char* connectError = nullptr;
};

// Ends the meters through the host instead of calling them directly. A meter the host has already
// removed is therefore passed over, and one that is still listed is recorded as removed.
void FakeDock::disconnected() {
    ++releases;
    for (auto& m : meters) host.removedDevice(m);
}

// Demands exactly one entry, so a session that was removed twice fails the check just like one
// that was never removed. It reads the list without the mutex, so no removal may still be running
// on another thread.
bool removedOne(const FakeHost& host, const std::shared_ptr<FakeSession>& s) {
    return std::count(host.removed.begin(), host.removed.end(), s) == 1;
}

// Fills the platform for one system name. The two lambdas capture this, so a Rig has to stay where
// it was built; in return they read noBackend and dllError at the time of the call, and a test can
// switch a failure on between two scans.
struct Rig {
    explicit Rig(const std::string& system) {
        platform.system = system;
        // Every system except darwin gets the name Linux, which is why the freebsd case below
        // expects "default method for Linux" in the log.
        platform.platformName = system == "darwin" ? "Darwin" : "Linux";
        platform.executableFolder = folder.path();
        platform.assetsPath = folder.path() / "assets";
        platform.architecture = "x64";
        platform.openBackend = [this](const std::optional<std::filesystem::path>& file) -> std::shared_ptr<UsbBackend> {
            std::lock_guard lock(backendFilesMutex);  // scans may run on two threads at once
            // Recorded before the possible throw, so the list counts requests for a backend, not
            // successes.
            backendFiles.push_back(file);
            if (noBackend) throw UsbBackendUnavailable("no libusb");
            return backend;
        };
        platform.loadLibrary = [this](const std::filesystem::path& dll) {
            // Recorded before the possible throw as well: an empty dllPaths means that no load was
            // tried, not that a load failed.
            dllPaths.push_back(dll);
            if (dllError) throw std::runtime_error(dllError);
            return hexlane.library();
        };
    }
    // The default vendor is the one the scans take up; any other value gives a device they must
    // pass over. The backend's mutex is taken because a scan may be reading the list on another
    // thread.
    std::shared_ptr<FakeUsbDevice> attach(int bus, int address, std::uint16_t vendor = 0x0F3A) {
        auto d = std::make_shared<FakeUsbDevice>(bus, address, vendor);
        std::lock_guard lock(backend->mutex);
        backend->devices.push_back(d);
        return d;
    }
    void detachAll() {
        std::lock_guard lock(backend->mutex);
        backend->devices.clear();
    }
    // Built on the first call, so a test can still change the platform fields before that. The
    // creation itself is not locked.
    UsbDiscovery& discovery() {
        if (!discovery_) discovery_ = std::make_unique<UsbDiscovery>(host, platform);
        return *discovery_;
    }

    test::TestFolder folder;
    FakeHost host;
    std::shared_ptr<FakeUsbBackend> backend = std::make_shared<FakeUsbBackend>();
    FakeHexlane hexlane;
    UsbPlatform platform;
    std::mutex backendFilesMutex;
    std::vector<std::optional<std::filesystem::path>> backendFiles;
    std::vector<std::filesystem::path> dllPaths;
    bool noBackend = false;
    const char* dllError = nullptr;
    // Declared last and so destroyed first. Its destructor waits for the scan thread and stops the
    // monitor, and the host, the backend and the lambdas' state must still exist while that
    // happens.
    std::unique_ptr<UsbDiscovery> discovery_;
};

// Keeps the order of the list, so a comparison with dev_nodes() checks the order of recording too,
// not just the contents.
std::vector<UsbNodeKey> keys(std::initializer_list<std::pair<int, int>> list) {
    std::vector<UsbNodeKey> out;
    for (auto [bus, address] : list) out.push_back({bus, address});
    return out;
}

// --- Linux scan ---

TEST(UsbDiscovery, LinuxScanSetsUpNewMetersOnce) {
    Rig rig("linux");
    auto meter = rig.attach(1, 5);
    rig.attach(1, 6, 0x1234);  // another maker's device
    LogCapture log;
    rig.discovery().update_usb_devices();
    ASSERT_EQ(rig.host.handed.size(), 1u);
    EXPECT_EQ(rig.host.handed[0].device, meter);
    auto ep = std::dynamic_pointer_cast<UnixEncpoint>(rig.host.handed[0].ep);
    auto ep_in = std::dynamic_pointer_cast<UnixEncpoint>(rig.host.handed[0].ep_in);
    ASSERT_TRUE(ep && ep_in);
    // The first OUT and the first IN endpoint of interface 0, in descriptor order.
    EXPECT_EQ(ep->ep, 0x02);
    EXPECT_EQ(ep->ep_in, 0x81);
    EXPECT_EQ(ep->address, 5);
    EXPECT_EQ(ep_in->ep, 0x02);
    EXPECT_EQ(ep_in->ep_in, 0x81);
    EXPECT_EQ(meter->setConfigurationCalls, 1);
    EXPECT_EQ(rig.discovery().dev_nodes(), keys({{1, 5}}));
    EXPECT_TRUE(log.contains("INFO", "Updating USB devices using Linux-specific method"));
    EXPECT_TRUE(log.contains("INFO", "Detected 1 devices"));

    LogCapture again;
    rig.discovery().update_usb_devices();
    EXPECT_EQ(rig.host.handed.size(), 1u);
    // Still 1 after the second scan: a known device is neither configured again nor handed over
    // again, although it is still counted as detected.
    EXPECT_EQ(meter->setConfigurationCalls, 1);
    EXPECT_TRUE(again.contains("INFO", "Detected 1 devices"));
    // One request per scan, both without a file: the Linux scan names no library file and asks for
    // the backend afresh each time.
    EXPECT_EQ(rig.backendFiles, (std::vector<std::optional<std::filesystem::path>>{std::nullopt, std::nullopt}));
}

TEST(UsbDiscovery, LinuxScanWithNothingAttached) {
    Rig rig("linux");
    LogCapture log;
    rig.discovery().update_usb_devices();
    EXPECT_TRUE(log.contains("INFO", "Detected 0 devices"));
    EXPECT_TRUE(rig.host.handed.empty());
    EXPECT_TRUE(rig.discovery().dev_nodes().empty());
}

// The Linux scan hands the device over in spite of the error and logs no error for it. The default
// scan treats the same error differently: it logs it and skips the device, as
// MacScanConfigurationRules shows.
TEST(UsbDiscovery, LinuxIgnoresAFailingConfiguration) {
    Rig rig("linux");
    auto meter = rig.attach(1, 55);
    meter->configurationError = std::make_exception_ptr(UsbError(-1, "I/O error"));
    LogCapture log;
    rig.discovery().update_usb_devices();
    EXPECT_EQ(rig.host.handed.size(), 1u);
    EXPECT_FALSE(log.contains("ERROR", "device 55"));
}

// A device is known by bus and address together. If the address alone were the key, 2/4 would be
// taken for 1/4 and never be set up.
TEST(UsbDiscovery, MetersOnTwoBusesWithOneAddressAreBothSetUp) {
    Rig rig("linux");
    rig.attach(1, 4);
    rig.attach(2, 4);
    rig.discovery().update_usb_devices();
    EXPECT_EQ(rig.host.handed.size(), 2u);
    EXPECT_EQ(rig.discovery().dev_nodes(), keys({{1, 4}, {2, 4}}));
}

TEST(UsbDiscovery, AFailingDeviceIsLoggedAndTheScanGoesOn) {
    // spoil breaks the device at 1/3 in one way per case. The good device at 1/8 is attached after
    // it, so it is reached only if the scan carries on past the failure.
    struct Case {
        const char* name;
        std::function<void(FakeUsbDevice&)> spoil;
        const char* logText;
    } cases[] = {
        {"NoOutEndpoint", [](FakeUsbDevice& d) { d.endpoints = std::vector<std::uint8_t>{0x81}; }, "no OUT endpoint"},
        {"NoInterface0", [](FakeUsbDevice& d) { d.endpoints.reset(); }, "no interface 0"},
        {"ActiveConfiguration",
         [](FakeUsbDevice& d) { d.activeConfigurationError = std::make_exception_ptr(UsbError(-1, "I/O error")); },
         "I/O error"},
    };
    for (const auto& c : cases) {
        Rig rig("linux");
        auto bad = rig.attach(1, 3);
        auto good = rig.attach(1, 8);
        c.spoil(*bad);
        LogCapture log;
        EXPECT_NO_THROW(rig.discovery().update_usb_devices()) << c.name;
        ASSERT_EQ(rig.host.handed.size(), 1u) << c.name;
        EXPECT_EQ(rig.host.handed[0].device, good) << c.name;
        EXPECT_TRUE(log.contains("ERROR", std::string("Error setting up USB device 1/3: ") + c.logText)) << c.name;
        // Not tried again until it has been pulled out and plugged in again.
        EXPECT_EQ(rig.discovery().dev_nodes(), keys({{1, 3}, {1, 8}})) << c.name;
        rig.discovery().update_usb_devices();
        EXPECT_EQ(rig.host.handed.size(), 1u) << c.name;
    }
}

TEST(UsbDiscovery, AFailingHandOverDoesNotEndTheScan) {
    Rig rig("linux");
    rig.attach(1, 3);
    rig.attach(1, 4);
    // Makes both hand-overs fail. The log line for 1/4 then proves that the exception from 1/3 did
    // not end the loop.
    rig.host.connectError = "identification failed";
    LogCapture log;
    rig.discovery().update_usb_devices();
    EXPECT_TRUE(log.contains("ERROR", "Error setting up USB device 1/3: identification failed"));
    EXPECT_TRUE(log.contains("ERROR", "Error setting up USB device 1/4: identification failed"));
}

TEST(UsbDiscovery, WithoutLibusbTheLinuxScanFailsAndTheDefaultScanLogs) {
    Rig onLinux("linux");
    onLinux.noBackend = true;
    // The Linux scan lets the exception out to its caller. A system name with no scan of its own,
    // such as freebsd, goes through the default scan, which turns the same exception into a log
    // line.
    EXPECT_THROW(onLinux.discovery().update_usb_devices(), UsbBackendUnavailable);

    Rig other("freebsd");
    other.noBackend = true;
    LogCapture log;
    EXPECT_NO_THROW(other.discovery().update_usb_devices());
    EXPECT_TRUE(log.contains(
        "ERROR", "FATAL: No USB backend could be found. Please ensure libusb is installed or properly bundled."));
    EXPECT_TRUE(log.contains("INFO", "Updating USB devices using default method for Linux"));
}

// A failed enumeration concerns the whole scan and not one device, so it is not caught and logged
// like the failures of single devices.
TEST(UsbDiscovery, AFailingEnumerationReachesTheCaller) {
    Rig rig("linux");
    rig.backend->enumerateError = std::make_exception_ptr(UsbError(-1, "bus error"));
    EXPECT_THROW(rig.discovery().update_usb_devices(), UsbError);
}

TEST(UsbDiscovery, TwoScansAtOnceSetAMeterUpOnce) {
    // How the two scans interleave after the latch is up to the scheduler, so the race is run
    // twenty times. Each round needs a new latch, since a std::latch cannot be reset.
    for (int round = 0; round < 20; ++round) {
        Rig rig("linux");
        rig.attach(1, 5);
        rig.attach(1, 6);
        std::latch bothEnumerated(2);
        // Holds each scan until the other has reached the enumeration too, so neither can finish
        // before the other has begun. Without it the scans could simply run one after the other
        // and the test would prove nothing. Exactly two scans must enumerate here; with one the
        // wait would never end.
        rig.backend->onEnumerate = [&] { bothEnumerated.arrive_and_wait(); };
        UsbDiscovery& discovery = rig.discovery();  // made once, before the second thread uses it
        std::thread first([&] { discovery.update_usb_devices(); });
        discovery.update_usb_devices();
        first.join();
        // Two devices seen by two scans give 2 hand-overs, not 4.
        EXPECT_EQ(rig.host.handed.size(), 2u);
        EXPECT_EQ(rig.discovery().dev_nodes().size(), 2u);
    }
}

TEST(UsbDiscovery, FirstScanFailureIsLogged) {
    Rig rig("linux");
    rig.noBackend = true;
    LogCapture log;
    rig.discovery().startFirstScan();
    rig.discovery_.reset();  // waits for the scan thread
    // The line is written on the scan thread, so it can be looked for only after the reset above
    // has waited for that thread.
    EXPECT_TRUE(log.contains("ERROR", "USB scan failed: no libusb"));
}

// --- default (macOS) scan ---

TEST(UsbDiscovery, MacScanConfigurationRules) {
    Rig rig("darwin");
    auto busy = rig.attach(20, 1);
    // A busy configuration is the one error here that does not skip the device: it is handed over
    // and recorded like a healthy one.
    busy->configurationError = std::make_exception_ptr(UsbError(UsbError::kBusy));
    auto broken = rig.attach(20, 2);
    broken->configurationError = std::make_exception_ptr(UsbError(-1, "[Errno 5] I/O error"));
    auto odd = rig.attach(20, 3);
    // An exception that is no UsbError also skips just this device, but it is logged with a
    // different text.
    odd->configurationError = std::make_exception_ptr(std::logic_error("strange"));
    auto driven = rig.attach(20, 4);
    // The driver is detached exactly once, and the device is then set up as usual.
    driven->kernelDriver = true;
    LogCapture log;
    rig.discovery().update_usb_devices();

    std::vector<std::shared_ptr<UsbDevice>> handed;
    for (const auto& h : rig.host.handed) handed.push_back(h.device);
    EXPECT_EQ(handed, (std::vector<std::shared_ptr<UsbDevice>>{busy, driven}));
    EXPECT_TRUE(log.contains("ERROR", "Error setting configuration for device 2: [Errno 5] I/O error"));
    EXPECT_TRUE(log.contains("ERROR", "Unhandled error during device configuration for 3: strange"));
    EXPECT_TRUE(log.contains("INFO", "Detaching kernel driver from device 4"));
    EXPECT_EQ(driven->detaches, 1);
    EXPECT_EQ(rig.discovery().dev_nodes(), keys({{20, 1}, {20, 4}}));
    EXPECT_TRUE(log.contains("INFO", "Updating USB devices using default method for Darwin"));

    // Skipped devices are tried again by the next scan.
    broken->configurationError = nullptr;
    rig.discovery().update_usb_devices();
    EXPECT_EQ(rig.host.handed.back().device, broken);
    // Device 2 comes last although it is enumerated second: a node is appended when its device is
    // set up, so the order is that of success, not of the address.
    EXPECT_EQ(rig.discovery().dev_nodes(), keys({{20, 1}, {20, 4}, {20, 2}}));
}

TEST(UsbDiscovery, MacPrefersTheLibusbBesideTheExecutable) {
    Rig rig("darwin");
    auto bundled = rig.folder.path() / "libusb-1.0.0.dylib";
    LogCapture log;
    rig.discovery().update_usb_devices();
    EXPECT_TRUE(log.contains("INFO", "macOS: Attempting to find libusb at " + bundled.string()));
    EXPECT_TRUE(log.contains("WARNING", "macOS: Bundled libusb not found at " + bundled.string() +
                                            ". Falling back to system default."));
    // The file appears between two scans of the same object, which shows that the place is checked
    // at each scan and not remembered. The first request therefore carries no file and the second
    // the bundled path.
    test::writeFile(bundled, "lib");
    LogCapture second;
    rig.discovery().update_usb_devices();
    EXPECT_TRUE(second.contains("INFO", "macOS: Set backend to use bundled libusb at " + bundled.string()));
    EXPECT_EQ(rig.backendFiles,
              (std::vector<std::optional<std::filesystem::path>>{std::nullopt, bundled}));
}

// --- Windows scan ---

TEST(UsbDiscovery, WindowsScanSetsUpEachListedNumberOnce) {
    Rig rig("windows");
    // A slot of 0 is passed over, and the 9 behind it is still used: the slots and not the count
    // decide what is set up. Windows numbers are stored as the address on bus 0, so 5 becomes {0,
    // 5}.
    rig.hexlane.slots = {5, 0, 9};
    rig.hexlane.listCount = 1;  // only logged
    LogCapture log;
    rig.discovery().update_usb_devices();
    ASSERT_EQ(rig.host.handed.size(), 2u);
    auto device = std::dynamic_pointer_cast<WindowsHexlaneDevice>(rig.host.handed[0].device);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->device_number, 5);
    auto ep = std::dynamic_pointer_cast<WindowsUSBEndpoint>(rig.host.handed[0].ep);
    auto ep_in = std::dynamic_pointer_cast<WindowsUSBEndpoint>(rig.host.handed[0].ep_in);
    ASSERT_TRUE(ep && ep_in);
    EXPECT_EQ(ep->device, device);
    EXPECT_EQ(ep_in->device, device);
    EXPECT_EQ(ep->get_buffer_size(), 33554432);
    EXPECT_EQ(rig.discovery().dev_nodes(), keys({{0, 5}, {0, 9}}));
    EXPECT_EQ(rig.hexlane.listCapacitySeen, 127u);
    auto dll = rig.folder.path() / "assets" / "x64" / "Hexlane.dll";
    EXPECT_EQ(rig.dllPaths, std::vector<std::filesystem::path>{dll});
    EXPECT_TRUE(log.contains("INFO", "Updating USB devices using Windows-specific method"));
    EXPECT_TRUE(log.contains("INFO", "Loading DLL for x64 architecture from: " + dll.string()));
    EXPECT_TRUE(log.contains("INFO", "Getting device count: 1"));
    EXPECT_TRUE(log.contains("INFO", "Initializing device 9"));

    rig.discovery().update_usb_devices();
    EXPECT_EQ(rig.host.handed.size(), 2u);
}

TEST(UsbDiscovery, WindowsScanFailuresAreLogged) {
    {
        Rig rig("windows");
        // A result other than 0 fails the scan. The count is logged before the result is checked,
        // so "Getting device count: 2" appears even for the failed call.
        rig.hexlane.listResult = 3;
        rig.hexlane.listCount = 2;
        LogCapture log;
        rig.discovery().update_usb_devices();
        EXPECT_TRUE(log.contains("INFO", "Getting device count: 2"));
        EXPECT_TRUE(log.contains("ERROR", "Failed to get device count, error code: 3"));
        EXPECT_TRUE(log.contains("ERROR", "Error in Windows USB device update: Failed to get device list with code 3"));
        EXPECT_TRUE(rig.host.handed.empty());
    }
    {
        Rig rig("windows");
        // Leaves two lines: the loader logs the cause, and the scan then logs the general error
        // that the loader throws in its place.
        rig.dllError = "not a DLL";
        LogCapture log;
        rig.discovery().update_usb_devices();
        EXPECT_TRUE(log.contains("ERROR", "Failed to load USB library: not a DLL"));
        EXPECT_TRUE(log.contains("ERROR", "Error in Windows USB device update: Error loading usb dll"));
    }
    {
        Rig rig("windows");
        // Done before the first discovery() call, so the object is built without an architecture.
        // The path of the DLL depends on it, and the scan fails before the loader is called.
        rig.platform.architecture.reset();
        LogCapture log;
        rig.discovery().update_usb_devices();
        EXPECT_TRUE(log.contains("ERROR", "Error in Windows USB device update: "));
        EXPECT_TRUE(rig.dllPaths.empty());  // no load tried
    }
    {
        Rig rig("windows");
        rig.hexlane.slots = {5, 9};
        rig.host.connectError = "no answer";
        LogCapture log;
        rig.discovery().update_usb_devices();
        EXPECT_TRUE(log.contains("ERROR", "Error initializing device 5: no answer"));
        EXPECT_TRUE(log.contains("ERROR", "Error initializing device 9: no answer"));
        EXPECT_EQ(rig.discovery().dev_nodes(), keys({{0, 5}, {0, 9}}));  // recorded before the hand-over
    }
}

TEST(UsbDiscovery, WindowsFunctionsRefuseOtherPlatforms) {
    Rig rig("linux");
    LogCapture log;
    auto lib = rig.hexlane.library();
    struct Case {
        std::function<void()> call;
        const char* line;
    } cases[] = {
        {[&] { rig.discovery().getDeviceList(*lib); }, "Windows-specific device count called on non-Windows platform"},
        {[&] { rig.discovery().loadLib(); }, "Windows-specific library loading called on non-Windows platform"},
    };
    // Both functions throw the same text, so only the log line tells which of them refused.
    for (const auto& c : cases) {
        try {
            c.call();
            FAIL() << c.line;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Windows func called");
        }
        EXPECT_TRUE(log.contains("ERROR", c.line));
    }
    // Unlike the two functions above, the Windows scan does not throw on another platform: it logs
    // and returns without loading anything.
    rig.discovery()._update_usb_devices_windows();
    EXPECT_TRUE(log.contains("ERROR", "Windows-specific USB device detection called on non-Windows platform"));
    EXPECT_TRUE(rig.dllPaths.empty());
}

// --- hot-plug ---

TEST(UsbDiscovery, ArrivalOfTheMakersDeviceRescans) {
    // How the vendor text is read depends on the system: hexadecimal in either letter case on
    // Linux, decimal on darwin. 0x0F3A is 3898, so "3898" matches on darwin while "0f3a" does not.
    // An empty text matches nothing.
    struct Case {
        const char* system;
        const char* vendor;
        bool rescans;
    } cases[] = {
        {"linux", "0f3a", true}, {"linux", "0F3A", true}, {"linux", "1234", false},
        {"darwin", "3898", true}, {"darwin", "0f3a", false}, {"linux", "", false},
    };
    for (const auto& c : cases) {
        Rig rig(c.system);
        rig.attach(1, 5);
        LogCapture log;
        rig.discovery()._on_usb_connect("/dev/bus/usb/001/005", {{"ID_VENDOR_ID", c.vendor}, {"ID_MODEL_ID", "0001"}});
        EXPECT_EQ(rig.host.handed.size(), c.rescans ? 1u : 0u) << c.system << " " << c.vendor;
        // Expected for the ignored vendors too, so the line is logged whether or not a rescan
        // follows. The model id stands first although the vendor id was given first.
        EXPECT_TRUE(log.contains("WARNING", std::string("USB device connected: model id -  ({'ID_MODEL_ID': '0001', "
                                                        "'ID_VENDOR_ID': '") +
                                                c.vendor + "'})"));
    }
}

TEST(UsbDiscovery, LinuxDepartureEndsOnlyThatDevicesSessions) {
    Rig rig("linux");
    rig.attach(1, 7);
    rig.attach(2, 7);
    rig.attach(1, 8);
    rig.discovery().update_usb_devices();
    auto pulled = rig.host.addSession(std::pair{1, 7});
    auto docked = rig.host.addSession(std::pair{1, 7});  // a meter in a dock carries the dock's device
    auto otherBus = rig.host.addSession(std::pair{2, 7});
    auto otherAddress = rig.host.addSession(std::pair{1, 8});
    auto serial = rig.host.addSession(std::nullopt);
    LogCapture log;
    // The last two parts of the path give bus 1 and address 7. Only the two sessions on that pair
    // may end; the same address on bus 2, address 8 on bus 1 and the session without a USB device
    // must stay.
    rig.discovery()._on_usb_disconnect("/dev/bus/usb/001/007", {{"ID_VENDOR_ID", "0f3a"}, {"ID_MODEL_ID", "0001"}});
    EXPECT_TRUE(removedOne(rig.host, pulled));
    EXPECT_TRUE(removedOne(rig.host, docked));
    EXPECT_EQ(rig.host.removed.size(), 2u);
    EXPECT_EQ(pulled->releases, 1);
    EXPECT_EQ(rig.discovery().dev_nodes(), keys({{2, 7}, {1, 8}}));
    EXPECT_TRUE(log.contains("INFO", "USB device disconnected: model id - ({'ID_MODEL_ID': '0001', 'ID_VENDOR_ID': '0f3a'})"));
    EXPECT_FALSE(log.contains("ERROR", "Disconnecting usb device device 1/7"));

    // The meter can be taken up again once it is back.
    rig.discovery().update_usb_devices();
    // Three hand-overs from the first scan and one more for 1/7, which the fake backend still
    // lists. 2/7 and 1/8 are still recorded and are not handed over again.
    EXPECT_EQ(rig.host.handed.size(), 4u);
}

TEST(UsbDiscovery, LinuxDepartureFailuresAreLogged) {
    Rig rig("linux");
    auto session = rig.host.addSession(std::pair{1, 9});
    LogCapture log;
    // Not set up by a scan: the sessions still end, then the failure is logged.
    rig.discovery()._usb_disconnectLinux("/dev/bus/usb/001/009", {});
    EXPECT_TRUE(removedOne(rig.host, session));
    EXPECT_TRUE(log.contains("ERROR", "Disconnecting usb device device 1/9 was not set up"));
    // "abc" gives no address, so this log line cannot name a device and no session is looked up by
    // it.
    rig.discovery()._usb_disconnectLinux("/dev/bus/usb/001/abc", {});
    EXPECT_TRUE(log.contains("ERROR", "Disconnecting usb device no bus and address in the device identifier"));
}

TEST(UsbDiscovery, OtherVendorsDepartureChangesNothing) {
    Rig rig("linux");
    rig.attach(1, 7);
    rig.discovery().update_usb_devices();
    auto session = rig.host.addSession(std::pair{1, 7});
    rig.discovery()._on_usb_disconnect("/dev/bus/usb/001/007", {{"ID_VENDOR_ID", "1234"}});
    EXPECT_TRUE(rig.host.removed.empty());
    EXPECT_EQ(rig.discovery().dev_nodes().size(), 1u);
    // Even the matching vendor changes nothing on a system for which no departure handling exists.
    Rig other("sunos");
    other.host.addSession(std::pair{1, 7});
    other.discovery()._on_usb_disconnect("/dev/bus/usb/001/007", {{"ID_VENDOR_ID", "0f3a"}});
    EXPECT_TRUE(other.host.removed.empty());
}

TEST(UsbDiscovery, WindowsDepartureReleasesTheDockAndItsMetersOnce) {
    Rig rig("windows");
    rig.hexlane.slots = {5, 6};
    rig.discovery().update_usb_devices();
    auto dock = std::make_shared<FakeDock>(rig.host);
    // A separate object from the one the scan made for number 5, so the dock can be found only by
    // its number and not by comparing pointers.
    auto dockDevice = std::make_shared<UsbDevice>(5);
    // Both meters carry the dock's device, so they can be reached directly as sessions and also
    // through the dock's release. Whichever comes first, each must be recorded as removed once.
    dock->meters = {rig.host.addSession(std::pair{0, 5}), rig.host.addSession(std::pair{0, 5})};
    auto elsewhere = rig.host.addSession(std::pair{0, 6});
    rig.host.dockList.push_back({dock, std::make_shared<FakeLink>(64, connectionEnum::USB, dockDevice)});

    // The Windows report below comes with an empty identifier, so what left has to be worked out
    // from a fresh list: 5 is missing from it and 6 is still there.
    rig.hexlane.slots = {6};
    rig.discovery()._on_usb_disconnect("", {{"ID_VENDOR_ID", "0F3A"}});
    EXPECT_EQ(dock->releases, 1);
    EXPECT_EQ(rig.host.dockDrops, 1);
    EXPECT_TRUE(rig.host.dockList.empty());
    EXPECT_TRUE(removedOne(rig.host, dock->meters[0]));
    EXPECT_TRUE(removedOne(rig.host, dock->meters[1]));
    EXPECT_EQ(rig.host.removed.size(), 2u);
    EXPECT_EQ(rig.discovery().dev_nodes(), keys({{0, 6}}));
    (void)elsewhere;
}

TEST(UsbDiscovery, MacDepartureRebuildsTheListFromWhatIsAttached) {
    Rig rig("darwin");
    rig.attach(20, 1);
    rig.attach(20, 2);
    rig.discovery().update_usb_devices();
    auto gone = rig.host.addSession(std::pair{20, 1});
    auto stays = rig.host.addSession(std::pair{20, 2});
    {
        std::lock_guard lock(rig.backend->mutex);
        // Takes out the first device attached, 20/1. The identifier in the report below is of no
        // use here, so the loss shows only in a new enumeration.
        rig.backend->devices.erase(rig.backend->devices.begin());
    }
    rig.discovery()._on_usb_disconnect("anything", {{"ID_VENDOR_ID", "3898"}});
    EXPECT_EQ(rig.discovery().dev_nodes(), keys({{20, 2}}));
    EXPECT_TRUE(removedOne(rig.host, gone));
    EXPECT_EQ(rig.host.removed.size(), 1u);
    (void)stays;
}

// A monitor that lets the test play its reports.
struct ScriptedMonitor : UsbHotplugMonitor {
    // Only stores the callbacks; nothing is reported until the test calls them, on its own thread.
    void start(Callback c, Callback d) override {
        onConnect = std::move(c);
        onDisconnect = std::move(d);
    }
    void stop() override { ++stops; }
    Callback onConnect, onDisconnect;
    int stops = 0;
};

TEST(UsbDiscovery, MonitorCallbacksNeverFailTheMonitor) {
    Rig rig("windows");
    rig.hexlane.slots = {5};
    rig.discovery().update_usb_devices();
    auto monitor = std::make_shared<ScriptedMonitor>();
    rig.discovery().startMonitor(monitor);
    // Switched on after a scan that succeeded, so number 5 is recorded and the removal is what
    // meets the failure when it loads the library again.
    rig.dllError = "gone";  // the Windows removal cannot load the library
    LogCapture log;
    EXPECT_NO_THROW(monitor->onDisconnect("", {{"ID_VENDOR_ID", "0f3a"}}));
    EXPECT_TRUE(log.contains("ERROR", "USB hot-plug handling failed: Error loading usb dll"));

    Rig onLinux("linux");
    onLinux.noBackend = true;
    auto m2 = std::make_shared<ScriptedMonitor>();
    onLinux.discovery().startMonitor(m2);
    // The rescan throws UsbBackendUnavailable, as the Linux scan does for a direct caller. The
    // callback has to catch it, because nothing in the monitor would.
    EXPECT_NO_THROW(m2->onConnect("/dev/bus/usb/001/002", {{"ID_VENDOR_ID", "0f3a"}}));
    EXPECT_TRUE(log.contains("ERROR", "USB hot-plug handling failed: no libusb"));
    onLinux.discovery_.reset();
    // Destroying the discovery stops the monitor once. The test's own shared pointer keeps the
    // monitor alive so that the count can still be read.
    EXPECT_EQ(m2->stops, 1);
}

TEST(UsbHotplug, TheUdevMonitorStartsAndStopsPromptly) {
    UdevUsbMonitor monitor;
    // Counted but not checked, since real devices may come or go while the test runs. It is
    // declared after the monitor and so destroyed before it, which is why the monitor must be
    // stopped before the test ends.
    std::atomic<int> reports{0};
    auto count = [&](const std::string&, const UsbHotplugMonitor::Attributes&) { ++reports; };
    monitor.start(count, count);
    // Gives the monitor time to get going, so that the stop below interrupts a running monitor and
    // not one that is still starting.
    std::this_thread::sleep_for(50ms);
    auto start = std::chrono::steady_clock::now();
    monitor.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    monitor.stop();  // a second stop does nothing
}

}  // namespace
}  // namespace tavrix
