// A command to several meters on the built service while one of them is held by a slow
// exchange: the others are answered by the request's deadline, the held one is named, and its
// command reaches it once its link is free, once only.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"

namespace tavrix {
// Named: this file is compiled in one unit with the other whole-service tests.
namespace stallingMeterCommandsE2e {

using namespace std::chrono_literals;
using test::eventually;
using test::SimulatedFault;
using test::SimulatedMeter;
using test::SimulatedMeterModel;

class StallingMeterCommands : public e2e::DialInService {};

TEST_F(StallingMeterCommands, StoppingThreeMetersOneOfThemStalledAnswersByTheDeadline) {
    service->start();
    // The middle meter sends its 64 KiB setup 4 KiB every two seconds: a setup read holds its
    // link about 32 s, far past the request's 10 s.
    for (const char* serial : {"7001", "7002", "7003"}) {
        test::SimulatedMeterSettings s;
        s.type = "677";
        s.serial = serial;
        s.setupLength = 65000;
        meters.push_back(std::make_unique<SimulatedMeter>(s));
        dial(*meters.back());
    }
    for (std::size_t i = 0; i < meters.size(); ++i) {
        std::string why;
        ASSERT_TRUE(e2e::sessionRegistered(*meters[i], *service, "700" + std::to_string(i + 1), why)) << why;
    }
    SimulatedMeter& slow = *meters[1];
    SimulatedFault trickle(SimulatedFault::Kind::Split, "#4,4,0,");
    trickle.pieceSize = 4096;
    trickle.delay = 2s;
    slow.addFault(trickle);
    auto measuring = [](SimulatedMeter& m) {
        return m.withModel([](SimulatedMeterModel& model) { return model.measuring(); });
    };

    auto setup = std::async(std::launch::async, [&] {
        return ask(Json{{"Request", "getSetup"}, {"Params", {{"device", "7002"}}}}, 120s);
    });
    ASSERT_TRUE(slow.waitForCommand("#4,4,0,", 20s)) << e2e::logTail(*service);

    std::size_t stopsBefore[3];
    for (int i = 0; i < 3; ++i) stopsBefore[i] = meters[i]->commandCount("#1,S0;");
    const Json stop{{"Request", "stopMeasurement"}, {"Params", {{"devices", {"7001", "7002", "7003"}}}}};
    auto stopAll = [&] {
        const auto start = std::chrono::steady_clock::now();
        Json answer = ask(stop, 60s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s + 1s) << toJsonText(answer);
        return answer;
    };
    const Json first = stopAll();
    EXPECT_EQ(first["Status"], "error");
    EXPECT_EQ(first.value("StatusMessage", ""), "Device 7002 did not answer within 10 s; the command goes on")
        << toJsonText(first);
    EXPECT_FALSE(measuring(*meters[0]));
    EXPECT_FALSE(measuring(*meters[2]));
    EXPECT_TRUE(measuring(slow)) << "its link is held";

    // Asked again meanwhile: named again, and the stop still goes out to it once.
    const Json second = stopAll();
    EXPECT_EQ(second.value("StatusMessage", ""), "Device 7002 did not answer within 10 s; the command goes on")
        << toJsonText(second);

    ASSERT_EQ(setup.wait_for(90s), std::future_status::ready);
    EXPECT_EQ(setup.get()["Status"], "ok");
    EXPECT_TRUE(eventually([&] { return !measuring(slow); }, 20s, 100ms)) << e2e::logTail(*service);
    // A later exchange on its link has passed: any second stop would have gone out before it.
    EXPECT_EQ(ask(Json{{"Request", "getStatus"}, {"Params", {{"devices", {"7002"}}}}})["Status"], "ok");
    EXPECT_EQ(slow.commandCount("#1,S0;") - stopsBefore[1], 2u) << "one stop, its order written twice";
    EXPECT_EQ(meters[0]->commandCount("#1,S0;") - stopsBefore[0], 4u) << "two stops";
}

}  // namespace stallingMeterCommandsE2e
}  // namespace tavrix
