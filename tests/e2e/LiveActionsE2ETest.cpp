// The live meter requests on the built service: simulated meters dial into its TCP listener,
// requests go over the request port and over WebSocket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"
#include "support/WebSocketTestClient.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::ServiceProcess;
using test::SimulatedMeter;
using test::SimulatedMeterSettings;
using test::WebSocketTestClient;
using test::WsMessage;

// The simulated meters' clock stands still, so every poll reads the same values.
const auto frozen = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

using test::eventually;

// Seconds since the epoch with their fraction, from the wall clock and not the steady one, because
// the history test compares them with the service's own millisecond timestamps.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The serials in the order of the answer. An answer with no "Response" array gives an empty list,
// so a refused request shows up as a failed comparison and not as an exception; an entry with no
// serial still counts, as "?".
std::vector<std::string> serialsOf(const Json& answer) {
    std::vector<std::string> serials;
    if (answer.contains("Response") && answer["Response"].is_array()) {
        for (const auto& entry : answer["Response"]) serials.push_back(entry.value("serial", std::string("?")));
    }
    return serials;
}

// Keyed by serial so that the tests don't depend on the order in which the meters registered. The
// answer must have a "Response"; of two entries with one serial the later stays, so a size check
// on the map also shows duplicates.
std::map<std::string, Json> bySerial(const Json& answer) {
    std::map<std::string, Json> out;
    for (const auto& entry : answer["Response"]) out[entry.value("serial", std::string("?"))] = entry;
    return out;
}

// Takes one meter's entry, not the whole answer, and works for results and spectrum bands alike.
// at() throws if "results" or a name is missing, which fails the test at that point.
std::map<std::string, Json> resultsByName(const Json& object) {
    std::map<std::string, Json> out;
    for (const auto& r : object.at("results")) out[r.at("name").get<std::string>()] = r;
    return out;
}

// The service with its dial-in listener and WebSocket server on free ports, and simulated
// meters that dial in.
class LiveService : public ::testing::Test {
protected:
    // Both ports are chosen before the service starts because its settings must name them; they
    // are kept for dialIn() and for the WebSocket client.
    void SetUp() override {
        ServiceProcess::Options options;
        dialInPort = test::freeTcpPort();
        wsPort = test::freeTcpPort();
        options.settings = e2e::dialInSettings(dialInPort, wsPort);
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        service->start();
    }
    // The meters go first, so none is still connected while the service stops. The service must
    // then end with exit code 0; the pointer is null only if SetUp ended before creating it.
    void TearDown() override {
        meters.clear();
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }

    // Only starts the connection: a test must call waitForResults() before it relies on the
    // meter's data. The reference stays valid until TearDown, since the vector holds pointers and
    // growing it doesn't move the meters themselves.
    SimulatedMeter& dialIn(const std::string& type, const std::string& serial, std::optional<bool> vibration = std::nullopt,
                           const std::string& setupName = "SETTINGS") {
        SimulatedMeterSettings s;
        s.type = type;
        s.serial = serial;
        s.vibrationMode = vibration;
        s.setupName = setupName;
        meters.push_back(std::make_unique<SimulatedMeter>(s, [] { return frozen; }));
        meters.back()->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
        return *meters.back();
    }

    Json ask(const Json& request, std::chrono::milliseconds timeout = 30s) {
        return e2e::askRequestPort(service->tcpPort(), request, timeout);
    }

    // Waits until every meter is registered and its poll has stored results.
    void waitForResults(const std::vector<std::string>& serials) {
        ASSERT_TRUE(eventually(
            [&] {
                Json answer = ask(Json{{"Request", "getResults"}});
                std::set<std::string> ready;
                // An answer with no "Response" counts as no meter ready, so the next try simply
                // asks again.
                for (const auto& entry : answer.value("Response", Json::array()))
                    if (!entry["results"].empty()) ready.insert(entry["serial"].get<std::string>());
                // Further meters may be ready too; only the ones asked for must be among them. An
                // empty list is satisfied by the first answer.
                return std::all_of(serials.begin(), serials.end(), [&](const std::string& s) { return ready.count(s); });
            },
            20s, 100ms))
            << "meters not polled: " << service->log().substr(0, 4000);
    }

    std::unique_ptr<ServiceProcess> service;
    int dialInPort = 0;
    int wsPort = 0;
    std::vector<std::unique_ptr<SimulatedMeter>> meters;
};

