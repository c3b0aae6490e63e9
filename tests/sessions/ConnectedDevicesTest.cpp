// The registry of connected devices: one process-wide instance, atomic operations, walks over
// snapshots, and removal that ends exactly the device it is given.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/CurrentTime.h"
#include "foundation/NtpTimeCache.h"
#include "sessions/ConnectedDevices.h"
#include "sessions/Device.h"
#include "support/SessionTestPeers.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using test::LogCapture;
using test::ModelLink;
using test::SessionRig;
using test::SimulatedMeterSettings;

// Something unpluggable that equals only itself and counts its ends.
class Probe : public disConnectable {
public:
    // Counts before it throws, so an end that fails is counted too.
    void disconnected() override {
        ++ends;
        if (failWith) throw std::runtime_error(failWith);
    }
    // Atomic because registries may end a probe from another thread than the one that checks it.
    std::atomic<int> ends{0};
    const char* failWith = nullptr;
};

// Makes a session on a simulated meter without registering it; the tests add it where they want
// it. Two calls with one serial give two separate objects that compare equal.
std::shared_ptr<Device> session(SessionRig& rig, const std::string& serial) {
    SimulatedMeterSettings s;
    s.serial = serial;
    return rig.session(std::make_shared<ModelLink>(s), "677");
}

// Eight threads ask for the instance at about the same time, so a creation that is not thread-safe
// could show up as differing addresses. Each thread writes its own slot and the vector does not
// grow, so the slots need no lock.
TEST(ConnectedDevices, OneInstanceForTheProcess) {
    std::vector<ConnectedDevices*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &ConnectedDevices::instance(); });
    for (auto& t : threads) t.join();
    for (auto* r : seen) EXPECT_EQ(r, seen[0]);

    auto probe = std::make_shared<Probe>();
    ConnectedDevices::instance().add_device(probe);
    EXPECT_TRUE(ConnectedDevices::instance().has_device(std::shared_ptr<disConnectable>(probe)));
    // The instance outlives this test, so what was added has to be taken out again for the tests
    // that follow.
    ConnectedDevices::instance().remove_device(probe);
    EXPECT_FALSE(ConnectedDevices::instance().has_device(std::shared_ptr<disConnectable>(probe)));
}

TEST(ConnectedDevices, NewRegistryIsEmpty) {
    ConnectedDevices registry;
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_TRUE(registry.get_devices().empty());
    // Clearing an empty registry is allowed and does nothing.
    registry.clear();
    EXPECT_THROW(registry.at(0), std::out_of_range);
    EXPECT_THROW(registry.at(-1), std::out_of_range);
}

TEST(ConnectedDevices, IndexedAccessCountsFromEitherEnd) {
    ConnectedDevices registry;
    std::vector<std::shared_ptr<Probe>> probes{std::make_shared<Probe>(), std::make_shared<Probe>(),
                                               std::make_shared<Probe>()};
    for (const auto& p : probes) registry.add_device(p);
    struct Case {
        std::ptrdiff_t index;
        int expected;  // -1: out of range
    };
    // A negative index counts from the end: with three entries, -1 means 3 - 1 = 2 and -3 means 0,
    // while -4 would give -1 and is refused like 3.
    for (const Case& c : std::vector<Case>{{0, 0}, {2, 2}, {-1, 2}, {-3, 0}, {3, -1}, {-4, -1}}) {
        if (c.expected < 0) {
            EXPECT_THROW(registry.at(c.index), std::out_of_range) << c.index;
        } else {
            EXPECT_EQ(registry.at(c.index), probes[static_cast<std::size_t>(c.expected)]) << c.index;
        }
    }
}

TEST(ConnectedDevices, RemovingEndsOnlyWhatIsRegistered) {
    ConnectedDevices registry;
    auto kept = std::make_shared<Probe>();
    auto twice = std::make_shared<Probe>();
    auto stranger = std::make_shared<Probe>();
    registry.add_device(kept);
    registry.add_device(twice);
    registry.add_device(twice);

    // A probe equals only itself, so this removal matches no entry: the object is not ended and
    // the list stays as it is.
    registry.remove_device(stranger);
    EXPECT_EQ(stranger->ends, 0);
    EXPECT_EQ(registry.size(), 3u);

    // The same object registered twice leaves one entry at a time.
    registry.remove_device(twice);
    EXPECT_EQ(twice->ends, 1);
    EXPECT_EQ(registry.size(), 2u);
    // The entry left is the other registration of the same object, so the object is still listed
    // although it has already been ended once.
    EXPECT_EQ(registry.at(1), twice);
    registry.remove_device(twice);
    EXPECT_EQ(twice->ends, 2);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(kept->ends, 0);
}

