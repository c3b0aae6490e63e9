// The guards every listening front end shares: the Host check, the connection limiter, the
// body budget and the counting of closed connections.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "UserInterface/core/BodyBudget.h"
#include "UserInterface/core/ClosingCounts.h"
#include "UserInterface/core/ConnectionLimiter.h"
#include "UserInterface/core/HostCheck.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

TEST(HostCheck, OnlyNamesOfThisMachineAreAllowed) {
    struct Case {
        std::optional<std::string> header;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"localhost", true},          {"LOCALHOST:8000", true},     {"localhost.", true},
        {"127.0.0.1", true},          {"10.1.2.3:80", true},        {"[::1]", true},
        {"[::1]:8001", true},         {"[fe80::1]:80", true},       {"gw7", true},
        {"GW7.local:3000", true},     {"unit.example", true},       {"Unit.Example:443", true},
        {"evil.example", false},      {"evil.example:8000", false}, {"gw7.evil.example", false},
        {"localhost.evil", false},    {"[::1", false},              {"", false},
        {"127.0.0.1.evil.example", false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostAllowed(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, "gw7",
                              "unit.example"),
                  c.allowed)
            << c.header.value_or("<none>");
    }
    // Without a configured name, no name but the built-in ones.
    EXPECT_FALSE(hostAllowed(std::string_view("unit.example"), "gw7", ""));
    EXPECT_FALSE(hostAllowed(std::string_view("gw7"), "", ""));
}

// An origin is scheme, host and port: one of this service's own names or addresses under a
// scheme and port one of its front ends listens on. Nothing a client sends makes another one.
TEST(OriginCheck, OnlyTheServicesOwnNamesUnderItsOwnListenersPass) {
    struct Case {
        std::optional<std::string> origin;
        bool allowed;
    };
    const std::vector<std::string> own = {"localhost", "gw7", "gw7.local", "unit.example", "127.0.0.1", "::1", "10.1.2.3"};
    const std::vector<OwnListener> listening = {{false, 80}, {true, 443}, {false, 3000}};
    const std::vector<Case> cases = {
        {std::nullopt, true},
        {"http://127.0.0.1", true},
        {"HTTP://LocalHost:80/page", true},
        {"https://unit.example", true},
        {"https://Unit.Example.:443", true},
        {"http://[::1]:3000", true},
        {"http://[0:0::1]:3000", true},
        {"http://gw7.local", true},
        {"http://10.1.2.3:3000", true},
        {"http://127.0.0.1:9999", false},
        {"https://127.0.0.1:80", false},
        {"http://127.0.0.1:443", false},
        {"https://127.0.0.1:3000", false},
        {"http://evil.example", false},
        {"http://10.0.0.9", false},
        {"http://gw7.evil.example", false},
        {"http://127.0.0.1.evil.example", false},
        {"ftp://127.0.0.1", false},
        {"http://127.0.0.1:80x", false},
        {"http://127.0.0.1:0", false},
        {"http://", false},
        {"http://[::1", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(originAllowed(c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt, own, listening),
                  c.allowed)
            << c.origin.value_or("<none>");
    }
}

// The service's own: its listeners while they listen, its names, and the addresses its
// interfaces have now.
TEST(OriginCheck, TheServicesOwnOriginsAreItsListenersNamesAndPresentAddresses) {
    const int port = 9;  // no test listens there: only this test's notes make it own
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_FALSE(originAllowed(std::string_view(own)));
    noteListener(false, port);
    EXPECT_TRUE(originAllowed(std::string_view(own)));
    EXPECT_TRUE(originAllowed(std::string_view("http://localhost:" + std::to_string(port))));
    EXPECT_TRUE(originAllowed(std::string_view("http://[::1]:" + std::to_string(port))));
    const std::string machine = machineHostName();
    if (!machine.empty()) {
        EXPECT_TRUE(originAllowed(std::string_view("http://" + machine + ":" + std::to_string(port))));
        EXPECT_TRUE(originAllowed(std::string_view("http://" + machine + ".local:" + std::to_string(port))));
    }
    EXPECT_FALSE(originAllowed(std::string_view("https://127.0.0.1:" + std::to_string(port))));
    EXPECT_FALSE(originAllowed(std::string_view("http://evil.example:" + std::to_string(port))));

    // An address the machine takes later is its own from then on, and no longer once it is gone.
    const std::string added = "http://10.77.0.1:" + std::to_string(port);
    EXPECT_FALSE(originAllowed(std::string_view(added)));
    ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0);
    EXPECT_TRUE(test::eventually([&] { return originAllowed(std::string_view(added)); }));
    ASSERT_EQ(std::system("ip addr del 10.77.0.1/32 dev lo"), 0);
    EXPECT_TRUE(test::eventually([&] { return !originAllowed(std::string_view(added)); }));

    noteListener(false, port);  // listened on twice: one stop leaves the other
    forgetListener(false, port);
    EXPECT_TRUE(originAllowed(std::string_view(own)));
    forgetListener(false, port);
    EXPECT_FALSE(originAllowed(std::string_view(own)));
}

