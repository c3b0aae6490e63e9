// "getResultsHistory" and "getSpectrumHistory" on the per-second history of simulated meters.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "LiveActionRig.h"
#include "Measurement/ConvertableValue.h"
#include "Measurement/HistoryBuffer.h"
#include "foundation/JsonTextLength.h"

namespace tavrix {
namespace {

using test::keysOf;
using test::LiveRig;
using test::request;
using test::unhandled;
using test::resultNames;
using test::resultsByName;
using test::serialsOf;

// The stored value of a live result, as the meter sent it.
Json storedResult(LiveRig& rig, const std::string& serial, const std::string& name) {
    for (const auto& v : rig.latest(serial)->get().results)
        if (v->name == name) return v->value;
    return "missing";
}

// The stored spectrum band of the meter's latest poll, as the meter sent it.
Json storedBand(LiveRig& rig, const std::string& serial, const std::string& label) {
    for (const auto& v : rig.latest(serial)->get_spectrum().results)
        if (v->name == label) return v->value;
    return "missing";
}

// The answer as a client reads it: its text parsed (answers may carry pre-written text).
Json asClient(LiveRig& rig, const Json& command) { return parseJson(toJsonText(rig.run(command))); }

// ---- getResultsHistory

TEST(GetResultsHistory, OneValuePerSecondThenTrailingNullsAfterTheMeterHangsUp) {
    LiveRig rig;
    auto sound = rig.attach("677", "00123");
    auto seismo = rig.attach("683", "4567");
    const double t0 = rig.clock();
    rig.pollSeconds({sound, seismo}, 30);
    rig.clock.set(t0 + 29.5);

    Json answer = asClient(rig, request("getResultsHistory", {{"period", 60}, {"results", {"LAeq", "Max X"}}}));
    ASSERT_EQ(answer["Status"], "ok");
    ASSERT_EQ(serialsOf(answer), (std::vector<std::string>{"00123", "4567"}));
    const Json& s = answer["Response"][0];
    EXPECT_EQ(keysOf(s), (std::vector<std::string>{"serial", "type", "status", "timestamp", "results"}));
    EXPECT_EQ(s["type"], "KX 677");
    EXPECT_EQ(s["status"], "ok");
    EXPECT_EQ(s["timestamp"], static_cast<long long>(t0 + 29) * 1000);
    ASSERT_EQ(resultNames(s), (std::vector<std::string>{"LAeq"}));
    const Json& laeq = s["results"][0];
    EXPECT_EQ(keysOf(laeq), (std::vector<std::string>{"name", "values", "unit"}));
    EXPECT_EQ(laeq["unit"], "dB");
    ASSERT_EQ(laeq["values"].size(), 30u) << "one value per polled second";
    EXPECT_EQ(laeq["values"].back(), storedResult(rig, "00123", "LAeq"));
    for (const auto& v : laeq["values"]) EXPECT_TRUE(v.is_number());

    const Json& maxX = answer["Response"][1]["results"][0];
    EXPECT_EQ(maxX["name"], "Max X");
    EXPECT_EQ(maxX["unit"], "mm/s");
    const double db = storedResult(rig, "4567", "Max X").get<double>();
    const double expected = std::pow(10.0, db / 20.0 - 6.0);
    EXPECT_NEAR(maxX["values"].back().get<double>(), expected, expected * 0.06);
    EXPECT_TRUE(rig.noted("00123"));

    // The meter hangs up; 20.5 s later its last 20 seconds are unknown.
    sound->disconnected();
    rig.clock.set(t0 + 29 + 20.5);
    Json later = asClient(rig, request("getResultsHistory", {{"period", 60}, {"results", {"LAeq"}}}));
    ASSERT_EQ(serialsOf(later), (std::vector<std::string>{"00123"})) << "known to the history, connected or not";
    const Json& values = later["Response"][0]["results"][0]["values"];
    ASSERT_EQ(values.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(values[i].is_null(), i >= 30) << i;
    EXPECT_EQ(later["Response"][0]["results"][0]["unit"], "dB");
    EXPECT_EQ(later["Response"][0]["timestamp"], static_cast<long long>(t0 + 29) * 1000);

    // Only connected meters can be named.
    for (const auto& [devices, serials] :
         {std::pair{Json::array({"00123"}), std::vector<std::string>{}},
          std::pair{Json::array({4567, "00123"}), std::vector<std::string>{"4567"}}})
        EXPECT_EQ(serialsOf(asClient(rig, request("getResultsHistory", {{"devices", devices}, {"period", 60}}))), serials)
            << toJsonText(devices);
}

TEST(GetResultsHistory, PeriodRule) {
    LiveRig rig;
    auto meter = rig.attach("677", "111");
    const double t0 = rig.clock();
    rig.pollSeconds({meter}, 10);
    rig.clock.set(t0 + 9.5);

    struct Case {
        Json params;
        int values;  // -1: no entry
    };
    const std::vector<Case> cases{
        {Json::object(), 10},       {{{"period", "3"}}, 3},    {{{"period", 2.9}}, 2},
        {{{"period", true}}, 1},    {{{"period", nullptr}}, 10}, {{{"period", "5.5"}}, 10},
        {{{"period", 0}}, -1},      {{{"period", -5}}, -1},    {{{"period", "-5"}}, -1},
    };
    for (const auto& c : cases) {
        Json answer = asClient(rig, request("getResultsHistory", c.params));
        EXPECT_EQ(answer["Status"], "ok") << toJsonText(c.params);
        if (c.values < 0) {
            EXPECT_EQ(answer["Response"], Json::array()) << toJsonText(c.params);
            continue;
        }
        ASSERT_EQ(answer["Response"].size(), 1u) << toJsonText(c.params);
        for (const auto& column : answer["Response"][0]["results"])
            EXPECT_EQ(column["values"].size(), static_cast<std::size_t>(c.values)) << toJsonText(c.params);
    }
}

TEST(GetResultsHistory, ResultsAverageAndUnits) {
    LiveRig rig;
    auto sound = rig.attach("677", "111");
    auto seismo = rig.attach("683", "4567");
    auto dual = rig.attach("677", "555", true);
    const double t0 = rig.clock();
    rig.pollSeconds({sound, seismo, dual}, 3);
    rig.clock.set(t0 + 2.5);

    const auto all = resultNames(asClient(rig, request("getResultsHistory", {{"devices", {"111"}}}))["Response"][0]);
    ASSERT_GT(all.size(), 3u);
    // The history's column order, whatever the order of the request.
    std::vector<std::string> two;
    for (const auto& n : all)
        if (n == "LCpeak" || n == "LAeq") two.push_back(n);
    struct Case {
        Json results;
        std::vector<std::string> names;  // empty: no entry
    };
    const std::vector<Case> cases{
        {Json::array({"LCpeak", "LAeq", "noSuchResult"}), two},
        {"LAeq", {"LAeq"}},
        {Json::array({"noSuchResult"}), {}},
    };
    for (const auto& c : cases) {
        Json answer = asClient(rig, request("getResultsHistory", {{"devices", {"111"}}, {"results", c.results}}));
        if (c.names.empty()) {
            EXPECT_EQ(answer["Response"], Json::array()) << toJsonText(c.results);
        } else {
            ASSERT_EQ(answer["Response"].size(), 1u) << toJsonText(c.results);
            EXPECT_EQ(resultNames(answer["Response"][0]), c.names) << toJsonText(c.results);
        }
    }

    // Only true itself asks for the averaged columns: "LAeq,15m" is no averaged result.
    auto names = [&](const Json& average) {
        return resultNames(asClient(rig, request("getResultsHistory", {{"devices", {"111"}}, {"average", average}}))["Response"][0]);
    };
    const auto averaged = names(true);
    EXPECT_EQ(std::count(averaged.begin(), averaged.end(), "LAeq,15m"), 0);
    EXPECT_NE(std::count(averaged.begin(), averaged.end(), "LAeq"), 0);
    EXPECT_EQ(names(1), all);
    EXPECT_EQ(names("true"), all);

    // Units: m/s² on a 677 in vibration mode, mm/s on a 683, dB as stored when asked.
    for (const auto& [serial, params, unit] :
         {std::tuple{"555", Json::object(), "m/s\u00b2"}, std::tuple{"4567", Json::object(), "mm/s"},
          std::tuple{"4567", Json{{"vibrationsDB", "false"}}, "dB"}}) {
        Json p = params;
        p["devices"] = {serial};
        p["results"] = {"RMS Y"};
        Json answer = asClient(rig, request("getResultsHistory", p));
        ASSERT_EQ(answer["Response"].size(), 1u) << serial;
        const Json& column = answer["Response"][0]["results"][0];
        EXPECT_EQ(column["unit"], unit) << serial << toJsonText(params);
        if (std::string(unit) == "dB") {
            EXPECT_EQ(column["values"].back(), storedResult(rig, serial, "RMS Y"));
        }
    }

    for (const Json& params : {Json{{"results", 5}}, Json{{"results", true}}, Json{{"devices", "111"}}}) {
        Json answer = asClient(rig, request("getResultsHistory", params));
        EXPECT_EQ(answer["StatusMessage"], unhandled) << toJsonText(params);
    }
}

// The answer of a window as a tree of values, sample by sample, as the text writer must give it.
Json entryAsTree(const BufferWindow& window, const LiveAction::NameFilter& filter, bool average, bool vibrationsDB) {
    if (window.is_empty()) return nullptr;
    const auto& columns = average ? window.avg_cols : window.result_cols;
    const auto& data = average ? window.avg_data : window.result_data;
    const auto& units = average ? window.avg_units : window.result_units;
    std::vector<std::string> kept;
    for (const auto& column : columns)
        if (filter.keeps(column)) kept.push_back(column);
    if (kept.empty()) return nullptr;
    const std::string target = LiveAction::displayUnit(window.context_type, window.device_type, vibrationsDB);
    ConvertableValue number("", 0.0, "dB");
    Json results = Json::array();
    for (const auto& column : kept) {
        auto unitAt = units.find(column);
        Json unit = nullptr;
        Json values = LiveAction::convertSamples(data.at(column), unitAt == units.end() ? "dB" : unitAt->second,
                                                 target, number, unit);
        results.push_back(Json{{"name", column}, {"values", std::move(values)}, {"unit", std::move(unit)}});
    }
    Json entry = window.header;
    entry.erase("measurement");
    entry.erase("measurementMode");
    if (window.last_real_ts) entry["timestamp"] = static_cast<long long>(std::trunc(*window.last_real_ts * 1000.0));
    entry["results"] = std::move(results);
    return entry;
}

TEST(GetResultsHistory, WrittenTextIsTheTextOfTheValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto one = [](std::string name, std::string unit, double x) { return HistoryEntry{std::move(name), std::move(unit), false, {x}}; };
    // Per second: whole levels, short decimals, wide decimals, single and double floats,
    // levels no conversion can take, units other than dB, axes, names to escape; gaps as NaN.
    auto second = [&](int i) {
        HistorySample s;
        s.header = Json{{"serial", "4567"}, {"measurement", "x"}, {"timestamp", 1}, {"type", "KX \u00b5"},
                        {"measurementMode", 2}, {"status", "ok"}};
        const double f32 = static_cast<double>(0.1f * static_cast<float>(i + 1));
        const std::vector<double> wide{0.1 + 0.2, 1e300, -1e-300, 123456789.123, 1e16, 1e-05};
        const std::vector<double> odd{7000.0, -7000.0, inf, -inf, 49.6, -0.0};
        s.results = {one("LAeq", "dB", 40 + i % 7),
                     one("LCpeak", "dB", i % 4 == 1 ? nan : 49.62 + i * 0.01),
                     one("Big", "dB", 123456.7 + i),
                     one("F32", "dB", f32),
                     one("F64", "dB", wide[static_cast<std::size_t>(i) % wide.size()]),
                     one("Odd", "dB", odd[static_cast<std::size_t>(i) % odd.size()]),
                     one("Fail", "dB", i % 2 ? 9000.0 : nan),
                     one("Vel", "mm/s", 0.25 * i),
                     one("Pct", "%", 12.5),
                     one("N\u00e4me \"q\"", "m/s\u00b2", -1.5 * i),
                     HistoryEntry{"Max", "dB", true, {80.1 + i, i % 3 ? 70.0 : nan, 0.5}}};
        s.averaged = {one("LAeq", "dB", 50.5 - i), one("Max X", "dB", 60.0 + 0.001 * i)};
        return s;
    };
    struct Case {
        MeasurementType kind;
        std::string type;
        Json results;
        bool average;
        bool vibrationsDB;
        int period;
    };
    const std::vector<Case> cases{
        {MeasurementType::VIBRATION, "683", nullptr, false, false, 3600},
        {MeasurementType::VIBRATION, "683", nullptr, true, false, 3600},
        {MeasurementType::VIBRATION, "677", nullptr, false, false, 7},
        {MeasurementType::VIBRATION, "683", nullptr, false, true, 3600},
        {MeasurementType::SOUND, "677", nullptr, false, false, 3600},
        {MeasurementType::SOUND, "677", nullptr, true, true, 4},
        {MeasurementType::VIBRATION, "683", Json::array({"Odd", "Fail", "noSuch"}), false, false, 3600},
        {MeasurementType::VIBRATION, "683", "LAeq LCpeak [X] Max", false, false, 3600},
        {MeasurementType::VIBRATION, "683", Json{{"Max X", 1}}, true, false, 3600},
        {MeasurementType::VIBRATION, "683", Json::array({"noSuch"}), false, false, 3600},
        {MeasurementType::SOUND, "677", nullptr, false, false, 0},
    };
    for (const auto& c : cases) {
        // A small ring that has wrapped, a stored gap, a second without numbers, a trailing gap.
        DeviceBuffer buffer(8, 3600, [] { return 0.0; });
        double ts = 1000.0;
        for (int i = 0; i < 13; ++i, ++ts) {
            if (i == 9) {
                buffer.append_none(ts);
                continue;
            }
            HistorySample s = second(i);
            s.contextType = c.kind;
            s.deviceType = c.type;
            if (i == 11) s.results.clear();
            buffer.appendSample(s, ts);
        }
        const double now = ts + 2.5;
        const std::string label = toJsonText(Json{{"type", c.type}, {"results", c.results}, {"average", c.average},
                                                  {"vibrationsDB", c.vibrationsDB}, {"period", c.period}});
        const LiveAction::NameFilter filter(c.results);
        const Json expected = entryAsTree(*buffer.get_window(c.period, now), filter, c.average, c.vibrationsDB);
        const Json written = getHistoricalResultsAction::historyEntry(
            *buffer.get_columns(c.period, c.average ? ColumnWindow::Group::averaged : ColumnWindow::Group::results, now),
            filter, c.vibrationsDB);
        EXPECT_EQ(toJsonText(written), toJsonText(expected)) << label;
        EXPECT_EQ(jsonTextLength(written), toJsonText(expected).size()) << label;
    }
}

TEST(GetResultsHistory, NumbersAreWrittenAsTheWriterWritesFloats) {
    std::vector<double> numbers{0.0, -0.0, 45.0, -45.0, 0.1, 0.3, 49.62, -3.5, 1e-4, 0.00012, 1e-05, 5e-324,
                                1e15, 999999999999999.9, 99999999999999.99, 1e16, 123456789012345.6,
                                std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                                0.1 + 0.2, static_cast<double>(0.1f), 2.9999999999999996};
    std::mt19937_64 random(24);
    for (int i = 0; i < 50000; ++i) {
        // Short decimals of every size and sign, their neighbours, floats, and any bits at all.
        const int places = static_cast<int>(random() % 8);
        const auto code = static_cast<std::int64_t>(random() % 10000000000000000ULL) / static_cast<std::int64_t>(std::pow(10.0, static_cast<double>(random() % 16)));
        const double decimal = (random() % 2 ? -1.0 : 1.0) * static_cast<double>(code) / std::pow(10.0, places);
        numbers.push_back(decimal);
        numbers.push_back(std::nextafter(decimal, 1e300));
        numbers.push_back(static_cast<double>(static_cast<float>(decimal)));
        numbers.push_back(std::bit_cast<double>(random()));
    }
    for (double x : numbers) {
        std::string text;
        appendHistoryNumber(text, x);
        ASSERT_EQ(text, toJsonText(Json(x))) << std::bit_cast<std::uint64_t>(x);
    }
}

// ---- getSpectrumHistory

TEST(GetSpectrumHistory, EveryBandOfEachConnectedMeter) {
    LiveRig rig;
    auto sound = rig.attach("677", "111");
    auto seismo = rig.attach("683", "4567");
    auto gone = rig.attach("677", "999");
    rig.registry.add_device(std::make_shared<test::StationEntry>());
    const double t0 = rig.clock();
    rig.pollSeconds({sound, seismo, gone}, 3);
    gone->disconnected();
    rig.clock.set(t0 + 2.5);

    Json answer = rig.run(request("getSpectrumHistory"));
    ASSERT_EQ(answer["Status"], "ok");
    ASSERT_EQ(serialsOf(answer), (std::vector<std::string>{"111", "4567"})) << "connected meters only";

    const Json& s = answer["Response"][0];
    EXPECT_EQ(keysOf(s), (std::vector<std::string>{"serial", "type", "status", "timestamp", "results"}));
    EXPECT_EQ(s["timestamp"], static_cast<long long>(t0 + 2) * 1000);
    std::vector<std::string> liveLabels;
    for (const auto& v : rig.latest("111")->get_spectrum().results) liveLabels.push_back(v->name);
    EXPECT_EQ(resultNames(s), liveLabels) << "band order";
    for (const auto& band : s["results"]) {
        EXPECT_EQ(band["unit"], "dB");
        ASSERT_EQ(band["values"].size(), 3u);
        EXPECT_TRUE(band["values"][2].is_number()) << band["name"];
    }
    EXPECT_EQ(resultsByName(s).at("1.0k")["values"][2], storedBand(rig, "111", "1.0k"));

    const Json& v = answer["Response"][1];
    for (const auto& band : v["results"]) {
        EXPECT_EQ(band["unit"], "mm/s");
        ASSERT_EQ(band["values"][2].size(), 3u) << band["name"];
    }
    const Json received = storedBand(rig, "4567", "2.0");
    const double expected = std::pow(10.0, received[1].get<double>() / 20.0 - 6.0);
    EXPECT_NEAR(resultsByName(v).at("2.0")["values"][2][1].get<double>(), expected, expected * 0.06);

    EXPECT_EQ(rig.run(request("getSpectrumHistory", {{"period", 0}}))["Response"], Json::array());
}

TEST(GetSpectrumHistory, BandsAndSingleAxesByName) {
    LiveRig rig;
    auto seismo = rig.attach("683", "4567");
    auto sound = rig.attach("677", "111");
    const double t0 = rig.clock();
    // The simulated meter's values move between polls: keep each second's bands.
    Json band10 = Json::array(), band20 = Json::array(), band125 = Json::array();
    for (int second = 0; second < 2; ++second) {
        rig.pollSeconds({seismo, sound}, 1);
        band10.push_back(storedBand(rig, "4567", "1.0"));
        band20.push_back(storedBand(rig, "4567", "2.0"));
        band125.push_back(storedBand(rig, "4567", "1.25"));
    }
    rig.clock.set(t0 + 1.5);
    auto axis = [](const Json& seconds, int a) { return Json::array({seconds[0][a], seconds[1][a]}); };

    Json answer = rig.run(request(
        "getSpectrumHistory",
        {{"devices", {"4567"}},
         {"vibrationsDB", true},
         {"results", {"2.0", "[Z] 1.0", "[x]1.25", "[X] 1.0", "[X]   1.25", "2.0", " [X] 1.0", "[W] 1.0", "1.0K", "[XY] 1.0"}}}));
    ASSERT_EQ(answer["Status"], "ok");
    ASSERT_EQ(answer["Response"].size(), 1u);
    const Json& entry = answer["Response"][0];
    // Band order of the history; within a band the order of the request; each name once.
    EXPECT_EQ(resultNames(entry), (std::vector<std::string>{"[Z] 1.0", "[X] 1.0", "[x]1.25", "[X]   1.25", "2.0"}));
    auto byName = resultsByName(entry);
    for (const auto& [name, expected] :
         {std::pair{"[Z] 1.0", axis(band10, 2)}, std::pair{"[X] 1.0", axis(band10, 0)},
          std::pair{"[x]1.25", axis(band125, 0)}, std::pair{"[X]   1.25", axis(band125, 0)}}) {
        EXPECT_EQ(byName.at(name)["values"], expected) << name;
        EXPECT_EQ(byName.at(name)["unit"], "dB");
    }
    EXPECT_EQ(byName.at("2.0")["values"], band20);

    // An axis of a band without axes is unknown in every second; the unit is still the meter's.
    Json soundAxis = rig.run(request("getSpectrumHistory", {{"devices", {"111"}}, {"results", {"[X] 1.0k", "1.0k"}}}));
    ASSERT_EQ(soundAxis["Response"].size(), 1u);
    auto soundByName = resultsByName(soundAxis["Response"][0]);
    EXPECT_EQ(soundByName.at("[X] 1.0k")["values"], Json::array({nullptr, nullptr}));
    EXPECT_EQ(soundByName.at("[X] 1.0k")["unit"], "dB");
    EXPECT_EQ(soundByName.at("1.0k")["values"][1], storedBand(rig, "111", "1.0k"));

    // A text is taken as its characters, an object as its keys.
    EXPECT_EQ(rig.run(request("getSpectrumHistory", {{"devices", {"111"}}, {"results", "1.0k"}}))["Response"],
              Json::array());
    Json keys = rig.run(request("getSpectrumHistory", {{"devices", {"111"}}, {"results", {{"1.0k", 0}}}}));
    EXPECT_EQ(resultNames(keys["Response"][0]), (std::vector<std::string>{"1.0k"}));
    for (const Json& bad : {Json(5), Json(true), Json::array({5})}) {
        Json failed = rig.run(request("getSpectrumHistory", {{"results", bad}}));
        EXPECT_EQ(failed["StatusMessage"], unhandled) << toJsonText(bad);
        EXPECT_EQ(failed["Response"], Json::array());
    }
}

TEST(GetSpectrumHistory, StoredGapsAndTrailingSeconds) {
    LiveRig rig;
    auto seismo = rig.attach("683", "4567");
    const double t0 = rig.clock();
    rig.pollSeconds({seismo}, 3);
    // Away for a while: its next second fills the gap with stored empty seconds.
    rig.store().disconnected("4567");
    rig.clock.set(t0 + 6);
    rig.poll(seismo);
    rig.clock.set(t0 + 9.5);

    Json answer = rig.run(request("getSpectrumHistory", {{"period", 20}, {"results", {"2.0", "[Y] 2.0"}}}));
    ASSERT_EQ(answer["Response"].size(), 1u);
    auto byName = resultsByName(answer["Response"][0]);
    const Json& whole = byName.at("2.0")["values"];
    const Json& axis = byName.at("[Y] 2.0")["values"];
    ASSERT_EQ(whole.size(), axis.size());
    ASSERT_GE(whole.size(), 8u);
    const std::size_t n = whole.size();

    const Json emptyBand = Json::array({nullptr, nullptr, nullptr});
    // Three polled seconds, stored empty seconds, the returning second, three trailing seconds.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(whole[i][0].is_number()) << i;
    for (std::size_t i = 3; i + 4 < n; ++i) {
        EXPECT_EQ(whole[i], emptyBand) << i;
        EXPECT_TRUE(axis[i].is_null()) << i;
    }
    EXPECT_TRUE(whole[n - 4][0].is_number());
    for (std::size_t i = n - 3; i < n; ++i) {
        EXPECT_TRUE(whole[i].is_null()) << "nothing known after the newest slot, not even the axes";
        EXPECT_TRUE(axis[i].is_null());
    }
    EXPECT_EQ(byName.at("2.0")["unit"], "mm/s");

    // A window of trailing seconds only: no header, no unit, but the time of the last sample.
    rig.clock.set(t0 + 100);
    Json late = rig.run(request("getSpectrumHistory", {{"period", 5}, {"results", {"2.0"}}}));
    ASSERT_EQ(late["Response"].size(), 1u);
    EXPECT_EQ(toJsonText(late["Response"][0]),
              R"({"timestamp": )" + std::to_string(static_cast<long long>(t0 + 6) * 1000) +
                  R"(, "results": [{"name": "2.0", "values": [null, null, null, null, null], "unit": null}]})");
}

}  // namespace
}  // namespace tavrix
