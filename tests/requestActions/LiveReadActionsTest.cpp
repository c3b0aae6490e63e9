// "getStatus", "getResults" and "getSpectrumResults" on simulated meters.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LiveActionRig.h"
#include "files/FolderParser.h"
#include "requestActions/GetDeviceFiles.h"
#include "requestActions/getStatus.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using test::keysOf;
using test::LinkGate;
using test::threadsOfThisProcess;
using test::LiveRig;
using test::request;
using test::unhandled;
using test::resultNames;
using test::resultsByName;
using test::serialsOf;

// The stored measurement's results as the meter sent them: name -> value.
std::map<std::string, Json> storedValues(LiveRig& rig, const std::string& serial, bool averaged = false) {
    auto m = rig.latest(serial);
    std::map<std::string, Json> out;
    ResultMap view = averaged ? m->getaveraged() : m->get();
    for (const auto& v : view.results) out[v->name] = v->value;
    return out;
}

// A vibration level received in dB as velocity or acceleration (both come out the same number
// with the reference level 1), to the two significant digits the answers carry.
void expectConverted(const Json& converted, const Json& receivedDb, const std::string& what) {
    ASSERT_TRUE(converted.is_number()) << what << ": " << toJsonText(converted);
    const double expected = std::pow(10.0, receivedDb.get<double>() / 20.0 - 6.0);
    EXPECT_NEAR(converted.get<double>(), expected, expected * 0.06) << what;
}

// ---- getStatus

TEST(GetStatus, ReportsEachSelectedMeterInRegistryOrder) {
    LiveRig rig;
    rig.attach("677", "00123");
    rig.attach("683", "4567");
    rig.registry.add_device(std::make_shared<test::StationEntry>());

    Json all = rig.run(request("getStatus"));
    EXPECT_EQ(all["Status"], "ok");
    ASSERT_EQ(serialsOf(all), (std::vector<std::string>{"00123", "4567"})) << "the weather station has no status";
    const Json& first = all["Response"][0];
    EXPECT_EQ(keysOf(first), (std::vector<std::string>{"serial", "type", "deviceName", "firmware", "battery", "memorySize",
                                              "memoryFree", "measurementStatus", "measurementType", "intPeriod",
                                              "kelvora", "connection type", "status"}));
    EXPECT_EQ(first["battery"], 87);
    EXPECT_EQ(first["firmware"], "1.23");
    EXPECT_TRUE(rig.noted("00123"));
    EXPECT_TRUE(rig.noted("4567"));

    struct Case {
        Json devices;
        std::vector<std::string> serials;
    };
    const std::vector<Case> cases{
        {Json::array(), {"00123", "4567"}},
        // A number names the meter whose serial reads as that number; registry order wins.
        {Json::array({"4567", 123}), {"00123", "4567"}},
        {Json::array({"4567", "4567"}), {"4567"}},
        {Json::array({"99999"}), {}},
    };
    for (const auto& c : cases) {
        Json answer = rig.run(request("getStatus", {{"devices", c.devices}}));
        EXPECT_EQ(answer["Status"], "ok") << toJsonText(c.devices);
        EXPECT_EQ(serialsOf(answer), c.serials) << toJsonText(c.devices);
    }
}

TEST(GetStatus, AFailingMeterEndsTheAnswerAfterTheMetersBeforeIt) {
    LiveRig rig;
    rig.attach("677", "111");
    auto lost = LiveRig::meter("677", "222");
    rig.attach(lost, "677");
    rig.attach("677", "333");
    lost->pullOut();

    Json answer = rig.run(request("getStatus"));
    EXPECT_EQ(answer["Status"], "error");
    EXPECT_EQ(answer["StatusMessage"], unhandled);
    EXPECT_EQ(serialsOf(answer), (std::vector<std::string>{"111"}));
    EXPECT_FALSE(rig.noted("333"));

    // A device list that is no list fails once a meter is connected, still with a list.
    Json text = rig.run(request("getStatus", {{"devices", "111"}}));
    EXPECT_EQ(text["StatusMessage"], unhandled);
    EXPECT_EQ(text["Response"], Json::array());
}

