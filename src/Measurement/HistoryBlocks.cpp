#include "Measurement/HistoryBlocks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "Measurement/PackedBytes.h"

namespace tavrix {
namespace {

constexpr int BLOCK = BlockCol::BLOCK;
constexpr int MAX_SCALE = 6;
constexpr std::array<double, MAX_SCALE + 1> TENS{1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};
// Codes up to 2^53 are exact doubles.
constexpr double EXACT = 9007199254740992.0;

// The first byte of a packed block: how its numbers became codes and how the codes are kept.
enum Kind : std::uint8_t { DECIMAL = 0, SINGLE_DECIMAL = 1, BITS = 2 };
constexpr std::uint8_t KIND_MASK = 0x03;
constexpr std::uint8_t STEPS = 0x04;    // offsets of the steps between codes, not of the codes
constexpr std::uint8_t HAS_GAPS = 0x08;  // a mask of the slots with a sample follows
constexpr int SCALE_SHIFT = 4;

// Header, mask, two counts of up to ten bytes, the width and 64 bits a slot.
constexpr std::size_t MAX_PACKED = 1 + BLOCK / 8 + 10 + 10 + 1 + BLOCK * 8;
static_assert(MAX_PACKED <= std::numeric_limits<std::uint16_t>::max());

bool sameDouble(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

double numberOf(std::int64_t code, int scale, Kind kind) {
    if (kind == BITS) return std::bit_cast<double>(code);
    const double x = static_cast<double>(code) / TENS[static_cast<std::size_t>(scale)];
    return kind == SINGLE_DECIMAL ? static_cast<double>(static_cast<float>(x)) : x;
}

// The code of v at scale, when it reads back as v bit for bit.
std::optional<std::int64_t> codeOf(double v, int scale, Kind kind) {
    if (!std::isfinite(v)) return std::nullopt;
    const double scaled = std::nearbyint(v * TENS[static_cast<std::size_t>(scale)]);
    if (!(std::fabs(scaled) <= EXACT)) return std::nullopt;
    const auto code = static_cast<std::int64_t>(scaled);
    if (!sameDouble(numberOf(code, scale, kind), v)) return std::nullopt;
    return code;
}

std::uint64_t zigzag(std::int64_t x) {
    return (static_cast<std::uint64_t>(x) << 1) ^ static_cast<std::uint64_t>(x >> 63);
}

std::int64_t unzigzag(std::uint64_t z) { return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1)); }

std::size_t putVarint(std::uint8_t* out, std::uint64_t n) {
    std::size_t i = 0;
    for (; n >= 0x80; n >>= 7) out[i++] = static_cast<std::uint8_t>((n & 0x7f) | 0x80);
    out[i++] = static_cast<std::uint8_t>(n);
    return i;
}

std::size_t varintSize(std::uint64_t n) {
    std::size_t i = 1;
    for (; n >= 0x80; n >>= 7) ++i;
    return i;
}

[[noreturn]] void damaged() { throw std::out_of_range("packed history is damaged"); }

// Reads from a packed block, refusing to pass its end.
struct Reader {
    const std::uint8_t* p;
    std::size_t size;
    std::size_t at = 0;

    std::uint8_t byte() {
        if (at >= size) damaged();
        return p[at++];
    }
    std::uint64_t varint() {
        std::uint64_t n = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return n;
        }
        damaged();
    }
};

// Bits packed from the lowest bit of each byte on.
void putBits(std::uint8_t* out, std::size_t& bit, std::uint64_t v, int width) {
    for (int done = 0; done < width;) {
        const int offset = static_cast<int>(bit & 7);
        const int take = std::min(8 - offset, width - done);
        out[bit >> 3] |= static_cast<std::uint8_t>(((v >> done) & ((1u << take) - 1)) << offset);
        done += take;
        bit += static_cast<std::size_t>(take);
    }
}

std::uint64_t takeBits(const std::uint8_t* in, std::size_t& bit, int width) {
    std::uint64_t v = 0;
    for (int done = 0; done < width;) {
        const int offset = static_cast<int>(bit & 7);
        const int take = std::min(8 - offset, width - done);
        v |= static_cast<std::uint64_t>((in[bit >> 3] >> offset) & ((1u << take) - 1)) << done;
        done += take;
        bit += static_cast<std::size_t>(take);
    }
    return v;
}

int widthOf(std::uint64_t range) { return static_cast<int>(std::bit_width(range)); }

// The least and largest of the signed codes, and the bits of their distance.
struct Spread {
    std::int64_t least;
    int width;
};

