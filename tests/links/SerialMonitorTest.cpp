// The serial-port monitor over a scripted port list: additions before removals, the record a
// removal carries, and a monitor that outlives failing listings and handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "links/SerialMonitor.h"
#include "links/SysfsSerialPorts.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

SerialPortInfo port(const std::string& device, std::optional<int> vid = std::nullopt) {
    SerialPortInfo p;
    p.device = device;
    p.vid = vid;
    return p;
}

// Plays one listing per pass; a listing of nullopt fails. The last listing repeats.
struct ScriptedPorts {
    // Needs at least one entry, because the index is capped at size() - 1.
    std::vector<std::optional<std::vector<SerialPortInfo>>> listings;
    // Atomic because the monitor's thread counts while the test's thread reads.
    std::atomic<std::size_t> passes{0};

    SerialPortLister lister() {
        // Holds a pointer to this object, which therefore has to outlive the monitor that calls
        // the lister.
        return [this]() -> std::vector<SerialPortInfo> {
            // With two listings, passes 0, 1, 2 and 3 play entries 0, 1, 1 and 1.
            std::size_t i = std::min(passes.load(), listings.size() - 1);
            // Counted before the throw, so a failing listing is used up too. Otherwise it would be
            // played forever and waitDone would run into its limit.
            ++passes;
            if (!listings[i]) throw std::runtime_error("listing failed");
            return *listings[i];
        };
    }
    // Waits until every listing has been played and one pass more has run.
    void waitDone() {
        // The count goes up when a pass lists, before its changes are reported. With three
        // listings this waits for a fourth pass, which shows that the changes of the third have
        // been dealt with.
        EXPECT_TRUE(test::eventually([&] { return passes.load() >= listings.size() + 1; }, 5s, 2ms))
            << "the monitor did not play every listing within 5 s";
    }
};

struct Events {
    // Guards seen, which the handlers fill on the monitor's thread.
    std::mutex mutex;
    std::vector<std::string> seen;  // "+device" / "-device:vid"
    // The event is recorded before extra runs, so a handler that throws still leaves its trace.
    // extra is called after the lock is released.
    std::function<void(const SerialPortInfo&)> add(std::function<void(const SerialPortInfo&)> extra = nullptr) {
        return [this, extra](const SerialPortInfo& p) {
            {
                std::lock_guard lock(mutex);
                seen.push_back("+" + p.device);
            }
            if (extra) extra(p);
        };
    }
    // The vid is written out to show which record of the port the removal carries, the first one
    // seen or a later one.
    std::function<void(const SerialPortInfo&)> remove() {
        return [this](const SerialPortInfo& p) {
            std::lock_guard lock(mutex);
            seen.push_back("-" + p.device + ":" + (p.vid ? std::to_string(*p.vid) : "none"));
        };
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// Reads the events only after stop(), when no handler adds to them. ports and events belong to the
// caller and so outlive the monitor, which ends with this call.
std::vector<std::string> run(ScriptedPorts& ports, Events& events,
                            std::function<void(const SerialPortInfo&)> onAdd,
                            std::function<void(const SerialPortInfo&)> onRemove) {
    SerialMonitor monitor(std::move(onAdd), std::move(onRemove), 0.005, ports.lister());
    monitor.start();
    ports.waitDone();
    monitor.stop();
    return events.get();
}

// Ports are told apart by device name alone. In "Unplugged" ttyUSB0 changes its vid from 1 to 2
// without an event, and its removal then carries 2, the latest record. In "SameNameTwice" the
// first entry sets the place in the order and the last one the record, hence ttyS0 with 3 ahead of
// ttyS1.
TEST(SerialMonitor, ReportsChangesInListOrderAdditionsFirst) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::vector<SerialPortInfo>>> listings;
        // The order matters in "ListingFailsInBetween": were the failed pass taken for an empty
        // list, the removal of ttyUSB0 would come before the addition of ttyUSB1.
        std::vector<std::string> expected;
    } cases[] = {
        {"TwoAtStart", {std::vector{port("/dev/ttyUSB1"), port("/dev/ttyUSB0")}}, {"+/dev/ttyUSB1", "+/dev/ttyUSB0"}},
        {"Unplugged",
         {std::vector{port("/dev/ttyUSB0", 1), port("/dev/ttyUSB1")}, std::vector{port("/dev/ttyUSB0", 2), port("/dev/ttyUSB1")},
          std::vector{port("/dev/ttyUSB1")}},
         {"+/dev/ttyUSB0", "+/dev/ttyUSB1", "-/dev/ttyUSB0:2"}},
        {"Replaced",
         {std::vector{port("/dev/ttyUSB0")}, std::vector{port("/dev/ttyACM0")}},
         {"+/dev/ttyUSB0", "+/dev/ttyACM0", "-/dev/ttyUSB0:none"}},
        {"SameNameTwice",
         {std::vector{port("/dev/ttyS0", 1), port("/dev/ttyS1"), port("/dev/ttyS0", 3)}, std::vector<SerialPortInfo>{}},
         {"+/dev/ttyS0", "+/dev/ttyS1", "-/dev/ttyS0:3", "-/dev/ttyS1:none"}},
        {"ListingFailsInBetween",
         {std::vector{port("/dev/ttyUSB0")}, std::nullopt, std::vector{port("/dev/ttyUSB1")}},
         {"+/dev/ttyUSB0", "+/dev/ttyUSB1", "-/dev/ttyUSB0:none"}},
    };
    for (const auto& c : cases) {
        ScriptedPorts ports{c.listings};
        Events events;
        EXPECT_EQ(run(ports, events, events.add(), events.remove()), c.expected) << c.name;
    }
}