TEST(GetStatus, AValueAMeterGivesUnreadablyIsNullForThatMeterAlone) {
    struct Case {
        const char* command;
        std::string answer;
        const char* key;
        const char* kind;
    };
    const std::vector<Case> cases{
        {"#1,D?;", "#1,Dxm;", "intPeriod", "integration period"},
        {"#1,D?;", std::string("#1,D1\0;", 7), "intPeriod", "integration period"},
        {"#1,D?;", "#1,D5d;", "intPeriod", "integration period"},
        {"#1,D?;", "#1,D99999999999999999999h;", "intPeriod", "integration period"},
        {"#1,M?;", "#1,Mx3;", "measurementType", "measurement type"},
    };
    for (const auto& c : cases) {
        LiveRig rig;
        rig.attach("677", "111");
        auto bad = LiveRig::meter("677", "222");
        rig.attach(bad, "677");
        rig.attach("677", "333");
        bad->answerWith(c.command, c.answer);
        test::LogCapture log;
        for (int i = 0; i < 3; ++i) {
            Json answer = rig.run(request("getStatus"));
            ASSERT_EQ(answer["Status"], "ok") << toJsonText(answer);
            ASSERT_EQ(serialsOf(answer), (std::vector<std::string>{"111", "222", "333"})) << c.answer;
            EXPECT_EQ(answer["Response"][1][c.key], nullptr) << toJsonText(answer["Response"][1]);
            EXPECT_EQ(answer["Response"][1]["battery"], 87) << "the rest of its status stands";
            EXPECT_EQ(answer["Response"][0]["intPeriod"], 1);
            EXPECT_EQ(answer["Response"][2]["measurementType"], answer["Response"][0]["measurementType"]);
        }
        std::size_t lines = 0;
        for (const auto& m : log.messages("WARNING"))
            if (m.find(std::string("Meter b'222' gave an unreadable ") + c.kind) != std::string::npos) ++lines;
        EXPECT_EQ(lines, 1u) << c.answer;
    }
}

TEST(GetStatus, NoMeterGivesAnEmptyList) {
    LiveRig rig;
    Json answer = rig.run(request("getStatus", {{"devices", "not a list"}}));
    EXPECT_EQ(answer["Status"], "ok");
    EXPECT_EQ(answer["Response"], Json::array());
}

// The answer of `ask`, which must come at the deadline, not before and not much later.
template <class F>
Json answeredAtDeadline(F ask, std::chrono::milliseconds deadline) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    Json answer = ask();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, deadline);
    EXPECT_LT(took, deadline + 1500ms);
    return answer;
}

TEST(GetStatus, ASlowMeterIsShownAsKnownWhileTheOthersAnswerInTime) {
    using namespace std::chrono_literals;
    LinkGate gate;  // outlives the rig: a held read waits on it
    LiveRig rig;
    auto fast = rig.attach("677", "111");
    auto slowLink = LiveRig::meter("677", "222");
    auto slow = rig.attach(slowLink, "677");
    gate.holdOn(*slowLink);
    const auto deadline = 200ms;
    getStatusAction action(rig.dsc, rig.sources(), deadline);
    const auto ask = [&] {
        Request request(test::request("getStatus"), std::string("127.0.0.1"));
        action.execute(request, {});
        return request.get_response()["Response"];
    };

    gate.close();
    Json answer = answeredAtDeadline(ask, deadline);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0], fast->get_device_status()) << "the fast meter's real status";
    const Json& known = answer[1];
    EXPECT_EQ(keysOf(known), keysOf(answer[0])) << "the same shape";
    EXPECT_EQ(known["serial"], "222");
    EXPECT_EQ(known["type"], answer[0]["type"]);
    for (const char* unknown : {"battery", "memoryFree", "measurementStatus", "measurementType", "intPeriod"})
        EXPECT_TRUE(known[unknown].is_null()) << unknown;
    EXPECT_TRUE(rig.noted("222"));

    // Requests during the slowness share the one read under way: no more threads, no more
    // commands on the slow link.
    const std::size_t threads = threadsOfThisProcess();
    for (int i = 0; i < 5; ++i) {
        Json again = ask();
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again[1], known);
    }
    EXPECT_TRUE(test::eventually([&] { return threadsOfThisProcess() <= threads; }))
        << threadsOfThisProcess() << " threads, " << threads << " before";
    EXPECT_EQ(slowLink->count("#7,NS;"), 1u);

    // Once it answers it shows its real status, and that stays what is known of it.
    gate.open();
    ASSERT_EQ(slow->askStatus().wait_for(5s), std::future_status::ready);
    Json real = ask();
    ASSERT_EQ(real.size(), 2u);
    EXPECT_EQ(real[1]["battery"], 87);
    gate.close();
    Json later = ask();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[1], real[1]);
    gate.open();
    EXPECT_EQ(slow->askStatus().wait_for(5s), std::future_status::ready);
}

// ---- getFileList

