/*
 * Keeps one column of history as a ring of slots, in the narrowest form that gives its numbers
 * back bit for bit: 16-bit decimal codes, 32-bit decimal codes, single floats or doubles. A write
 * that does not fit moves the whole column to a wider form, and no later write narrows it again.
 * mode_ tells which of the three vectors holds the slots and how to read them, scale_ how many
 * decimals the codes carry. The ring does not know where its oldest second is: callers pass the
 * start and length when they read or reshape it. Packing writes the slots as bytes, with long
 * empty stretches reduced to their length.
 */
#include "Measurement/HistoryColumns.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "Measurement/PackedBytes.h"

namespace tavrix {
namespace {

// Indexed by the scale, the number of decimals. These powers are exact as doubles, so dividing a
// code by one rounds only once.
constexpr std::array<double, 7> POW10{1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};
constexpr double LIMIT32 = 2147483647.0;
constexpr double LIMIT16 = 32767.0;

// Unlike ==, this tells -0.0 from 0.0 and finds a NaN equal to itself.
bool sameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The bits of the single float that gives value back exactly (NaN included).
std::optional<std::uint32_t> singleOf(double value) {
    // Each NaN becomes the one pattern that emptyNarrow gives for singles, so a written NaN and an
    // empty slot look alike.
    if (std::isnan(value)) return std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN());
    // Tested before the cast, which is undefined for finite numbers out of range; the infinities
    // have a float and go on.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) return std::nullopt;
    const auto f = static_cast<float>(value);
    if (!sameBits(static_cast<double>(f), value)) return std::nullopt;
    return std::bit_cast<std::uint32_t>(f);
}

}  // namespace

// A new column starts as 16-bit codes with each slot empty.
RingCol::RingCol(int capacity) : capacity_(capacity) {
    if (capacity < 1) throw std::invalid_argument("ring capacity must be at least 1");
    short_.assign(static_cast<std::size_t>(capacity), EMPTY_SHORT);
}

void RingCol::checkIndex(int idx) const {
    if (idx < 0 || idx >= capacity_)
        throw std::out_of_range("ring slot " + std::to_string(idx) + " outside 0.." +
                                std::to_string(capacity_ - 1));
}

// The caller's capacity must equal the column's own, so a column resized apart from the others
// throws instead of giving shifted seconds. A run may wrap past the end and may be as long as the
// ring, but no longer.
void RingCol::checkRun(int start, int n, int capacity) const {
    if (capacity != capacity_ || start < 0 || start >= capacity_ || n < 0 || n > capacity_)
        throw std::out_of_range("ring window " + std::to_string(start) + "+" + std::to_string(n) +
                                " outside a ring of " + std::to_string(capacity_));
}

// The code of value at the given scale, when it fits within limit and reads back bit for bit.
std::optional<std::int32_t> RingCol::codeFor(double value, int scale, double limit) const {
    // For 51.3, scale 0 gives 51, which reads back as 51 and is rejected; scale 1 gives 513, and
    // 513 / 10 is 51.3 again, so 513 is the code.
    double scaled = std::nearbyint(value * POW10[static_cast<std::size_t>(scale)]);
    // Comes before the cast, since a number too large for an int32 has no defined conversion; the
    // negated form turns down NaN as well.
    if (!(std::fabs(scaled) <= limit)) return std::nullopt;
    const auto code = static_cast<std::int32_t>(scaled);
    // Compared as it will be read: -0.0 has no code.
    if (!sameBits(code / POW10[static_cast<std::size_t>(scale)], value)) return std::nullopt;
    return code;
}

// Stores a 16-bit decimal code, moving the column to a finer scale when the number needs it.
bool RingCol::writeShort(std::size_t i, double value) {
    // Infinities have no decimal code; NaN was already handled by write.
    if (!std::isfinite(value)) return false;
    for (int scale = scale_; scale <= MAX_SCALE; ++scale) {
        auto code = codeFor(value, scale, LIMIT16);
        if (!code) continue;
        // With 500 stored at scale 0, a new 51.25 needs scale 2, where 500 would become 50000 and
        // no longer fit 16 bits. The search ends there, as finer scales only make the codes
        // larger.
        if (scale != scale_ && !rescaleShort(scale)) return false;
        short_[i] = static_cast<std::int16_t>(*code);
        return true;
    }
    return false;
}