Spread spreadOf(const std::int64_t* codes, int n) {
    std::int64_t lo = codes[0], hi = codes[0];
    for (int i = 1; i < n; ++i) {
        lo = std::min(lo, codes[i]);
        hi = std::max(hi, codes[i]);
    }
    return {lo, widthOf(static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo))};
}

// The codes of the present numbers in one form, when each reads back exactly.
bool codesIn(const double* present, int m, int scale, Kind kind, std::int64_t* codes) {
    for (int i = 0; i < m; ++i) {
        auto code = codeOf(present[i], scale, kind);
        if (!code) return false;
        codes[i] = *code;
    }
    return true;
}

// Packs the n numbers of a block (NaN: no sample) into out; 0 bytes when none has a sample.
std::size_t packBlock(const double* values, int n, std::uint8_t* out) {
    double present[BLOCK];
    std::uint8_t mask[BLOCK / 8] = {};
    int m = 0;
    for (int i = 0; i < n; ++i) {
        if (std::isnan(values[i])) continue;
        mask[i >> 3] = static_cast<std::uint8_t>(mask[i >> 3] | (1u << (i & 7)));
        present[m++] = values[i];
    }
    if (m == 0) return 0;

    std::int64_t codes[BLOCK];
    Kind kind = BITS;
    int scale = 0;
    auto found = [&] {
        for (Kind k : {DECIMAL, SINGLE_DECIMAL})
            for (int s = 0; s <= MAX_SCALE; ++s)
                if (codesIn(present, m, s, k, codes)) {
                    kind = k;
                    scale = s;
                    return true;
                }
        return false;
    };
    if (!found())
        for (int i = 0; i < m; ++i) codes[i] = std::bit_cast<std::int64_t>(present[i]);

    // The steps between codes, as the codes' wrapping differences.
    std::int64_t steps[BLOCK];
    for (int i = 1; i < m; ++i)
        steps[i - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(codes[i]) - static_cast<std::uint64_t>(codes[i - 1]));
    const Spread plain = spreadOf(codes, m);
    const std::size_t plainBits = static_cast<std::size_t>(m) * plain.width + 8 * varintSize(zigzag(plain.least));
    bool stepped = false;
    Spread step{0, 0};
    if (m > 1) {
        step = spreadOf(steps, m - 1);
        const std::size_t stepBits = static_cast<std::size_t>(m - 1) * step.width +
                                     8 * (varintSize(zigzag(codes[0])) + varintSize(zigzag(step.least)));
        stepped = stepBits < plainBits;
    }

    std::size_t at = 0;
    out[at++] = static_cast<std::uint8_t>(kind | (stepped ? STEPS : 0) | (m < n ? HAS_GAPS : 0) | (scale << SCALE_SHIFT));
    if (m < n) {
        const std::size_t maskBytes = static_cast<std::size_t>((n + 7) / 8);
        std::memcpy(out + at, mask, maskBytes);
        at += maskBytes;
    }
    const std::int64_t* kept = stepped ? steps : codes;
    const int count = stepped ? m - 1 : m;
    const Spread& spread = stepped ? step : plain;
    if (stepped) at += putVarint(out + at, zigzag(codes[0]));
    at += putVarint(out + at, zigzag(spread.least));
    out[at++] = static_cast<std::uint8_t>(spread.width);
    std::memset(out + at, 0, (static_cast<std::size_t>(count) * spread.width + 7) / 8);
    std::size_t bit = 0;
    for (int i = 0; i < count; ++i)
        putBits(out + at, bit, static_cast<std::uint64_t>(kept[i]) - static_cast<std::uint64_t>(spread.least),
                spread.width);
    return at + (bit + 7) / 8;
}

