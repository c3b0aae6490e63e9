#pragma once
// The last hour of one meter: one slot per second, as bare numbers in columns.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Measurement/HistoryBlocks.h"
#include "Measurement/HistorySample.h"
#include "Measurement/HistoryWindow.h"

namespace tavrix {

namespace deviceBuffer {
// Slots a new buffer starts with: a meter that has just dialled in holds a few seconds, so its
// buffer doubles as the seconds come, up to the capacity it was given.
inline constexpr int FIRST_SLOTS = 16;
}  // namespace deviceBuffer

class Measurement;

class DeviceBuffer {
public:
    // The local wall clock in seconds since 1970; the trailing gap of a window counts to it.
    using Clock = std::function<double()>;

    // capacity: the seconds kept; firstSlots: the slots it starts with (and grows again from
    // after a shrink to fewer).
    explicit DeviceBuffer(int capacity = deviceBuffer::CAPACITY, int ttl = 3600, Clock clock = {},
                          int firstSlots = deviceBuffer::FIRST_SLOTS);

    // Claims one slot at ts for m and stores what can be read of m in it.
    void append(const Measurement& m, double ts);
    // The same for a measurement already read (the writer stores the same sample in the file).
    void appendSample(const HistorySample& sample, double ts);
    // Claims one slot at ts for a second without data.
    void append_none(double ts);

    // Time of the newest slot, real or gap; none before the first.
    std::optional<double> last_timestamp() const;

    // The newest seconds, oldest first, at most max_count entries, with the seconds since the
    // newest slot as a trailing gap (up to ttl of them), read against the buffer's clock.
    // A negative max_count gives an empty window.
    std::shared_ptr<const BufferWindow> get_window(int max_count) const;
    std::shared_ptr<const BufferWindow> get_window(int max_count, double now) const;
    // The same seconds for one column group only, with the packed blocks of its columns that
    // the seconds cover, copied as they are.
    std::shared_ptr<const ColumnWindow> get_columns(int max_count, ColumnWindow::Group group) const;
    std::shared_ptr<const ColumnWindow> get_columns(int max_count, ColumnWindow::Group group, double now) const;

    // The slots the buffer has now: it starts with a few and doubles whenever the seconds fill
    // them, up to the capacity it was given; only then does a new second overwrite the oldest.
    int capacity() const;
    // Gives a buffer that holds nothing yet room for n seconds at once (at most its capacity):
    // the start-up read knows how many each meter has, and a buffer that grew by doubling
    // would copy its columns at each step and leave the old copies as holes between them.
    void reserveSlots(int n);
    // Gives up the slots beyond the seconds held and keeps what is left as a block of bytes,
    // its column names and units shared with other departed buffers of the same columns (a
    // meter that left keeps its history at about the size of the seconds it sent); reads unpack
    // a copy, and the next second unpacks it and grows it again as a new buffer grows. The
    // bytes it gave up, roughly; none when it was packed already.
    std::size_t shrinkToHeld();
    // Bytes held by the slots of every column and the slot times (packed or not).
    std::size_t memoryBytes() const;

private:
    // One of the three column groups: live results, averaged results, spectrum bands.
    struct Namespace {
        std::vector<std::string> order;  // names in the order first met
        std::vector<BlockCol> cols;      // parallel to order
        std::unordered_map<std::string, std::size_t> index;
        std::map<std::string, std::string> units;
    };

    // Every column of the buffer: the slot times and the three groups.
    struct Columns {
        BlockCol ts;
        Namespace result;
        Namespace avg;
        Namespace spectrum;
    };

    // A departed meter's columns: the slots of each, and per group the names and units,
    // shared with every other departed buffer that has the same ones.
    struct Packed {
        std::string slots;
        std::array<std::shared_ptr<const std::string>, 3> names;
        bool empty() const { return slots.empty(); }
    };

    // The columns to read: the buffer's own, or those unpacked into scratch.
    const Columns& readable(std::optional<Columns>& scratch) const;
    // Called with _lock held: the columns back from the packed block, before a change.
    void unpackLocked();
    void packLocked();
    std::size_t footprintLocked() const;
    std::size_t slotBytesLocked() const;
    static Columns unpack(const Packed& packed);

    int _advance(double ts);
    void resizeLocked(int capacity);
    void _nan_slot(int idx);
    void _store_values(const std::vector<HistoryEntry>& values, Namespace& ns, int idx);
    // next: where the column after the last one written is; moves past this one.
    void storeOne(Namespace& ns, std::size_t& next, const std::string& name, const std::string& unit, double x,
                  int idx);
    BufferWindow emptyWindow() const;
    // The seconds of a window: ring slots from start on, then the trailing gap.
    struct Span {
        int start = 0;
        int ringEntries = 0;
        int total = 0;
    };
    Span spanOf(int max_count, double now) const;

    const int fullCapacity_;
    const int firstSlots_;
    int _capacity;
    const int _ttl;
    Clock clock_;
    mutable std::mutex _lock;
    int _head = 0;
    int _count = 0;
    std::unique_ptr<Columns> cols_;  // none while packed: a departed buffer is small
    // The columns as bytes while the meter is away; empty otherwise.
    Packed packed_;
    std::size_t packedSlotBytes_ = 0;  // what the slots took when they were packed
    double _last_ts = deviceBuffer::NaN;
    double _last_real_ts = deviceBuffer::NaN;
    Json _header = Json::object();
    MeasurementType _context_type = MeasurementType::SOUND;
    std::string _device_type;
    std::string axisColumn_;  // scratch of _store_values, under _lock
    bool roomAsNeeded_ = false;  // new columns take room as they fill (reserveSlots)
};

}  // namespace tavrix
