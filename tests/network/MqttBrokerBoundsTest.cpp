// The publisher against a broker that misbehaves, speaking MQTT 5 or only 3.1.1: a PUBLISH
// announcing a huge length takes no memory and the link is made again; a broker that was away
// is used within 5 s of its return, and its absence is logged once. A broker of 5 is told the
// largest packet the client takes; one without 5 is reached with 3.1.1, and refusals read the
// same in both.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "network/MqttPublisher.h"
#include "network/MqttRelay.h"
#include "support/Eventually.h"
#include "support/FakeMqttBroker.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::FakeMqttBroker;
using Five = FakeMqttBroker::Behaviour::Five;

constexpr std::uint64_t MiB = 1024 * 1024;

struct Rig {
    explicit Rig(Five five = Five::speaks) : five(five) { behave({}); }

    Five five;
    test::TestFolder folder;
    FakeMqttBroker broker;
    MqttPublisher publisher{[this] { return Json{{"host", "127.0.0.1"}, {"port", broker.port()}}; },
                            MqttPublisher::Files{folder / "p", folder / "ca", folder / "cert", folder / "key"}};

    // What the broker does, in the versions it speaks.
    void behave(FakeMqttBroker::Behaviour b) {
        b.five = five;
        broker.behave(b);
    }
    // The protocol level of every CONNECT the broker received.
    std::vector<int> levels() const {
        std::vector<int> out;
        for (const auto& c : broker.connects()) out.push_back(c.level);
        return out;
    }
    // The level the publisher ends up speaking to this broker.
    int settledLevel() const { return five == Five::speaks ? 5 : 4; }

