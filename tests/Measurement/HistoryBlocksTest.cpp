#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Measurement/HistoryBlocks.h"
#include "Measurement/HistoryBuffer.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

}  // namespace

// Every allocation of this test program comes through here; the steady-state test counts them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Each form is replaced, so that no allocation made by a form left to the runtime (the
// sanitizers' own among them) is ever given back to free().
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size) {
    if (void* p = operator new(size, std::nothrow)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tavrix {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double largest = std::numeric_limits<double>::max();
constexpr double smallest = std::numeric_limits<double>::denorm_min();
constexpr double smallestNormal = std::numeric_limits<double>::min();

bool sameNumber(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The number of second i of a series.
using Series = std::function<double(int)>;

struct SeriesCase {
    const char* name;
    Series at;
};

std::vector<SeriesCase> edgeSeries() {
    const std::vector<double> edges{0.0, -0.0, inf, -inf, largest, -largest, smallest, -smallest, smallestNormal,
                                    NaN, 1.0 / 3.0, 49.6, double(45.3f), 1e-300, 2147483648.5, 9007199254740993.0};
    return {
        {"every edge value after every other", [edges](int i) { return edges[static_cast<std::size_t>(i * 7) % edges.size()]; }},
        {"one edge value among levels", [](int i) { return i % 97 == 5 ? -0.0 : i % 89 == 3 ? inf : 40.0 + (i % 50) / 10.0; }},
        {"levels with one decimal", [](int i) { return 30.0 + (i * 37 % 700) / 10.0; }},
        {"levels with two decimals, negative too", [](int i) { return (i * 7919 % 14000 - 2000) / 100.0; }},
        {"vibration with three decimals", [](int i) { return (100 + i * 37 % 900) / 1000.0; }},
        {"spectrum bands narrowed to single floats", [](int i) { return double(float((i * 331 % 8000 - 500) / 100.0)); }},
        {"local times with their fractions",
         [](int i) { return 1766000000.123456789 + i + 0.001 * (i * 13 % 17); }},
        {"a long run of one value", [](int i) { return i < 3000 ? 55.5 : 56.5; }},
        {"a long run of a largest double", [](int) { return largest; }},
        {"a long run of negative zero", [](int) { return -0.0; }},
        {"no sample for most of the hour", [](int i) { return i >= 700 && i < 3300 ? NaN : 61.0 + i % 3; }},
        {"a sample every other second", [](int i) { return i % 2 ? NaN : 70.0 - i % 11; }},
        {"decimals finer than six places", [](int i) { return 0.1 + 1e-9 * i; }},
        {"bits of every kind", [](int i) { return std::bit_cast<double>(0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1)); }},
    };
}

// The column holds exactly what was written last into each slot: read whole and in windows
// that wrap, copied as a window reads it, and packed as a departed meter's.
void expectHolds(const BlockCol& col, const std::vector<double>& expected, const std::string& what) {
    const int n = col.capacity();
    std::vector<double> out;
    for (const auto& [start, count] : std::vector<std::pair<int, int>>{
             {0, n}, {n / 2, n}, {n - 1, 2}, {n / 3, 61}, {n - 40, 40}, {7, 0}, {1, n - 1}}) {
        if (start < 0 || count > n || start >= n) continue;
        col.readWindow(start, count, out);
        std::vector<double> copied;
        col.window(start, count).readWindow(start, count, copied);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const double want = expected[static_cast<std::size_t>((start + i) % n)];
            ASSERT_TRUE(sameNumber(out[static_cast<std::size_t>(i)], want))
                << what << ": slot " << (start + i) % n << " read " << out[static_cast<std::size_t>(i)] << ", wrote " << want;
            ASSERT_TRUE(sameNumber(copied[static_cast<std::size_t>(i)], want)) << what << ": window copy, slot " << (start + i) % n;
        }
    }
    std::string packed;
    col.packInto(packed);
    std::size_t at = 0;
    const BlockCol back = BlockCol::unpackFrom(packed, at);
    EXPECT_EQ(at, packed.size());
    back.readWindow(0, n, out);
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(sameNumber(out[static_cast<std::size_t>(i)], expected[static_cast<std::size_t>(i)])) << what << ": unpacked, slot " << i;
}

TEST(HistoryBlocks, EveryNumberReadsBackBitForBit) {
    for (const auto& c : edgeSeries()) {
        for (int capacity : {deviceBuffer::CAPACITY, 1, 31, 32, 33, 100}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(capacity) + " slots");
            BlockCol col(capacity);
            std::vector<double> expected(static_cast<std::size_t>(capacity), NaN);
            // A lap and a half in slot order, as the history writes: the second lap opens the
            // packed blocks again and overwrites half of them.
            for (int i = 0; i < capacity * 3 / 2 + 1; ++i) {
                const int slot = i % capacity;
                const double v = c.at(i);
                col.nan_at(slot);
                if (!std::isnan(v)) col.write(slot, v);
                expected[static_cast<std::size_t>(slot)] = v;
            }
            expectHolds(col, expected, c.name);
        }
    }
}

TEST(HistoryBlocks, WritesOutOfOrderAndReshapesKeepEverySlot) {
    std::mt19937 random(51);
    const auto series = edgeSeries();
    for (const auto& c : series) {
        SCOPED_TRACE(c.name);
        int capacity = 200;
        BlockCol col(capacity);
        std::vector<double> expected(static_cast<std::size_t>(capacity), NaN);
        for (int i = 0; i < 2000; ++i) {
            const int slot = static_cast<int>(random() % static_cast<unsigned>(capacity));
            if (i % 5 == 0) {
                col.nan_at(slot);
                expected[static_cast<std::size_t>(slot)] = NaN;
            } else {
                col.write(slot, c.at(i));
                expected[static_cast<std::size_t>(slot)] = std::isnan(c.at(i)) ? NaN : c.at(i);
            }
            if (i % 500 == 499) {
                // Kept: the newest n slots before slot start + n, moved to the front.
                const int start = static_cast<int>(random() % static_cast<unsigned>(capacity));
                const int n = static_cast<int>(random() % static_cast<unsigned>(capacity + 1));
                const int grown = n + 1 + static_cast<int>(random() % 300u);
                col.reshape(start, n, grown);
                std::vector<double> moved(static_cast<std::size_t>(grown), NaN);
                for (int k = 0; k < n; ++k) moved[static_cast<std::size_t>(k)] = expected[static_cast<std::size_t>((start + k) % capacity)];
                expected = moved;
                capacity = grown;
            }
        }
        expectHolds(col, expected, c.name);
    }
}

TEST(HistoryBlocks, SlotsOutsideTheRingAndDamagedBytesAreRefused) {
    BlockCol col(100);
    col.write(3, 1.25);
    std::vector<double> out;
    EXPECT_THROW(col.write(100, 2.0), std::out_of_range);
    EXPECT_THROW(col.nan_at(-1), std::out_of_range);
    EXPECT_THROW(col.readWindow(100, 1, out), std::out_of_range);
    EXPECT_THROW(col.readWindow(0, 101, out), std::out_of_range);
    EXPECT_THROW(col.reshape(0, 50, 40), std::out_of_range);
    std::string packed;
    for (int i = 0; i < 100; ++i) col.write(i, 40.0 + i / 10.0);
    col.packInto(packed);
    // Cut short anywhere, or with a block's head made nonsense: refused, never read past.
    for (std::size_t cut = 0; cut < packed.size(); cut += 3) {
        std::size_t at = 0;
        EXPECT_THROW(BlockCol::unpackFrom(std::string_view(packed).substr(0, cut), at), std::out_of_range) << cut;
    }
    std::string damaged = packed;
    damaged[2] = static_cast<char>(0x7f);  // the first block's head: scale 7
    std::size_t at = 0;
    EXPECT_THROW(BlockCol::unpackFrom(damaged, at), std::out_of_range);
}

// What an hour of a column takes, by the kind of its numbers.
TEST(HistoryBlocks, AnHourOfMeterNumbersTakesFewBytesASecond) {
    struct Case {
        const char* name;
        Series at;
        double bytesPerSecond;  // at most
    };
    // The column of a plain ring took 2 bytes a second for short decimals, 4 for single floats
    // and 8 for the times. Blocks placed anywhere in their room, each with its place, took
    // 1.86, 0.96, 2.30, 0.42, 3.20 and 0.27: a fifth of an hour's memory went to the places and
    // the room of blocks given up.
    const std::vector<Case> cases = {
        {"levels with one decimal, 70 dB apart at random", [](int i) { return 30.0 + (i * 37 % 700) / 10.0; }, 1.6},
        {"levels that move a little each second", [](int i) { return 55.0 + ((i * 7) % 11) / 10.0; }, 0.8},
        {"spectrum bands narrowed to single floats, 80 dB apart at random",
         [](int i) { return double(float((i * 331 % 8000 - 500) / 100.0)); }, 2.0},
        {"a level that stays", [](int) { return 61.3; }, 0.25},
        {"local times with their fractions", [](int i) { return 1766000000.123456789 + i + 0.001 * (i * 13 % 17); }, 2.9},
        {"a meter away for the hour", [](int) { return NaN; }, 0.1},
    };
    for (const auto& c : cases) {
        // Grown to the hour as a meter's column grows with its buffer.
        BlockCol col(1);
        col.reshape(0, 0, deviceBuffer::CAPACITY);
        for (int lap = 0; lap < 2; ++lap)
            for (int i = 0; i < deviceBuffer::CAPACITY; ++i) {
                col.nan_at(i);
                if (!std::isnan(c.at(i))) col.write(i, c.at(i));
            }
        EXPECT_LE(static_cast<double>(col.memoryBytes()) / deviceBuffer::CAPACITY, c.bytesPerSecond) << c.name;
    }
}

HistoryEntry entry(const std::string& name, double number, const std::string& unit = "dB") {
    HistoryEntry e;
    e.name = name;
    e.unit = unit;
    e.numbers = {number};
    return e;
}

// Second i of a meter whose columns come and go: "LAeq" always, "LCpeak" only in the middle
// of the hour, a per-axis value from a quarter on, spectrum bands while measuring, and no data
// at all (the meter away) from minute 40 to minute 45.
std::optional<HistorySample> changingSecond(int i) {
    if (i >= 2400 && i < 2700) return std::nullopt;
    HistorySample s;
    s.header = Json{{"serial", "51"}, {"type", "KX 677"}};
    s.contextType = MeasurementType::SOUND;
    s.deviceType = "677";
    s.results.push_back(entry("LAeq", 40.0 + (i * 37 % 500) / 10.0));
    if (i >= 1000 && i < 2000) s.results.push_back(entry("LCpeak", i % 13 == 0 ? -0.0 : 90.0 + i % 7));
    if (i >= 900) {
        HistoryEntry axes;
        axes.name = "Max";
        axes.unit = "mm/s";
        axes.perAxis = true;
        axes.numbers = {i * 0.001, i % 17 == 0 ? NaN : 0.25, i % 29 == 0 ? inf : 1.0 / (i + 1)};
        s.results.push_back(axes);
    }
    if (i % 600 < 300)
        for (int band = 0; band < 5; ++band)
            s.spectrum.push_back(entry("B" + std::to_string(band), double(float((i * 331 + band * 1237) % 8000 / 100.0))));
    s.averaged.push_back(entry("LAeq", i % 61 == 0 ? largest : 41.0 + i % 3));
    return s;
}

// Each column's samples as the test wrote them: std::nullopt where a second had none.
using Expected = std::map<std::string, Samples>;

void appendTo(Expected& expected, const std::string& column, int second, std::optional<double> v) {
    Samples& samples = expected[column];
    samples.resize(static_cast<std::size_t>(second) + 1);
    if (v && !std::isnan(*v)) samples.back() = *v;
}

TEST(HistoryBlocks, AnHourOfChangingColumnsReadsBackAsWritten) {
    DeviceBuffer buffer;
    Expected results, averaged, spectrum;
    Samples times;
    const double t0 = 1766000000.25;
    const int seconds = deviceBuffer::CAPACITY + 700;  // the ring overwrites its oldest 700
    for (int i = 0; i < seconds; ++i) {
        const auto second = changingSecond(i);
        const double t = t0 + i;
        times.push_back(t);
        if (second) {
            buffer.appendSample(*second, t);
        } else {
            buffer.append_none(t);
        }
        auto note = [&](Expected& into, const std::vector<HistoryEntry>& entries) {
            for (auto& [name, samples] : into) samples.resize(static_cast<std::size_t>(i) + 1);
            if (!second) return;
            for (const HistoryEntry& e : entries) {
                if (!e.perAxis) {
                    appendTo(into, e.name, i, e.numbers.front());
                    continue;
                }
                for (std::size_t a = 0; a < e.numbers.size(); ++a)
                    appendTo(into, std::string(deviceBuffer::AXES[a]) + " " + e.name, i, e.numbers[a]);
            }
        };
        note(results, second ? second->results : std::vector<HistoryEntry>{});
        note(averaged, second ? second->averaged : std::vector<HistoryEntry>{});
        note(spectrum, second ? second->spectrum : std::vector<HistoryEntry>{});
    }
    const double now = t0 + seconds - 1 + 0.5;
    for (int period : {deviceBuffer::CAPACITY, 1, 59, 700, 1900}) {
        SCOPED_TRACE("period " + std::to_string(period));
        const auto w = buffer.get_window(period, now);
        ASSERT_EQ(w->count, period);
        const auto first = static_cast<std::size_t>(seconds - period);
        auto tail = [&](const Samples& all) { return Samples(all.begin() + static_cast<std::ptrdiff_t>(first), all.end()); };
        auto same = [](const Samples& a, const Samples& b) {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (a[i].has_value() != b[i].has_value() || (a[i] && !sameNumber(*a[i], *b[i]))) return false;
            return true;
        };
        EXPECT_TRUE(same(w->timestamps, tail(times)));
        for (const auto& [data, expected] : {std::pair{&w->result_data, &results}, std::pair{&w->avg_data, &averaged},
                                             std::pair{&w->spectrum_data, &spectrum}}) {
            for (const auto& [column, samples] : *expected) {
                const Samples want = tail(samples);
                const bool any = std::any_of(want.begin(), want.end(), [](const auto& v) { return v.has_value(); });
                auto got = data->find(column);
                if (got == data->end()) {
                    // A column met only before the hour kept is gone with its seconds, or kept
                    // without samples.
                    EXPECT_FALSE(any) << column;
                    continue;
                }
                EXPECT_TRUE(same(got->second, want)) << column;
            }
        }
        // The column group a history answer reads: the same numbers.
        const auto columns = buffer.get_columns(period, ColumnWindow::Group::results, now);
        std::vector<double> read;
        for (std::size_t c = 0; c < columns->cols.size(); ++c) {
            columns->read(c, read);
            const Samples& want = w->result_data.at(columns->cols[c]);
            ASSERT_EQ(read.size(), want.size());
            for (std::size_t i = 0; i < read.size(); ++i)
                ASSERT_TRUE(want[i] ? sameNumber(read[i], *want[i]) : std::isnan(read[i])) << columns->cols[c] << " at " << i;
        }
    }
}

// Once the hour is full, a second takes the slots and blocks of the second an hour before it:
// appending allocates nothing.
TEST(HistoryBlocks, AppendingToAFullHourAllocatesNothing) {
    DeviceBuffer buffer;
    // Every column, the spectrum half the time, and a second without data every ten minutes.
    std::vector<std::optional<HistorySample>> seconds;
    for (int i = 0; i < 600; ++i) seconds.push_back(i == 599 ? std::nullopt : changingSecond(i % 300 + 1000));
    double t = 1766000000.25;
    auto lap = [&] {
        for (int i = 0; i < deviceBuffer::CAPACITY; ++i, t += 1.0) {
            const auto& second = seconds[static_cast<std::size_t>(i) % seconds.size()];
            if (second)
                buffer.appendSample(*second, t);
            else
                buffer.append_none(t);
        }
    };
    lap();
    lap();
    allocations = 0;
    counting = true;
    lap();
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
}

}  // namespace
}  // namespace tavrix
