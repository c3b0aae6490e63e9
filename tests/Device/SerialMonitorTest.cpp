// The serial-port monitor over a scripted port list: additions before removals, the record a
// removal carries, and a monitor that outlives failing listings and handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Device/SerialMonitor.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

// A port without a vid stands for a listing that names none. The removal tests use the vid as a
// mark that tells which listing a record came from.
SerialPortInfo port(const std::string& device, std::optional<int> vid = std::nullopt) {
    SerialPortInfo p;
    p.device = device;
    p.vid = vid;
    return p;
}

// Plays one listing per pass; a listing of nullopt fails. The last listing repeats.
struct ScriptedPorts {
    // Must hold at least one entry, because lister() takes size() - 1 as its highest index.
    std::vector<std::optional<std::vector<SerialPortInfo>>> listings;
    // Atomic because the monitor counts it up while the test polls it.
    std::atomic<std::size_t> passes{0};

    // The returned function keeps a bare pointer to this object, so the ports must outlive the
    // monitor that calls it.
    SerialPortLister lister() {
        return [this]() -> std::vector<SerialPortInfo> {
            std::size_t i = std::min(passes.load(), listings.size() - 1);
            // Counted before the failure below, so a failing listing is played once and the script
            // moves on instead of failing forever.
            ++passes;
            if (!listings[i]) throw std::runtime_error("listing failed");
            return *listings[i];
        };
    }
    // Waits until every listing has been played and one pass more has run.
    void waitDone() {
        // After five seconds the wait gives up without an error of its own; the caller's
        // expectation then fails on the missing events or passes.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // The count rises when a listing is asked for, before its changes are handled. The extra
        // pass shows that the last scripted listing has been dealt with: with two listings the
        // wait ends at pass 3, which plays the second one again.
        while (passes.load() < listings.size() + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
    }
};

// Records handler calls as text in one shared list, so that the order between additions and
// removals can be compared too. The mutex is needed because the handlers can run on the monitor's
// thread while the test reads.
struct Events {
    std::mutex mutex;
    std::vector<std::string> seen;  // "+device" / "-device:vid"
    std::function<void(const SerialPortInfo&)> add(std::function<void(const SerialPortInfo&)> extra = nullptr) {
        return [this, extra](const SerialPortInfo& p) {
            {
                std::lock_guard lock(mutex);
                seen.push_back("+" + p.device);
            }
            // Runs after the event is recorded and the lock released, so a handler that throws
            // here still leaves its "+device" entry.
            if (extra) extra(p);
        };
    }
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

// Plays the whole script through a monitor and returns the recorded events. The monitor is local,
// so it is gone before the ports and events it refers to.
std::vector<std::string> run(ScriptedPorts& ports, Events& events,
                            std::function<void(const SerialPortInfo&)> onAdd,
                            std::function<void(const SerialPortInfo&)> onRemove) {
    // The interval is in seconds: 5 ms keeps a script of a few passes short.
    SerialMonitor monitor(std::move(onAdd), std::move(onRemove), 0.005, ports.lister());
    monitor.start();
    ports.waitDone();
    monitor.stop();
    return events.get();
}

// In "Unplugged" the vid changes from 1 to 2 without an event, and the removal carries 2, the
// latest record. In "SameNameTwice" one device listed twice is added once, and its removal carries
// the later vid 3. In "ListingFailsInBetween" the failure does not count as an empty list, or the
// removal would come before the second addition.
TEST(SerialMonitor, ReportsChangesInListOrderAdditionsFirst) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::vector<SerialPortInfo>>> listings;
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
    EXPECT_TRUE(log.contains("ERROR", "Serial monitoring listing failed"));
}

// The handler throws for ttyUSB0 in the first pass, yet ttyUSB1 is still reported. The second
// listing brings no second "+/dev/ttyUSB0", and the third brings its removal, so a port counts as
// known even when its handler failed.
TEST(SerialMonitor, AFailingHandlerIsLoggedAndItsPortStaysKnown) {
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
    ScriptedPorts ports{{std::vector{port("/dev/ttyUSB0")}, std::vector<SerialPortInfo>{}}};
    SerialMonitor monitor(nullptr, nullptr, 0.005, ports.lister());
    monitor.start();
    ports.waitDone();
    monitor.stop();
    // Two scripted listings plus the extra pass of waitDone(); fewer would mean that the wait ran
    // out.
    EXPECT_GE(ports.passes.load(), 3u);
}

TEST(SerialMonitor, StopWaitsForThePauseToEnd) {
    ScriptedPorts ports{{std::vector<SerialPortInfo>{}}};
    SerialMonitor monitor(nullptr, nullptr, 0.3, ports.lister());
    monitor.start();
    while (ports.passes.load() == 0) std::this_thread::sleep_for(1ms);
    auto start = std::chrono::steady_clock::now();
    monitor.stop();
    auto took = std::chrono::steady_clock::now() - start;
    // The pause is 300 ms and begins about when the first pass is seen; the 100 ms of slack cover
    // the time until stop() is called.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
    // The monitor must notice the stop after its pause, before it asks for another listing.
    EXPECT_EQ(ports.passes.load(), 1u);
}

}  // namespace
}  // namespace tavrix