    // Publishes on `topic` every 50 ms until the broker has one of them or `wait` passed;
    // the time it took.
    std::optional<std::chrono::milliseconds> publishedWithin(const std::string& topic, std::chrono::milliseconds wait) {
        const auto start = std::chrono::steady_clock::now();
        auto has = [&] {
            for (const auto& m : broker.messages())
                if (m.topic == topic) return true;
            return false;
        };
        while (std::chrono::steady_clock::now() - start < wait) {
            publisher.publish("{}", topic);
            if (has()) return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
};

// How far the peak resident size rose over `before` (the peak after a reset may be lower).
std::uint64_t grewSince(std::uint64_t before) {
    const std::uint64_t peak = test::peakMemory();
    return peak > before ? peak - before : 0;
}

long openDescriptors() {
    long n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

TEST(MqttPacketBound, FollowsPacketsAndRefusesTheFirstOverTheLimit) {
    struct Case {
        const char* name;
        std::string bytes;
        bool taken;
        std::optional<std::uint64_t> refused;
    } cases[] = {
        {"acknowledgement and ping", std::string("\x20\x02\x00\x00\xD0\x00", 6), true, std::nullopt},
        {"at the limit", std::string("\x30\x80\x01", 3) + std::string(128, 'x') + std::string("\xD0\x00", 2), true,
         std::nullopt},
        {"one past", std::string("\x30\x81\x01", 3), false, 129},
        {"2 MiB", std::string("\x30\x80\x80\x80\x01", 5), false, 2 * MiB},
        {"the largest MQTT allows", std::string("\x30\xFF\xFF\xFF\x7F", 5), false, 268435455},
        {"a fifth length byte", std::string("\x30\x80\x80\x80\x80\x01", 6), false, std::nullopt},
        {"a body that hides a header", std::string("\x30\x05", 2) + std::string("\x30\xFF\xFF\xFF\x7F", 5), true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MqttPacketBound whole(128), split(128);
        const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_EQ(whole.take(data, c.bytes.size()), c.taken);
        EXPECT_EQ(whole.refusedLength(), c.refused);
        // Byte by byte, as a broker may send it.
        bool taken = true;
        for (std::size_t i = 0; i < c.bytes.size(); ++i) taken = split.take(data + i, 1) && taken;
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(split.refusedLength(), c.refused);
    }
}

// Every case for a broker of MQTT 5 and for one of 3.1.1 only.
class MqttBrokerBounds : public testing::TestWithParam<Five> {};

std::string versionName(const testing::TestParamInfo<Five>& info) {
    return info.param == Five::speaks ? "Mqtt5" : "Mqtt311Only";
}

INSTANTIATE_TEST_SUITE_P(Broker, MqttBrokerBounds, testing::Values(Five::speaks, Five::refuses311), versionName);

// The publisher's process stays within 16 MB of its peak before, the broker sees its stream
// cut, and once the broker behaves the messages flow again.
TEST_P(MqttBrokerBounds, AHugeAnnouncedPacketTakesNoMemoryAndTheLinkIsMadeAgain) {
    // 256 MB, and the largest length MQTT can announce (256 MiB less one byte).
    for (const std::uint32_t announce : {std::uint32_t(256000000), std::uint32_t(268435455)}) {
        SCOPED_TRACE(announce);
        Rig rig(GetParam());
        rig.publisher.connect();
        ASSERT_TRUE(rig.publishedWithin("before", 5s));
        test::resetPeakMemory();
        const std::uint64_t before = test::peakMemory();
        rig.behave({true, announce, announce});
        const std::size_t cutsBefore = rig.broker.cutWhileSending().size();
        // Dropped from the current link: the next one gets the hostile broker.
        rig.broker.leave();
        rig.broker.comeBack();
        ASSERT_TRUE(test::eventually([&] { return rig.broker.cutWhileSending().size() > cutsBefore; }, 20s));
        EXPECT_LT(rig.broker.cutWhileSending().back(), 16 * MiB);
        EXPECT_EQ(rig.broker.connects().back().level, rig.settledLevel());
        rig.behave({});
        const auto back = rig.publishedWithin("after", 15s);
        ASSERT_TRUE(back) << "no message after the broker behaved again";
        EXPECT_LT(grewSince(before), 16 * MiB);
        rig.publisher.close();
    }
}

// Past the example: a broker hostile on every link, for 40 links in a row. Memory, threads and
// descriptors stay where they were, and the publisher keeps coming back at most 5 s apart.
TEST_P(MqttBrokerBounds, EveryLinkHostileForManyReconnectsStaysFlat) {
    Rig rig(GetParam());
    rig.publisher.connect();
    ASSERT_TRUE(rig.publishedWithin("before", 5s));
    const long descriptors = openDescriptors();
    test::resetPeakMemory();
    const std::uint64_t before = test::peakMemory();
    rig.behave({true, 268435455, 268435455});
    rig.broker.leave();
    rig.broker.comeBack();
    const int links = 40;
    ASSERT_TRUE(test::eventually([&] { return rig.broker.cutWhileSending().size() >= std::size_t(links); }, 240s))
        << rig.broker.cutWhileSending().size() << " links cut";
    const auto times = rig.broker.connections();
    for (std::size_t i = times.size() - links + 1; i < times.size(); ++i)
        EXPECT_LT(times[i] - times[i - 1], 6s) << "link " << i;
    EXPECT_LT(grewSince(before), 16 * MiB);
    rig.behave({});
    ASSERT_TRUE(rig.publishedWithin("after", 15s));
    EXPECT_LE(openDescriptors(), descriptors + 2);
    // Every link after the first in the version the broker speaks: one of 3.1.1 only is not
    // asked for 5 again on every link.
    const auto levels = rig.levels();
    EXPECT_EQ(std::count(levels.begin() + 1, levels.end(), rig.settledLevel()), std::ptrdiff_t(levels.size() - 1));
    rig.publisher.close();
}

// Away for 20 s (old back-off: tries at 1, 3, 7, 15 and 31 s, so 11 s late), then back: the
// first message within 5 s of its return; the absence logged once.
TEST_P(MqttBrokerBounds, ABrokerBackAfterAnAbsenceIsUsedWithinFiveSeconds) {
    Rig rig(GetParam());
    rig.publisher.connect();
    ASSERT_TRUE(rig.publishedWithin("before", 5s));
    test::LogCapture log;
    rig.broker.leave();
    std::this_thread::sleep_for(20s);
    rig.broker.comeBack();
    const auto back = rig.publishedWithin("after", 20s);
    ASSERT_TRUE(back);
    EXPECT_LE(*back, 5200ms);
    int logged = 0;
    for (const auto& m : log.messages())
        logged += m.find("is away") != std::string::npos;
    EXPECT_EQ(logged, 1) << "the absence is logged once";
    EXPECT_EQ(rig.broker.connects().back().level, rig.settledLevel());
    rig.publisher.close();
}

// The CONNECT announces the relay's bound as the largest packet the client takes, and the
// messages arrive whole over MQTT 5.
TEST(MqttVersions, ABrokerOfFiveIsToldTheLimitAndGetsTheMessages) {
    Rig rig;
    rig.publisher.connect();
    ASSERT_TRUE(rig.publishedWithin("plant/five", 5s));
    const auto connects = rig.broker.connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].level, 5);
    EXPECT_EQ(connects[0].maximumPacketSize, MqttPublisher::incomingPacketLimit);
    const auto messages = rig.broker.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].payload, "{}");
}