TEST(HostCheck, OneHostHeaderOrNoneInHttp10) {
    EXPECT_EQ(hostHeaders(1, 11), HostHeaders::ONE);
    EXPECT_EQ(hostHeaders(1, 10), HostHeaders::ONE);
    EXPECT_EQ(hostHeaders(0, 10), HostHeaders::NONE_SERVED);
    EXPECT_EQ(hostHeaders(0, 11), HostHeaders::BAD_REQUEST);
    EXPECT_EQ(hostHeaders(2, 10), HostHeaders::BAD_REQUEST);
    EXPECT_EQ(hostHeaders(2, 11), HostHeaders::BAD_REQUEST);
}

TEST(ConnectionLimiter, BoundsTheTotalAndEachOutsideAddress) {
    auto limiter = std::make_shared<ConnectionLimiter>(ConnectionLimiter::Limits{5, 2});
    std::vector<std::unique_ptr<ConnectionLimiter::Slot>> held;
    held.push_back(ConnectionLimiter::admit(limiter, "10.0.0.9"));
    held.push_back(ConnectionLimiter::admit(limiter, "10.0.0.9"));
    EXPECT_EQ(ConnectionLimiter::admit(limiter, "10.0.0.9"), nullptr) << "a third from one address";
    held.push_back(ConnectionLimiter::admit(limiter, "10.0.0.8"));
    // Loopback callers (the relay) only count toward the total.
    held.push_back(ConnectionLimiter::admit(limiter, "127.0.0.1"));
    held.push_back(ConnectionLimiter::admit(limiter, "127.0.0.1"));
    for (const auto& slot : held) ASSERT_NE(slot, nullptr);
    EXPECT_EQ(ConnectionLimiter::admit(limiter, "127.0.0.1"), nullptr) << "the total is reached";
    EXPECT_EQ(ConnectionLimiter::admit(limiter, "10.0.0.7"), nullptr);
    held.erase(held.begin());
    EXPECT_NE(ConnectionLimiter::admit(limiter, "10.0.0.9"), nullptr) << "a place freed";
}

TEST(ConnectionLimiter, APlaceEndsWithItsSlot) {
    auto limiter = std::make_shared<ConnectionLimiter>(ConnectionLimiter::Limits{3, 1});
    auto first = ConnectionLimiter::admit(limiter, "192.168.1.5");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ConnectionLimiter::admit(limiter, "192.168.1.5"), nullptr);
    first.reset();
    EXPECT_NE(ConnectionLimiter::admit(limiter, "192.168.1.5"), nullptr);
    EXPECT_TRUE(ConnectionLimiter::loopback("127.0.0.2"));
    EXPECT_TRUE(ConnectionLimiter::loopback("::1"));
    EXPECT_TRUE(ConnectionLimiter::loopback("::ffff:127.0.0.1"));
    EXPECT_FALSE(ConnectionLimiter::loopback("192.168.5.2"));
    EXPECT_FALSE(ConnectionLimiter::loopback("1270.0.0.1"));
}

