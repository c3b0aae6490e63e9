// The actions that talk to meters: "getSetup", "copySetup", "setSetup", "sendRawCommand",
// "startMeasurement" and "stopMeasurement", on simulated meters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LiveActionRig.h"
#include "protocol/FileHeader.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using test::LiveRig;
using test::request;
using test::unhandled;
using test::ModelLink;
using test::serialsOf;
using test::SimulatedMeterModel;
using test::SimulatedMeterSettings;

// Only the fields the tests vary are set; the others keep the simulator's defaults. The type
// decides compatibility in the setup tests, while the serial selects the meter. The setup name is
// what a later "#7,LS,<name>;" activates.
SimulatedMeterSettings settings(const std::string& type, const std::string& serial, const std::string& setupName = "SETTINGS") {
    SimulatedMeterSettings s;
    s.type = type;
    s.serial = serial;
    s.setupName = setupName;
    return s;
}

// A meter that takes every setup upload and activates any setup name (the in-process link
// hands an upload to the simulated meter as one command, and the simulated meter activates
// only stored files).
std::shared_ptr<ModelLink> acceptingMeter(const SimulatedMeterSettings& s) {
    auto link = std::make_shared<ModelLink>(s);
    // The key is the beginning of a command, so "#9," covers the plain upload "#9,2,..." as well
    // as the overwriting one "#9,4,...". Tests that need a refusal call answerWith again with the
    // same beginning.
    link->answerWith("#9,", "#9;");
    link->answerWith("#7,LS,", "#7,LS;");
    return link;
}

// The setup file a meter of these settings gives: the file header, then its setup block.
std::string setupFileOf(const SimulatedMeterSettings& s) { return FileHeader::bytes() + SimulatedMeterModel::defaultSetup(s); }

// The commands a meter received that begin with `prefix`.
std::vector<std::string> commandsFrom(const ModelLink& link, const std::string& prefix) {
    std::vector<std::string> out;
    // rfind with start position 0 can match only at the front, so this is a prefix test. A
    // complete command such as "#1,S1;" works as a prefix too. The order of receipt is kept.
    for (const auto& c : link.commands())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

// ---- getSetup

TEST(GetSetup, AnswersTheMetersSetupFileInBase64) {
    LiveRig rig;
    const auto s = settings("673", "12345", "MESS");
    rig.attach(std::make_shared<ModelLink>(s), "673");
    rig.attach("677", "23456");

    // The serial may come as text or as a number, and both have to lead to the same meter, file
    // and log lines. The log capture is made anew in each round, so the second form cannot pass on
    // messages of the first.
    for (const Json& device : {Json("12345"), Json(12345)}) {
        test::LogCapture log;
        Json answer = rig.run(request("getSetup", {{"device", device}}));
        ASSERT_EQ(answer["Status"], "ok") << toJsonText(device);
        const std::string file = LiveAction::base64Decode(answer["Response"]["setupfile"]);
        EXPECT_EQ(file.substr(0, 6), "Korlip");
        // Compared inside EXPECT_TRUE, so a mismatch does not print two binary files into the test
        // output.
        EXPECT_TRUE(file == setupFileOf(s));
        EXPECT_TRUE(log.contains("INFO", "getSetup: requested for device=12345"));
        EXPECT_TRUE(log.contains("INFO", "getSetup: device 12345 found (type=673, connected=True)"));
        EXPECT_TRUE(log.contains("INFO", "getSetup: success for device 12345, setup size=" +
                                             std::to_string(file.size()) + " bytes"));
    }
    // Only the meter that was asked counts as used; the second one is attached to show that the
    // request leaves it alone.
    EXPECT_TRUE(rig.noted("12345"));
    EXPECT_FALSE(rig.noted("23456"));
}

TEST(GetSetup, MissingAndUnknownMeters) {
    LiveRig rig;
    rig.attach("673", "12345");
    rig.attach("677", "23456");
    // `error` is the whole StatusMessage, `logged` only a part of a log line. The values 0, "" and
    // false count as missing just like an absent parameter, yet the log shows what was sent: an
    // absent one reads None, false reads False.
    struct Case {
        Json params;
        std::string error;
        std::string logged;
    };
    const std::vector<Case> cases{
        {Json::object(), "The \"device\" parameter is missing", "getSetup: requested for device=None"},
        {{{"device", 0}}, "The \"device\" parameter is missing", "getSetup: requested for device=0"},
        {{{"device", ""}}, "The \"device\" parameter is missing", "getSetup: requested for device="},
        {{{"device", false}}, "The \"device\" parameter is missing", "getSetup: requested for device=False"},
        {{{"device", "99999"}}, "Device 99999 is not connected",
         "getSetup: device 99999 not found in connected devices (available: ['12345', '23456'])"},
        // One meter per request: a list names none.
        {{{"device", {"12345"}}}, "Device [\"12345\"] is not connected", "not found in connected devices"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        Json answer = rig.run(request("getSetup", c.params));
        EXPECT_EQ(answer["StatusMessage"], c.error) << toJsonText(c.params);
        EXPECT_FALSE(answer.contains("Response")) << toJsonText(c.params);
        // Searched by substring instead of log.contains, because a case may give just a piece of
        // the message, as the list case does with "not found in connected devices".
        const auto messages = log.messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.find(c.logged) != std::string::npos; }))
            << c.logged;
    }
}