// A broker of 5 may announce the largest packet it takes: a message past it is refused with
// the library's reason, not dropped as if it had been sent, and the ones that fit still go.
TEST(MqttVersions, AMessagePastTheBrokersPacketSizeIsRefusedNotDroppedAsSent) {
    Rig rig;
    FakeMqttBroker::Behaviour small;
    small.maximumPacketSize = 1024;
    rig.behave(small);
    rig.publisher.connect();
    ASSERT_TRUE(rig.publishedWithin("plant/small", 5s));
    EXPECT_THROW(rig.publisher.publish(std::string(2000, 'x'), "plant/big"), std::runtime_error);
    ASSERT_TRUE(rig.publishedWithin("plant/after", 5s));
    for (const auto& m : rig.broker.messages()) EXPECT_NE(m.topic, "plant/big");
}

// A broker without MQTT 5, whichever way it refuses it, is reached with 3.1.1 within the first
// connect; the links made again later (after an absence, after a restart of the publisher)
// go to 3.1.1 straight away.
TEST(MqttVersions, ABrokerWithoutFiveIsReachedWith311AndNotAskedForFiveAgain) {
    const std::pair<Five, const char*> refusals[] = {
        {Five::refuses311, "a 3.1.1 acknowledgement 0x01"},
        {Five::refuses84, "a version 5 acknowledgement 0x84"},
        {Five::closes, "closing the link"},
    };
    for (const auto& [five, how] : refusals) {
        SCOPED_TRACE(how);
        Rig rig(five);
        rig.publisher.connect();
        ASSERT_TRUE(rig.publishedWithin("plant/old", 5s));
        for (const char* topic : {"plant/back1", "plant/back2"}) {
            rig.broker.leave();
            rig.broker.comeBack();
            ASSERT_TRUE(rig.publishedWithin(topic, 10s)) << topic;
        }
        rig.publisher.restart();
        ASSERT_TRUE(rig.publishedWithin("plant/restarted", 5s));
        EXPECT_EQ(rig.levels(), (std::vector<int>{5, 4, 4, 4, 4}));
        rig.publisher.close();
    }
}

// A refusal reads the same whether the broker said it in MQTT 5 or in 3.1.1: in what connect
// throws and in the log.
TEST(MqttVersions, RefusalsReadTheSameWhicheverVersionTheBrokerSpeaks) {
    const struct Case {
        std::uint8_t five, old;
        std::string text;
    } cases[] = {
        {0x86, 4, "Bad user name or password"},
        {0x87, 5, "Not authorized"},
        {0x85, 2, "Client identifier not valid"},
        {0x88, 3, "Server unavailable"},
        {0x89, 3, "Server unavailable"},
        {0x80, 6, "Unspecified error"},
    };
    for (const auto& c : cases) {
        for (const auto& [five, code] : {std::pair{Five::speaks, c.five}, std::pair{Five::refuses311, c.old}}) {
            SCOPED_TRACE(c.text + (five == Five::speaks ? " from a broker of 5" : " from a broker of 3.1.1"));
            Rig rig(five);
            FakeMqttBroker::Behaviour refusing;
            refusing.code = code;
            rig.behave(refusing);
            test::LogCapture log;
            try {
                rig.publisher.connect();
                ADD_FAILURE() << "connected";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), "MQTT connection failed with result code " + c.text);
            }
            EXPECT_TRUE(log.contains("ERROR", "Connection failed with result code " + c.text));
            EXPECT_EQ(rig.levels().back(), rig.settledLevel());
            rig.publisher.close();
        }
    }
}

}  // namespace
}  // namespace tavrix
