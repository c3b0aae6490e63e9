// Requests that command several meters, with one meter's link held: the others are answered by
// the request's deadline, the held one is named with its command still running, the command
// ends later, and a request meanwhile sends it no second time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LiveActionRig.h"
#include "files/FolderParser.h"
#include "protocol/FileHeader.h"
#include "protocol/connectionHelper.h"
#include "requestActions/deleteFileAction.h"
#include "requestActions/eraseDiskAction.h"
#include "support/Eventually.h"

namespace tavrix::test {
// Named: this file is compiled in one unit with the other tests of the folder.
namespace meterCommandDeadline {

using namespace std::chrono_literals;

const auto created = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

using Make = std::function<std::shared_ptr<Action>(LiveRig&, std::chrono::milliseconds)>;

struct Case {
    std::string name;
    Make make;
    Json params;
    // The command each selected meter gets once per request.
    std::string sent;
    // Whether the command took effect on the meter; none when it changes nothing there.
    std::function<bool(ModelLink&)> done;
    bool measuring = false;  // the meters measure before the request
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string setupFile() {
    SimulatedMeterSettings s;
    s.type = "673";
    s.serial = "0";
    s.setupName = "NEU";
    return FileHeader::bytes() + SimulatedMeterModel::defaultSetup(s);
}

std::vector<Case> cases() {
    const Json three = Json::array({"123", "0123", "00123"});
    auto hasFile = [](ModelLink& l) {
        return l.withModel([](SimulatedMeterModel& m) { return m.disk().addressOf("/A.KXL").has_value(); });
    };
    return {
        {"sendRawCommand",
         [](LiveRig& r, auto d) { return std::make_shared<sendRawCommandAction>(r.dsc, r.sources(), d); },
         {{"devices", three}, {"command", "#1,U?;"}},
         "#1,U?;",
         nullptr},
        {"startMeasurement",
         [](LiveRig& r, auto d) { return std::make_shared<startMeasurementAction>(r.dsc, r.sources(), d); },
         {{"devices", three}},
         "#1,S1;",
         [](ModelLink& l) { return l.measuring(); }},
        {"stopMeasurement",
         [](LiveRig& r, auto d) { return std::make_shared<stopMeasurementAction>(r.dsc, r.sources(), d); },
         {{"devices", three}},
         "#1,S0;",
         [](ModelLink& l) { return !l.measuring(); },
         true},
        // A number names every meter whose serial reads as it.
        {"setSetup",
         [](LiveRig& r, auto d) { return std::make_shared<setSetupAction>(r.dsc, r.sources(), d); },
         {{"device", 123}, {"file", LiveAction::base64Encode(setupFile())}},
         "#7,LS,NEU;",
         [](ModelLink& l) { return l.count("#7,LS,NEU;") > 0; }},
        {"copySetup",
         [](LiveRig& r, auto d) { return std::make_shared<copySetupAction>(r.dsc, r.sources(), d); },
         {{"sourceDevice", "999"}, {"targetDevices", {123}}},
         "#7,LS,QUELLE;",
         [](ModelLink& l) { return l.count("#7,LS,QUELLE;") > 0; }},
        {"eraseDisk",
         [](LiveRig& r, auto d) { return std::make_shared<eraseDiskAction>(r.dsc, r.sources(), d); },
         {{"device", 123}},
         "#D,e;",
         [=](ModelLink& l) { return !hasFile(l); }},
        {"deleteFiles",
         [](LiveRig& r, auto d) { return std::make_shared<deleteFileAction>(r.dsc, nullptr, r.sources(), d); },
         {{"device", 123}, {"path", "/A.KXL"}},
         "#D,e,A.KXL;",
         [=](ModelLink& l) { return !hasFile(l); }},
    };
}

class MeterCommandDeadline : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        FolderParser::clearCache();
        connectionHelper::setFolderListing(std::make_shared<FolderListing>());
    }
    void TearDown() override {
        connectionHelper::setFolderListing(nullptr);
        FolderParser::clearCache();
    }