TEST(GetSetup, AMeterThatGivesNoSetupAndAMeterThatIsGone) {
    LiveRig rig;
    auto silent = LiveRig::meter("673", "12345");
    // With no answer to "#4,4," the download ends without a setup, which has an error text of its
    // own. The pulled-out meter below fails by an exception instead and so ends in the general
    // text.
    silent->answerWith("#4,4,", std::nullopt);
    rig.attach(silent, "673");
    auto lost = LiveRig::meter("673", "23456");
    rig.attach(lost, "673");
    // Pulled out after attaching: the registry still lists the meter, so the request finds it and
    // fails while talking to it. A meter the registry did not know would give "is not connected"
    // instead.
    lost->pullOut();

    test::LogCapture log;
    Json answer = rig.run(request("getSetup", {{"device", "12345"}}));
    EXPECT_EQ(answer["StatusMessage"], "Failed to download setup from device (timeout or connection error)");
    EXPECT_TRUE(log.contains("ERROR", "getSetup: downloadSetup returned None for device 12345 \u2014 device may be unresponsive"));

    Json gone = rig.run(request("getSetup", {{"device", "23456"}}));
    EXPECT_EQ(gone["StatusMessage"], unhandled);
    EXPECT_TRUE(log.contains("ERROR", "getSetup: error for device 23456: Disconnected: "));
}

// ---- copySetup

class CopySetup : public ::testing::Test {
protected:
    void SetUp() override {
        // The name differs from the default "SETTINGS" that the targets carry, so an activation of
        // QUELLE on a target can only stem from the copied setup.
        sourceSettings = settings("673", "12345", "QUELLE");
        source = acceptingMeter(sourceSettings);
        rig.attach(source, "673");
        target = acceptingMeter(settings("673", "23456"));
        rig.attach(target, "673");
        // Type 683 against the source's 673: this is the meter a copy has to refuse as
        // incompatible.
        other = acceptingMeter(settings("683", "34567"));
        rig.attach(other, "683");
    }
    // The setup upload a meter received, and what followed it.
    static bool received(const ModelLink& link, const std::string& uploadHead, const std::string& activation) {
        const auto commands = link.commands();
        // Finds the first upload with this head; the search for the activation then starts there,
        // so an activation that came before the upload does not count. Without an upload the
        // result is false.
        auto upload = std::find_if(commands.begin(), commands.end(),
                                   [&](const std::string& c) { return c.rfind(uploadHead, 0) == 0; });
        return upload != commands.end() && std::find(upload, commands.end(), activation) != commands.end();
    }