// The n numbers of a packed block into out; throws std::out_of_range for bytes that are no
// block of n slots.
void unpackBlock(const std::uint8_t* packed, std::size_t size, int n, double* out) {
    if (size == 0) {
        std::fill(out, out + n, deviceBuffer::NaN);
        return;
    }
    Reader in{packed, size};
    const std::uint8_t head = in.byte();
    const auto kind = static_cast<Kind>(head & KIND_MASK);
    const int scale = head >> SCALE_SHIFT;
    if (kind > BITS || scale > MAX_SCALE) damaged();
    std::uint8_t mask[BLOCK / 8];
    std::fill(std::begin(mask), std::end(mask), std::uint8_t{0xff});
    if (head & HAS_GAPS)
        for (int i = 0; i < (n + 7) / 8; ++i) mask[i] = in.byte();
    int m = 0;
    for (int i = 0; i < n; ++i) m += (mask[i >> 3] >> (i & 7)) & 1;
    if (m == 0) damaged();
    const bool stepped = (head & STEPS) != 0;
    std::uint64_t code = stepped ? static_cast<std::uint64_t>(unzigzag(in.varint())) : 0;
    const auto least = static_cast<std::uint64_t>(unzigzag(in.varint()));
    const int width = in.byte();
    const int count = stepped ? m - 1 : m;
    if (width > 64 || size - in.at < (static_cast<std::size_t>(count) * static_cast<std::size_t>(width) + 7) / 8)
        damaged();
    // The offsets, then the codes, then the numbers: each a loop of its own.
    std::uint64_t offsets[BLOCK];
    const std::size_t bytes = (static_cast<std::size_t>(count) * static_cast<std::size_t>(width) + 7) / 8;
    if (width <= 56) {
        // Whole words read at any bit: the bits copied with eight bytes to spare.
        std::uint8_t spare[BLOCK * 8 + 8] = {};
        std::memcpy(spare, packed + in.at, bytes);
        const std::uint64_t keep = (std::uint64_t{1} << width) - 1;
        for (int i = 0, bit = 0; i < count; ++i, bit += width) {
            std::uint64_t word;
            std::memcpy(&word, spare + (bit >> 3), sizeof word);
            offsets[i] = (word >> (bit & 7)) & keep;
        }
    } else {
        std::size_t bit = 0;
        for (int i = 0; i < count; ++i) offsets[i] = takeBits(packed + in.at, bit, width);
    }
    std::int64_t codes[BLOCK];
    if (stepped) {
        codes[0] = static_cast<std::int64_t>(code);
        for (int i = 1; i < m; ++i) codes[i] = static_cast<std::int64_t>(code += least + offsets[i - 1]);
    } else {
        for (int i = 0; i < m; ++i) codes[i] = static_cast<std::int64_t>(least + offsets[i]);
    }
    double numbers[BLOCK];
    if (kind == BITS) {
        for (int i = 0; i < m; ++i) numbers[i] = std::bit_cast<double>(codes[i]);
    } else {
        const double tens = TENS[static_cast<std::size_t>(scale)];
        for (int i = 0; i < m; ++i) numbers[i] = static_cast<double>(codes[i]) / tens;
        if (kind == SINGLE_DECIMAL)
            for (int i = 0; i < m; ++i) numbers[i] = static_cast<double>(static_cast<float>(numbers[i]));
    }
    if (m == n) {
        std::copy(numbers, numbers + n, out);
        return;
    }
    for (int i = 0, next = 0; i < n; ++i)
        out[i] = (mask[i >> 3] >> (i & 7)) & 1 ? numbers[next++] : deviceBuffer::NaN;
}

// The room a column's packed blocks get: the least of a fixed ladder of sizes, a sixteenth
// apart. The same bytes get the same room however they came, so a column never holds more room
// than one that was given its capacity at once and the same seconds.
std::size_t roomFor(std::size_t bytes) {
    std::size_t room = 64;
    while (room < bytes) room = (room + room / 16 + 15) / 16 * 16;
    return room;
}

}  // namespace

BlockCol::BlockCol(int capacity) : BlockCol(capacity, Room::forCapacity) {}

BlockCol BlockCol::growing(int capacity) { return BlockCol(capacity, Room::asNeeded); }

// A column made for its whole capacity at once takes room for it at two bytes a second, a
// short decimal's: filling it moves no bytes until its blocks need more. A column that grows
// with its buffer, or comes back from the packed form, takes the room its blocks need.
BlockCol::BlockCol(int capacity, Room room)
    : capacity_(capacity), openSlots_(std::clamp(capacity, 1, BLOCK)) {
    if (capacity < 1) throw std::invalid_argument("ring capacity must be at least 1");
    sizes_.resize(static_cast<std::size_t>(blockCount()));
    if (room == Room::forCapacity && capacity > BLOCK) bytes_.reserve(roomFor(2 * static_cast<std::size_t>(capacity)));
}

int BlockCol::slotsOf(int block) const { return std::min(BLOCK, capacity_ - block * BLOCK); }

void BlockCol::checkIndex(int idx) const {
    if (idx < 0 || idx >= capacity_)
        throw std::out_of_range("ring slot " + std::to_string(idx) + " outside 0.." + std::to_string(capacity_ - 1));
}