// Three kinds of meter side by side: a 677 measuring sound, a 683, and a 677 switched to
// vibration. Each is recognised later by its serial, and the first is kept by reference because
// its received commands are needed to check the values.
TEST_F(LiveService, StatusResultsAndSpectraOfDialledInMeters) {
    auto& sound = dialIn("677", "12345");
    dialIn("683", "23456");
    dialIn("677", "34567", true);
    waitForResults({"12345", "23456", "34567"});

    auto status = bySerial(ask(Json{{"Request", "getStatus"}}));
    ASSERT_EQ(status.size(), 3u);
    for (const auto& [serial, type] : {std::pair{"12345", "KX 677"}, std::pair{"23456", "KX 683 Seismograph"}}) {
        const Json& s = status.at(serial);
        EXPECT_EQ(s["type"], type);
        EXPECT_EQ(s["deviceName"], "SIM METER");
        EXPECT_EQ(s["firmware"], "1.23");
        EXPECT_EQ(s["battery"], 87);
        EXPECT_EQ(s["measurementStatus"], "start") << "the session switched the measurement on";
        EXPECT_EQ(s["measurementType"], "1/3 Octave");
        EXPECT_EQ(s["intPeriod"], 1);
        EXPECT_EQ(s["connection type"], Json::array({"TCP"}));
        EXPECT_EQ(s["status"], "ok");
    }

    // Sound values in dB exactly as the meter sent them.
    Json results = ask(Json{{"Request", "getResults"}});
    EXPECT_EQ(results["Status"], "ok");
    auto bySerialResults = bySerial(results);
    auto soundResults = resultsByName(bySerialResults.at("12345"));
    ASSERT_TRUE(soundResults.count("LAeq") && soundResults.count("LCpeak"));
    std::string query;
    // rfind with position 0 tests how the command starts. The loop runs to the end, so the last
    // "#2," command that doesn't go on with "a" is the one kept.
    for (const auto& c : sound.commands())
        if (c.rfind("#2,", 0) == 0 && c.rfind("#2,a", 0) != 0) query = c;
    ASSERT_FALSE(query.empty());
    // The same query is put to the model directly, past the service. With the clock frozen it
    // gives the numbers the service was sent, so a value that was converted or rounded on the way
    // would not be found in this text.
    const std::string sent = sound.withModel([&](test::SimulatedMeterModel& m) { return m.answer(query).bytes; });
    for (const auto& [name, r] : soundResults) {
        EXPECT_EQ(r["unit"], "dB") << name;
        // Each value is one of the numbers in the meter's answer.
        EXPECT_NE(sent.find(formatFloat(r["value"].get<double>())), std::string::npos) << name << " " << sent;
    }
    // Vibration: mm/s on a 683, m/s² on a 677, dB on request.
    for (const auto& r : bySerialResults.at("23456")["results"]) EXPECT_EQ(r["unit"], "mm/s");
    for (const auto& r : bySerialResults.at("34567")["results"]) EXPECT_EQ(r["unit"], "m/s\u00b2");
    // The same 683 that answered in mm/s just above: the unit follows the parameter of the
    // request.
    auto inDb = bySerial(ask(Json{{"Request", "getResults"}, {"Params", {{"vibrationsDB", true}}}}));
    for (const auto& r : inDb.at("23456")["results"]) EXPECT_EQ(r["unit"], "dB");

    // The serial is given as a number here and as a string in the next request; both must select
    // the same meter. The two filters together leave one meter of three, with one result.
    Json filtered = ask(Json{{"Request", "getResults"}, {"Params", {{"results", {"LAeq"}}, {"devices", {12345}}}}});
    ASSERT_EQ(serialsOf(filtered), (std::vector<std::string>{"12345"}));
    EXPECT_EQ(filtered["Response"][0]["results"].size(), 1u);
    Json averaged = ask(Json{{"Request", "getResults"}, {"Params", {{"average", true}, {"devices", {"12345"}}}}});
    EXPECT_EQ(averaged["Response"][0]["integration period"], "1s");

    auto spectra = bySerial(ask(Json{{"Request", "getSpectrumResults"}}));
    const Json& soundBands = spectra.at("12345")["results"];
    // Needed before the index size() - 3 below: the size is unsigned, so with two bands it would
    // wrap round to a huge number. With four bands, the fewest allowed, "Total A" would be at
    // index 1.
    ASSERT_GT(soundBands.size(), 3u);
    EXPECT_EQ(soundBands[0]["name"], "8.0");
    EXPECT_EQ(soundBands[soundBands.size() - 3]["name"], "Total A");
    const Json& seismoBands = spectra.at("23456")["results"];
    ASSERT_FALSE(seismoBands.empty());
    EXPECT_EQ(seismoBands[0]["name"], "0.8");
    // Three values for one band; the history test picks a single one of them with the "[X]"
    // prefix.
    EXPECT_EQ(seismoBands[0]["value"].size(), 3u);
    EXPECT_EQ(seismoBands[0]["unit"], "mm/s");
}