TEST(GetFileList, ASlowMeterIsAnsweredWithItsLastListingWhileTheOthersAnswerInTime) {
    using namespace std::chrono_literals;
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'715'000'000));
    FolderParser::clearCache();
    LinkGate gate;  // outlives the rig: a held read waits on it
    LiveRig rig;
    auto fastLink = LiveRig::meter("677", "111");
    fastLink->withModel([&](test::SimulatedMeterModel& m) { return m.disk().addFile("/FAST.KXL", "f", t); });
    rig.attach(fastLink, "677");
    auto slowLink = LiveRig::meter("677", "222");
    slowLink->withModel([&](test::SimulatedMeterModel& m) { return m.disk().addFile("/OLD.KXL", "o", t); });
    rig.attach(slowLink, "677");
    gate.holdOn(*slowLink);
    const auto deadline = 300ms;
    GetDeviceFiles action(rig.dsc, rig.sources(), deadline);
    const auto ask = [&](const char* mode = "flat") {
        Request request(test::request("getFileList", {{"mode", mode}}), std::string("127.0.0.1"));
        action.execute(request, {});
        EXPECT_TRUE(request.errors.empty());
        return request.get_response()["Response"];
    };
    auto names = [](const Json& item) {
        std::vector<std::string> out;
        for (const auto& f : item["files"]) out.push_back(f["name"]);
        return out;
    };

    // Both read in time: complete, not marked.
    Json first = ask();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(names(first[1]), (std::vector<std::string>{"/OLD.KXL"}));
    EXPECT_FALSE(first[1].contains("stale"));

    // The slow meter holds its link: the answer comes at the deadline with the fast meter's
    // files and the slow one's last complete listing, marked.
    slowLink->withModel([&](test::SimulatedMeterModel& m) { return m.disk().addFile("/NEW.KXL", "n", t); });
    gate.close();
    Json answer = answeredAtDeadline(ask, deadline);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(names(answer[0]), (std::vector<std::string>{"/FAST.KXL"}));
    EXPECT_FALSE(answer[0].contains("stale"));
    EXPECT_EQ(answer[1]["serial"], "222");
    EXPECT_EQ(names(answer[1]), (std::vector<std::string>{"/OLD.KXL"}));
    EXPECT_EQ(answer[1]["stale"], true);
    EXPECT_EQ(answer[1]["recording"], nullptr) << "unknown while it is not read";
    Json tree = ask("tree");
    EXPECT_EQ(tree[1]["files"]["."][0]["name"], "OLD.KXL");

    // Requests meanwhile share the one read under way: no more threads, no more commands.
    const std::size_t threads = threadsOfThisProcess();
    const auto commands = slowLink->commands().size();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ask()[1]["stale"], true);
    EXPECT_TRUE(test::eventually([&] { return threadsOfThisProcess() <= threads; }));
    EXPECT_EQ(slowLink->commands().size(), commands);

    // The read goes on: once the meter answers, the next request has its new listing.
    gate.open();
    ASSERT_TRUE(test::eventually([&] {
        Json next = ask();
        return next.size() == 2 && !next[1].contains("stale") &&
               names(next[1]) == std::vector<std::string>{"/OLD.KXL", "/NEW.KXL"};
    }));
    FolderParser::clearCache();
}

// ---- getResults

TEST(GetResults, LatestValuesInEachMetersDisplayUnit) {
    LiveRig rig;
    auto sound = rig.attach("677", "00123");
    auto seismo = rig.attach("683", "4567");
    auto dual = rig.attach("677", "555", true);
    rig.pollSeconds({sound, seismo, dual}, 1);
    const auto storedSound = storedValues(rig, "00123");
    const auto storedSeismo = storedValues(rig, "4567");
    const auto storedDual = storedValues(rig, "555");

    Json answer = rig.run(request("getResults"));
    ASSERT_EQ(answer["Status"], "ok");
    ASSERT_EQ(serialsOf(answer), (std::vector<std::string>{"00123", "4567", "555"}));

    // Sound stays in dB as received, sorted by name; the serial's leading zeros belong to it.
    const Json& s = answer["Response"][0];
    EXPECT_EQ(s["type"], "KX 677");
    EXPECT_EQ(s["measurementMode"], "sound");
    EXPECT_FALSE(s.contains("integration period"));
    auto names = resultNames(s);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    ASSERT_EQ(names.size(), storedSound.size());
    for (const auto& r : s["results"]) {
        EXPECT_EQ(r["value"], storedSound.at(r["name"])) << r["name"];
        EXPECT_EQ(r["unit"], "dB");
        EXPECT_EQ(keysOf(r), (std::vector<std::string>{"name", "value", "unit"}));
    }

    // Vibration: mm/s on a 683, m/s² on a 677.
    for (const auto& [index, unit, stored] :
         {std::tuple{1, "mm/s", &storedSeismo}, std::tuple{2, "m/s\u00b2", &storedDual}}) {
        const Json& v = answer["Response"][index];
        EXPECT_EQ(v["measurementMode"], "vibrations");
        ASSERT_EQ(v["results"].size(), stored->size());
        for (const auto& r : v["results"]) {
            EXPECT_EQ(r["unit"], unit) << r["name"];
            expectConverted(r["value"], stored->at(r["name"]), r["name"]);
        }
    }

    // With "vibrationsDB" set (also as the text "false") every value comes as received, so the
    // conversions above changed nothing in the store.
    for (const Json& flag : {Json(true), Json("false"), Json(1)}) {
        Json db = rig.run(request("getResults", {{"vibrationsDB", flag}}));
        for (const auto& [index, stored] : {std::pair{1, &storedSeismo}, std::pair{2, &storedDual}})
            for (const auto& r : db["Response"][index]["results"]) {
                EXPECT_EQ(r["unit"], "dB") << toJsonText(flag);
                EXPECT_EQ(r["value"], stored->at(r["name"])) << toJsonText(flag);
            }
    }
    EXPECT_EQ(storedValues(rig, "4567"), storedSeismo);
}