TEST(SerialMonitor, AFailingListingIsLoggedAndTheMonitorGoesOn) {
    ScriptedPorts ports{{std::nullopt, std::vector{port("/dev/ttyUSB3")}}};
    Events events;
    test::LogCapture log;
    EXPECT_EQ(run(ports, events, events.add(), events.remove()), (std::vector<std::string>{"+/dev/ttyUSB3"}));
    // The logged line joins a fixed beginning with the exception's own text, "listing failed".
    EXPECT_TRUE(log.contains("ERROR", "Serial monitoring listing failed"));
}

TEST(SerialMonitor, AFailingHandlerIsLoggedAndItsPortStaysKnown) {
    // The handler throws for ttyUSB0 in the first pass. ttyUSB1 is still reported in that pass,
    // the second adds only ttyUSB2 without trying ttyUSB0 again, and the third reports ttyUSB0 as
    // removed.
    ScriptedPorts ports{{std::vector{port("/dev/ttyUSB0"), port("/dev/ttyUSB1")},
                         std::vector{port("/dev/ttyUSB0"), port("/dev/ttyUSB1"), port("/dev/ttyUSB2")},
                         std::vector{port("/dev/ttyUSB1"), port("/dev/ttyUSB2")}}};
    Events events;
    test::LogCapture log;
    auto failing = events.add([](const SerialPortInfo& p) {
        if (p.device == "/dev/ttyUSB0") throw std::runtime_error("could not open port");
    });
    EXPECT_EQ(run(ports, events, failing, events.remove()),
              (std::vector<std::string>{"+/dev/ttyUSB0", "+/dev/ttyUSB1", "+/dev/ttyUSB2", "-/dev/ttyUSB0:none"}));
    EXPECT_TRUE(log.contains("ERROR", "Serial monitoring could not open port"));
}

TEST(SerialMonitor, WithoutHandlersItOnlyPolls) {
    // The port comes and then goes, so both an addition and a removal meet a null handler.
    ScriptedPorts ports{{std::vector{port("/dev/ttyUSB0")}, std::vector<SerialPortInfo>{}}};
    SerialMonitor monitor(nullptr, nullptr, 0.005, ports.lister());
    monitor.start();
    ports.waitDone();
    monitor.stop();
    EXPECT_GE(ports.passes.load(), 3u);
}

TEST(SerialMonitor, StopWaitsForThePauseToEnd) {
    ScriptedPorts ports{{std::vector<SerialPortInfo>{}}};
    SerialMonitor monitor(nullptr, nullptr, 0.3, ports.lister());
    monitor.start();
    // Waits for the first listing so that stop() falls into the 0.3 s pause behind it.
    ASSERT_TRUE(test::eventually([&] { return ports.passes.load() > 0; }, 10s)) << "the monitor never listed the ports";
    auto start = std::chrono::steady_clock::now();
    monitor.stop();
    auto took = std::chrono::steady_clock::now() - start;
    // 200 ms and not 300, since part of the pause may be over before stop() is called.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
    // The monitor ends after the pause without listing once more.
    EXPECT_EQ(ports.passes.load(), 1u);
}

// A tty class folder as the kernel shows it: each entry a link to its device's folder; a
// serial port's folder has a "device" link to its parent, and a USB adapter's parent chain
// holds the ids.
struct FakeTtyClass {
    // Has to stay the first member: the two paths below are built from it, and members are
    // initialised in the order of declaration.
    test::TestFolder root;
    std::filesystem::path classFolder = root / "class";
    std::filesystem::path devices = root / "devices";