// A look-up by serial considers meter sessions only and compares the serial as text: "012345" is
// another serial than "12345", and the empty text matches nothing although an entry without a
// serial is present. A look-up by object uses the entry's own equality.
TEST(ConnectedDevices, FindsSessionsBySerialButNeverOtherEntries) {
    SessionRig rig;
    auto a = session(rig, "12345");
    auto probe = std::make_shared<Probe>();
    rig.registry.add_device(probe);
    rig.registry.add_device(a);
    EXPECT_TRUE(rig.registry.has_device("12345"));
    EXPECT_FALSE(rig.registry.has_device("012345"));
    EXPECT_FALSE(rig.registry.has_device(""));
    EXPECT_TRUE(rig.registry.has_device(std::shared_ptr<disConnectable>(probe)));
    EXPECT_FALSE(rig.registry.has_device(std::shared_ptr<disConnectable>(std::make_shared<Probe>())));
    // A session equals every session with its serial.
    EXPECT_TRUE(rig.registry.has_device(std::shared_ptr<disConnectable>(session(rig, "12345"))));
}

TEST(ConnectedDevices, RemovingASessionEndsItOnceWhicheverSideStarts) {
    SessionRig rig;
    auto byRegistry = session(rig, "1");
    auto byItself = session(rig, "2");
    rig.registry.add_device(byRegistry);
    rig.registry.add_device(byItself);

    // The registry starts here: it drops the entry and ends the session, which shows in both its
    // connection flag and its destroy event.
    rig.registry.remove_device(byRegistry);
    EXPECT_FALSE(byRegistry->isConnected);
    EXPECT_TRUE(byRegistry->destroyEvent());
    EXPECT_EQ(rig.registry.size(), 1u);

    // Here the session starts: its own end takes it out of the rig's registry without a call to
    // remove_device from the test.
    byItself->disconnected();
    EXPECT_EQ(rig.registry.size(), 0u);
    rig.registry.remove_device(byItself);  // nothing left to remove
}

// Sessions with one serial compare equal, so removal by equality alone could take the wrong one.
// The registered object itself has to win over an equal entry that stands before it.
TEST(ConnectedDevices, SessionsSharingASerialLeaveOneByOne) {
    SessionRig rig;
    auto first = session(rig, "12345");
    auto second = session(rig, "12345");
    rig.registry.add_device(first);
    rig.registry.add_device(second);

    // Removing the second takes the second, and its end does not take the first along.
    rig.registry.remove_device(second);
    EXPECT_FALSE(second->isConnected);
    EXPECT_TRUE(first->isConnected);
    ASSERT_EQ(rig.registry.size(), 1u);
    EXPECT_EQ(rig.registry.at(0), first);

    // A session that was never registered stands for its serial: the first equal entry goes,
    // and the end is the argument's.
    auto third = session(rig, "12345");
    rig.registry.remove_device(third);
    EXPECT_EQ(rig.registry.size(), 0u);
    EXPECT_FALSE(third->isConnected);
    // The first session has lost its place in the list but was not ended; only the object handed
    // to remove_device is.
    EXPECT_TRUE(first->isConnected);
}

// A session that ends also takes itself out of this registry, so clear() has to reach every entry
// even though the list may change under it. The probe shows that entries other than meters are
// ended as well, and only once.
TEST(ConnectedDevices, ClearEndsEveryEntry) {
    SessionRig rig;
    std::vector<std::shared_ptr<Device>> sessions{session(rig, "1"), session(rig, "2"), session(rig, "3")};
    auto probe = std::make_shared<Probe>();
    for (const auto& s : sessions) rig.registry.add_device(s);
    rig.registry.add_device(probe);
    rig.registry.clear();
    for (const auto& s : sessions) EXPECT_FALSE(s->isConnected);
    EXPECT_EQ(probe->ends, 1);
    EXPECT_EQ(rig.registry.size(), 0u);
}

// An exception from an entry's end is passed on, and the two operations leave different states
// behind. clear() stops at the failing entry and keeps the whole list, while remove_device() has
// already dropped its entry.
TEST(ConnectedDevices, AFailingEndReachesTheCaller) {
    ConnectedDevices registry;
    auto before = std::make_shared<Probe>();
    auto failing = std::make_shared<Probe>();
    auto after = std::make_shared<Probe>();
    failing->failWith = "stuck";
    for (const auto& p : {before, failing, after}) registry.add_device(p);

    EXPECT_THROW(registry.clear(), std::runtime_error);
    EXPECT_EQ(before->ends, 1);
    // Entries are ended in the order they were added, so the one behind the failing entry is not
    // reached.
    EXPECT_EQ(after->ends, 0);
    // Nothing is dropped after a failed clear(), not even the entry that ended properly; a second
    // clear() would end that one again.
    EXPECT_EQ(registry.size(), 3u);

    EXPECT_THROW(registry.remove_device(failing), std::runtime_error);
    EXPECT_EQ(registry.size(), 2u);  // it had left the list before its end ran
}

