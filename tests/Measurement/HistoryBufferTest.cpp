#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HistoryFixtures.h"
#include "Measurement/HistoryBuffer.h"

namespace tavrix {
namespace {

using test::buildMeasurement;
using test::PollData;
using test::NamedReading;
using std::nullopt;

Measurement sound(std::vector<NamedReading> results, std::vector<NamedReading> averaged = {}) {
    PollData poll;
    poll.results = std::move(results);
    poll.averaged = std::move(averaged);
    return buildMeasurement(poll);
}

Samples ts(std::initializer_list<std::optional<double>> l) { return Samples(l); }

TEST(HistoryBuffer, NewBufferHasNoTimeAndAnEmptyWindow) {
    DeviceBuffer b;
    EXPECT_FALSE(b.last_timestamp().has_value());
    auto w = b.get_window(3600, 1000.0);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->is_empty());
    EXPECT_EQ(w->header, Json::object());
    EXPECT_EQ(w->context_type, MeasurementType::SOUND);
    EXPECT_EQ(w->device_type, "");
    EXPECT_FALSE(w->last_real_ts.has_value());
}

TEST(HistoryBuffer, GapSlotIsAnEntryWithoutColumns) {
    DeviceBuffer b;
    b.append_none(500.0);
    EXPECT_EQ(b.last_timestamp(), 500.0);
    auto w = b.get_window(3600, 500.5);
    EXPECT_FALSE(w->is_empty());
    EXPECT_EQ(w->count, 1);
    EXPECT_TRUE(test::sameSamples(w->timestamps, ts({500.0})));
    EXPECT_TRUE(w->result_cols.empty() && w->avg_cols.empty() && w->spectrum_cols.empty());
    EXPECT_FALSE(w->last_real_ts.has_value());
}

TEST(HistoryBuffer, WindowEndsWithTheSecondsSinceTheNewestSlot) {
    DeviceBuffer b;
    auto m = sound({{"LAeq", 49.62}, {"LCpeak", 80.5}}, {{"LAeq", 48.0}});
    b.append(m, 500.0);
    auto w = b.get_window(10, 503.7);
    EXPECT_EQ(w->count, 4);
    EXPECT_TRUE(test::sameSamples(w->timestamps, ts({500.0, nullopt, nullopt, nullopt})));
    EXPECT_EQ(w->result_cols, (std::vector<std::string>{"LAeq", "LCpeak"}));
    EXPECT_TRUE(test::sameSamples(w->result_data.at("LAeq"), ts({49.62, nullopt, nullopt, nullopt})));
    EXPECT_TRUE(test::sameSamples(w->result_data.at("LCpeak"), ts({80.5, nullopt, nullopt, nullopt})));
    EXPECT_TRUE(test::sameSamples(w->avg_data.at("LAeq"), ts({48.0, nullopt, nullopt, nullopt})));
    EXPECT_EQ(w->result_units.at("LAeq"), "dB");
    EXPECT_EQ(w->last_real_ts, 500.0);
    EXPECT_EQ(w->header, m.header());
    EXPECT_EQ(w->device_type, "677");
}

TEST(HistoryBuffer, WindowSizes) {
    struct Case {
        const char* what;
        int capacity;
        int appends;      // slots at 1.0, 2.0, ...
        double now;
        int maxCount;
        int count;
        std::optional<double> firstTs;  // oldest entry
        int trailing;     // entries without a time at the end
    };
    const std::vector<Case> cases = {
        {"gap wins over the oldest slots", 3600, 10, 15.2, 12, 12, 4.0, 5},
        {"gap and all slots fit", 3600, 10, 15.2, 100, 15, 1.0, 5},
        {"gap below a second adds nothing", 3600, 10, 10.9, 100, 10, 1.0, 0},
        {"clock before the newest slot", 3600, 10, 3.0, 100, 10, 1.0, 0},
        {"two hours away: only gap", 3600, 10, 10.0 + 7200, 3600, 3600, nullopt, 3600},
        {"ring wrapped", 4, 6, 6.2, 10, 4, 3.0, 0},
        {"full hour and a gap", 3600, 3600, 3600.0 + 250.5, 5000, 3850, 1.0, 250},
        {"gap limited by ttl beyond a full ring", 3600, 3600, 3600.0 + 9999, 9000, 7200, 1.0, 3600},
        {"zero entries asked", 3600, 10, 15.2, 0, 0, nullopt, 0},
        {"negative count asked", 3600, 10, 15.2, -5, 0, nullopt, 0},
    };
    for (const auto& c : cases) {
        DeviceBuffer b(c.capacity);
        auto m = sound({{"LAeq", 45.5}});
        for (int i = 1; i <= c.appends; ++i) b.append(m, i);
        auto w = b.get_window(c.maxCount, c.now);
        ASSERT_EQ(w->count, c.count) << c.what;
        ASSERT_EQ(w->timestamps.size(), static_cast<std::size_t>(c.count)) << c.what;
        if (c.count == 0) {
            EXPECT_FALSE(w->last_real_ts.has_value()) << c.what;
            EXPECT_EQ(w->header, m.header()) << c.what;
            continue;
        }
        EXPECT_EQ(w->timestamps.front(), c.firstTs) << c.what;
        const auto& col = w->result_data.at("LAeq");
        ASSERT_EQ(col.size(), static_cast<std::size_t>(c.count)) << c.what;
        for (int i = 0; i < c.count; ++i) {
            const bool trailing = i >= c.count - c.trailing;
            EXPECT_EQ(w->timestamps[i].has_value(), !trailing) << c.what << " entry " << i;
            EXPECT_EQ(col[i].has_value(), !trailing) << c.what << " entry " << i;
        }
        if (c.count > c.trailing) {
            EXPECT_EQ(w->timestamps[c.count - c.trailing - 1], double(c.appends)) << c.what;
        }
        EXPECT_EQ(w->last_real_ts, double(c.appends)) << c.what;
    }
}

TEST(HistoryBuffer, ColumnMetLaterReadsAsGapsBefore) {
    DeviceBuffer b;
    for (int i = 1; i <= 4; ++i) b.append(sound({{"LAeq", 40.0 + i}}), i);
    b.append(sound({{"LAeq", 45.0}, {"LAFmax", 60.25}}), 5.0);
    auto w = b.get_window(10, 5.5);
    EXPECT_EQ(w->result_cols, (std::vector<std::string>{"LAeq", "LAFmax"}));
    EXPECT_TRUE(test::sameSamples(w->result_data.at("LAFmax"), ts({nullopt, nullopt, nullopt, nullopt, 60.25})));
    EXPECT_TRUE(test::sameSamples(w->result_data.at("LAeq"), ts({41.0, 42.0, 43.0, 44.0, 45.0})));
}

TEST(HistoryBuffer, ReusedSlotDoesNotShowTheLastLapsColumns) {
    DeviceBuffer b(3);
    b.append(sound({{"LAeq", 41.0}, {"LCpeak", 70.0}}), 1.0);
    b.append(sound({{"LAeq", 42.0}, {"LCpeak", 71.0}}), 2.0);
    b.append(sound({{"LAeq", 43.0}, {"LCpeak", 72.0}}), 3.0);
    b.append(sound({{"LAeq", 44.0}}), 4.0);  // takes the slot of 1.0
    b.append_none(5.0);                      // takes the slot of 2.0
    auto w = b.get_window(10, 5.0);
    EXPECT_TRUE(test::sameSamples(w->timestamps, ts({3.0, 4.0, 5.0})));
    EXPECT_TRUE(test::sameSamples(w->result_data.at("LCpeak"), ts({72.0, nullopt, nullopt})));
    EXPECT_TRUE(test::sameSamples(w->result_data.at("LAeq"), ts({43.0, 44.0, nullopt})));
}

TEST(HistoryBuffer, PerAxisValuesSplitIntoThreeColumns) {
    PollData poll;
    poll.results = {{"N", std::vector<double>{1.0, 2.0, 3.0, 4.0}}, {"P", std::vector<double>{1.5, 0.0}}};
    Measurement m = buildMeasurement(poll);
    // A list element without a number is a gap in its axis column.
    for (auto& v : m.values[1]) {
        if (v->name == "P") v->_originalValue = Json::array({1.0, nullptr});
    }
    DeviceBuffer b;
    b.append(m, 1.0);
    auto w = b.get_window(1, 1.0);
    EXPECT_EQ(w->result_cols, (std::vector<std::string>{"[X] N", "[Y] N", "[Z] N", "[X] P", "[Y] P"}));
    EXPECT_EQ(w->result_data.at("[X] N"), ts({1.0}));
    EXPECT_EQ(w->result_data.at("[Y] N"), ts({2.0}));
    EXPECT_EQ(w->result_data.at("[Z] N"), ts({3.0}));
    EXPECT_EQ(w->result_data.at("[X] P"), ts({1.0}));
    EXPECT_EQ(w->result_data.at("[Y] P"), ts({nullopt}));
    EXPECT_EQ(w->result_units.at("[Y] P"), "dB");
}

TEST(HistoryBuffer, NumbersAndUnitsAsReceived) {
    DeviceBuffer b;
    auto first = sound({{"LAeq", "N/A"}, {"Flag", true}, {"V", 80.0}});
    // A live action may have converted the value object; the history keeps what was received.
    for (auto& v : first.values[1]) {
        if (v->name == "V") {
            v->value = 0.01;
            v->unit = "mm/s";
        }
    }
    b.append(first, 1.0);
    b.append(sound({{"LAeq", 45.0, "mm/s"}, {"Flag", false}, {"V", 81.0, "Hz"}}), 2.0);
    auto w = b.get_window(2, 2.0);
    EXPECT_TRUE(test::sameSamples(w->result_data.at("LAeq"), ts({nullopt, 45.0})));
    EXPECT_TRUE(test::sameSamples(w->result_data.at("Flag"), ts({1.0, 0.0})));
    EXPECT_TRUE(test::sameSamples(w->result_data.at("V"), ts({80.0, 81.0})));
    EXPECT_EQ(w->result_units.at("LAeq"), "dB");  // first unit stays
    EXPECT_EQ(w->result_units.at("V"), "dB");
}

TEST(HistoryBuffer, ColumnsFollowTheResultViews) {
    PollData poll;
    poll.results = {{"LCpeak", 80.0}, {"LAeq", 45.5}, {"LAFmax", 50.0}};
    poll.averaged = {{"LAeq", 44.0}};
    for (int i = 0; i < 31; ++i) poll.spectrum.push_back(30.1 + i);
    Measurement m = buildMeasurement(poll);
    DeviceBuffer b;
    b.append(m, 1.0);
    auto w = b.get_window(1, 1.0);

    std::vector<std::string> results, bands;
    for (const auto& v : m.get().results) results.push_back(v->name);
    auto spectrum = m.get_spectrum();
    for (const auto& v : spectrum.results) bands.push_back(v->name);
    EXPECT_EQ(w->result_cols, results);
    EXPECT_EQ(w->avg_cols, std::vector<std::string>{"LAeq"});
    ASSERT_EQ(bands.size(), 31u);
    EXPECT_EQ(w->spectrum_cols, bands);
    for (std::size_t i = 0; i < bands.size(); ++i)
        EXPECT_EQ(w->spectrum_data.at(bands[i]), ts({double(float(poll.spectrum[i]))})) << bands[i];
}

TEST(HistoryBuffer, VibrationSpectrumKeepsOneColumnPerAxis) {
    PollData poll;
    poll.type = "683";
    poll.kind = MeasurementType::VIBRATION;
    poll.spectrum = {1.0, 2.0, 11.0, 12.0, 21.0, 22.0};  // X X Y Y Z Z
    poll.step = 1.25;
    poll.fft = true;
    Measurement m = buildMeasurement(poll);
    auto bands = m.get_spectrum().results;
    ASSERT_EQ(bands.size(), 2u);
    DeviceBuffer b;
    b.append(m, 1.0);
    auto w = b.get_window(1, 1.0);
    const std::string first(bands[0]->name), second(bands[1]->name);
    EXPECT_EQ(w->spectrum_cols, (std::vector<std::string>{"[X] " + first, "[Y] " + first, "[Z] " + first,
                                                          "[X] " + second, "[Y] " + second, "[Z] " + second}));
    EXPECT_EQ(w->spectrum_data.at("[Y] " + second), ts({12.0}));
    EXPECT_EQ(w->context_type, MeasurementType::VIBRATION);
    EXPECT_EQ(w->device_type, "683");
}

TEST(HistoryBuffer, UnreadableSpectrumLeavesTheOtherPartsAndTheSecond) {
    DeviceBuffer b;
    PollData good;
    good.spectrum = std::vector<double>(31, 50.0);
    b.append(buildMeasurement(good), 1.0);
    PollData bad;
    bad.type = "612";
    bad.kind = MeasurementType::VIBRATION;
    bad.spectrum = {1.0, 2.0};  // a 612 vibration spectrum needs 108 numbers
    bad.results = {{"RMS X", 90.0}};
    bad.averaged = {{"RMS X", 89.0}};
    Measurement m = buildMeasurement(bad);
    ASSERT_ANY_THROW(m.get_spectrum());
    b.append(m, 2.0);
    auto w = b.get_window(2, 2.0);
    EXPECT_EQ(w->result_data.at("RMS X"), ts({nullopt, 90.0}));
    EXPECT_EQ(w->avg_data.at("RMS X"), ts({nullopt, 89.0}));
    for (const auto& name : w->spectrum_cols) EXPECT_FALSE(w->spectrum_data.at(name)[1].has_value()) << name;
    EXPECT_EQ(w->last_real_ts, 2.0);
    EXPECT_EQ(w->context_type, MeasurementType::VIBRATION);
}

TEST(HistoryBuffer, GapsKeepTheLatestMeasurementsIdentity) {
    DeviceBuffer b;
    PollData poll;
    poll.serial = "777";
    poll.type = "683";
    poll.kind = MeasurementType::VIBRATION;
    Measurement m = buildMeasurement(poll);
    b.append(m, 10.0);
    b.append_none(11.0);
    b.append_none(12.0);
    EXPECT_EQ(b.last_timestamp(), 12.0);
    auto w = b.get_window(3600, 12.0);
    EXPECT_EQ(w->last_real_ts, 10.0);
    EXPECT_EQ(w->header, m.header());
    EXPECT_EQ(w->context_type, MeasurementType::VIBRATION);
    EXPECT_EQ(w->device_type, "683");
}

TEST(HistoryBuffer, WindowIsASnapshot) {
    DeviceBuffer b;
    b.append(sound({{"LAeq", 41.0}}), 1.0);
    auto w = b.get_window(10, 1.0);
    b.append(sound({{"LAeq", 42.0}, {"LCpeak", 60.0}}), 2.0);
    EXPECT_EQ(w->count, 1);
    EXPECT_EQ(w->result_cols, std::vector<std::string>{"LAeq"});
    EXPECT_EQ(w->result_data.at("LAeq"), ts({41.0}));
}

// Readers on other threads see each second whole: a column holding each slot's own time
// always matches the window's times.
TEST(HistoryBuffer, ConcurrentReadersSeeWholeSeconds) {
    DeviceBuffer b(200);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                auto w = b.get_window(200, 0.0);
                if (w->is_empty()) continue;
                const auto& col = w->result_data.at("T");
                for (int i = 0; i < w->count; ++i)
                    if (col.size() != w->timestamps.size() || col[i] != w->timestamps[i]) ++bad;
            }
        });
    for (int i = 1; i <= 3000; ++i) b.append(sound({{"T", double(i)}}), i);
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad, 0);
}