    FakeTtyClass() { std::filesystem::create_directories(classFolder); }
    // A USB adapter's port; returns its tty folder.
    std::filesystem::path usbPort(const std::string& name, const std::string& usb, const std::string& vid,
                                  const std::string& pid) {
        // For "ttyUSB1" on "1-2" the port's folder is devices/1-2/1-2:1.0/ttyUSB1. Its device link
        // leads to 1-2:1.0, while the id files lie one level higher, in 1-2, so a reader has to
        // climb to find them.
        const auto adapter = devices / usb;
        std::filesystem::create_directories(adapter / (usb + ":1.0") / name);
        // The value ends in a newline, as sysfs gives it, and the reader has to cope with that.
        test::writeFile(adapter / "idVendor", vid + "\n");
        test::writeFile(adapter / "idProduct", pid + "\n");
        const auto tty = adapter / (usb + ":1.0") / name;
        std::filesystem::create_directory_symlink(tty.parent_path(), tty / "device");
        return tty;
    }
    // A console without a device link.
    std::filesystem::path console(const std::string& name) {
        const auto tty = devices / "virtual" / name;
        std::filesystem::create_directories(tty);
        return tty;
    }
    // Links the class entry to `tty`; a present entry is replaced by a new one.
    void link(const std::string& name, const std::filesystem::path& tty) {
        // Creating a link under a name already taken would fail. Renaming a fresh one over it
        // replaces the old link in one step, so the name is never absent.
        const auto fresh = classFolder / (".new-" + name);
        std::filesystem::create_directory_symlink(tty, fresh);
        std::filesystem::rename(fresh, classFolder / name);
    }
};

// Ids come out as decimal numbers, with "-" for a missing one.
std::vector<std::string> described(const std::vector<SerialPortInfo>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports)
        out.push_back(p.device + ":" + (p.vid ? std::to_string(*p.vid) : "-") + "/" +
                      (p.pid ? std::to_string(*p.pid) : "-"));
    return out;
}

TEST(SysfsSerialPorts, ListsThePortsWithTheirUsbIdsAcrossPasses) {
    FakeTtyClass sys;
    sys.link("tty0", sys.console("tty0"));
    sys.link("ttyUSB1", sys.usbPort("ttyUSB1", "1-2", "0403", "6001"));
    // This port has a device link but no id files above it, so it is listed without ids.
    const auto platform = sys.devices / "platform" / "tty" / "ttyS0";
    std::filesystem::create_directories(platform);
    std::filesystem::create_directory_symlink(platform.parent_path(), platform / "device");
    sys.link("ttyS0", platform);
    SysfsSerialPorts ports(sys.classFolder, "/dev/");
    // tty0 has no device link and is left out. ttyS0 comes first although it was linked last. The
    // id files hold hexadecimal: 0403 is 1027 and 6001 is 24577.
    const std::vector<std::string> expected{"/dev/ttyS0:-/-", "/dev/ttyUSB1:1027/24577"};
    EXPECT_EQ(described(ports.list()), expected);
    // A second pass over an unchanged folder must give the same result.
    EXPECT_EQ(described(ports.list()), expected);

    // A port that comes, one that goes, and a name given to another adapter.
    sys.link("ttyUSB0", sys.usbPort("ttyUSB0", "1-1", "10c4", "ea60"));
    std::filesystem::remove(sys.classFolder / "ttyS0");
    EXPECT_EQ(described(ports.list()), (std::vector<std::string>{"/dev/ttyUSB0:4292/60000", "/dev/ttyUSB1:1027/24577"}));
    // The name stays and only the link's target changes. Ids remembered by name alone would still
    // show 1027/24577 here.
    sys.link("ttyUSB1", sys.usbPort("ttyUSB1", "1-3", "067b", "2303"));
    EXPECT_EQ(described(ports.list()), (std::vector<std::string>{"/dev/ttyUSB0:4292/60000", "/dev/ttyUSB1:1659/8963"}));
}

TEST(SysfsSerialPorts, AnEntryWithoutDeviceLinkIsLookedAtAgainOnce) {
    FakeTtyClass sys;
    const auto late = sys.console("ttyACM0");
    sys.link("ttyACM0", late);
    SysfsSerialPorts ports(sys.classFolder, "/dev/");
    EXPECT_TRUE(ports.list().empty());
    // The kernel adds the link right after the entry: the next pass sees the port.
    std::filesystem::create_directory_symlink(sys.devices, late / "device");
    // The class entry itself has not changed between the passes, so leaving it out the first time
    // must not be final. The link's target holds no id files, hence the two dashes.
    EXPECT_EQ(described(ports.list()), (std::vector<std::string>{"/dev/ttyACM0:-/-"}));
}

TEST(SysfsSerialPorts, GivesTheHostsListing) {
    if (!std::filesystem::exists("/sys/class/tty")) GTEST_SKIP() << "no /sys/class/tty here";
    SysfsSerialPorts ports;
    // Compared twice, so that a later pass of the same object is held against a new full listing
    // as well as its first.
    EXPECT_EQ(described(ports.list()), described(listSerialPorts()));
    EXPECT_EQ(described(ports.list()), described(listSerialPorts()));
}

}  // namespace
}  // namespace tavrix