TEST(ConnectedDevices, WalksSeeTheEntriesOfTheirStartWhileOthersChangeTheList) {
    ConnectedDevices registry;
    std::vector<std::shared_ptr<Probe>> probes;
    for (int i = 0; i < 4; ++i) {
        probes.push_back(std::make_shared<Probe>());
        registry.add_device(probes.back());
    }
    // Taken before the change below, so it has to keep showing the four original entries.
    auto walk = registry.get_devices();
    // Joining at once makes the order certain: both changes are complete before the checks, yet
    // they were made by another thread.
    std::thread([&] {
        registry.remove_device(probes[1]);
        registry.add_device(std::make_shared<Probe>());
    }).join();
    ASSERT_EQ(walk.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(walk[i], probes[i]);
    EXPECT_EQ(registry.size(), 4u);
    // Removing entry 1 moves the later ones down and the new probe goes to the end, so the count
    // is 4 - 1 + 1 = 4 and probes[2] now stands at index 1.
    EXPECT_EQ(registry.at(1), probes[2]);

    // Many writers and walkers at once: every walk sees a whole list.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Each writer removes exactly the probe it has just added, so whatever the interleaving, the
    // list returns to its four entries once all writers have finished.
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&] {
            while (!stop) {
                auto p = std::make_shared<Probe>();
                registry.add_device(p);
                registry.remove_device(p);
            }
        });
    std::atomic<long> walked{0};
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            while (!stop) {
                // Adds one for each entry that is not null. The walk runs over a list of its own,
                // so writers cannot invalidate it halfway.
                for (const auto& e : registry.get_devices()) walked += e != nullptr;
                (void)registry.has_device("none");
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    for (auto& t : threads) t.join();
    // Guards against an empty success: at least one walk must really have seen entries during the
    // 200 ms.
    EXPECT_GT(walked.load(), 0);
    EXPECT_EQ(registry.size(), 4u);
}

// What an answer made from the entries can be checked against: the same shared list while
// nothing changed, another one after each change, and the one handed out earlier untouched.
TEST(ConnectedDevices, EveryChangeHandsOutNewSharedEntries) {
    SessionRig rig;
    ConnectedDevices registry;
    auto a = std::make_shared<Probe>();
    auto meter = session(rig, "111");
    // entries() hands out a shared pointer and the comparisons below are between pointers, so they
    // ask whether it is the same list object, not whether the contents are equal.
    const auto empty = registry.entries();
    EXPECT_EQ(registry.entries(), empty);
    // Keeps every list handed out alive. Otherwise a freed list's address could be used again and
    // a new list would look like an old one.
    std::vector<ConnectedDevices::EntryList> seen{empty};
    // The steps build on one another and run in this order. The probe is added again after the
    // discard so that the remove step has an entry to take out and really changes the list.
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"add", [&] { registry.add_device(a); }},
        {"add a meter", [&] { registry.add_device(meter); }},
        {"replace", [&] { registry.replace_device(session(rig, "111")); }},
        {"discard", [&] { registry.discard(*a); }},
        {"add again", [&] { registry.add_device(a); }},
        {"remove", [&] { registry.remove_device(a); }},
        {"clear", [&] { registry.clear(); }},
    };
    for (const auto& [what, change] : changes) {
        const std::size_t sizeBefore = seen.back()->size();
        change();
        const auto now = registry.entries();
        // Compared with all earlier lists, not just the last one, so returning to the same
        // contents must not bring back an old list.
        for (const auto& earlier : seen) EXPECT_NE(now, earlier) << what;
        EXPECT_EQ(registry.entries(), now) << what << ": nothing changed since";
        // The change must have built a new list; altering the shared one in place would show here
        // as a different size.
        EXPECT_EQ(seen.back()->size(), sizeBefore) << what << ": the earlier list is kept as it was";
        EXPECT_EQ(*now, registry.get_devices()) << what;
        seen.push_back(now);
    }
}