TEST_F(LiveService, HistoryOfResultsAndSpectra) {
    auto& sound = dialIn("677", "12345");
    dialIn("683", "23456");
    waitForResults({"12345", "23456"});
    // The history holds the meter from its first second on: asked until it holds three.
    const Json request{{"Request", "getResultsHistory"}, {"Params", {{"period", 3}, {"results", {"LAeq"}}}}};
    Json history;
    // The last answer stays in `history`, for the failure message and for the checks that follow.
    // The values run from oldest to newest, so a number at index 0 means the whole period is
    // covered.
    ASSERT_TRUE(eventually(
        [&] {
            history = ask(request);
            auto entries = bySerial(history);
            // The history may not list the meter yet; without this check at() would throw instead
            // of letting the next try ask again.
            if (entries.count("12345") != 1) return false;
            const Json& values = entries.at("12345")["results"][0]["values"];
            return values.size() == 3 && values[0].is_number();
        },
        30s, 100ms))
        << toJsonText(history);
    auto entries = bySerial(history);
    const Json& laeq = entries.at("12345")["results"][0];
    EXPECT_EQ(laeq["name"], "LAeq");
    EXPECT_EQ(laeq["unit"], "dB");
    ASSERT_EQ(laeq["values"].size(), 3u) << "one value per second";
    EXPECT_TRUE(laeq["values"][0].is_number() && laeq["values"][1].is_number());

    // The two names show both forms of a column: "[X] 1.0" has one number a second, "2.0" without
    // a prefix has an array of three.
    Json spectrum = ask(Json{{"Request", "getSpectrumHistory"},
                             {"Params", {{"period", 3}, {"devices", {"23456"}}, {"results", {"[X] 1.0", "2.0"}}}}});
    ASSERT_EQ(serialsOf(spectrum), (std::vector<std::string>{"23456"}));
    auto bands = resultsByName(spectrum["Response"][0]);
    ASSERT_TRUE(bands.count("[X] 1.0") && bands.count("2.0"));
    EXPECT_TRUE(bands.at("[X] 1.0")["values"][0].is_number());
    EXPECT_EQ(bands.at("2.0")["values"][0].size(), 3u);
    EXPECT_EQ(bands.at("2.0")["unit"], "mm/s");

    // The meter hangs up once it has ten seconds: its newest seconds become unknown, its last
    // real second stays known.
    ASSERT_TRUE(eventually(
        [&] {
            auto entries = bySerial(ask(Json{{"Request", "getResultsHistory"}, {"Params", {{"period", 10}, {"results", {"LAeq"}}}}}));
            if (entries.count("12345") != 1) return false;
            const Json& values = entries.at("12345")["results"][0]["values"];
            return values.size() == 10 && values[0].is_number();
        },
        30s, 100ms));
    // Taken before stop(), so it is never later than the real end of the connection; the timestamp
    // bounds at the end rest on it.
    const double hangUp = nowSeconds();
    sound.stop();
    // Two meters were connected, so one entry means the hang-up was noticed. A failed request
    // gives zero serials and can't be mistaken for it.
    ASSERT_TRUE(eventually([&] { return serialsOf(ask(Json{{"Request", "getStatus"}})).size() == 1; }, 15s, 100ms));
    // Three seconds hold at least two whole clock seconds wherever they begin: from 10.9 to 13.9
    // these are 11 and 12. The last two values can therefore be expected to be null.
    std::this_thread::sleep_for(3s);
    Json after = ask(Json{{"Request", "getResultsHistory"}, {"Params", {{"period", 10}, {"results", {"LAeq"}}}}});
    auto afterEntries = bySerial(after);
    ASSERT_TRUE(afterEntries.count("12345")) << "the history still knows the meter";
    const Json& values = afterEntries.at("12345")["results"][0]["values"];
    ASSERT_EQ(values.size(), 10u);
    EXPECT_TRUE(values[values.size() - 1].is_null() && values[values.size() - 2].is_null());
    EXPECT_TRUE(values[0].is_number());
    // The timestamp must belong to the meter's last data, not to the request. With a hang-up at
    // 1000.25 s the bounds are 997250 and 1001250 ms, while this request is made at 1003250 ms or
    // later, so the time of asking would fail the upper bound.
    const auto timestamp = afterEntries.at("12345")["timestamp"].get<long long>();
    EXPECT_LE(timestamp, static_cast<long long>(hangUp * 1000) + 1000);
    EXPECT_GE(timestamp, static_cast<long long>(hangUp * 1000) - 3000);
}