TEST(ConnectionLimiter, ANewcomerAtTheCapTakesThePlaceOfTheLongestIdle) {
    auto limiter = std::make_shared<ConnectionLimiter>(ConnectionLimiter::Limits{3, 2});
    std::vector<std::string> closed;
    std::vector<std::unique_ptr<ConnectionLimiter::Slot>> held;
    for (const char* name : {"first", "second", "third"}) {
        held.push_back(ConnectionLimiter::admit(limiter, name == std::string("third") ? "10.0.0.3" : "10.0.0.1"));
        ASSERT_NE(held.back(), nullptr);
        ASSERT_TRUE(held.back()->onReclaim([&closed, name] { closed.push_back(name); }));
    }
    // Held busy: a newcomer finds no place.
    EXPECT_EQ(ConnectionLimiter::admit(limiter, "127.0.0.1"), nullptr);
    ASSERT_TRUE(held[1]->idle());
    ASSERT_TRUE(held[2]->idle());
    ASSERT_TRUE(held[0]->idle());
    ASSERT_TRUE(held[0]->busy()) << "a request began on the first";
    auto newcomer = ConnectionLimiter::admit(limiter, "10.0.0.2");
    ASSERT_NE(newcomer, nullptr);
    EXPECT_EQ(closed, std::vector<std::string>{"second"}) << "the longest idle of the idle ones";
    EXPECT_FALSE(held[1]->busy()) << "its request would come too late: the connection ends";
    EXPECT_FALSE(held[1]->idle());
    // The taken place no longer counts toward its address: 10.0.0.1 has room for one more.
    auto again = ConnectionLimiter::admit(limiter, "10.0.0.1");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(closed, (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(ConnectionLimiter::admit(limiter, "10.0.0.1"), nullptr) << "its share of two is reached";
    held[1].reset();  // the reclaimed connection ends: nothing more is freed
    EXPECT_EQ(ConnectionLimiter::admit(limiter, "127.0.0.1"), nullptr);
}

// A flood of newcomers can make the longest idle place change hands faster than a busy front
// end reads the request that has reached it: such a place is no longer idle.
TEST(ConnectionLimiter, AnIdlePlaceWhoseRequestHasArrivedUnreadIsNotTaken) {
    auto limiter = std::make_shared<ConnectionLimiter>(ConnectionLimiter::Limits{2, 2});
    int arrived[2];  // [0] is the server's end, [1] the client's
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, arrived), 0);
    int quiet[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, quiet), 0);
    std::vector<std::string> closed;
    auto older = ConnectionLimiter::admit(limiter, "127.0.0.1");
    ASSERT_TRUE(older->onReclaim([&] { closed.push_back("older"); }, arrived[0]));
    ASSERT_TRUE(older->idle());
    auto younger = ConnectionLimiter::admit(limiter, "127.0.0.1");
    ASSERT_TRUE(younger->onReclaim([&] { closed.push_back("younger"); }, quiet[0]));
    ASSERT_TRUE(younger->idle());
    ASSERT_EQ(::write(arrived[1], "GET", 3), 3);

    auto first = ConnectionLimiter::admit(limiter, "127.0.0.1");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(closed, std::vector<std::string>{"younger"}) << "the older one's request has arrived";
    younger.reset();
    // The younger one's socket now serves the newcomer.
    ASSERT_TRUE(first->onReclaim([&] { closed.push_back("first"); }, quiet[0]));
    ASSERT_TRUE(first->idle());
    ASSERT_EQ(::write(quiet[1], "GET", 3), 3);
    EXPECT_EQ(ConnectionLimiter::admit(limiter, "127.0.0.1"), nullptr) << "every idle place has a request waiting";
    char drained[3];
    ASSERT_EQ(::read(arrived[0], drained, 3), 3);
    EXPECT_NE(ConnectionLimiter::admit(limiter, "127.0.0.1"), nullptr) << "read, and idle again";
    EXPECT_EQ(closed, (std::vector<std::string>{"younger", "older"}));
    for (int fd : {arrived[0], arrived[1], quiet[0], quiet[1]}) ::close(fd);
}

// A busy front end reads a slow head's bytes late: one still arriving after its grace gives
// its place though its latest byte waits unread (at the cap it otherwise kept every place).
TEST(ConnectionLimiter, AHeadStillArrivingAfterItsGraceIsTakenThoughBytesWaitUnread) {
    auto limiter = std::make_shared<ConnectionLimiter>(ConnectionLimiter::Limits{1, 1});
    int slow[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, slow), 0);
    bool reclaimed = false;
    auto head = ConnectionLimiter::admit(limiter, "127.0.0.1");
    ASSERT_TRUE(head->onReclaim([&] { reclaimed = true; }, slow[0]));
    ASSERT_TRUE(head->idle(std::chrono::milliseconds(20)));
    ASSERT_EQ(::write(slow[1], "X", 1), 1);
    EXPECT_EQ(ConnectionLimiter::admit(limiter, "127.0.0.1"), nullptr) << "within its grace";
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_NE(ConnectionLimiter::admit(limiter, "127.0.0.1"), nullptr) << "its grace is over";
    EXPECT_TRUE(reclaimed);
    for (int fd : slow) ::close(fd);
}