// Moves every 16-bit code to a finer scale; false when one of them would not fit.
bool RingCol::rescaleShort(int newScale) {
    const auto factor = static_cast<std::int64_t>(POW10[static_cast<std::size_t>(newScale - scale_)]);
    // All codes are checked before the first is changed, so a refusal leaves the column and its
    // scale as they were. The 64-bit factor keeps the product from overflowing.
    for (std::int16_t c : short_)
        if (c != EMPTY_SHORT && std::abs(c * factor) > static_cast<std::int64_t>(LIMIT16)) return false;
    for (std::int16_t& c : short_)
        if (c != EMPTY_SHORT) c = static_cast<std::int16_t>(c * factor);
    scale_ = newScale;
    return true;
}

// The same codes as 32-bit ones, at the same scale.
void RingCol::toDecimal() {
    // Empty slots need translating because the two widths mark them differently; codes pass
    // through int32 so that negative ones keep their sign.
    narrow_.resize(short_.size());
    for (std::size_t i = 0; i < short_.size(); ++i)
        narrow_[i] = short_[i] == EMPTY_SHORT ? EMPTY : static_cast<std::uint32_t>(static_cast<std::int32_t>(short_[i]));
    // Gives the memory back too, which clear alone would not; reshape also relies on unused
    // vectors being empty.
    short_.clear();
    short_.shrink_to_fit();
    mode_ = Mode::DECIMAL;
}

// Stores a decimal code, moving the column to a finer scale when the number needs it.
bool RingCol::writeDecimal(std::size_t i, double value) {
    if (!std::isfinite(value)) return false;
    for (int scale = scale_; scale <= MAX_SCALE; ++scale) {
        auto code = codeFor(value, scale, LIMIT32);
        if (!code) continue;
        if (scale != scale_ && !rescale(scale)) return false;
        // The signed code is kept as its bits in an unsigned slot, and slot() casts it back before
        // dividing.
        narrow_[i] = static_cast<std::uint32_t>(*code);
        return true;
    }
    return false;
}

// Moves every code to a finer scale; false when one of them would not fit.
bool RingCol::rescale(int newScale) {
    // The product stays exact in a double: the largest code times a million is about 2.1e15, below
    // 2^53.
    const double factor = POW10[static_cast<std::size_t>(newScale - scale_)];
    for (std::uint32_t c : narrow_)
        if (c != EMPTY && std::fabs(static_cast<std::int32_t>(c) * factor) > LIMIT32) return false;
    for (std::uint32_t& c : narrow_) {
        if (c == EMPTY) continue;
        const auto code = static_cast<std::int32_t>(static_cast<std::int32_t>(c) * factor);
        c = static_cast<std::uint32_t>(code);
    }
    scale_ = newScale;
    return true;
}

// Turns the decimal codes into single floats; false when one of them has no exact one.
bool RingCol::toSingle() {
    // Built aside, so a number without an exact float, such as 51.3, leaves the codes untouched.
    // slot() still reads them as decimals, which is why mode_ changes only after the loop.
    std::vector<std::uint32_t> single(narrow_.size());
    for (std::size_t i = 0; i < narrow_.size(); ++i) {
        auto f = singleOf(slot(static_cast<int>(i)));
        if (!f) return false;
        single[i] = *f;
    }
    narrow_ = std::move(single);
    mode_ = Mode::SINGLE;
    return true;
}

// Works from codes and from singles alike, as slot() reads by the old mode until the last line;
// empty slots become NaN.
void RingCol::widen() {
    std::vector<double> wide(narrow_.size());
    for (std::size_t i = 0; i < narrow_.size(); ++i) wide[i] = slot(static_cast<int>(i));
    wide_ = std::move(wide);
    narrow_.clear();
    narrow_.shrink_to_fit();
    mode_ = Mode::WIDE;
}

// Does no range check of its own: the callers have checked the index or the run, or loop over the
// slots themselves.
double RingCol::slot(int idx) const {
    const auto i = static_cast<std::size_t>(idx);
    switch (mode_) {
        case Mode::SHORT:
            return short_[i] == EMPTY_SHORT ? deviceBuffer::NaN : short_[i] / POW10[static_cast<std::size_t>(scale_)];
        case Mode::DECIMAL:
            return narrow_[i] == EMPTY ? deviceBuffer::NaN
                                       : static_cast<std::int32_t>(narrow_[i]) / POW10[static_cast<std::size_t>(scale_)];
        case Mode::SINGLE: return static_cast<double>(std::bit_cast<float>(narrow_[i]));
        case Mode::WIDE: break;
    }
    return wide_[i];
}

