/*
 * Takes history samples through the stored form and back, and pins that form down. Fixture polls
 * become measurements, HistorySample::of or readInto turns these into samples, and
 * HistoryCodec::encode turns samples into bytes. decode has three outcomes, each covered here: a
 * sample, an empty optional for the form that encodeNone writes, or a std::runtime_error with a
 * text. The bytes themselves are compared with those of the JSON library, so a change that still
 * round-trips but writes other bytes fails too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "HistoryFixtures.h"
#include "Measurement/HistoryBuffer.h"
#include "Measurement/HistoryCodec.h"

namespace tavrix {
namespace {

using test::PollData;
using test::cbor;

// The fill constructor of std::string repeats a single character only. The map case in the refusal
// test repeats a piece of three bytes 100000 times, which makes 300000 bytes.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// What the history records of a measurement and of its stored form must be the same.
TEST(HistoryCodec, StoredMeasurementRecordsTheSameInTheHistory) {
    PollData sound = test::soundPoll();
    PollData vibration = test::vibrationPoll();
    PollData bare;  // no values at all

    // The bare poll takes the path with no entries through the codec and the buffer. There the
    // loops over the names may have nothing to do, and the comparisons of header, types and
    // columns carry the check.
    for (const auto* poll : {&sound, &vibration, &bare}) {
        Measurement m = test::buildMeasurement(*poll);
        auto sample = HistorySample::of(m);
        auto back = HistoryCodec::decode(HistoryCodec::encode(sample));
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == sample) << poll->serial;

        // One buffer takes the measurement itself, the other the sample that went through bytes.
        // Both get the same time, 5.0, and are asked for the same window, so a difference below
        // can only come from the way the data was recorded.
        DeviceBuffer direct, replayed;
        direct.append(m, 5.0);
        replayed.appendSample(*back, 5.0);
        auto a = direct.get_window(1, 5.0), b = replayed.get_window(1, 5.0);
        EXPECT_EQ(a->header, b->header);
        EXPECT_EQ(a->context_type, b->context_type);
        EXPECT_EQ(a->device_type, b->device_type);
        EXPECT_EQ(a->result_cols, b->result_cols);
        EXPECT_EQ(a->avg_cols, b->avg_cols);
        EXPECT_EQ(a->spectrum_cols, b->spectrum_cols);
        EXPECT_EQ(a->result_units, b->result_units);
        EXPECT_EQ(a->spectrum_units, b->spectrum_units);
        // at() throws when the replayed window lacks a name that the direct one has, and that
        // fails the test as well.
        for (const auto& [name, samples] : a->result_data)
            EXPECT_TRUE(test::sameSamples(samples, b->result_data.at(name))) << name;
        for (const auto& [name, samples] : a->spectrum_data)
            EXPECT_TRUE(test::sameSamples(samples, b->spectrum_data.at(name))) << name;
    }
}

// The writer reads every second into one reused sample: it must hold exactly what the
// measurement's result lists give (the first of equal results, sorted by name), whatever
// the sample held before, per-axis entries and shorter lists included.
TEST(HistorySample, AReusedSampleHoldsWhatTheResultListsGive) {
    PollData sound;
    // LAeq is listed twice with different numbers, so taking the last one would give 50.0 instead
    // of 49.62 and show up in the comparison.
    sound.results = {{"LCpeak", 91.25}, {"LAeq", 49.62}, {"Flag", true}, {"LAeq", 50.0}, {"F", 12.5, "Hz"}};
    sound.averaged = {{"LAeq", 48.1}};
    for (int i = 0; i < 31; ++i) sound.spectrum.push_back(20.3 + i);
    PollData vibration;
    vibration.serial = "V-9";
    vibration.type = "683";
    vibration.kind = MeasurementType::VIBRATION;
    // A list of four numbers, a negative zero and a text where a number is usual: values on which
    // two separate ways of building an entry could come apart.
    vibration.results = {{"RMS X", 101.5}, {"Axes", std::vector<double>{1.0, 2.5, -0.0, 7.0}}, {"Peak", "N/A"}};
    vibration.spectrum = {1.0, 2.0, 11.0, 12.0, 21.0, 22.0};
    vibration.step = 1.25;
    vibration.fft = true;
    PollData bare;

    auto entriesOf = [](const ValueList& values) {
        std::vector<HistoryEntry> out;
        for (const auto& v : values) out.push_back(HistoryEntry::of(*v));
        return out;
    };
    HistorySample reused;
    // The order matters, because each sample is read over the remains of the one before. The 31
    // bands of sound follow the short vibration spectrum, then bare has to clear them all, and
    // later rounds fill the lists again and shrink them once more.
    for (const auto* poll : {&vibration, &sound, &bare, &sound, &vibration, &sound}) {
        SCOPED_TRACE(poll->serial + " " + std::to_string(poll->results.size()));
        const Measurement m = test::buildMeasurement(*poll);
        HistorySample::readInto(m, reused);
        EXPECT_TRUE(reused.results == entriesOf(Measurement::getValues(m.values, {})));
        EXPECT_TRUE(reused.averaged == entriesOf(Measurement::getValues(m.avergaedvalues, {})));
        const ResultMap spectrum = m.get_spectrum();
        const ValueList none;
        EXPECT_TRUE(reused.spectrum == entriesOf(spectrum.empty() ? none : spectrum.results));
        EXPECT_EQ(reused.header, m.header());
        EXPECT_EQ(reused.deviceType, poll->type);
        // The bytes tell apart what a comparison of doubles does not: 0.0 equals -0.0 as a number,
        // but the two are encoded differently.
        EXPECT_EQ(HistoryCodec::encode(reused), HistoryCodec::encode(HistorySample::of(m)));
    }
}

TEST(HistoryCodec, PartlyReadMeasurementKeepsWhatWasRead) {
    HistorySample s;
    s.deviceType = "677";  // header and kind could not be read
    s.results.push_back({"LAeq", "dB", false, {std::numeric_limits<double>::quiet_NaN()}});
    auto back = HistoryCodec::decode(HistoryCodec::encode(s));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->header.has_value());
    EXPECT_FALSE(back->contextType.has_value());
    EXPECT_EQ(back->deviceType, "677");
    ASSERT_EQ(back->results.size(), 1u);
    // NaN is unequal to itself, so the number is tested with isnan and not with a comparison to
    // what was stored.
    EXPECT_TRUE(std::isnan(back->results[0].numbers[0]));
}

// "No value" and "a sample with nothing in it" are different answers. The first decodes to an
// empty optional without an exception, the second to a sample whose members are empty, so their
// bytes must differ.
TEST(HistoryCodec, NoValueHasItsOwnForm) {
    const std::string none = HistoryCodec::encodeNone();
    EXPECT_FALSE(HistoryCodec::decode(none).has_value());
    EXPECT_NE(none, HistoryCodec::encode(HistorySample{}));
    EXPECT_TRUE(HistoryCodec::decode(HistoryCodec::encode(HistorySample{})).has_value());
}

// The stored form as the JSON library writes the record built as a JSON value: the rows in
// "buffer.db" from before and those written now must be alike, byte for byte.
std::string libraryForm(const HistorySample& s) {
    auto entries = [](const std::vector<HistoryEntry>& list) {
        Json out = Json::array();
        for (const auto& e : list) {
            Json number;
            // The flag decides the shape, not the count of numbers. A per-axis entry with {2.0}
            // becomes a list of one and with {} an empty list, while an entry without the flag
            // becomes a bare number, NaN if it has none.
            if (e.perAxis) {
                number = Json::array();
                for (double x : e.numbers) number.push_back(x);
            } else {
                number = e.numbers.empty() ? std::numeric_limits<double>::quiet_NaN() : e.numbers.front();
            }
            out.push_back(Json::array({e.name, e.unit, std::move(number)}));
        }
        return out;
    };
    Json record = Json::object();
    record["v"] = HistoryCodec::VERSION;
    // A header, kind or device type that was not read is left out of the record, not written as
    // null. The three lists below are written even when they are empty.
    if (s.header) record["h"] = *s.header;
    if (s.contextType) record["ct"] = std::string(measurementTypeText(*s.contextType));
    if (s.deviceType) record["dt"] = *s.deviceType;
    record["r"] = entries(s.results);
    record["a"] = entries(s.averaged);
    record["s"] = entries(s.spectrum);
    return cbor(record);
}

// Only encode is tested here, against libraryForm. The pair 16777216.0 and 16777217.0 shows how
// the numbers were picked: the first is 2^24 and fits a single float exactly, the second needs one
// more bit and so a double.
TEST(HistoryCodec, TheStoredFormIsTheLibrarysByteForByte) {
    using limits = std::numeric_limits<double>;
    using flimits = std::numeric_limits<float>;
    // Each number at the edge of a CBOR form: half-float NaN and infinities, single floats
    // that hold the number exactly (signed zeros, the float range's ends, its smallest
    // subnormal), doubles just past them.
    const std::vector<double> numbers = {0.0, -0.0, 1.5, -2.25, 0.1, 49.62, limits::quiet_NaN(), -limits::quiet_NaN(),
                                         limits::infinity(), -limits::infinity(), limits::max(), limits::lowest(),
                                         limits::denorm_min(), limits::min(), double(flimits::max()),
                                         double(flimits::lowest()), double(flimits::denorm_min()),
                                         std::nextafter(double(flimits::max()), limits::infinity()),
                                         16777216.0, 16777217.0, 1e300, -1e-300};
    // The header holds integers, a bool, a null and a list to exercise the writer. This sample
    // could not be read back, since the refusal test expects a header value that is not text to be
    // rejected.
    HistorySample edges;
    edges.header = Json{{"serial", "70001"}, {"type", "677"}, {"count", -300}, {"big", 70000},
                        {"on", true}, {"none", nullptr}, {"list", {1, -1, 2.5}}};
    edges.contextType = MeasurementType::VIBRATION;
    edges.deviceType = "683";
    for (double x : numbers) edges.results.push_back({"n", "dB", false, {x}});
    edges.averaged = {{"axes", "mm/s", true, {1.0, -0.0, limits::quiet_NaN()}},
                      {"one axis", "mm/s", true, {2.0}},
                      {"no axis", "", true, {}},
                      {"no number", "dB", false, {}}};
    // Texts and lists whose lengths take heads of one, two, three and five bytes.
    HistorySample lengths;
    lengths.deviceType = "677";
    // Each length sits on one side of a step in the size of the head: 23 still fits in the first
    // byte, 24 takes one more, 256 two more and 65536 four more. Names this long are only encoded,
    // as decode refuses one of 5000 letters.
    for (std::size_t n : {0u, 23u, 24u, 255u, 256u, 65535u, 65536u})
        lengths.results.push_back({std::string(n, 'x'), std::string(n % 50, 'u'), false, {1.0}});
    HistorySample many23, many24, many256, many65536;
    // The pairs hold pointers, so the loop below fills the samples themselves although it copies
    // each pair. The counts lie at the same head sizes, this time for lists.
    const std::vector<std::pair<HistorySample*, int>> sizes = {{&many23, 23}, {&many24, 24}, {&many256, 256},
                                                               {&many65536, 65536}};
    for (auto [sample, count] : sizes)
        for (int i = 0; i < count; ++i) sample->spectrum.push_back({"b" + std::to_string(i), "dB", false, {i * 0.5}});
    HistorySample onlyKind;
    onlyKind.contextType = MeasurementType::SOUND;
    HistorySample polled = HistorySample::of(test::buildMeasurement(PollData{}));

    const std::vector<std::pair<const char*, const HistorySample*>> cases = {
        {"empty", nullptr},  {"edges", &edges},     {"lengths", &lengths},     {"23 entries", &many23},
        {"24 entries", &many24}, {"256 entries", &many256}, {"65536 entries", &many65536},
        {"only a kind", &onlyKind}, {"a polled measurement", &polled},
    };
    const HistorySample empty;
    for (const auto& [what, sample] : cases) {
        // A null pointer in the table stands for a default sample.
        const HistorySample& s = sample ? *sample : empty;
        EXPECT_EQ(HistoryCodec::encode(s), libraryForm(s)) << what;
    }
}

// A record with far more entries than a meter's spectrum is still read back.
TEST(HistoryCodec, AWideRecordIsReadBack) {
    // Width must not be mistaken for depth. The refusal test wants 200000 lists inside each other
    // rejected, yet 30000 entries side by side have to pass.
    HistorySample wide;
    for (int i = 0; i < 30000; ++i) wide.spectrum.push_back({"band" + std::to_string(i), "dB", false, {20.0 + i}});
    wide.averaged.push_back({"axes", "mm/s", true, {1.0, 2.0, 3.0}});
    auto back = HistoryCodec::decode(HistoryCodec::encode(wide));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == wide);
}

TEST(HistoryCodec, AnythingElseIsRefusedWithAText) {
    const std::string good = HistoryCodec::encode(HistorySample::of(test::buildMeasurement(PollData{})));
    const Json entry = Json::array({"LAeq", "dB", 45.0});
    // From "unknown member" to "name too long" the records carry v = 1, so the version is not what
    // gets them refused. The truncated and trailing cases start from bytes that encode itself
    // wrote.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"pickle of another program", std::string("\x80\x04\x95\x10\x00\x00\x00", 7)},
        {"truncated", good.substr(0, good.size() / 2)},
        {"trailing bytes", good + std::string("\x00", 1)},
        {"plain text", "hello"},
        {"a number", cbor(42)},
        {"no version", cbor({{"r", Json::array()}})},
        {"another version", cbor({{"v", 2}})},
        {"version as text", cbor({{"v", "1"}})},
        {"unknown member", cbor({{"v", 1}, {"x", 1}})},
        {"header not a map", cbor({{"v", 1}, {"h", "serial"}})},
        {"header value not text", cbor({{"v", 1}, {"h", {{"serial", 5}}}})},
        {"unknown kind", cbor({{"v", 1}, {"ct", "light"}})},
        {"type not text", cbor({{"v", 1}, {"dt", 677}})},
        {"results not a list", cbor({{"v", 1}, {"r", {{"a", 1}}}})},
        {"entry too short", cbor({{"v", 1}, {"r", Json::array({Json::array({"LAeq", "dB"})})}})},
        {"name not text", cbor({{"v", 1}, {"r", Json::array({Json::array({1, "dB", 45.0})})}})},
        {"number as text", cbor({{"v", 1}, {"s", Json::array({Json::array({"1k", "dB", "45"})})}})},
        {"four axes", cbor({{"v", 1}, {"a", Json::array({Json::array({"N", "dB", {1.0, 2.0, 3.0, 4.0}})})}})},
        {"axis not a number", cbor({{"v", 1}, {"a", Json::array({Json::array({"N", "dB", {1.0, nullptr}})})}})},
        {"name too long", cbor({{"v", 1}, {"r", Json::array({Json::array({std::string(5000, 'a'), "dB", 1.0})})}})},
        // Lists in lists far past any record: refused before the reader's stack runs out.
        {"nested deeply", std::string(200000, '\x81') + '\xf6'},
        {"maps nested deeply", repeated("\xa1\x61\x61", 100000) + '\xf6'},
    };
    // The control for the table: a record built by the same helper, with version 1 and a
    // well-formed entry, is accepted. Without it, a decoder that refused everything would pass.
    ASSERT_NO_THROW(HistoryCodec::decode(cbor({{"v", 1}, {"r", Json::array({entry})}})));
    for (const auto& [what, bytes] : cases) {
        // Only std::runtime_error counts as a refusal. An exception of another kind is not caught
        // here and ends the test as a failure.
        try {
            HistoryCodec::decode(bytes);
            ADD_FAILURE() << what << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(std::string(e.what()).empty()) << what;
        }
    }
}

}  // namespace
}  // namespace tavrix