    LiveRig rig;
    SimulatedMeterSettings sourceSettings;
    std::shared_ptr<ModelLink> source, target, other;
};

TEST_F(CopySetup, WritesTheSourcesSetupToEachTargetAndActivatesIt) {
    const std::string setup = SimulatedMeterModel::defaultSetup(sourceSettings);
    // The expected command holds the setup block alone, without the file header that getSetup puts
    // in front. Its size is the length in bytes, and the 2 after "#9," turns into 4 when
    // "overwrite" is true.
    const std::string upload = "#9,2," + std::to_string(setup.size()) + ",";
    Json answer = rig.run(request("copySetup", {{"sourceDevice", 12345}, {"targetDevices", {23456}}}));
    EXPECT_EQ(answer["Status"], "ok");
    EXPECT_FALSE(answer.contains("Response"));
    // The measurement stops, the setup goes up and is made the active one.
    const auto commands = target->commands();
    auto stop = std::find(commands.begin(), commands.end(), "#1,S0;");
    auto sent = std::find(commands.begin(), commands.end(), upload + setup);
    auto applied = std::find(commands.begin(), commands.end(), "#7,LS,QUELLE;");
    // The chain also proves that all three commands arrived: find gives end() for a missing one,
    // and stop < sent < applied with applied before end() leaves no room for that.
    EXPECT_TRUE(stop < sent && sent < applied && applied != commands.end());
    EXPECT_TRUE(commandsFrom(*target, "#1,S1;").empty()) << "the measurement stays off";
    EXPECT_TRUE(rig.noted("12345"));
    EXPECT_TRUE(rig.noted("23456"));
    EXPECT_TRUE(commandsFrom(*other, "#9,").empty());

    // Drops the commands of the first copy, so that the check below sees only the overwriting one.
    target->forget();
    EXPECT_EQ(rig.run(request("copySetup", {{"sourceDevice", "12345"}, {"targetDevices", {"23456"}}, {"overwrite", true}}))["Status"],
              "ok");
    EXPECT_TRUE(received(*target, "#9,4," + std::to_string(setup.size()) + ",", "#7,LS,QUELLE;"));
}

TEST_F(CopySetup, RequestsThatWriteNothing) {
    struct Case {
        Json params;
        std::string status;
        std::string message;
    };
    // The order of the checks shows in the messages: with no parameters at all the targets are
    // reported first, and an empty target list counts as a missing one. The source is looked up
    // only after that.
    const std::vector<Case> cases{
        {Json::object(), "error", "The \"targetDevices\" parameter is missing"},
        {{{"sourceDevice", "12345"}, {"targetDevices", Json::array()}}, "error", "The \"targetDevices\" parameter is missing"},
        {{{"targetDevices", {"23456"}}}, "error", "The \"device\" parameter is missing"},
        {{{"sourceDevice", "99999"}, {"targetDevices", {"23456"}}}, "error", "Getting source setup failed"},
        // A target that is not connected is no error.
        {{{"sourceDevice", "12345"}, {"targetDevices", {"99999"}}}, "ok", ""},
        // Targets that are no list fail at the first meter.
        {{{"sourceDevice", "12345"}, {"targetDevices", "23456"}}, "error", unhandled},
    };
    for (const auto& c : cases) {
        Json answer = rig.run(request("copySetup", c.params));
        EXPECT_EQ(answer["Status"], c.status) << toJsonText(c.params);
        // A successful answer may carry no StatusMessage; value() then gives "", which is what the
        // "ok" case expects.
        EXPECT_EQ(answer.value("StatusMessage", ""), c.message) << toJsonText(c.params);
    }
    // The source is included: reading its setup must neither stop its measurement nor write to it.
    for (const auto* link : {source.get(), target.get(), other.get()})
        EXPECT_TRUE(commandsFrom(*link, "#1,S0;").empty() && commandsFrom(*link, "#9,").empty());
}