TEST(GetResults, ResultsFilterAverageAndDevices) {
    LiveRig rig;
    auto a = rig.attach("677", "00123");
    auto b = rig.attach("677", "4567");
    rig.pollSeconds({a, b}, 1);
    const auto averaged = storedValues(rig, "00123", true);

    struct FilterCase {
        Json results;
        std::vector<std::string> names;
    };
    const std::vector<FilterCase> filters{
        {Json::array({"LAeq", "noSuchResult"}), {"LAeq"}},
        {"LAeq,15m", {"LAeq", "LAeq,15m"}},
        {Json{{"LCpeak", 1}, {"LAF", 2}}, {"LAF", "LCpeak"}},
    };
    for (const auto& f : filters) {
        Json answer = rig.run(request("getResults", {{"results", f.results}, {"devices", {"00123"}}}));
        ASSERT_EQ(answer["Response"].size(), 1u);
        EXPECT_EQ(resultNames(answer["Response"][0]), f.names) << toJsonText(f.results);
    }
    const auto all = resultNames(rig.run(request("getResults", {{"results", Json::array()}}))["Response"][0]);
    EXPECT_GT(all.size(), 10u) << "an empty list filters nothing";

    // Only true and the number 1 ask for the averaged results.
    for (const Json& average : {Json(true), Json(1), Json(1.0)}) {
        Json answer = rig.run(request("getResults", {{"average", average}, {"devices", {123}}}));
        ASSERT_EQ(answer["Response"].size(), 1u) << toJsonText(average);
        const Json& object = answer["Response"][0];
        EXPECT_EQ(object["integration period"], "1s");
        EXPECT_EQ(keysOf(object), (std::vector<std::string>{"serial", "type", "status", "measurement", "measurementMode",
                                                  "integration period", "results"}));
        for (const auto& r : object["results"]) EXPECT_EQ(r["value"], averaged.at(r["name"]));
    }
    for (const Json& plain : {Json("true"), Json(2), Json(false)})
        EXPECT_FALSE(rig.run(request("getResults", {{"average", plain}}))["Response"][0].contains("integration period"))
            << toJsonText(plain);

    struct DeviceCase {
        Json devices;
        std::vector<std::string> serials;
    };
    const std::vector<DeviceCase> devices{
        {Json::array({"4567", "00123", "4567"}), {"00123", "4567"}},
        {Json::array({"99999"}), {}},
        {nullptr, {"00123", "4567"}},
    };
    for (const auto& d : devices)
        EXPECT_EQ(serialsOf(rig.run(request("getResults", {{"devices", d.devices}}))), d.serials) << toJsonText(d.devices);
}

TEST(GetResults, RequestsOfAKindThatCannotSelectFailAtTheFirstMeter) {
    LiveRig rig;
    EXPECT_EQ(rig.run(request("getResults", {{"results", true}}))["Status"], "ok") << "no meter, nothing to filter";
    rig.attach("677", "111");
    for (const Json& params : {Json{{"results", true}}, Json{{"results", 5}}, Json{{"devices", "111"}}}) {
        Json answer = rig.run(request("getResults", params));
        EXPECT_EQ(answer["StatusMessage"], unhandled) << toJsonText(params);
        EXPECT_EQ(answer["Response"], Json::array()) << toJsonText(params);
    }
}