// A number as its eight bytes, a second without one as '-'.
void addBits(std::string& out, std::optional<double> v) {
    if (!v) {
        out += '-';
        return;
    }
    const auto bytes = std::bit_cast<std::array<char, sizeof(double)>>(*v);
    out += '+';
    out.append(bytes.data(), bytes.size());
}

// Everything a history answer reads of a window, numbers as their bits.
std::string bitsOf(const Samples& samples) {
    std::string out;
    for (const auto& v : samples) addBits(out, v);
    return out;
}

std::string answerOf(const BufferWindow& w) {
    std::string out = std::to_string(w.count) + "|" + bitsOf(w.timestamps) + "|" + w.header.dump() + "|" +
                      std::to_string(static_cast<int>(w.context_type)) + w.device_type + "|" +
                      (w.last_real_ts ? std::to_string(std::bit_cast<std::uint64_t>(*w.last_real_ts)) : "-");
    auto group = [&](const std::vector<std::string>& cols, const std::map<std::string, Samples>& data,
                     const std::map<std::string, std::string>& units) {
        for (const auto& c : cols) out += "|" + c + "=" + bitsOf(data.at(c)) + units.at(c);
    };
    group(w.result_cols, w.result_data, w.result_units);
    group(w.avg_cols, w.avg_data, w.avg_units);
    group(w.spectrum_cols, w.spectrum_data, w.spectrum_units);
    return out;
}