void BlockCol::checkRun(int start, int n) const {
    if (start < 0 || start >= capacity_ || n < 0 || n > capacity_)
        throw std::out_of_range("ring window " + std::to_string(start) + "+" + std::to_string(n) +
                                " outside a ring of " + std::to_string(capacity_));
}

std::size_t BlockCol::offsetOf(int block) const {
    std::size_t at = 0;
    for (int b = 0; b < block; ++b) at += sizes_[static_cast<std::size_t>(b)];
    return at;
}

void BlockCol::openValues(double* out) const {
    for (int i = 0; i < slotsOf(open_); ++i) out[i] = openSlots_.at(i);
}

void BlockCol::blockValues(int block, double* out) const {
    if (block == open_) return openValues(out);
    unpackBlock(bytes_.data() + offsetOf(block), sizes_[static_cast<std::size_t>(block)], slotsOf(block), out);
}

void BlockCol::seal() {
    if (open_ < 0) return;
    double values[BLOCK];
    openValues(values);
    std::uint8_t packed[MAX_PACKED];
    store(packed, packBlock(values, slotsOf(open_), packed), open_);
    open_ = -1;
}

// The block's slots move into openSlots_ and its packed bytes are given up.
void BlockCol::openBlock(int block) {
    seal();
    double values[BLOCK];
    blockValues(block, values);
    for (int i = 0; i < openSlots_.capacity(); ++i) openSlots_.nan_at(i);
    for (int i = 0; i < slotsOf(block); ++i)
        if (!std::isnan(values[i])) openSlots_.write(i, values[i]);
    std::uint16_t& size = sizes_[static_cast<std::size_t>(block)];
    const auto at = bytes_.begin() + static_cast<std::ptrdiff_t>(offsetOf(block));
    bytes_.erase(at, at + size);
    size = 0;
    open_ = block;
}

// The block's bytes go in among the others at its place. Room grows only when the blocks need
// more, up the ladder, so a ring that packs its blocks again and again keeps its room.
void BlockCol::store(const std::uint8_t* packed, std::size_t size, int block) {
    sizes_[static_cast<std::size_t>(block)] = 0;
    if (size == 0) return;
    const std::size_t at = offsetOf(block);
    if (bytes_.size() + size > bytes_.capacity()) {
        std::vector<std::uint8_t> grown;
        grown.reserve(roomFor(bytes_.size() + size));
        grown.insert(grown.end(), bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
        grown.insert(grown.end(), packed, packed + size);
        grown.insert(grown.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at), bytes_.end());
        bytes_ = std::move(grown);
    } else {
        bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(at), packed, packed + size);
    }
    sizes_[static_cast<std::size_t>(block)] = static_cast<std::uint16_t>(size);
}

void BlockCol::write(int idx, double value) {
    checkIndex(idx);
    const int block = idx / BLOCK;
    if (block != open_) openBlock(block);
    openSlots_.write(idx - block * BLOCK, value);
}

void BlockCol::nan_at(int idx) {
    checkIndex(idx);
    const int block = idx / BLOCK;
    if (block != open_) {
        // A block without samples stays as it is.
        if (sizes_[static_cast<std::size_t>(block)] == 0) return;
        openBlock(block);
    }
    openSlots_.nan_at(idx - block * BLOCK);
}

// emit(number) for each slot of the run in order, each block read once; the blocks' places
// are counted along the run.
template <class Emit>
void BlockCol::forRun(int start, int n, Emit emit) const {
    double values[BLOCK];
    int slot = start;
    int block = slot / BLOCK;
    std::size_t at = offsetOf(block);
    for (int left = n; left > 0;) {
        const int from = slot - block * BLOCK;
        const int take = std::min(left, slotsOf(block) - from);
        if (block == open_)
            openValues(values);
        else
            unpackBlock(bytes_.data() + at, sizes_[static_cast<std::size_t>(block)], slotsOf(block), values);
        for (int i = 0; i < take; ++i) emit(values[from + i]);
        left -= take;
        slot += take;
        at += sizes_[static_cast<std::size_t>(block)];
        ++block;
        if (slot == capacity_) {
            slot = 0;
            block = 0;
            at = 0;
        }
    }
}

void BlockCol::readWindow(int start, int n, std::vector<double>& out) const {
    checkRun(start, n);
    out.resize(static_cast<std::size_t>(n));
    std::size_t i = 0;
    forRun(start, n, [&](double v) { out[i++] = v; });
}