TEST(GetResults, MetersWithoutResultsNeverFailTheAnswer) {
    LiveRig rig;
    rig.attach("677", "111");  // identified, not polled yet: its placeholder
    auto gone = rig.attach("677", "222");
    rig.poll(gone);
    gone->disconnected();
    // Between the loss of its link and its removal the registry still lists it.
    rig.registry.add_device(gone);
    rig.registry.add_device(std::make_shared<test::StationEntry>());
    // A session whose measurements go to another store: nothing stored here under its serial.
    LiveRig elsewhere;
    rig.registry.add_device(elsewhere.attach("677", "333"));

    Json plain = rig.run(request("getResults"));
    EXPECT_EQ(plain["Status"], "ok");
    ASSERT_EQ(serialsOf(plain), (std::vector<std::string>{"111", "222"}));
    EXPECT_EQ(toJsonText(plain["Response"][0]),
              R"({"serial": "111", "type": "KX 677", "status": "ok", "measurement": "stop", )"
              R"("measurementMode": "sound", "results": []})");
    EXPECT_EQ(plain["Response"][1]["status"], "disconnected");
    EXPECT_EQ(plain["Response"][1]["results"], Json::array());

    Json averaged = rig.run(request("getResults", {{"average", true}}));
    EXPECT_EQ(averaged["Status"], "ok");
    ASSERT_EQ(serialsOf(averaged), (std::vector<std::string>{"111", "222"}));
    EXPECT_EQ(toJsonText(averaged["Response"][0]),
              R"({"serial": "111", "type": "KX 677", "status": "ok", "measurement": "stop", )"
              R"("measurementMode": "sound", "integration period": "", "results": []})");
    EXPECT_EQ(averaged["Response"][1]["status"], "disconnected");
}

// The meter's next plain live results carry a reading that is no number in place of the
// first one.
void spoilFirstReading(test::ModelLink& link) {
    std::string command;
    for (const auto& c : link.commands())
        if (c.rfind("#2,", 0) == 0 && c.rfind("#2,a", 0) != 0) command = c;
    ASSERT_FALSE(command.empty()) << "no live results query seen";
    std::string answer = link.withModel([&](test::SimulatedMeterModel& m) { return m.answer(command).bytes; });
    const auto first = answer.find(",1,") + 4;  // after the letter of the first reading
    answer.replace(first, answer.find(',', first) - first, "x");
    link.answerWith(command, answer);
}

TEST(GetResults, AValueThatCannotBeConvertedKeepsWhatTheMeterSent) {
    LiveRig rig;
    auto firstLink = LiveRig::meter("683", "4567");
    auto secondLink = LiveRig::meter("677", "555", true);
    auto first = rig.attach(firstLink, "683");
    auto second = rig.attach(secondLink, "677");
    rig.pollSeconds({first, second}, 1);
    spoilFirstReading(*firstLink);
    spoilFirstReading(*secondLink);
    rig.pollSeconds({first, second}, 1);

    test::LogCapture log;
    Json answer = rig.run(request("getResults"));
    EXPECT_EQ(answer["Status"], "ok");
    ASSERT_EQ(answer["Response"].size(), 2u);
    for (const auto& object : answer["Response"]) {
        const auto stored = storedValues(rig, object["serial"]);
        int notNumbers = 0;
        for (const auto& r : object["results"]) {
            if (r["value"] == "N/A") {
                ++notNumbers;
                EXPECT_EQ(r["unit"], "dB") << r["name"];
            } else {
                // Values before and after it in name order are still converted.
                EXPECT_NE(r["unit"], "dB") << r["name"];
                expectConverted(r["value"], stored.at(r["name"]), r["name"]);
            }
        }
        EXPECT_GE(notNumbers, 1) << object["serial"];
    }
    const auto warnings = log.messages("WARNING");
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Problem converting unit"), 1) << "once per answer";
}

// The answer without a "results" filter is written once per poll and shared; with a filter
// that keeps every result it is built for the request alone. Both must be the same text, in
// every unit and view, and a new poll must give new text.
// A sound meter, a seismograph, a sound meter in vibration mode and one not polled yet.
struct MixedMeters {
    explicit MixedMeters(LiveRig& rig)
        : sound(rig.attach("677", "00123")),
          seismoLink(LiveRig::meter("683", "4567")),
          seismo(rig.attach(seismoLink, "683")),
          dual(rig.attach("677", "555", true)) {
        rig.attach("677", "777");  // a placeholder: nothing polled yet
    }
    std::shared_ptr<Device> sound;
    std::shared_ptr<test::ModelLink> seismoLink;
    std::shared_ptr<Device> seismo;
    std::shared_ptr<Device> dual;
};