std::string answerOf(const ColumnWindow& w) {
    std::string out = std::to_string(w.count) + "|" + w.header.dump() + "|" + w.device_type + "|" +
                      (w.last_real_ts ? std::to_string(std::bit_cast<std::uint64_t>(*w.last_real_ts)) : "-");
    std::vector<double> samples;
    for (std::size_t i = 0; i < w.cols.size(); ++i) {
        w.read(i, samples);
        out += "|" + w.cols[i] + "=" + w.units.at(w.cols[i]) + ":";
        for (double v : samples) addBits(out, std::isnan(v) ? std::nullopt : std::optional<double>(v));
    }
    return out;
}

// Every window a history request could ask of the buffer at `now`.
std::vector<std::string> answersOf(const DeviceBuffer& b, double now) {
    std::vector<std::string> out;
    for (int count : {1, 2, 5, 7, 8, 11, 12, 3600, 7300}) {
        out.push_back(answerOf(*b.get_window(count, now)));
        for (auto group : {ColumnWindow::Group::results, ColumnWindow::Group::averaged, ColumnWindow::Group::spectrum})
            out.push_back(answerOf(*b.get_columns(count, group, now)));
    }
    return out;
}

// One second of a meter with columns of every slot width: short decimals, wide decimals,
// single floats, plain doubles; the averaged group only every third second.
Measurement everyWidth(int i) {
    PollData poll;
    poll.results = {{"LAeq", 40.0 + i / 10.0}, {"LCpeak", 123456.789 + i}, {"odd", 0.1 + 1e-9 * i, "V"}};
    if (i % 3 == 0) poll.averaged = {{"LAeq", 44.0 + i}};
    for (int band = 0; band < 31; ++band) poll.spectrum.push_back(double(float(30.1f + band + i)));
    return buildMeasurement(poll);
}

