// The built service's MQTT publisher against a broker that misbehaves, speaking MQTT 5 or only
// 3.1.1: announced lengths up to the largest MQTT allows take none of its memory and the link
// is made again; a broker away 75 s is used within 5 s of its return.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/FakeMqttBroker.h"
#include "support/ServiceProcess.h"

namespace tavrix::mqtt_broker_e2e {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeMqttBroker;
using test::ServiceProcess;
using Five = FakeMqttBroker::Behaviour::Five;

constexpr std::uint64_t MB = 1000 * 1000;

struct Rig {
    Five five;
    FakeMqttBroker broker;
    std::unique_ptr<ServiceProcess> service;

    Rig(const std::string& topic, Five five) : five(five) {
        behave({});
        ServiceProcess::Options options;
        options.settings = Json{{"mqtt", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", broker.port()}}}};
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        service->start();
        Json add{{"Request", "addMqttTopic"},
                 {"Params", {{"Topic", topic}, {"Requests", {{{"Request", "getVersion"}, {"Interval", 200}}}}}}};
        EXPECT_EQ(e2e::askRequestPort(service->tcpPort(), add, 30s)["Status"], "ok");
    }
    // What the broker does, in the versions it speaks.
    void behave(FakeMqttBroker::Behaviour b) {
        b.five = five;
        broker.behave(b);
    }
    std::size_t messagesOn(const std::string& topic, FakeMqttBroker::Clock::time_point since = {}) const {
        std::size_t n = 0;
        for (const auto& m : broker.messages()) n += m.topic == topic && m.at >= since;
        return n;
    }
    std::optional<FakeMqttBroker::Clock::time_point> firstOn(const std::string& topic,
                                                             FakeMqttBroker::Clock::time_point since) const {
        for (const auto& m : broker.messages())
            if (m.topic == topic && m.at >= since) return m.at;
        return std::nullopt;
    }
};

// Every case for a broker of MQTT 5 and for one of 3.1.1 only.
class MqttBrokerE2E : public testing::TestWithParam<Five> {};

std::string versionName(const testing::TestParamInfo<Five>& info) {
    return info.param == Five::speaks ? "Mqtt5" : "Mqtt311Only";
}

INSTANTIATE_TEST_SUITE_P(Broker, MqttBrokerE2E, testing::Values(Five::speaks, Five::refuses311), versionName);

TEST_P(MqttBrokerE2E, AHugeAnnouncedPacketTakesNoMemoryAndPublishingComesBack) {
    // 256 MB, and the largest length MQTT can announce (256 MiB less one byte).
    for (const std::uint32_t announce : {std::uint32_t(256 * MB), std::uint32_t(268435455)}) {
        SCOPED_TRACE(announce);
        Rig rig("plant/h", GetParam());
        ASSERT_TRUE(eventually([&] { return rig.messagesOn("plant/h") > 0; }, 15s)) << rig.service->log();
        test::resetPeakMemory(rig.service->pid());
        const std::uint64_t before = test::peakMemory(rig.service->pid());
        rig.behave({true, announce, announce});
        rig.broker.leave();
        rig.broker.comeBack();
        ASSERT_TRUE(eventually([&] { return !rig.broker.cutWhileSending().empty(); }, 20s)) << rig.service->log();
        const std::uint64_t peak = test::peakMemory(rig.service->pid());
        const std::uint64_t grew = peak > before ? peak - before : 0;
        EXPECT_LT(grew, 16 * MB) << "peak " << peak << " before " << before;
        std::cout << "announced " << announce << ": peak +" << grew / 1024 << " KiB, body sent before the cut "
                  << rig.broker.cutWhileSending().front() << " bytes\n";
        EXPECT_EQ(rig.broker.connects().back().level, GetParam() == Five::speaks ? 5 : 4);
        // Over 5 the broker is told the largest packet the service takes (64 KiB).
        if (GetParam() == Five::speaks) {
            EXPECT_EQ(rig.broker.connects().back().maximumPacketSize, 64u * 1024);
        }
        rig.behave({});
        const auto behaving = FakeMqttBroker::Clock::now();
        EXPECT_TRUE(eventually([&] { return rig.messagesOn("plant/h", behaving) > 0; }, 15s)) << rig.service->log();
        EXPECT_NE(rig.service->log().find("the broker sent a packet of"), std::string::npos);
        EXPECT_EQ(rig.service->stop(), 0);
    }
}

// The broker leaves for 75 s (the old back-off, 1 s doubling to 120 s, came back 52 s late).
TEST_P(MqttBrokerE2E, ABrokerAway75SecondsIsUsedWithinFiveSecondsOfItsReturn) {
    Rig rig("plant/a", GetParam());
    ASSERT_TRUE(eventually([&] { return rig.messagesOn("plant/a") > 0; }, 15s)) << rig.service->log();
    rig.broker.leave();
    std::this_thread::sleep_for(75s);
    rig.broker.comeBack();
    const auto back = FakeMqttBroker::Clock::now();
    ASSERT_TRUE(eventually([&] { return rig.firstOn("plant/a", back).has_value(); }, 130s)) << rig.service->log();
    const auto late = *rig.firstOn("plant/a", back) - back;
    std::cout << "first message " << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
              << " ms after the broker's return\n";
    EXPECT_LT(late, 5s);
    // Logged once for the whole absence, not for every attempt.
    const std::string log = rig.service->log();
    std::size_t away = 0;
    for (auto at = log.find("is away"); at != std::string::npos; at = log.find("is away", at + 1)) ++away;
    EXPECT_EQ(away, 1u) << log;
    EXPECT_EQ(rig.service->stop(), 0);
}

}  // namespace
}  // namespace tavrix::mqtt_broker_e2e