TEST(ConnectionLimiter, AnIdlePlaceMayBeKeptForAWhileFirst) {
    auto limiter = std::make_shared<ConnectionLimiter>(ConnectionLimiter::Limits{1, 1});
    auto upgraded = ConnectionLimiter::admit(limiter, "127.0.0.1");
    bool reclaimed = false;
    ASSERT_TRUE(upgraded->onReclaim([&] { reclaimed = true; }));
    ASSERT_TRUE(upgraded->idle(std::chrono::hours(1)));
    EXPECT_EQ(ConnectionLimiter::admit(limiter, "127.0.0.1"), nullptr) << "not yet idle long enough";
    ASSERT_TRUE(upgraded->idle(std::chrono::milliseconds(1)));
    EXPECT_TRUE(test::eventually([&] { return ConnectionLimiter::admit(limiter, "127.0.0.1") != nullptr; }));
    EXPECT_TRUE(reclaimed);
}

TEST(ClosingCounts, ClosingsAreLoggedAtMostOnceAPeriodWithTheirCounts) {
    test::LogCapture log;  // the process logger's file: other test processes may write to it too
    const std::string name = "Front end " + std::to_string(::getpid());
    ClosingCounts counts(name, std::chrono::milliseconds(700));
    counts.note("idle connections");
    ASSERT_TRUE(test::eventually([&] { return log.contains("INFO", name + ": Closed 1 idle connections"); }));
    for (int i = 0; i < 250; ++i) counts.note("idle connections");
    counts.note("slow requests");
    EXPECT_TRUE(test::eventually([&] { return log.contains("INFO", name + ": Closed 250 idle connections, 1 slow requests"); },
                                 std::chrono::seconds(10)));
    std::size_t lines = 0;
    for (const auto& m : log.messages("INFO")) lines += m.find(name + ": Closed") != std::string::npos;
    EXPECT_EQ(lines, 2u) << "one line a period, never one per connection";
}

// A body is counted by what has come and what may still come in its time at its rate.
TEST(BodyBudget, ABodyCostsWhatItMayStillSendInItsTimeAtItsRate) {
    using namespace std::chrono_literals;
    struct Case {
        std::size_t arrived, most;
        std::chrono::milliseconds elapsed, deadline;
        std::size_t body;  // the cost, in bodies' bytes
    };
    const std::vector<Case> cases = {
        {1, 16 << 20, 0ms, 30000ms, 301},            // one byte at once: a tenth of a second's rate
        {1, 16 << 20, 25000ms, 30000ms, 1},          // a trickle: little more to come
        {1000, 16 << 20, 10000ms, 30000ms, 3000},    // 100 bytes a second for 20 s more
        {65536, 100000, 10ms, 30000ms, 100000},      // fast: all it announced
        {500, 400, 0ms, 30000ms, 400},               // never more than announced
        {1000, 16 << 20, 40000ms, 30000ms, 1000},    // past its time: what it holds
        {0, 1000, 0ms, 30000ms, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BodyBudget::cost(c.arrived, c.most, c.elapsed, c.deadline), c.body * BodyBudget::copiesPerBody)
            << c.arrived << " after " << c.elapsed.count() << " ms";
}

// What has arrived must fit; what may still come is set aside as far as it is free.
TEST(BodyBudget, AReservationHoldsWhatArrivedAndSetsAsideWhatIsFree) {
    auto budget = std::make_shared<BodyBudget>(100);
    auto a = BodyBudget::reserve(budget, 10);
    auto b = BodyBudget::reserve(budget, 10);
    EXPECT_TRUE(a->resize(20, 80));
    EXPECT_FALSE(b->resize(21, 21)) << "80 and 21 exceed 100";
    EXPECT_EQ(BodyBudget::reserve(budget, 11), nullptr) << "b still holds its 10";
    EXPECT_TRUE(b->resize(15, 50)) << "what has arrived fits; the rest only as far as it is free";
    EXPECT_EQ(BodyBudget::reserve(budget, 1), nullptr) << "b took the 10 left";
    EXPECT_TRUE(a->resize(30, 30));
    auto c = BodyBudget::reserve(budget, 50);
    EXPECT_NE(c, nullptr) << "a gave back 50";
    EXPECT_FALSE(a->resize(31, 31));
    a.reset();
    b.reset();
    c.reset();
    EXPECT_NE(BodyBudget::reserve(budget, 100), nullptr);
}

TEST(BodyBudget, HoldsBodiesUpToTheBudgetAtOnce) {
    auto budget = std::make_shared<BodyBudget>(100);
    auto a = BodyBudget::reserve(budget, 60);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(BodyBudget::reserve(budget, 41), nullptr);
    auto b = BodyBudget::reserve(budget, 40);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(BodyBudget::reserve(budget, 1), nullptr);
    a.reset();
    EXPECT_NE(BodyBudget::reserve(budget, 60), nullptr);
    EXPECT_EQ(BodyBudget::reserve(budget, 101), nullptr);
}

}  // namespace
}  // namespace tavrix
