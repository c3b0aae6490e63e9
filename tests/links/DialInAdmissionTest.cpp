// The dial-in port's admission on its own, on a clock of the test's: the shares per address and
// per /24 block, the penalty of an address whose peer stalled, the order in which waiting
// connections run and the choice of the one that gives up its place at a full queue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "links/DialInAdmission.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using Address = DialInAdmission::Address;
using Clock = DialInAdmission::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

constexpr Address ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// What happened to an address, at seconds after t0.
struct Event {
    enum Kind { Arrived, Started, Stalled, Identified } kind;
    Address address;
    int at;
};

void play(DialInAdmission& admission, const std::vector<Event>& events) {
    for (const Event& e : events) {
        const auto when = t0 + std::chrono::seconds(e.at);
        switch (e.kind) {
            case Event::Arrived: admission.arrived(e.address, when); break;
            case Event::Started: admission.started(e.address, when); break;
            case Event::Stalled: admission.stalled(e.address, when); break;
            case Event::Identified: admission.identified(e.address, when); break;
        }
    }
}

const Address a = ip(10, 0, 0, 1), b = ip(10, 0, 0, 2), c = ip(10, 0, 0, 3), meter = ip(10, 0, 0, 200);

TEST(DialInAdmission, WaitingConnectionsRunInTheOrderOfTheirAddresses) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<Address> waiting;
        std::size_t first;
    };
    const std::vector<Case> cases = {
        {"one never started goes before those started",
         {{Event::Arrived, a, 0}, {Event::Arrived, b, 0}, {Event::Started, a, 1}},
         {a, b},
         1},
        {"of those never started, the one seen last goes first: stallers that came earlier wait",
         {{Event::Arrived, a, 0}, {Event::Arrived, b, 1}, {Event::Arrived, meter, 9}, {Event::Arrived, a, 10}},
         {a, b, meter},
         2},
        {"of those started, the one started longest ago",
         {{Event::Arrived, a, 0}, {Event::Arrived, b, 0}, {Event::Started, b, 2}, {Event::Started, a, 3}},
         {a, b},
         1},
        {"equals in the order they came",
         {{Event::Arrived, a, 0}},
         {a, a, a},
         0},
        {"an address identified goes first again",
         {{Event::Arrived, a, 0}, {Event::Arrived, b, 1}, {Event::Started, a, 2}, {Event::Identified, a, 3}},
         {b, a},
         1},
        {"a stall does not change the order by itself",
         {{Event::Arrived, a, 0}, {Event::Arrived, b, 0}, {Event::Started, a, 1}, {Event::Started, b, 2},
          {Event::Stalled, a, 3}},
         {b, a},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialInAdmission admission(DialInAdmission::Limits{});
        play(admission, c.events);
        EXPECT_EQ(admission.best(c.waiting), c.first);
    }
}

TEST(DialInAdmission, AtAFullQueueOneOfThoseNotAheadOfTheNewcomerGoesAtRandom) {
    // a and b started (b later), c never started; the newcomer from the meter's address is new.
    const std::vector<Event> events = {{Event::Arrived, a, 0}, {Event::Arrived, b, 0}, {Event::Arrived, c, 1},
                                       {Event::Started, a, 2},  {Event::Started, b, 3}, {Event::Arrived, meter, 9}};
    const std::vector<Address> waiting = {c, a, b};
    // The newcomer goes before all three: any of the four may be the one to go, as `pick` says.
    std::set<std::size_t> chosen;
    for (std::size_t pick = 0; pick < 4; ++pick) {
        DialInAdmission admission(DialInAdmission::Limits{}, [&](std::size_t n) {
            EXPECT_EQ(n, 4u);
            return pick;
        });
        play(admission, events);
        chosen.insert(admission.victim(waiting, meter));
    }
    EXPECT_EQ(chosen, (std::set<std::size_t>{0, 1, 2, 3}));
    // A newcomer started last goes after all of them: it is the one to go, whatever the pick.
    for (std::size_t pick = 0; pick < 4; ++pick) {
        std::size_t offered = 0;
        DialInAdmission admission(DialInAdmission::Limits{}, [&](std::size_t n) {
            offered = n;
            return pick % n;
        });
        play(admission, events);
        admission.started(meter, t0 + 10s);
        EXPECT_EQ(admission.victim(waiting, meter), waiting.size());
        EXPECT_EQ(offered, 1u);
    }
    // A newcomer from b's address: c (never started) and a (started earlier) are ahead of it
    // and stay; b's own waiting one or the newcomer goes.
    std::size_t offered = 0;
    DialInAdmission counting(DialInAdmission::Limits{}, [&](std::size_t n) {
        offered = n;
        return std::size_t{0};
    });
    play(counting, events);
    EXPECT_EQ(counting.victim(waiting, b), 2u);
    EXPECT_EQ(offered, 2u);  // b's own waiting one and the newcomer
}