// Two pairs of source and target, one of model 677 and one of 673, because copySetup takes a
// different path for each. The sources' setup names, QUELLE and BASIS, differ from the targets'
// default SETTINGS, so the commands below show whose name was used.
TEST_F(LiveService, SetupsRawCommandsAndMeasurementSwitches) {
    auto& source = dialIn("677", "12345", std::nullopt, "QUELLE");
    auto& target = dialIn("677", "23456");
    auto& baseSource = dialIn("673", "34567", std::nullopt, "BASIS");
    auto& baseTarget = dialIn("673", "45678");
    // The simulated meter activates only setups stored on its setup disk; this one takes any.
    test::SimulatedFault activate(test::SimulatedFault::Kind::Replace, "#7,LS,", "#7,LS;");
    // Only this meter needs it: the 677 target has the file on its setup disk by the time it is
    // told to activate it.
    baseTarget.addFault(activate);
    waitForResults({"12345", "23456", "34567", "45678"});

    Json setup = ask(Json{{"Request", "getSetup"}, {"Params", {{"device", "12345"}}}});
    ASSERT_EQ(setup["Status"], "ok");
    const std::string file = setup["Response"]["setupfile"];
    EXPECT_EQ(file.rfind("S29ybGlw", 0), 0u) << "Base64 of \"Korlip\"";

    // The 677 stores the setup as a file on its setup disk, then activates it by name.
    Json copied = ask(Json{{"Request", "copySetup"}, {"Params", {{"sourceDevice", "12345"}, {"targetDevices", {"23456"}}}}}, 60s);
    EXPECT_EQ(copied["Status"], "ok") << toJsonText(copied);
    const std::string sourceSetup = source.withModel([](test::SimulatedMeterModel& m) { return m.setup(); });
    // Comparing inside EXPECT_TRUE keeps the bytes of two whole setups out of the failure message.
    EXPECT_TRUE(target.withModel([](test::SimulatedMeterModel& m) { return m.setup(); }) == sourceSetup);
    EXPECT_EQ(target.commandCount("#D,w,QUELLE.KXT,"), 1u);
    EXPECT_EQ(target.commandCount("#7,LS,QUELLE;"), 1u);

    // The other models upload it directly; "overwrite" selects the mode.
    for (const auto& [overwrite, head] : {std::pair{false, "#9,2,"}, std::pair{true, "#9,4,"}}) {
        // Each round counts from zero. Without this the activation of BASIS would be counted twice
        // in the second round, and the check for one would fail.
        baseTarget.clearCommands();
        Json answer = ask(Json{{"Request", "copySetup"},
                               {"Params", {{"sourceDevice", 34567}, {"targetDevices", {45678}}, {"overwrite", overwrite}}}},
                          60s);
        EXPECT_EQ(answer["Status"], "ok") << toJsonText(answer);
        EXPECT_EQ(baseTarget.commandCount(head), 1u) << head;
        EXPECT_EQ(baseTarget.commandCount("#7,LS,BASIS;"), 1u);
    }

    Json raw = ask(Json{{"Request", "sendRawCommand"}, {"Params", {{"command", "#1,U?;"}, {"devices", {"34567"}}}}});
    // Compared as text, so the order of the keys matters as well, and no meter but the one named
    // may appear.
    EXPECT_EQ(toJsonText(raw["Response"]), R"([{"serial": "34567", "response": "#1,U673;"}])");

    // The orders are not answered: the meter acts on them a moment after the request's answer.
    auto measuring = [](SimulatedMeter& meter) {
        // Read from the simulated meter itself, so the checks show what reached it and not what
        // the service believes.
        return meter.withModel([](test::SimulatedMeterModel& m) { return m.measuring(); });
    };
    // The meter has to be measuring already, or the stop request below would prove nothing.
    ASSERT_TRUE(measuring(source));
    EXPECT_EQ(ask(Json{{"Request", "stopMeasurement"}, {"Params", {{"devices", {"12345"}}}}})["Status"], "ok");
    EXPECT_TRUE(eventually([&] { return !measuring(source); }, 5s, 100ms));
    // The stop order named one device; another meter on the same service must go on measuring.
    EXPECT_TRUE(measuring(baseSource));
    EXPECT_EQ(ask(Json{{"Request", "startMeasurement"}, {"Params", {{"devices", {"12345"}}}}})["Status"], "ok");
    EXPECT_TRUE(eventually([&] { return measuring(source); }, 5s, 100ms));
    // The commands of this meter are not cleared in this test, so the count covers its whole
    // connection, from the start of the session to both requests.
    EXPECT_EQ(source.commandCount("#1,S0;"), 2u);
}

// The next answer to the request `name` on the connection; pushes in between are skipped.
Json answerOver(WebSocketTestClient& client, const Json& request) {
    client.sendText(toJsonText(request));
    // One deadline for the whole wait, so a steady stream of pushes can't prolong it. The last
    // receive may begin just before it and take its own 5 s, which makes about 35 s at the most.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        WsMessage m = client.receive(5s);
        if (m.kind == WsMessage::Kind::CLOSED) break;
        if (m.kind != WsMessage::Kind::TEXT) continue;
        Json answer = parseJson(m.data);
        // Answers are matched by the request's name alone, so a caller must have one request under
        // way at a time. A message with no "Request" gives null here, which equals no name.
        if (answer.value("Request", Json()) == request["Request"]) return answer;
    }
    // Reached when the connection closes or the time runs out. It has no "Response" and a status
    // other than "ok", so the caller's comparison fails with a readable text.
    return Json{{"Status", "no answer"}};
}