TEST_F(CopySetup, IncompatibleTargetsAreSkippedAndReported) {
    // The incompatible meter is named first on purpose of the check: 23456 can get its setup only
    // if the loop goes on after the refusal. The request still ends as an error, although one
    // target was written.
    Json answer = rig.run(request("copySetup", {{"sourceDevice", "12345"}, {"targetDevices", {"34567", "23456"}}}));
    EXPECT_EQ(answer["Status"], "error");
    EXPECT_EQ(answer["StatusMessage"], "The setup file is not compatible with the device");
    // Compatibility is tested before the measurement is stopped, so a refused target keeps
    // measuring undisturbed.
    EXPECT_TRUE(commandsFrom(*other, "#1,S0;").empty());
    const std::string setup = SimulatedMeterModel::defaultSetup(sourceSettings);
    EXPECT_EQ(commandsFrom(*target, "#9,2," + std::to_string(setup.size()) + "," + setup).size(), 1u);
}

TEST_F(CopySetup, ASourceWithoutSetupOrWithAnUnsafeNameWritesNothing) {
    test::LogCapture log;
    source->answerWith("#4,4,", std::nullopt);
    Json none = rig.run(request("copySetup", {{"sourceDevice", "12345"}, {"targetDevices", {"23456"}}}));
    EXPECT_EQ(none["StatusMessage"], "Getting source setup failed");
    EXPECT_TRUE(log.contains("ERROR", "Getting source setup failed"));

    // This local rig hides the fixture's meter of the same name for the rest of the test.
    LiveRig other;
    // The name is sent inside "#7,LS,<name>;", where ';' ends the command. With "A;B" the meter
    // would read a command that ends after the A, so the request has to stop before it touches the
    // receiver.
    auto unsafe = acceptingMeter(settings("673", "777", "A;B"));
    auto receiver = acceptingMeter(settings("673", "888"));
    other.attach(unsafe, "673");
    other.attach(receiver, "673");
    Json refused = other.run(request("copySetup", {{"sourceDevice", "777"}, {"targetDevices", {"888"}}}));
    EXPECT_EQ(refused["StatusMessage"], "The setup name is not valid");
    EXPECT_TRUE(commandsFrom(*receiver, "#1,S0;").empty());
    EXPECT_TRUE(commandsFrom(*receiver, "#9,").empty());
    EXPECT_TRUE(commandsFrom(*receiver, "#7,LS").empty());
}

TEST_F(CopySetup, FailuresOnTheWayAreReported) {
    // The target refuses the activation.
    target->answerWith("#7,LS,", "#7,LS,?;");
    Json refused = rig.run(request("copySetup", {{"sourceDevice", "12345"}, {"targetDevices", {"23456"}}}));
    EXPECT_EQ(refused["StatusMessage"], "Writing the setup to the device failed");

    // The target refuses the upload: nothing is activated.
    target->answerWith("#9,", "#9,?;");
    // Activation is accepted again and the old commands are forgotten, so the missing "#7,LS"
    // below can only come from the refused upload, not from the earlier part of the test.
    target->answerWith("#7,LS,", "#7,LS;");
    target->forget();
    Json notWritten = rig.run(request("copySetup", {{"sourceDevice", "12345"}, {"targetDevices", {"23456"}}}));
    EXPECT_EQ(notWritten["StatusMessage"], "Writing the setup to the device failed");
    EXPECT_TRUE(commandsFrom(*target, "#7,LS").empty());

    // A target that is gone ends the request with the general failure text.
    test::LogCapture log;
    target->pullOut();
    Json gone = rig.run(request("copySetup", {{"sourceDevice", "12345"}, {"targetDevices", {"23456"}}}));
    EXPECT_EQ(gone["StatusMessage"], unhandled);
    EXPECT_TRUE(log.contains("ERROR", "copy setup error"));
}

// ---- setSetup

class SetSetup : public ::testing::Test {
protected:
    void SetUp() override {
        meter = acceptingMeter(settings("673", "12345"));
        rig.attach(meter, "673");
    }
    // A null file or device is left out of the request altogether, which is how the cases test an
    // absent parameter. `more` is taken by value because the parameters are added to it.
    Json send(const Json& file, const Json& device = "12345", Json more = Json::object()) {
        Json params = std::move(more);
        if (!file.is_null()) params["file"] = file;
        if (!device.is_null()) params["device"] = device;
        return rig.run(request("setSetup", params));
    }

