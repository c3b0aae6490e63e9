#pragma once
// One numeric time series of a meter's hour, kept compact: the ring of one slot per second is
// cut into blocks of BLOCK seconds. The block being written is an open RingCol; every other
// block is a few packed bytes, decoded only by the reads that cover it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Measurement/HistoryColumns.h"

namespace tavrix {

// A packed block holds its numbers as integer codes: short decimals (49.6 as 496 at one place),
// single floats of short decimals (a spectrum band narrowed to single precision), or, for any
// other number, the bits of the double. The codes are stored as offsets from the block's least
// code, or as offsets of their steps from the least step, whichever is shorter, in as few bits
// as the largest offset needs; seconds without a sample are a mask. Every number reads back bit
// for bit: a block is packed in a form only once that form has given back each of its numbers.
class BlockCol {
public:
    static constexpr int BLOCK = 32;

    explicit BlockCol(int capacity = deviceBuffer::CAPACITY);
    // A column that takes room only as its blocks need it, not for its whole capacity at once.
    static BlockCol growing(int capacity);

    int capacity() const { return capacity_; }

    // Stores value in slot idx (NaN marks "no sample"). Writing the slots in order, as the
    // history does, packs each block once when the writes leave it.
    void write(int idx, double value);
    void nan_at(int idx);
    // The n slots from start on, wrapping after the last slot to slot 0, into out (n long);
    // NaN for no sample.
    void readWindow(int start, int n, std::vector<double>& out) const;
    // The same run appended to out, NaN as std::nullopt.
    void appendWindow(int start, int n, Samples& out) const;
    // A copy that holds only the blocks the run covers: what a window of the run reads.
    BlockCol window(int start, int n) const;

    // Makes the column `capacity` slots long, holding the n slots from start on (wrapping) in
    // slots 0..n-1 and "no sample" after them, packed as they need and no more.
    void reshape(int start, int n, int capacity);

    // Bytes held by the packed blocks, their index and the open block.
    std::size_t memoryBytes() const;

    // Appends the column to out as bytes, read back bit for bit by unpackFrom.
    void packInto(std::string& out) const;
    // The column that packInto wrote at bytes[at]; at moves past it. Throws std::out_of_range
    // when the bytes end early or are damaged.
    static BlockCol unpackFrom(std::string_view bytes, std::size_t& at);

private:
    enum class Room { forCapacity, asNeeded };
    BlockCol(int capacity, Room room);

    int blockCount() const { return (capacity_ + BLOCK - 1) / BLOCK; }
    int slotsOf(int block) const;
    void checkIndex(int idx) const;
    void checkRun(int start, int n) const;
    void openBlock(int block);
    void seal();
    // The open block's slots as numbers.
    void openValues(double* out) const;
    // The numbers of block k, NaN for no sample.
    void blockValues(int block, double* out) const;
    // Where block's bytes start: the blocks lie in bytes_ in their order.
    std::size_t offsetOf(int block) const;
    void store(const std::uint8_t* packed, std::size_t size, int block);
    template <class Emit>
    void forRun(int start, int n, Emit emit) const;

    int capacity_;
    int open_ = -1;  // the block in openSlots_, none at first
    RingCol openSlots_;
    // The packed blocks one after another in block order, with no gaps: a block packed again
    // moves the blocks after it, a few kilobytes once every BLOCK seconds, so a column holds
    // two bytes a block beside its numbers and no room for blocks given up.
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint16_t> sizes_;  // each block's bytes; 0: no sample, or the block is open
};

}  // namespace tavrix
