/*
 * Tests RingCol, a ring of slots for doubles in which a slot without a number reads as NaN. The
 * column keeps its numbers in as few bytes a slot as they allow and widens all slots when a new
 * number does not fit. The tests therefore check three things together: that windows wrap
 * correctly, that numbers come back exactly across every widening, and that memory stays within
 * the expected size. Indexes outside the ring must throw and change nothing.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Measurement/HistoryColumns.h"

namespace tavrix {
namespace {

// Compares the bit patterns because == takes 0.0 and -0.0 for equal, and a lost sign would go
// unnoticed.
bool sameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST(HistoryRingCol, NewColumnIsAllGaps) {
    RingCol col;
    auto all = col.read_window(0, deviceBuffer::CAPACITY, deviceBuffer::CAPACITY);
    ASSERT_EQ(all.size(), 3600u);
    for (double v : all) EXPECT_TRUE(std::isnan(v));
}

TEST(HistoryRingCol, WriteReadAndClearOneSlot) {
    RingCol col;
    col.write(5, 12.5);
    EXPECT_EQ(col.read_window(5, 1, 3600), std::vector<double>{12.5});
    EXPECT_TRUE(std::isnan(col.read_window(4, 1, 3600)[0]));
    col.nan_at(5);
    EXPECT_TRUE(std::isnan(col.read_window(5, 1, 3600)[0]));
}

TEST(HistoryRingCol, RunsWrapAfterTheLastSlot) {
    RingCol col;
    // Each slot holds its own index, so a number that is read back names the slot it came from.
    for (int i = 0; i < 3600; ++i) col.write(i, i);
    struct Case {
        int start, n;
        std::vector<int> firstAndLast;  // expected slot numbers of the first and last entry
    };
    // A run of 20 from slot 3590 ends at (3590 + 19) mod 3600 = 9. The run from 3580 stops exactly
    // at the last slot without wrapping, and a full run from slot 1 ends at slot 0.
    for (const Case& c : {Case{3590, 20, {3590, 9}}, Case{3580, 20, {3580, 3599}}, Case{0, 3600, {0, 3599}},
                          Case{1, 3600, {1, 0}}}) {
        auto run = col.read_window(c.start, c.n, 3600);
        ASSERT_EQ(run.size(), static_cast<std::size_t>(c.n)) << c.start;
        EXPECT_EQ(run.front(), c.firstAndLast[0]) << c.start;
        EXPECT_EQ(run.back(), c.firstAndLast[1]) << c.start;
        // Neighbours must follow each other across the seam too: after 3599 comes fmod(3600, 3600)
        // = 0.
        for (std::size_t i = 1; i < run.size(); ++i)
            EXPECT_EQ(run[i], std::fmod(run[i - 1] + 1, 3600)) << c.start << " at " << i;
    }
    for (int k : {0, 1799, 3599}) EXPECT_TRUE(col.read_window(k, 0, 3600).empty());
}

TEST(HistoryRingCol, WindowWithGapsAsNullopt) {
    RingCol col(4);
    col.write(3, 1.5);
    col.write(0, 2.5);
    // The list already holds a number, which has to stay in front: appendWindow adds to the list
    // and does not replace it. Three entries from slot 2 of a ring of four are slots 2, 3 and 0,
    // so a gap, 1.5 and 2.5.
    Samples out{7.0};
    col.appendWindow(2, 3, out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], 7.0);
    EXPECT_FALSE(out[1].has_value());
    EXPECT_EQ(out[2], 1.5);
    EXPECT_EQ(out[3], 2.5);
}

// Every number comes back bit for bit, whatever was written before or after it.
TEST(HistoryRingCol, EveryNumberReadsBackExactly) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The order inside a sequence matters. The early numbers settle how the column stores its
    // slots, and a later one that does not fit forces a change under numbers already written.
    const std::vector<std::vector<double>> sequences = {
        {49.62, 49.6, 50.0, 0.1, 0.2, 0.30000000000000004, 103.25},
        {50.0, 49.6, 49.62, 0.001234, 1.0 / 3.0, 1e300, 50.5},
        {-0.0, 0.0, -12.5, 5e-324, -5e-324, 2.2250738585072014e-308},
        {2147483647.0, -2147483647.0, -2147483648.0, 2147483648.0, 4294967296.5, 1e15, 123456.789},
        {inf, -inf, 49.62, 1.0000000001, 99.999},
        {0.000001, 1999.999999, 2147.483647, 2147.483648, -0.5},
        {7.0, 70.0, 700.0, 7e9, 0.7},
        // single-precision spectrum numbers, alone and mixed with decimals
        {double(45.3f), 50.0, double(0.1f), nan, -0.0, double(1e-40f), 3.4028234663852886e38, 49.62},
        {50.0, 49.5, nan, double(45.3f), inf, 1e-40, 7.0},
        {49.6, double(45.3f), 1.0},
        // the edges of the 2-byte codes, and a finer scale that no longer fits them
        {327.67, -327.67, 3276.7, 32767.0, -32767.0, -32768.0, 32768.0, 49.6},
        {49.6, 0.05, 45.25, 3.277, 120.125, 0.0, 65535.0},
        {100.0, 32.767, 0.001, 32.768},
    };
    for (const auto& seq : sequences) {
        // One slot more than there are numbers. It is never written and must still read as NaN at
        // the end, so a widening may not turn a gap into a number.
        RingCol col(static_cast<int>(seq.size()) + 1);
        for (std::size_t i = 0; i < seq.size(); ++i) col.write(static_cast<int>(i), seq[i]);
        auto back = col.read_window(0, static_cast<int>(seq.size()) + 1, col.capacity());
        for (std::size_t i = 0; i < seq.size(); ++i) {
            if (std::isnan(seq[i]))
                EXPECT_TRUE(std::isnan(back[i])) << "slot " << i;
            else
                EXPECT_TRUE(sameBits(back[i], seq[i])) << "wrote " << seq[i] << " read " << back[i];
        }
        EXPECT_TRUE(std::isnan(back.back()));
    }
}

TEST(HistoryRingCol, OverwritingAfterWideningKeepsOtherSlots) {
    RingCol col(3);
    col.write(0, 45.5);
    // After this write the column has to hold a number without a short decimal form. The gap, the
    // overwrite and slot 2 that follow are then handled in that wider form.
    col.write(1, 1.0 / 3.0);  // no short decimal form
    col.write(2, 46.25);
    col.nan_at(0);
    col.write(1, 47.0);
    auto back = col.read_window(0, 3, 3);
    EXPECT_TRUE(std::isnan(back[0]));
    EXPECT_EQ(back[1], 47.0);
    EXPECT_EQ(back[2], 46.25);
}

TEST(HistoryRingCol, LevelsWithUpToTwoDecimalsTakeTwoBytesASlot) {
    RingCol oneDecimal, twoDecimals;
    for (int i = 0; i < 3600; ++i) {
        oneDecimal.write(i, 30.0 + (i % 700) / 10.0);
        // With i below 3600 the remainder changes nothing, so the numbers run from -20.00 to
        // 15.99. In hundredths that is -2000 to 1599, well within two signed bytes.
        twoDecimals.write(i, (i % 14000 - 2000) / 100.0);
    }
    // A gap among the numbers must not cost the column its two-byte slots.
    oneDecimal.write(5, deviceBuffer::NaN);
    EXPECT_EQ(oneDecimal.memoryBytes(), 3600u * 2);
    EXPECT_EQ(twoDecimals.memoryBytes(), 3600u * 2);
    RingCol wider;
    for (int i = 0; i < 3600; ++i) wider.write(i, 3000.0 + (i % 700) / 10.0);  // 3000.0 .. 3069.9: 30699 fits
    EXPECT_EQ(wider.memoryBytes(), 3600u * 2);
    wider.write(0, 3276.8);  // 32768 does not
    EXPECT_EQ(wider.memoryBytes(), 3600u * 4);
    // Slot 0 was overwritten, slot 5 is the gap in oneDecimal, 699 holds the top of the sawtooth
    // (99.9 and 3069.9), and 3599 is the last slot. The slots not rewritten since the widening
    // must still read exactly as before.
    for (int i : {0, 1, 5, 699, 3599}) {
        EXPECT_EQ(wider.read_window(i, 1, 3600)[0], i == 0 ? 3276.8 : 3000.0 + (i % 700) / 10.0);
        EXPECT_EQ(twoDecimals.read_window(i, 1, 3600)[0], (i % 14000 - 2000) / 100.0);
        if (i != 5) {
            EXPECT_EQ(oneDecimal.read_window(i, 1, 3600)[0], 30.0 + (i % 700) / 10.0);
        }
    }
    EXPECT_TRUE(std::isnan(oneDecimal.read_window(5, 1, 3600)[0]));
}

TEST(HistoryRingCol, MeterNumbersTakeHalfTheBytesOfFloat64Slots) {
    RingCol decimals, singles, thirds;
    for (int i = 0; i < 3600; ++i) {
        decimals.write(i, 30.0 + (i % 700) / 10.0);
        // The float nearest to 30.1 is not the double 30.1, so these numbers have no short decimal
        // form. They still fit in four bytes as floats, while most thirds need the full eight.
        singles.write(i, static_cast<float>(30.0 + (i % 700) / 10.0));
        thirds.write(i, i / 3.0);
    }
    EXPECT_LE(decimals.memoryBytes(), 3600u * 4);
    EXPECT_LE(singles.memoryBytes(), 3600u * 4);
    EXPECT_LE(thirds.memoryBytes(), 3600u * 8);
    for (int i : {0, 699, 3599}) {
        EXPECT_EQ(decimals.read_window(i, 1, 3600)[0], 30.0 + (i % 700) / 10.0);
        EXPECT_EQ(singles.read_window(i, 1, 3600)[0], double(static_cast<float>(30.0 + (i % 700) / 10.0)));
        EXPECT_EQ(thirds.read_window(i, 1, 3600)[0], i / 3.0);
    }
}

TEST(HistoryRingCol, IndexOutsideTheRingIsRefusedAndTouchesNothing) {
    RingCol col(10);
    col.write(3, 1.25);
    EXPECT_THROW(col.write(10, 2.0), std::out_of_range);
    // An index of -1 must not wrap round to slot 9, which the loop at the end expects to be a gap
    // still.
    EXPECT_THROW(col.write(-1, 2.0), std::out_of_range);
    EXPECT_THROW(col.nan_at(10), std::out_of_range);
    EXPECT_THROW(col.read_window(10, 1, 10), std::out_of_range);
    EXPECT_THROW(col.read_window(0, 11, 10), std::out_of_range);
    EXPECT_THROW(col.read_window(0, -1, 10), std::out_of_range);
    // The capacity passed in has to match the ring: 11 is refused for a ring of 10 even though
    // slot 0 exists.
    EXPECT_THROW(col.read_window(0, 1, 11), std::out_of_range);
    auto back = col.read_window(0, 10, 10);
    EXPECT_EQ(back[3], 1.25);
    for (int i : {0, 1, 2, 4, 5, 6, 7, 8, 9}) EXPECT_TRUE(std::isnan(back[i]));
}

}  // namespace
}  // namespace tavrix