    LiveRig rig;
    std::shared_ptr<ModelLink> meter;
};

TEST_F(SetSetup, WritesTheClientsSetupAndActivatesItUnderItsName) {
    // The file carries serial 0, not that of the receiving meter: a setup may come from another
    // meter as long as the type agrees.
    const auto s = settings("673", "0", "NEU");
    const std::string file = setupFileOf(s);
    Json answer = send(LiveAction::base64Encode(file), 12345);
    EXPECT_EQ(answer["Status"], "ok");
    EXPECT_FALSE(answer.contains("Response"));
    const std::string setup = SimulatedMeterModel::defaultSetup(s);
    EXPECT_EQ(commandsFrom(*meter, "#9,2," + std::to_string(setup.size()) + "," + setup).size(), 1u);
    EXPECT_EQ(commandsFrom(*meter, "#7,LS,NEU;").size(), 1u);
    EXPECT_TRUE(rig.noted("12345"));

    meter->forget();
    EXPECT_EQ(send(LiveAction::base64Encode(file), "12345", {{"overwrite", true}})["Status"], "ok");
    EXPECT_EQ(commandsFrom(*meter, "#9,4,").size(), 1u);

    // A name that runs to the end of the file is no name: the empty name is activated.
    std::string nameless = FileHeader::bytes() + std::string(200, 'x');
    // The type code sits at offsets 64 and 65 of the file, low byte first: 673 = 2 * 256 + 161, so
    // the bytes are 161 and 2. Without them the file would be refused as incompatible before its
    // name mattered. Neither they nor the x's are zero, so nothing ends the name.
    nameless[64] = static_cast<char>(673 % 256);
    nameless[65] = static_cast<char>(673 / 256);
    meter->forget();
    EXPECT_EQ(send(LiveAction::base64Encode(nameless))["Status"], "ok");
    EXPECT_EQ(commandsFrom(*meter, "#7,LS,;").size(), 1u);
}

TEST_F(SetSetup, ParametersThatStopTheRequestBeforeAnyMeterCommand) {
    // A setup that the meter would accept, so that in the cases using it only the device can be at
    // fault.
    const std::string good = LiveAction::base64Encode(setupFileOf(settings("673", "0")));
    struct Case {
        Json file;
        Json device;
        std::string message;
    };
    // The rows also fix the order of the checks: the file is asked for first, then decoded, and
    // only then is the device looked at. In the UTF-8 row the name starts at offset 34, and the
    // x's after it reach past the type code at 64. The file is thus long enough to be compared,
    // and it is the name that fails.
    const std::vector<Case> cases{
        {nullptr, "12345", "The \"file\" parameter is missing"},
        {"", "12345", "The \"file\" parameter is missing"},
        {nullptr, nullptr, "The \"file\" parameter is missing"},
        {good, nullptr, "The \"device\" parameter is missing"},
        {good, 0, "The \"device\" parameter is missing"},
        // Three Base64 letters cannot decode: that comes before the missing device.
        {"Zm9", nullptr, unhandled},
        {42, "12345", unhandled},
        // Nothing but characters outside the alphabet: no bytes, no type code to compare.
        {"!!!!", "12345", unhandled},
        // A setup name that is not UTF-8.
        {LiveAction::base64Encode(std::string(34, 'h') + std::string("A\xff\0", 3) + std::string(40, 'x')), "12345", unhandled},
        {LiveAction::base64Encode(setupFileOf(settings("673", "0", "A,B"))), "12345", "The setup name is not valid"},
        {LiveAction::base64Encode(setupFileOf(settings("673", "0", "A\x01"))), "12345", "The setup name is not valid"},
        {good, "99999", "Device 99999 is not connected"},
        {good, Json::array({"12345"}), "Device [\"12345\"] is not connected"},
        {good, Json{{"12345", 1}}, "Device {\"12345\": 1} is not connected"},
    };
    for (const auto& c : cases) {
        Json answer = send(c.file, c.device);
        EXPECT_EQ(answer["Status"], "error") << toJsonText(c.file) << toJsonText(c.device);
        EXPECT_EQ(answer["StatusMessage"], c.message) << toJsonText(c.file) << toJsonText(c.device);
    }
    // Checked once after the whole table, since no row may reach the meter, not even those that
    // name it correctly.
    EXPECT_TRUE(commandsFrom(*meter, "#1,S0;").empty());
    EXPECT_TRUE(commandsFrom(*meter, "#9,").empty());
    EXPECT_TRUE(commandsFrom(*meter, "#7,LS").empty());
}