// Every name of every meter's results, plain and averaged: a filter that keeps them all.
Json everyResultName(LiveRig& rig) {
    Json names = Json::array();
    for (const Json average : {false, true}) {
        const Json answer = rig.run(request("getResults", {{"average", average}}));
        for (const auto& object : answer["Response"])
            for (const auto& r : object["results"]) names.push_back(r["name"]);
    }
    return names;
}

TEST(GetResults, TextWrittenOncePerPollIsTheTextBuiltPerRequest) {
    LiveRig rig;
    MixedMeters m(rig);
    rig.pollSeconds({m.sound, m.seismo, m.dual}, 1);

    auto expectSameText = [&](const std::string& when) {
        const Json names = everyResultName(rig);
        for (const Json average : {false, true})
            for (const Json db : {false, true}) {
                const std::string what = when + ", average " + toJsonText(average) + ", vibrationsDB " + toJsonText(db);
                const std::string shared = rig.runText(request("getResults", {{"average", average}, {"vibrationsDB", db}}));
                const std::string again = rig.runText(request("getResults", {{"average", average}, {"vibrationsDB", db}}));
                const std::string own = rig.runText(
                    request("getResults", {{"average", average}, {"vibrationsDB", db}, {"results", names}}));
                EXPECT_EQ(shared, own) << what;
                EXPECT_EQ(again, shared) << what;
                EXPECT_EQ(serialsOf(parseJson(shared)), (std::vector<std::string>{"00123", "4567", "555", "777"})) << what;
            }
    };
    expectSameText("first poll");
    // The seismograph's values are converted (mm/s), not shown as the meter sent them.
    EXPECT_NE(rig.run(request("getResults"))["Response"][1]["results"][0]["unit"], "dB");

    const std::string before = rig.runText(request("getResults"));
    spoilFirstReading(*m.seismoLink);
    rig.pollSeconds({m.sound, m.seismo, m.dual}, 1);
    test::LogCapture log;
    const std::string after = rig.runText(request("getResults"));
    EXPECT_NE(after, before) << "a new poll gives new text";
    EXPECT_NE(after.find(R"("value": "N/A")"), std::string::npos);
    for (int i = 0; i < 2; ++i) rig.runText(request("getResults"));
    const auto warnings = log.messages("WARNING");
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Problem converting unit"), 3)
        << "once per answer, from the shared text too";
    expectSameText("second poll, a value that cannot be converted");
}

// Every form of the request without a "results" filter (all meters, a selection, one meter, a
// missing one; plain, averaged, vibrationsDB) gives the text the same request builds for itself
// with a filter that keeps every result, before and after a meter's values change, a meter goes
// away, loses its link or comes: a list kept from an earlier request never answers for a later
// state of the meters.
TEST(GetResults, EveryFormAnswersTheMetersAsTheyStandNow) {
    LiveRig rig;
    MixedMeters m(rig);
    auto gone = rig.attach("677", "222");
    rig.poll(gone);
    gone->disconnected();
    rig.registry.add_device(gone);  // between the loss of its link and its removal
    rig.registry.add_device(std::make_shared<test::StationEntry>());
    LiveRig elsewhere;  // a session whose measurements go to another store
    rig.registry.add_device(elsewhere.attach("677", "333"));
    rig.pollSeconds({m.sound, m.seismo, m.dual}, 1);

    const std::vector<Json> selections{nullptr,
                                       Json::array(),
                                       Json::array({"4567"}),
                                       Json::array({555}),
                                       Json::array({"99999"}),
                                       Json::array({"555", "00123", "777", "222", "333"})};
    auto expectAsBuiltNow = [&](const std::string& when) {
        const Json names = everyResultName(rig);
        for (const auto& devices : selections)
            for (const Json average : {false, true})
                for (const Json db : {false, true}) {
                    Json params{{"average", average}, {"vibrationsDB", db}};
                    if (!devices.is_null()) params["devices"] = devices;
                    const std::string what = when + ": " + toJsonText(params);
                    const std::string first = rig.runText(request("getResults", params));
                    const std::string again = rig.runText(request("getResults", params));
                    params["results"] = names;
                    const std::string built = rig.runText(request("getResults", params));
                    EXPECT_EQ(first, built) << what;
                    EXPECT_EQ(again, built) << what;
                }
    };
    auto serialsNow = [&] { return serialsOf(rig.run(request("getResults"))); };

    expectAsBuiltNow("first poll");
    EXPECT_EQ(serialsNow(), (std::vector<std::string>{"00123", "4567", "555", "777", "222"}));

    // New values of one meter, the registry as it was.
    const std::string before = rig.runText(request("getResults"));
    spoilFirstReading(*m.seismoLink);
    rig.poll(m.seismo);
    const std::string after = rig.runText(request("getResults"));
    EXPECT_NE(after, before) << "the second answer shows the new values";
    EXPECT_NE(after.find(R"("value": "N/A")"), std::string::npos);
    expectAsBuiltNow("new values of one meter");

    // A meter goes away, the store as it was.
    rig.registry.discard(*m.dual);
    EXPECT_EQ(serialsNow(), (std::vector<std::string>{"00123", "4567", "777", "222"}));
    expectAsBuiltNow("a meter gone");

    // A meter loses its link: its marker, then its removal.
    m.sound->disconnected();
    rig.registry.add_device(m.sound);
    Json lost = rig.run(request("getResults"));
    ASSERT_EQ(serialsOf(lost), (std::vector<std::string>{"4567", "777", "222", "00123"}));
    EXPECT_EQ(lost["Response"][3]["status"], "disconnected");
    expectAsBuiltNow("a meter disconnected");

    // A meter comes, nothing stored for it yet; then its first poll.
    auto late = rig.attach("677", "888");
    EXPECT_EQ(serialsNow(), (std::vector<std::string>{"4567", "777", "222", "00123", "888"}));
    rig.poll(late);
    EXPECT_FALSE(rig.run(request("getResults"))["Response"][4]["results"].empty());
    expectAsBuiltNow("a meter come");
}

