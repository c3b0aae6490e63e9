#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "HistoryFixtures.h"
#include "Measurement/HistoryCodec.h"
#include "Measurement/HistoryRowDecoder.h"

namespace tavrix {
namespace {

using test::PollData;
using test::cbor;

std::string raw(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

// What the general decoder makes of bytes: the sample, none, or the text it refuses them with.
struct Outcome {
    std::optional<HistorySample> sample;
    std::string refused;
};

Outcome general(const std::string& bytes) {
    try {
        return {HistoryCodec::decode(bytes), {}};
    } catch (const std::runtime_error& e) {
        return {std::nullopt, e.what()};
    }
}

// The same through the row decoder into a sample it has filled before.
Outcome streamed(HistoryRowDecoder& decoder, HistorySample& reused, const std::string& bytes) {
    try {
        if (!decoder.decodeInto(bytes, reused)) return {std::nullopt, {}};
        return {reused, {}};
    } catch (const std::runtime_error& e) {
        return {std::nullopt, e.what()};
    }
}

// NaN compares unequal to itself: samples are compared with their numbers' bits.
bool same(const std::optional<HistorySample>& a, const std::optional<HistorySample>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    auto bits = [](HistorySample s) {
        for (auto* list : {&s.results, &s.averaged, &s.spectrum})
            for (auto& e : *list)
                for (double& x : e.numbers)
                    if (std::isnan(x)) x = -12345.678;
        return s;
    };
    return bits(*a) == bits(*b);
}

// Rows of every shape one after another through one decoder and one sample, as the start-up read
// reads a meter's rows: each gives what the general decoder gives, accepted or refused, and
// nothing of the row before stays behind (entries, header, kind, meter type, axes).
TEST(HistoryRowDecoder, EveryRowReadsAsTheGeneralDecoderReadsIt) {
    using limits = std::numeric_limits<double>;
    PollData sound = test::soundPoll();
    PollData vibration = test::vibrationPoll();
    const std::string soundRow = HistoryCodec::encode(HistorySample::of(test::buildMeasurement(sound)));
    const std::string vibrationRow = HistoryCodec::encode(HistorySample::of(test::buildMeasurement(vibration)));
    HistorySample edges;
    edges.header = Json{{"serial", "70001"}, {"type", "677"}};
    for (double x : {0.0, -0.0, 0.1, limits::quiet_NaN(), limits::infinity(), -limits::infinity(), limits::max(),
                     limits::denorm_min(), 16777217.0, 1e300})
        edges.results.push_back({"n", "dB", false, {x}});
    edges.averaged = {{"axes", "mm/s", true, {1.0, -0.0, limits::quiet_NaN()}}, {"no axis", "", true, {}},
                      {"no number", "dB", false, {}}};
    HistorySample otherHeader = edges;
    otherHeader.header = Json{{"serial", "70001"}, {"type", "677"}, {"status", "disconnected"}};
    HistorySample onlyKind;
    onlyKind.contextType = MeasurementType::METEO;
    const Json entry = Json::array({"LAeq", "dB", 45.0});

    const std::vector<std::pair<const char*, std::string>> rows = {
        {"sound", soundRow},
        {"the same again", soundRow},
        {"vibration", vibrationRow},
        {"no value", HistoryCodec::encodeNone()},
        {"sound after none", soundRow},
        {"edges", HistoryCodec::encode(edges)},
        {"another header", HistoryCodec::encode(otherHeader)},
        {"the first header again", HistoryCodec::encode(edges)},
        {"only a kind", HistoryCodec::encode(onlyKind)},
        {"nothing", HistoryCodec::encode(HistorySample{})},
        // Forms the service does not write, which the library reads as the same record.
        {"numbers as integers", cbor({{"v", 1}, {"r", Json::array({Json::array({"L", "dB", 45}), Json::array({"M", "dB", -3})})}})},
        {"a half float", raw({0xA2, 0x61, 'v', 0x01, 0x61, 'r', 0x81, 0x83, 0x61, 'L', 0x62, 'd', 'B', 0xF9, 0x3C, 0x00})},
        {"an integer past the signed range", cbor({{"v", 1}, {"r", Json::array({Json::array({"L", "dB", 18446744073709551615u})})}})},
        {"an indefinite list", raw({0xA2, 0x61, 'v', 0x01, 0x61, 'r', 0x9F, 0x83, 0x61, 'L', 0x62, 'd', 'B', 0x01, 0xFF})},
        {"a member twice", raw({0xA3, 0x61, 'v', 0x01, 0x62, 'd', 't', 0x63, '6', '7', '7', 0x62, 'd', 't', 0x63, '6', '8', '3'})},
        {"the version last", cbor({{"r", Json::array({entry})}, {"v", 1}})},
        {"sound after the odd forms", soundRow},
        // Refused, with the general decoder's text.
        {"empty", ""},
        {"truncated", soundRow.substr(0, soundRow.size() / 2)},
        {"trailing bytes", soundRow + std::string("\x00", 1)},
        {"no version", cbor({{"r", Json::array()}})},
        {"another version", cbor({{"v", 2}})},
        {"unknown member", cbor({{"v", 1}, {"x", 1}})},
        {"header value not text", cbor({{"v", 1}, {"h", {{"serial", 5}}}})},
        {"unknown kind", cbor({{"v", 1}, {"ct", "light"}})},
        {"entry too short", cbor({{"v", 1}, {"r", Json::array({Json::array({"LAeq", "dB"})})}})},
        {"number as text", cbor({{"v", 1}, {"s", Json::array({Json::array({"1k", "dB", "45"})})}})},
        {"four axes", cbor({{"v", 1}, {"a", Json::array({Json::array({"N", "dB", {1.0, 2.0, 3.0, 4.0}})})}})},
        {"name too long", cbor({{"v", 1}, {"r", Json::array({Json::array({std::string(5000, 'a'), "dB", 1.0})})}})},
        {"vibration after refusals", vibrationRow},
    };
    HistoryRowDecoder decoder;
    HistorySample reused;
    for (const auto& [what, bytes] : rows) {
        const Outcome want = general(bytes);
        const Outcome got = streamed(decoder, reused, bytes);
        EXPECT_EQ(got.refused, want.refused) << what;
        EXPECT_TRUE(same(got.sample, want.sample)) << what;
    }
}

// A second sample through the same decoder gets its own header, not the one of the first.
TEST(HistoryRowDecoder, AnotherSampleGetsItsOwnHeader) {
    HistorySample a, b;
    a.header = Json{{"serial", "A"}};
    const std::string row = HistoryCodec::encode(a);
    HistoryRowDecoder decoder;
    HistorySample first, second;
    ASSERT_TRUE(decoder.decodeInto(row, first));
    ASSERT_TRUE(decoder.decodeInto(row, second));
    EXPECT_EQ(second.header, a.header);
}

}  // namespace
}  // namespace tavrix