TEST_F(SetSetup, IncompatibleOrRefusedSetups) {
    Json incompatible = send(LiveAction::base64Encode(setupFileOf(settings("683", "0"))));
    EXPECT_EQ(incompatible["StatusMessage"], "The setup file is not compatible with the device");
    EXPECT_TRUE(rig.noted("12345")) << "the use is noted before the test";
    // An incompatible file is turned away before the meter is stopped. The refusal further down
    // comes from the meter itself, during the upload, and has to keep the activation from being
    // sent.
    EXPECT_TRUE(commandsFrom(*meter, "#1,S0;").empty());

    meter->answerWith("#9,", "#9,?;");
    Json refused = send(LiveAction::base64Encode(setupFileOf(settings("673", "0"))));
    EXPECT_EQ(refused["StatusMessage"], "Writing the setup to the device failed");
    EXPECT_TRUE(commandsFrom(*meter, "#7,LS").empty());
}

// ---- sendRawCommand

TEST(SendRawCommand, SendsTheCommandAsWrittenToEachSelectedMeter) {
    LiveRig rig;
    auto a = LiveRig::meter("677", "111");
    auto b = LiveRig::meter("683", "00222");
    rig.attach(a, "677");
    rig.attach(b, "683");
    // A registry entry that is no meter. With no "devices" given the request goes to the meters
    // only, so this entry must not show up in the answer.
    rig.registry.add_device(std::make_shared<test::StationEntry>());

    Json all = rig.run(request("sendRawCommand", {{"command", "#1,U?;"}}));
    EXPECT_EQ(all["Status"], "ok");
    // Comparing the text also fixes the order of the meters and of the keys, and that the serial
    // keeps its leading zeros.
    EXPECT_EQ(toJsonText(all["Response"]),
              R"([{"serial": "111", "response": "#1,U677;"}, {"serial": "00222", "response": "#1,U683;"}])");
    EXPECT_TRUE(rig.noted("00222"));

    // The number 222 selects the serial "00222", since numbers are compared by value. A serial
    // that matches no meter is no error but gives an empty list.
    Json one = rig.run(request("sendRawCommand", {{"command", "#7,BS;"}, {"devices", {222}}}));
    EXPECT_EQ(toJsonText(one["Response"]), R"([{"serial": "00222", "response": "#7,BS,87,1;"}])");
    EXPECT_EQ(rig.run(request("sendRawCommand", {{"command", "#7,BS;"}, {"devices", {"999"}}}))["Response"], Json::array());

    a->forget();
    // Empty, null and zero commands count as missing, and nothing may be sent for them; the
    // commands of the earlier requests were forgotten above to make that visible.
    for (const Json& command : {Json(""), Json(nullptr), Json(0)}) {
        Json missing = rig.run(request("sendRawCommand", {{"command", command}}));
        EXPECT_EQ(missing["StatusMessage"], "The \"command\" parameter is missing");
        EXPECT_FALSE(missing.contains("Response"));
    }
    EXPECT_TRUE(a->commands().empty());
}

TEST(SendRawCommand, AnAnswerOfAnotherCommandEndsTheRequestAtThatMeter) {
    LiveRig rig;
    auto links = rig.attachMeters("677", {"111", "222", "333"});
    auto &b = links[1], &c = links[2];
    // The reply belongs to another command than the one sent, which the request treats as a
    // failure, not as an answer to pass on.
    b->answerWith("#1,U?;", "#7,XX;");
    c->forget();

    Json answer = rig.run(request("sendRawCommand", {{"command", "#1,U?;"}}));
    EXPECT_EQ(answer["StatusMessage"], unhandled);
    // Answers are collected in registry order up to the failing meter: 111 is kept, 222 fails, and
    // 333 is absent although it was asked as well.
    EXPECT_EQ(serialsOf(answer), (std::vector<std::string>{"111"}));
    // Asked at once with the others: its command goes on after the request ended.
    EXPECT_TRUE(test::eventually([&] { return c->count("#1,U?;") == 1u; }));
}

// ---- startMeasurement and stopMeasurement

TEST(MeasurementSwitch, StartsAndStopsTheSelectedMeters) {
    LiveRig rig;
    auto a = LiveRig::meter("677", "111");
    auto b = LiveRig::meter("683", "222");
    rig.attach(a, "677");
    rig.attach(b, "683");
    rig.registry.add_device(std::make_shared<test::StationEntry>());

    EXPECT_EQ(rig.run(request("startMeasurement"))["Status"], "ok");
    EXPECT_TRUE(a->measuring());
    EXPECT_TRUE(b->measuring());
    EXPECT_EQ(a->count("#1,S1;"), 2u) << "the order goes out twice, no answer awaited";
    EXPECT_TRUE(rig.noted("111") && rig.noted("222"));

    struct Case {
        Json devices;
        bool a, b;  // still measuring after the stop
    };
    // The rows build on each other and on the start above, so their order matters: the first stops
    // only b, the unknown serial changes nothing, and the number 111 then stops a.
    const std::vector<Case> cases{
        {Json::array({"222", "222"}), true, false},
        {Json::array({"999"}), true, false},
        {Json::array({111}), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rig.run(request("stopMeasurement", {{"devices", c.devices}}))["Status"], "ok");
        EXPECT_EQ(a->measuring(), c.a) << toJsonText(c.devices);
        EXPECT_EQ(b->measuring(), c.b) << toJsonText(c.devices);
    }
    // One stop order goes out twice, like the start order, so 2 means a single stop; handling the
    // repeated serial twice would give 4.
    EXPECT_EQ(b->count("#1,S0;"), 2u) << "named twice, stopped once";

    // A plain text in place of a list ends in the general failure, and a, stopped by the last row,
    // must stay off.
    EXPECT_EQ(rig.run(request("startMeasurement", {{"devices", "111"}}))["StatusMessage"], unhandled);
    EXPECT_FALSE(a->measuring());
}

TEST(MeasurementSwitch, FailuresAreReportedAndLostMetersEndTheRequest) {
    LiveRig rig;
    auto links = rig.attachMeters("677", {"111", "222", "333"});
    auto &a = links[0], &b = links[1], &c = links[2];

    // Only the start order fails, and only on the first meter. Such a write error is collected and
    // reported at the end, so the later meters still get their order.
    a->onCommand = [](const std::string& command) {
        if (command == "#1,S1;") throw std::runtime_error("write failed");
    };
    Json failed = rig.run(request("startMeasurement"));
    EXPECT_EQ(failed["StatusMessage"], "Starting the measurement failed");
    EXPECT_TRUE(b->measuring() && c->measuring()) << "the other meters are still started";

    // With the hook removed, the lost meter b is the only fault of the next request, and the
    // general text can be put down to it.
    a->onCommand = nullptr;
    b->pullOut();
    Json lost = rig.run(request("stopMeasurement"));
    EXPECT_EQ(lost["StatusMessage"], unhandled);
    // Asked at once with the others: the meter after the lost one is stopped too.
    EXPECT_TRUE(test::eventually([&] { return !c->measuring(); }));
}

}  // namespace
}  // namespace tavrix