// The meters of a list kept for many requests are still noted as used by each request that
// comes after the calculator's window has run out.
TEST(GetResults, AKeptListStillNotesItsMetersAsUsed) {
    LiveRig rig;
    auto meter = rig.attach("677", "00123");
    rig.attach("677", "777");  // a placeholder: noted too
    rig.pollSeconds({meter}, 1);
    rig.runText(request("getResults"));
    EXPECT_TRUE(rig.noted("00123") && rig.noted("777"));
    for (int round = 0; round < 2; ++round) {
        rig.clock.advance(DownloadStepCalculator::recentUseSeconds + 1);
        ASSERT_FALSE(rig.noted("00123")) << round;
        rig.runText(request("getResults"));
        EXPECT_TRUE(rig.noted("00123") && rig.noted("777")) << round;
    }
}

// Requests from several threads while the meters are polled: each gets a whole answer of every
// meter, and once the polls end the answer is the latest one.
TEST(GetResults, RequestsFromManyThreadsWhileMetersArePolled) {
    LiveRig rig;
    MixedMeters m(rig);
    rig.pollSeconds({m.sound, m.seismo, m.dual}, 1);
    const std::vector<std::string> serials{"00123", "4567", "555", "777"};
    ASSERT_EQ(serialsOf(rig.run(request("getResults"))), serials);
    std::atomic<bool> polling{true};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&, t] {
            const Json params{{"average", t % 2 == 1}};
            do {
                if (serialsOf(rig.run(request("getResults", params))) != serials) ++wrong;
            } while (polling);
        });
    spoilFirstReading(*m.seismoLink);
    rig.pollSeconds({m.sound, m.seismo, m.dual}, 3);
    polling = false;
    for (auto& c : clients) c.join();
    EXPECT_EQ(wrong.load(), 0);
    Json params{{"results", everyResultName(rig)}};
    EXPECT_EQ(rig.runText(request("getResults")), rig.runText(request("getResults", params)));
}

// An entry that left the registry is not kept alive by the list kept for the requests before.
TEST(GetResults, AKeptListHoldsNoEntryThatLeft) {
    LiveRig rig;
    auto meter = rig.attach("677", "00123");
    rig.pollSeconds({meter}, 1);
    auto station = std::make_shared<test::StationEntry>();
    rig.registry.add_device(station);
    const std::weak_ptr<disConnectable> left = station;
    for (const Json average : {false, true}) rig.runText(request("getResults", {{"average", average}}));
    rig.registry.remove_device(station);
    station.reset();
    EXPECT_TRUE(left.expired());
    EXPECT_EQ(serialsOf(rig.run(request("getResults"))), (std::vector<std::string>{"00123"}));
}

// ---- getSpectrumResults