// Falls through from the narrowest form to the widest, testing mode_ again at each step because
// the conversions change it. With 51.3 stored as 513 at scale 1, a new 40000 exceeds 16 bits at
// that scale, so the column turns to 32-bit codes and stores 400000.
void RingCol::write(int idx, double value) {
    checkIndex(idx);
    const auto i = static_cast<std::size_t>(idx);
    if (mode_ == Mode::SHORT) {
        if (std::isnan(value)) {
            short_[i] = EMPTY_SHORT;
            return;
        }
        if (writeShort(i, value)) return;
        toDecimal();
    }
    if (mode_ == Mode::DECIMAL) {
        if (std::isnan(value)) {
            narrow_[i] = EMPTY;
            return;
        }
        if (writeDecimal(i, value)) return;
        // The new number is tested first, as it is cheaper than converting the column; toSingle
        // then needs an exact float for each number already there.
        if (singleOf(value) && toSingle()) {
            narrow_[i] = *singleOf(value);
            return;
        }
        widen();
    }
    if (mode_ == Mode::SINGLE) {
        if (auto f = singleOf(value)) {
            narrow_[i] = *f;
            return;
        }
        widen();
    }
    wide_[i] = value;
}

// Empties the slot in the column's present form, so a second without data does not widen it.
void RingCol::nan_at(int idx) {
    checkIndex(idx);
    const auto i = static_cast<std::size_t>(idx);
    switch (mode_) {
        case Mode::SHORT: short_[i] = EMPTY_SHORT; break;
        case Mode::DECIMAL:
        case Mode::SINGLE: narrow_[i] = emptyNarrow(); break;
        case Mode::WIDE: wide_[i] = deviceBuffer::NaN; break;
    }
}

double RingCol::at(int idx) const {
    checkIndex(idx);
    return slot(idx);
}

// Walks to the end of the ring, then goes on from slot 0. With capacity 10, start 8 and n 5, end
// is 13 and first is 10: slots 8 and 9, then 0, 1 and 2.
template <class Emit>
void RingCol::forRun(int start, int n, Emit emit) const {
    const int end = start + n;
    const int first = end <= capacity_ ? end : capacity_;
    for (int i = start; i < first; ++i) emit(slot(i));
    for (int i = 0; i < end - first; ++i) emit(slot(i));
}

std::vector<double> RingCol::read_window(int start, int n, int capacity) const {
    checkRun(start, n, capacity);
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    forRun(start, n, [&](double v) { out.push_back(v); });
    return out;
}

// Adds behind what out already holds, so runs can be joined.
void RingCol::appendWindow(int start, int n, Samples& out) const {
    checkRun(start, n, capacity_);
    out.reserve(out.size() + static_cast<std::size_t>(n));
    forRun(start, n, [&](double v) { appendSample(out, v); });
}

// narrow_ serves both codes and singles, so the empty pattern depends on mode_, which must be set
// before this is called.
std::uint32_t RingCol::emptyNarrow() const {
    return mode_ == Mode::SINGLE ? std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN()) : EMPTY;
}

// Puts the n seconds from start on into slots 0 to n - 1 and leaves the others empty, so the
// caller must count its positions from 0 afterwards. In a ring of 4, start 3 and n 3 move slots 3,
// 0 and 1 to 0, 1 and 2.
void RingCol::reshape(int start, int n, int capacity) {
    checkRun(start, n, capacity_);
    if (capacity < 1 || n > capacity) throw std::out_of_range("ring of " + std::to_string(capacity) +
                                                              " slots for " + std::to_string(n) + " entries");
    auto moved = [&](auto& slots, auto empty) {
        if (slots.empty()) return;
        std::remove_reference_t<decltype(slots)> out(static_cast<std::size_t>(capacity), empty);
        for (int i = 0; i < n; ++i)
            out[static_cast<std::size_t>(i)] = slots[static_cast<std::size_t>((start + i) % capacity_)];
        slots = std::move(out);
    };
    moved(short_, EMPTY_SHORT);
    moved(narrow_, emptyNarrow());
    moved(wide_, deviceBuffer::NaN);
    // Set last, because the wrap-around in moved needs the old capacity.
    capacity_ = capacity;
}

// Counts the room reserved, not only the slots in use.
std::size_t RingCol::memoryBytes() const {
    return short_.capacity() * sizeof(std::int16_t) + narrow_.capacity() * sizeof(std::uint32_t) +
           wide_.capacity() * sizeof(double);
}