void BlockCol::appendWindow(int start, int n, Samples& out) const {
    checkRun(start, n);
    out.reserve(out.size() + static_cast<std::size_t>(n));
    forRun(start, n, [&](double v) { appendSample(out, v); });
}

BlockCol BlockCol::window(int start, int n) const {
    checkRun(start, n);
    BlockCol copy(capacity_, Room::asNeeded);
    // The blocks the run touches; a run that wraps touches the first ones after the last.
    std::vector<bool> covered(sizes_.size());
    int slot = start;
    for (int left = n; left > 0;) {
        const int block = slot / BLOCK;
        const int take = std::min(left, slotsOf(block) - (slot - block * BLOCK));
        covered[static_cast<std::size_t>(block)] = true;
        left -= take;
        slot += take;
        if (slot == capacity_) slot = 0;
    }
    std::size_t bytes = 0;
    for (int b = 0; b < blockCount(); ++b)
        if (covered[static_cast<std::size_t>(b)] && b != open_) bytes += sizes_[static_cast<std::size_t>(b)];
    copy.bytes_.reserve(bytes);
    std::size_t at = 0;
    for (int b = 0; b < blockCount(); ++b) {
        const std::uint16_t size = sizes_[static_cast<std::size_t>(b)];
        if (covered[static_cast<std::size_t>(b)]) {
            if (b == open_) {
                copy.openSlots_ = openSlots_;
                copy.open_ = b;
            } else if (size != 0) {
                copy.sizes_[static_cast<std::size_t>(b)] = size;
                copy.bytes_.insert(copy.bytes_.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                                   bytes_.begin() + static_cast<std::ptrdiff_t>(at + size));
            }
        }
        at += size;
    }
    return copy;
}

void BlockCol::reshape(int start, int n, int capacity) {
    checkRun(start, n);
    if (capacity < 1 || n > capacity)
        throw std::out_of_range("ring of " + std::to_string(capacity) + " slots for " + std::to_string(n) + " entries");
    BlockCol moved(capacity, Room::asNeeded);
    int to = 0;
    forRun(start, n, [&](double v) {
        if (!std::isnan(v)) moved.write(to, v);
        ++to;
    });
    *this = std::move(moved);
}

std::size_t BlockCol::memoryBytes() const {
    return bytes_.capacity() + sizes_.capacity() * sizeof(std::uint16_t) + openSlots_.memoryBytes();
}

namespace {

using packedBytes::putCount;
using packedBytes::takeCount;

}  // namespace

void BlockCol::packInto(std::string& out) const {
    putCount(out, static_cast<std::uint32_t>(capacity_));
    std::size_t at = 0;
    for (int b = 0; b < blockCount(); ++b) {
        if (b == open_) {
            double values[BLOCK];
            openValues(values);
            std::uint8_t packed[MAX_PACKED];
            const std::size_t size = packBlock(values, slotsOf(b), packed);
            putCount(out, static_cast<std::uint32_t>(size));
            out.append(reinterpret_cast<const char*>(packed), size);
            continue;
        }
        const std::uint16_t size = sizes_[static_cast<std::size_t>(b)];
        putCount(out, size);
        out.append(reinterpret_cast<const char*>(bytes_.data() + at), size);
        at += size;
    }
}

BlockCol BlockCol::unpackFrom(std::string_view bytes, std::size_t& at) {
    const std::uint32_t capacity = takeCount(bytes, at);
    if (capacity < 1 || capacity > INT32_MAX) damaged();
    // Every block takes at least its count's byte.
    if ((capacity + BLOCK - 1) / BLOCK > bytes.size() - std::min(at, bytes.size())) damaged();
    BlockCol col(static_cast<int>(capacity), Room::asNeeded);
    std::size_t total = 0;
    std::size_t scan = at;
    for (int b = 0; b < col.blockCount(); ++b) {
        const std::uint32_t size = takeCount(bytes, scan);
        if (size > MAX_PACKED || bytes.size() - scan < size) damaged();
        scan += size;
        total += size;
    }
    col.bytes_.reserve(total);
    double values[BLOCK];
    for (int b = 0; b < col.blockCount(); ++b) {
        const std::uint32_t size = takeCount(bytes, at);
        const auto* packed = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        unpackBlock(packed, size, col.slotsOf(b), values);  // refuses a damaged block
        // In block order: each goes at the end.
        col.bytes_.insert(col.bytes_.end(), packed, packed + size);
        col.sizes_[static_cast<std::size_t>(b)] = static_cast<std::uint16_t>(size);
        at += size;
    }
    return col;
}

}  // namespace tavrix