TEST(GetSpectrumResults, BandsInBandOrderInEachMetersDisplayUnit) {
    LiveRig rig;
    auto sound = rig.attach("677", "00123");
    auto seismo = rig.attach("683", "4567");
    auto dual = rig.attach("677", "555", true);
    rig.registry.add_device(std::make_shared<test::StationEntry>());
    rig.pollSeconds({sound, seismo, dual}, 1);

    Json answer = rig.run(request("getSpectrumResults", {{"results", {"1.0k"}}, {"average", true}}));
    ASSERT_EQ(answer["Status"], "ok");
    ASSERT_EQ(serialsOf(answer), (std::vector<std::string>{"00123", "4567", "555"}));

    const Json& s = answer["Response"][0];
    EXPECT_EQ(keysOf(s), (std::vector<std::string>{"serial", "type", "status", "measurement", "measurementMode",
                                              "resultType", "resultLabel", "results"}));
    EXPECT_EQ(s["resultType"], "1/3 Octave");
    const auto labels = resultNames(s);
    ASSERT_GE(labels.size(), 4u) << "\"results\" and \"average\" change nothing";
    EXPECT_EQ(labels.front(), "8.0");
    EXPECT_NE(std::find(labels.begin(), labels.end(), "1.0k"), labels.end());
    EXPECT_EQ(std::vector<std::string>(labels.end() - 3, labels.end()),
              (std::vector<std::string>{"Total A", "Total C", "Total Z"}));
    ResultMap stored = rig.latest("00123")->get_spectrum();
    ASSERT_EQ(stored.results.size(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(s["results"][i]["value"], stored.results[i]->value) << labels[i];
        EXPECT_EQ(s["results"][i]["unit"], "dB");
    }

    const Json& v = answer["Response"][1];
    EXPECT_EQ(v["resultLabel"], "RMS");
    ResultMap storedSeismo = rig.latest("4567")->get_spectrum();
    ASSERT_EQ(v["results"].size(), storedSeismo.results.size());
    for (std::size_t i = 0; i < storedSeismo.results.size(); ++i) {
        const Json& band = v["results"][i];
        EXPECT_EQ(band["unit"], "mm/s");
        ASSERT_EQ(band["value"].size(), 3u) << band["name"];
        for (std::size_t axis = 0; axis < 3; ++axis)
            expectConverted(band["value"][axis], storedSeismo.results[i]->value[axis], band["name"]);
    }
    for (const auto& band : answer["Response"][2]["results"]) EXPECT_EQ(band["unit"], "m/s\u00b2");

    // In dB as received, again and again: no request converts what another reads.
    for (int repeat = 0; repeat < 2; ++repeat) {
        Json db = rig.run(request("getSpectrumResults", {{"vibrationsDB", true}, {"devices", {"4567"}}}));
        for (std::size_t i = 0; i < storedSeismo.results.size(); ++i) {
            EXPECT_EQ(db["Response"][0]["results"][i]["value"], storedSeismo.results[i]->value);
            EXPECT_EQ(db["Response"][0]["results"][i]["unit"], "dB");
        }
    }
    EXPECT_TRUE(rig.noted("00123"));
}

TEST(GetSpectrumResults, FftLabelOfTheSeismograph) {
    LiveRig rig;
    test::SimulatedMeterSettings s;
    s.type = "683";
    s.serial = "4567";
    s.spectrumType = "6";
    auto d = rig.attach(std::make_shared<test::ModelLink>(s), "683");
    rig.poll(d);
    Json answer = rig.run(request("getSpectrumResults"));
    ASSERT_EQ(answer["Response"].size(), 1u);
    EXPECT_EQ(answer["Response"][0]["resultLabel"], "FFT");
    EXPECT_EQ(answer["Response"][0]["resultType"], "FFT");
}

TEST(GetSpectrumResults, MetersWithoutASpectrumAreLeftOut) {
    LiveRig rig;
    auto polled = rig.attach("677", "111");
    rig.attach("677", "222");  // placeholder only
    auto quiet = LiveRig::meter("677", "333");
    quiet->answerWith("#3", std::nullopt);  // no answer to the spectrum query: a poll without spectrum
    auto noSpectrum = rig.attach(quiet, "677");
    LiveRig elsewhere;
    rig.registry.add_device(elsewhere.attach("677", "444"));
    rig.registry.add_device(std::make_shared<test::StationEntry>());
    rig.pollSeconds({polled, noSpectrum}, 1);
    ASSERT_NE(rig.latest("333"), nullptr);

    Json answer = rig.run(request("getSpectrumResults"));
    EXPECT_EQ(answer["Status"], "ok");
    EXPECT_EQ(serialsOf(answer), (std::vector<std::string>{"111"}));
    EXPECT_TRUE(rig.noted("222"));
    EXPECT_FALSE(rig.noted("444")) << "nothing was read for it";
}

}  // namespace
}  // namespace tavrix