TEST(HistoryBuffer, AShrunkBufferAnswersAsBeforeAndGrowsBackWithNothingLost) {
    auto second = everyWidth;
    struct Case {
        int capacity;
        int seconds;  // appended before the meter leaves; more than capacity wraps the ring
        bool gaps;             // every fourth second without data
        int awayUntil = 0;     // seconds 5 to awayUntil - 1 without data, as while the meter was away
    };
    // Past 127 slots, seconds or away seconds, a count takes more than one byte when packed.
    for (const Case c : {Case{12, 1, false}, Case{12, 5, true}, Case{12, 12, false}, Case{12, 30, true},
                         Case{12, 17, false}, Case{100, 37, true}, Case{100, 3, false}, Case{100, 130, true},
                         Case{100, 37, false, 25}, Case{100, 25, true, 25}, Case{12, 30, false, 25},
                         Case{12, 20, false, 25}, Case{160, 150, true}, Case{160, 150, false, 140}}) {
        SCOPED_TRACE(std::to_string(c.capacity) + " slots, " + std::to_string(c.seconds) + " seconds" +
                     (c.awayUntil > 0 ? ", away until " + std::to_string(c.awayUntil) : ""));
        // The buffer kept whole has its full capacity from the start.
        DeviceBuffer kept(c.capacity, 3600, {}, c.capacity), shrunk(c.capacity, 3600);
        auto add = [&](int i) {
            const double t = 1000.0 + i + 0.25;
            for (DeviceBuffer* b : {&kept, &shrunk}) {
                if ((c.gaps && i % 4 == 3) || (i >= 5 && i < c.awayUntil))
                    b->append_none(t);
                else
                    b->append(second(i), t);
            }
        };
        for (int i = 0; i < c.seconds; ++i) add(i);
        const double last = 1000.0 + c.seconds - 1 + 0.25;

        shrunk.shrinkToHeld();
        EXPECT_EQ(shrunk.capacity(), std::min(c.seconds, c.capacity));
        EXPECT_LE(shrunk.memoryBytes(), kept.memoryBytes());
        if (c.seconds < c.capacity) {
            EXPECT_LT(shrunk.memoryBytes(), kept.memoryBytes());
        }
        for (double now : {last, last + 3.0, last + 20.0, last + 4000.0})
            EXPECT_EQ(answersOf(shrunk, now), answersOf(kept, now)) << "now " << now;

        // The meter comes back: the buffer grows again step by step, the old seconds with it.
        int slots = shrunk.capacity();
        for (int i = c.seconds; i < c.seconds + 2 * c.capacity + 3; ++i) {
            add(i);
            const int held = std::min(i + 1, c.capacity);
            EXPECT_GE(shrunk.capacity(), std::max(slots, held));
            EXPECT_LE(shrunk.capacity(), std::min(c.capacity, 2 * std::max(held, deviceBuffer::FIRST_SLOTS)));
            slots = shrunk.capacity();
            const double now = 1000.0 + i + 0.25;
            ASSERT_EQ(answersOf(shrunk, now), answersOf(kept, now)) << "second " << i;
        }
        EXPECT_EQ(shrunk.capacity(), c.capacity);
    }
}