TEST(ConnectedDevices, ReferenceClockIncludesTheRegisteredMetersClocks) {
    SessionRig rig;
    // With no time servers to ask, only the host clock and the meters can influence the result.
    NtpTimeCache noServers(NtpTimeCache::Sources{[] { return std::vector<NtpServer>{}; }});
    CurrentTime clock(noServers);
    auto& registry = ConnectedDevices::instance();
    using std::chrono::system_clock;
    const auto host = system_clock::now();
    // With no meter of this test registered yet, the clock stays near the host's. The 5 seconds
    // are far below the 120 used later, so the two cases cannot be confused.
    EXPECT_LT(clock.getCurrentTime(true) - host, std::chrono::seconds(5));

    SimulatedMeterSettings ahead;
    ahead.serial = "8801";
    ahead.clockOffset = std::chrono::seconds(120);
    auto aheadMeter = rig.session(std::make_shared<ModelLink>(ahead), "677");
    SimulatedMeterSettings mute;
    mute.serial = "8802";
    auto muteLink = std::make_shared<ModelLink>(mute);
    // This meter gives no answer to the clock request, so it has no time to contribute.
    muteLink->answerWith("#7,RT;", std::nullopt);
    auto muteMeter = rig.session(muteLink, "677");
    // The probe and the silent meter go in before the meter that is ahead, so the walk has to get
    // past an entry that is no meter and one that does not answer to find the time that counts.
    registry.add_device(std::make_shared<Probe>());
    registry.add_device(muteMeter);
    registry.add_device(aheadMeter);

    // The meter shows its clock as a plain date and time, read in the host's zone.
    const std::time_t shown = system_clock::to_time_t(system_clock::now() + std::chrono::seconds(120));
    std::tm fields{};
    // The fields are taken in UTC and then read as local time: 12:02:00 on a host at UTC-5 stands
    // for 17:02:00 UTC. On a host in UTC the two steps cancel out.
    gmtime_r(&shown, &fields);
    // Lets mktime decide whether summer time applies on that date; a fixed value could put the
    // expected time an hour off.
    fields.tm_isdst = -1;
    const auto expected = system_clock::from_time_t(std::mktime(&fields));
    const auto now = clock.getCurrentTime(true);
    // The margins allow for the fraction lost in whole seconds and for the time the queries take.
    EXPECT_GE(now, expected - std::chrono::seconds(2));
    EXPECT_LE(now, expected + std::chrono::seconds(5));
    // With false the meters are left out: the one 120 seconds ahead is still registered, yet the
    // result is back near the host's time.
    EXPECT_LT(clock.getCurrentTime(false) - system_clock::now(), std::chrono::seconds(5));

    // The loop runs over a snapshot, so removing entries inside it is allowed. The probe was added
    // without keeping a pointer to it and is recognised by its type.
    for (const auto& e : registry.get_devices())
        if (e == aheadMeter || e == muteMeter || std::dynamic_pointer_cast<Probe>(e)) registry.remove_device(e);
}

TEST(ConnectedDevices, ReferenceClockSkipsAMeterWhoseLinkIsLost) {
    SessionRig rig;
    NtpTimeCache noServers(NtpTimeCache::Sources{[] { return std::vector<NtpServer>{}; }});
    CurrentTime clock(noServers);
    auto& registry = ConnectedDevices::instance();
    using std::chrono::system_clock;

    SimulatedMeterSettings lost;
    lost.serial = "8803";
    auto lostLink = std::make_shared<ModelLink>(lost);
    auto lostMeter = rig.session(lostLink, "677");
    SimulatedMeterSettings ahead;
    ahead.serial = "8804";
    ahead.clockOffset = std::chrono::seconds(120);
    auto aheadMeter = rig.session(std::make_shared<ModelLink>(ahead), "677");
    // The lost meter is registered first, so its failure comes up before the working meter is
    // asked and must not end the walk.
    registry.add_device(lostMeter);
    registry.add_device(aheadMeter);
    lostLink->pullOut();  // still registered: its poll loop has not noticed yet

    // Set up just before the call, so that it catches the warning written while the clock is
    // determined.
    LogCapture log;
    const std::time_t shown = system_clock::to_time_t(system_clock::now() + std::chrono::seconds(120));
    std::tm fields{};
    gmtime_r(&shown, &fields);
    fields.tm_isdst = -1;
    const auto expected = system_clock::from_time_t(std::mktime(&fields));
    system_clock::time_point now;
    // The call must not throw although one link is gone, and the checks below need its result, so
    // now is declared outside the macro.
    ASSERT_NO_THROW(now = clock.getCurrentTime(true));
    EXPECT_GE(now, expected - std::chrono::seconds(2));
    EXPECT_LE(now, expected + std::chrono::seconds(5));
    // The skipped meter is named by type and serial, so the log tells which one did not take part.
    EXPECT_TRUE(log.contains("WARNING", "Meter clock skipped, link lost: type: 677 serial: 8803"));

    // Both sessions sit in the process-wide instance and would otherwise influence the clock in
    // later tests.
    registry.remove_device(lostMeter);
    registry.remove_device(aheadMeter);
}

}  // namespace
}  // namespace tavrix