TEST_F(LiveService, WebSocketClientsGetTheSameAnswers) {
    dialIn("677", "12345");
    dialIn("683", "23456");
    waitForResults({"12345", "23456"});
    std::this_thread::sleep_for(2s);

    WebSocketTestClient client;
    ASSERT_TRUE(client.connect(wsPort)) << client.error();
    const std::vector<Json> requests{
        Json{{"Request", "getStatus"}},
        Json{{"Request", "getResults"}, {"Params", {{"vibrationsDB", true}}}},
        Json{{"Request", "getResults"}, {"Params", {{"average", true}, {"results", {"LAeq"}}}}},
        Json{{"Request", "getSpectrumResults"}},
        Json{{"Request", "sendRawCommand"}, {"Params", {{"command", "#1,U?;"}}}},
        Json{{"Request", "getSetup"}, {"Params", {{"device", 23456}}}},
        Json{{"Request", "getResultsHistory"}, {"Params", {{"period", 0}}}},
    };
    // One request after the other over both ways: "getResults" occurs twice in the list, and
    // answerOver() could not tell two open ones apart.
    for (const auto& request : requests) {
        Json overHttp = ask(request);
        Json overWs = answerOver(client, request);
        // Checked separately because two identical error answers would pass the comparison that
        // follows.
        EXPECT_EQ(overHttp["Status"], "ok") << toJsonText(request) << " " << toJsonText(overHttp).substr(0, 300);
        EXPECT_EQ(toJsonText(overWs), toJsonText(overHttp)) << toJsonText(request);
    }
    // The history moves on each second: both answers have the meters' columns.
    Json request{{"Request", "getSpectrumHistory"}, {"Params", {{"period", 2}, {"devices", {"12345"}}}}};
    Json overWs = answerOver(client, request);
    // Also makes sure there is a first entry before the next line indexes it.
    ASSERT_EQ(serialsOf(overWs), (std::vector<std::string>{"12345"}));
    EXPECT_EQ(resultsByName(overWs["Response"][0]).size(), resultsByName(ask(request)["Response"][0]).size());
}

}  // namespace
}  // namespace tavrix