namespace {

using packedBytes::putCount;
using packedBytes::putRaw;
using packedBytes::takeCount;
using packedBytes::takeRaw;

// Compares bytes because NaN is unequal to itself under ==. A NaN with other bits counts as a
// number and is kept whole.
template <class T>
bool isEmptySlot(const T& slot, const T& empty) {
    return std::memcmp(&slot, &empty, sizeof(T)) == 0;
}

// Seconds a meter was away are empty in every column: runs of at least this many empty slots
// are kept as their length alone, shorter ones among the numbers.
constexpr std::size_t MIN_EMPTY_RUN = 8;

// The slot count, then pairs of (empty slots, slots as they are) up to it.
template <class T>
void putSlots(std::string& out, const std::vector<T>& slots, T empty) {
    const std::size_t n = slots.size();
    putCount(out, static_cast<std::uint32_t>(n));
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = 0;
        while (i + run < n && isEmptySlot(slots[i + run], empty)) ++run;
        // A short empty run before further numbers is stored among them. Two numbers, three empty
        // slots, one number and ten empty slots give the pairs (0, 6) and (10, 0).
        if (run < MIN_EMPTY_RUN && i + run < n) run = 0;
        // The numbers up to the next long run of empty slots, or to the end.
        std::size_t literal = i + run;
        std::size_t gap = 0;
        std::size_t j = literal;
        for (; j < n && gap < MIN_EMPTY_RUN; ++j) {
            if (isEmptySlot(slots[j], empty)) {
                ++gap;
            } else {
                gap = 0;
                literal = j + 1;
            }
        }
        // The scan reached the end without a long run, so a short empty tail is stored along with
        // the numbers.
        if (gap < MIN_EMPTY_RUN) literal = n;
        putCount(out, static_cast<std::uint32_t>(run));
        putCount(out, static_cast<std::uint32_t>(literal - i - run));
        out.append(reinterpret_cast<const char*>(slots.data() + i + run), (literal - i - run) * sizeof(T));
        i = literal;
    }
}

template <class T>
void takeSlots(std::string_view bytes, std::size_t& at, std::vector<T>& slots, T empty) {
    const std::size_t n = takeCount(bytes, at);
    // Filling with the empty value first means a run only has to be skipped below.
    slots.assign(n, empty);
    for (std::size_t i = 0; i < n;) {
        const std::size_t run = takeCount(bytes, at);
        const std::size_t literal = takeCount(bytes, at);
        // A pair of zeros would loop without end, so it is refused. Dividing the bytes left by the
        // slot size avoids a product that could overflow.
        if (run + literal == 0 || n - i < run || n - i - run < literal || (bytes.size() - at) / sizeof(T) < literal)
            throw std::out_of_range("packed history ends early");
        i += run;
        // Copied bytewise, since the position in the packed text need not be aligned for T.
        std::memcpy(slots.data() + i, bytes.data() + at, literal * sizeof(T));
        at += literal * sizeof(T);
        i += literal;
    }
}

}  // namespace

// Vectors not in use cost only their zero count. The mode goes first because unpackFrom needs it
// to know the empty pattern; both must keep the same order.
void RingCol::packInto(std::string& out) const {
    putRaw(out, static_cast<std::uint8_t>(mode_));
    putRaw(out, static_cast<std::int8_t>(scale_));
    putCount(out, static_cast<std::uint32_t>(capacity_));
    putSlots(out, short_, EMPTY_SHORT);
    putSlots(out, narrow_, emptyNarrow());
    putSlots(out, wide_, deviceBuffer::NaN);
}

// Moves at past this column, so columns packed one after another can be read in turn.
RingCol RingCol::unpackFrom(std::string_view bytes, std::size_t& at) {
    const auto mode = takeRaw<std::uint8_t>(bytes, at);
    const auto scale = takeRaw<std::int8_t>(bytes, at);
    const std::uint32_t capacity = takeCount(bytes, at);
    if (mode > static_cast<std::uint8_t>(Mode::WIDE) || capacity < 1 || capacity > INT32_MAX)
        throw std::out_of_range("packed history is damaged");
    // The single slot is a stand-by that satisfies the constructor; takeSlots replaces it.
    RingCol col(1);
    col.mode_ = static_cast<Mode>(mode);
    col.scale_ = scale;
    col.capacity_ = static_cast<int>(capacity);
    takeSlots(bytes, at, col.short_, EMPTY_SHORT);
    // mode_ has to be set by now, or emptyNarrow would fill the gaps with the wrong pattern.
    takeSlots(bytes, at, col.narrow_, col.emptyNarrow());
    takeSlots(bytes, at, col.wide_, deviceBuffer::NaN);
    return col;
}

}  // namespace tavrix