TEST(DialInAdmission, AddressesAndBlocksHoldTheirShareAndAStalledAddressOnePlace) {
    DialInAdmission::Limits limits;
    limits.perAddress = 2;
    limits.perBlock = 3;
    limits.memory = 60s;
    DialInAdmission admission(limits);
    admission.arrived(a, t0);
    admission.hold(a, t0);
    EXPECT_FALSE(admission.addressFull(a, t0));
    admission.hold(a, t0);
    EXPECT_TRUE(admission.addressFull(a, t0));
    // The block holds two of its three: one more from another address of it, then it is full;
    // another block is not touched.
    EXPECT_FALSE(admission.blockFull(b));
    admission.arrived(b, t0);
    admission.hold(b, t0);
    EXPECT_TRUE(admission.blockFull(c));
    EXPECT_FALSE(admission.blockFull(ip(10, 0, 1, 3)));
    EXPECT_FALSE(admission.addressFull(c, t0));
    admission.release(a);
    EXPECT_FALSE(admission.blockFull(c));
    EXPECT_FALSE(admission.addressFull(a, t0));

    // A stall: one place while the penalty lasts, every place again after it or once a meter
    // from the address is identified.
    admission.stalled(a, t0 + 1s);
    EXPECT_TRUE(admission.addressFull(a, t0 + 2s));
    EXPECT_FALSE(admission.addressFull(a, t0 + 62s));
    admission.stalled(a, t0 + 70s);
    EXPECT_TRUE(admission.addressFull(a, t0 + 71s));
    admission.identified(a, t0 + 72s);
    EXPECT_FALSE(admission.addressFull(a, t0 + 73s));
}

TEST(DialInAdmission, WhatItRemembersStaysBoundedWhateverNumberOfAddressesDials) {
    DialInAdmission::Limits limits;
    limits.addresses = 1000;
    limits.memory = 60s;
    DialInAdmission admission(limits);
    admission.arrived(meter, t0);
    admission.hold(meter, t0);
    // 100,000 addresses within a second: no more than the bound are remembered.
    for (std::uint32_t i = 0; i < 100000; ++i) admission.arrived(ip(11, i >> 16 & 255, i >> 8 & 255, i & 255), t0 + 1s);
    EXPECT_LE(admission.remembered(), 1000u);
    // One that was not remembered goes after those that were, and still counts its places.
    const Address late = ip(12, 0, 0, 1);
    admission.arrived(late, t0 + 1s);
    admission.hold(late, t0 + 1s);
    EXPECT_EQ(admission.best({late, ip(11, 0, 0, 1)}), 1u);
    admission.hold(late, t0 + 1s);
    admission.hold(late, t0 + 1s);
    admission.hold(late, t0 + 1s);
    EXPECT_TRUE(admission.addressFull(late, t0 + 1s));
    // Once the memory is over, those that hold nothing are forgotten (a look at most once a
    // second); those holding places stay.
    admission.prune(t0 + 62s);
    EXPECT_EQ(admission.remembered(), 2u);
    admission.release(meter);
    admission.prune(t0 + 63s);
    EXPECT_EQ(admission.remembered(), 1u);
}

}  // namespace
}  // namespace tavrix