// Departed meters of one type share their column names and units; each still reads back its
// own columns, also when another has other names, longer ones, other units, or comes back
// with a column more and leaves again.
TEST(HistoryBuffer, DepartedBuffersKeepTheirOwnColumnsBesideOthersOfOtherNames) {
    const std::string longName(200, 'n');
    const auto plain = [](int i) {
        PollData p;
        p.results = {{"LAeq", 40.0 + i}, {"LCpeak", 90.5 + i}};
        return buildMeasurement(p);
    };
    const auto other = [&](int i) {
        PollData p;
        p.results = {{"LAeq", 41.0 + i, "V"}, {longName, 1.5 + i}};
        p.averaged = {{"LAeq", 44.0 + i}};
        return buildMeasurement(p);
    };
    const auto grown = [](int i) {
        PollData p;
        p.results = {{"LAeq", 40.0 + i}, {"LCpeak", 90.5 + i}, {"LZmax", 99.25 + i, "Pa"}};
        return buildMeasurement(p);
    };
    struct Meter {
        std::function<Measurement(int)> second;
        DeviceBuffer kept{100, 3600, {}, 100};
        DeviceBuffer packed{100};
    };
    Meter a{plain}, b{other}, c{plain};
    const auto add = [](Meter& m, int i) {
        for (DeviceBuffer* buffer : {&m.kept, &m.packed}) buffer->append(m.second(i), 1000.0 + i);
    };
    const auto allAnswerAsKept = [&](double now) {
        for (Meter* m : {&a, &b, &c}) EXPECT_EQ(answersOf(m->packed, now), answersOf(m->kept, now));
    };
    for (int i = 0; i < 5; ++i)
        for (Meter* m : {&a, &b, &c}) add(*m, i);
    for (Meter* m : {&a, &b, &c}) EXPECT_GT(m->packed.shrinkToHeld(), 0u);
    allAnswerAsKept(1010.0);

    // c comes back with a column more and leaves again; a keeps the names they shared.
    c.second = grown;
    for (int i = 5; i < 8; ++i) add(c, i);
    allAnswerAsKept(1010.0);
    EXPECT_GT(c.packed.shrinkToHeld(), 0u);
    allAnswerAsKept(1010.0);
    for (int i = 5; i < 8; ++i) add(a, i);
    allAnswerAsKept(1010.0);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// Meters that dial in once and leave: each keeps its few seconds for the hour, but not the
// names, units, index and slot vectors of every column, which cost far more than the seconds;
// meters of one type keep their names and units once.
TEST(HistoryBuffer, ADepartedMetersBufferKeepsLittleMoreThanItsSeconds) {
    constexpr int kMeters = 200;
    std::vector<std::unique_ptr<DeviceBuffer>> buffers;
    const auto heapInUse = [] { return mallinfo2().uordblks; };
    const std::size_t start = heapInUse();
    for (int m = 0; m < kMeters; ++m) {
        buffers.push_back(std::make_unique<DeviceBuffer>());
        for (int i = 0; i < 5; ++i) buffers.back()->append(everyWidth(m + i), 1000.0 + i);
    }
    const std::size_t connected = heapInUse() - start;
    for (auto& b : buffers) EXPECT_GT(b->shrinkToHeld(), 0u);
    const std::size_t departed = heapInUse() - start;
    // Shrinking the slots alone (16 to 5 a column) gives up a tenth of it; packed with each
    // meter's own copy of the names and units, a departed meter keeps more than a seventh.
    EXPECT_LT(departed * 7, connected) << "a meter: " << connected / kMeters << " bytes connected, "
                                       << departed / kMeters << " departed";
    // Packed already: nothing more to give up.
    EXPECT_EQ(buffers.front()->shrinkToHeld(), 0u);
}
#endif

// A buffer starts with a few slots and doubles them as its seconds fill them; every window
// reads as from a buffer given its whole capacity at once, through each growth step, the
// wrap-around once full, gap seconds and every slot width.
TEST(HistoryBuffer, AGrowingBufferAnswersAsOneGivenItsWholeCapacity) {
    struct Case {
        int capacity;
        int firstSlots;
        int seconds;
        bool gaps;         // every fourth second without data
        bool everySecond;  // compare after every second, else only around each growth step
    };
    for (const Case c : {Case{12, 1, 30, true, true}, Case{12, 5, 13, false, true}, Case{100, 16, 250, true, true},
                         Case{100, 100, 5, false, true}, Case{50, 64, 60, true, true},
                         Case{deviceBuffer::CAPACITY, deviceBuffer::FIRST_SLOTS, deviceBuffer::CAPACITY + 40, true, false}}) {
        SCOPED_TRACE(std::to_string(c.capacity) + " slots from " + std::to_string(c.firstSlots) + ", " +
                     std::to_string(c.seconds) + " seconds");
        DeviceBuffer whole(c.capacity, 3600, {}, c.capacity), growing(c.capacity, 3600, {}, c.firstSlots);
        EXPECT_EQ(growing.capacity(), std::min(c.capacity, c.firstSlots));
        int slots = growing.capacity();
        for (int i = 0; i < c.seconds; ++i) {
            const double t = 1000.0 + i + 0.25;
            const bool gap = c.gaps && i % 4 == 3;
            for (DeviceBuffer* b : {&whole, &growing}) {
                if (gap)
                    b->append_none(t);
                else
                    b->append(everyWidth(i), t);
            }
            const int held = std::min(i + 1, c.capacity);
            const int now = growing.capacity();
            // Never fewer slots than seconds held, never more than twice as many.
            ASSERT_GE(now, std::max(slots, held));
            ASSERT_LE(now, std::min(c.capacity, 2 * std::max(held - 1, c.firstSlots)));
            ASSERT_LE(growing.memoryBytes(), whole.memoryBytes());
            if (now < c.capacity) {
                ASSERT_LT(growing.memoryBytes(), whole.memoryBytes());
            }
            const bool stepped = now != slots;
            slots = now;
            // Around a step: the ring just full (the next second grows it, or at full capacity
            // overwrites the oldest), the ring just grown, the first overwrite, the last second.
            const bool aroundStep = stepped || (held == now && i <= c.capacity) || i + 1 == c.seconds;
            if (!c.everySecond && !aroundStep) continue;
            // An hour later the windows are mostly trailing gap: read only around the steps.
            for (double at : {t, t + 3.0, t + 4000.0}) {
                if (at > t + 3.0 && !aroundStep) continue;
                ASSERT_EQ(answersOf(growing, at), answersOf(whole, at)) << "second " << i << ", now " << at;
            }
        }
        EXPECT_EQ(growing.capacity(), std::min(c.capacity, std::max(c.seconds, c.firstSlots)));
    }
}

// A meter that has just dialled in holds a few seconds: its buffer is a small part of the hour.
TEST(HistoryBuffer, ANewMetersBufferHoldsItsSecondsNotTheHour) {
    DeviceBuffer fresh, whole(deviceBuffer::CAPACITY, 3600, {}, deviceBuffer::CAPACITY);
    for (int i = 0; i < 20; ++i) {
        fresh.append(everyWidth(i), 1000.0 + i);
        whole.append(everyWidth(i), 1000.0 + i);
    }
    EXPECT_EQ(fresh.capacity(), 32);
    EXPECT_LE(fresh.memoryBytes() * 50, whole.memoryBytes());
}

}  // namespace
}  // namespace tavrix
