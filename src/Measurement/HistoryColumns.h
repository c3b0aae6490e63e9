#pragma once
// One numeric time series of a meter's history: a fixed ring of one slot per second.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

namespace deviceBuffer {
// One hour at one slot per second.
inline constexpr int CAPACITY = 3600;
// Prefixes of the columns into which a one-number-per-axis value is split.
inline constexpr std::array<std::string_view, 3> AXES{"[X]", "[Y]", "[Z]"};
// The "no sample" mark of a slot.
inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace deviceBuffer

// A sample list of a window: std::nullopt is a second without a sample.
using Samples = std::vector<std::optional<double>>;

// Appends a slot's number to a sample list, NaN as std::nullopt.
inline void appendSample(Samples& out, double v) {
    if (std::isnan(v))
        out.emplace_back(std::nullopt);
    else
        out.emplace_back(v);
}

// A ring column of float64 slots. A slot reads back exactly the number written into it. A
// history column (BlockCol) keeps the block of seconds it is writing in one.
//
// Meter numbers are short decimals (49.62) or single-precision spectrum numbers, so the
// column starts with 2-byte slots: 16-bit decimal codes with one scale for the whole column
// (levels with one or two decimals). A number outside them moves the column to 4-byte slots:
// 32-bit decimal codes, or, once a number is no short decimal, single floats. A number that
// one of these would not give back bit for bit switches the column to plain float64 slots
// for good. A column only ever moves to wider slots.
class RingCol {
public:
    explicit RingCol(int capacity = deviceBuffer::CAPACITY);

    int capacity() const { return capacity_; }

    // Stores value in slot idx (NaN marks "no sample").
    void write(int idx, double value);
    // Clears slot idx to NaN.
    void nan_at(int idx);
    // The number in slot idx; NaN for no sample.
    double at(int idx) const;
    // The n slots from start on, wrapping after the last slot to slot 0; NaN stays NaN.
    std::vector<double> read_window(int start, int n, int capacity) const;
    // The same run of slots appended to out, NaN as std::nullopt.
    void appendWindow(int start, int n, Samples& out) const;

    // Makes the column `capacity` slots long, holding the n slots from start on (wrapping) in
    // slots 0..n-1 and "no sample" after them; the numbers and their slot width stay as they are.
    void reshape(int start, int n, int capacity);

    // Bytes held by the slots.
    std::size_t memoryBytes() const;

    // Appends the column to out as bytes: its slot width, scale and slots, read back bit for bit
    // by unpackFrom.
    void packInto(std::string& out) const;
    // The column that packInto wrote at bytes[at]; at moves past it. Throws std::out_of_range
    // when the bytes end early.
    static RingCol unpackFrom(std::string_view bytes, std::size_t& at);

private:
    enum class Mode { SHORT, DECIMAL, SINGLE, WIDE };
    static constexpr std::int16_t EMPTY_SHORT = INT16_MIN;  // the 16-bit decimal code of NaN
    static constexpr std::uint32_t EMPTY = 0x80000000u;     // the 32-bit decimal code of NaN
    static constexpr int MAX_SCALE = 6;

    void checkIndex(int idx) const;
    void checkRun(int start, int n, int capacity) const;
    std::optional<std::int32_t> codeFor(double value, int scale, double limit) const;
    bool writeShort(std::size_t i, double value);
    void toDecimal();
    bool writeDecimal(std::size_t i, double value);
    bool rescale(int newScale);
    bool rescaleShort(int newScale);
    bool toSingle();
    void widen();
    double slot(int idx) const;
    // The "no sample" mark of a 4-byte slot in the column's mode.
    std::uint32_t emptyNarrow() const;
    template <class Emit>
    void forRun(int start, int n, Emit emit) const;

    int capacity_;
    Mode mode_ = Mode::SHORT;
    int scale_ = 0;                    // decimal places of the codes
    std::vector<std::int16_t> short_;  // 16-bit decimal codes
    std::vector<std::uint32_t> narrow_;  // 32-bit decimal codes or single-float bits
    std::vector<double> wide_;         // plain slots once widened
};

}  // namespace tavrix