    // A meter that takes setup uploads and activations, with one file and its measurement on.
    static std::shared_ptr<ModelLink> meter(const std::string& serial, const std::string& setupName = "SETTINGS") {
        SimulatedMeterSettings s;
        s.type = "673";
        s.serial = serial;
        s.setupName = setupName;
        auto link = std::make_shared<ModelLink>(s);
        link->answerWith("#9,", "#9;");
        link->answerWith("#7,LS,", "#7,LS;");
        link->withModel([](SimulatedMeterModel& m) { return m.disk().addFile("/A.KXL", "a", created); });
        return link;
    }
};

TEST_P(MeterCommandDeadline, AHeldMeterIsNamedWhileTheOthersAnswerByTheDeadline) {
    const Case& c = GetParam();
    LinkGate held;  // outlives the rig: a held command waits on it
    LiveRig rig;
    std::vector<std::shared_ptr<ModelLink>> links;
    for (const char* serial : {"123", "0123", "00123"}) {
        links.push_back(meter(serial));
        if (c.measuring) links.back()->withModel([](SimulatedMeterModel& m) { return m.answer("#1,S1;"); });
        rig.attach(links.back(), "673");
    }
    rig.attach(meter("999", "QUELLE"), "673");  // the source of copySetup, selected by no other case
    ModelLink& slow = *links[1];
    held.holdOn(slow);
    const auto deadline = 500ms;
    auto action = c.make(rig, deadline);
    // Runs the request on a thread of its own: one that waits for the held meter is seen
    // failing, then let go.
    auto ask = [&] {
        // Before the request starts: its deadline is counted from within it.
        const auto start = std::chrono::steady_clock::now();
        auto answer = std::async(std::launch::async, [&] {
            Request request(test::request(c.name, c.params), std::string("127.0.0.1"));
            request.disableEcho();
            action->execute(request, {});
            request.process_errors();
            return request.get_response();
        });
        const bool inTime = answer.wait_until(start + deadline + 1500ms) == std::future_status::ready;
        EXPECT_TRUE(inTime) << c.name << " waited for the held meter";
        if (!inTime) held.open();
        Json out = answer.get();
        EXPECT_GE(std::chrono::steady_clock::now() - start, deadline) << c.name;
        return out;
    };

    const std::size_t threadsBefore = threadsOfThisProcess();
    held.close();
    const Json first = ask();
    EXPECT_EQ(first["Status"], "error") << c.name;
    const std::string message = first.value("StatusMessage", "");
    EXPECT_NE(message.find("Device 0123 did not answer within 0.5 s; the command goes on"), std::string::npos)
        << c.name << ": " << message;
    for (auto* fast : {links[0].get(), links[2].get()})
        EXPECT_TRUE(!c.done || c.done(*fast)) << c.name << ": a meter that answered in time";
    if (c.name == "sendRawCommand") {
        // The meters that answered, in registry order, as they answered.
        EXPECT_EQ(toJsonText(first["Response"]),
                  R"([{"serial": "123", "response": "#1,U673;"}, {"serial": "00123", "response": "#1,U673;"}])");
    }
    const std::size_t once = links[0]->count(c.sent);
    EXPECT_GE(once, 1u) << c.name;
    EXPECT_TRUE(!c.done || !c.done(slow)) << c.name << ": held";

    // A second request while the command is held: the held meter is named again and gets no
    // second command.
    const std::size_t heldCommands = slow.commands().size();
    const Json second = ask();
    EXPECT_NE(second.value("StatusMessage", "").find("Device 0123 "), std::string::npos) << c.name;
    EXPECT_EQ(slow.commands().size(), heldCommands) << c.name << ": sent again while held";

    // Let go, the command ends on its own, once: once every command's thread has ended the
    // held meter has what a fast meter got from one request.
    held.open();
    EXPECT_TRUE(eventually([&] { return !c.done || c.done(slow); })) << c.name << ": the held command did not complete";
    EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() <= threadsBefore; }))
        << threadsOfThisProcess() << " threads, " << threadsBefore << " before";
    EXPECT_EQ(slow.count(c.sent), once) << c.name;
}

// Another command of the same action while one is held on a meter is not sent to it (the meter
// would run two at once); the other meters get it.
TEST_F(MeterCommandDeadline, AnotherCommandWhileOneIsHeldIsNotSentToThatMeter) {
    LinkGate held;
    LiveRig rig;
    auto fast = meter("111");
    auto slow = meter("222");
    rig.attach(fast, "673");
    rig.attach(slow, "673");
    held.holdOn(*slow);
    sendRawCommandAction action(rig.dsc, rig.sources(), 200ms);
    struct Answer {
        std::vector<std::string> errors;
        Json response;
    };
    auto send = [&](const std::string& command) {
        Request request(test::request("sendRawCommand", {{"command", command}}), std::string("127.0.0.1"));
        action.execute(request, {});
        return Answer{request.errors, request.get_response()["Response"]};
    };
    const std::size_t threadsBefore = threadsOfThisProcess();
    held.close();
    Answer first = send("#1,U?;");
    ASSERT_EQ(first.errors, (std::vector<std::string>{"Device 222 did not answer within 0.2 s; the command goes on"}));
    Answer other = send("#7,BS;");
    EXPECT_EQ(
        other.errors,
        (std::vector<std::string>{"Device 222 is still busy with an earlier sendRawCommand; this one was not sent"}));
    EXPECT_EQ(toJsonText(other.response), R"([{"serial": "111", "response": "#7,BS,87,1;"}])");
    EXPECT_EQ(slow->count("#7,BS;"), 0u);
    held.open();
    EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() <= threadsBefore; }));
    EXPECT_EQ(slow->count("#1,U?;"), 1u);
    // Once it is done the meter takes the next one.
    Answer later = send("#7,BS;");
    EXPECT_TRUE(later.errors.empty());
    EXPECT_EQ(slow->count("#7,BS;"), 1u);
}

INSTANTIATE_TEST_SUITE_P(EachAction, MeterCommandDeadline, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace meterCommandDeadline
}  // namespace tavrix::test
