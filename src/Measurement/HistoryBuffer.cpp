#include "Measurement/HistoryBuffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <stdexcept>

#include "Measurement/Measurement.h"
#include "Measurement/PackedBytes.h"

namespace tavrix {
namespace {

double wallClockNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

DeviceBuffer::DeviceBuffer(int capacity, int ttl, Clock clock, int firstSlots)
    : fullCapacity_(capacity),
      firstSlots_(firstSlots),
      _capacity(std::min(capacity, firstSlots)),
      _ttl(ttl),
      clock_(clock ? std::move(clock) : Clock(wallClockNow)),
      cols_(std::make_unique<Columns>(Columns{BlockCol(_capacity), {}, {}, {}})) {
    if (ttl < 0) throw std::invalid_argument("history ttl must not be negative");
}

int DeviceBuffer::_advance(double ts) {
    // A ring short of its full capacity grows before its oldest second would be overwritten.
    // Doubling copies each second about once in all, however many steps the buffer takes.
    if (_count == _capacity && _capacity < fullCapacity_) {
        const int doubled = _capacity > fullCapacity_ / 2 ? fullCapacity_ : 2 * _capacity;
        resizeLocked(std::min(fullCapacity_, std::max(doubled, firstSlots_)));
    }
    const int idx = _head;
    cols_->ts.write(idx, ts);
    _last_ts = ts;
    _head = (_head + 1) % _capacity;
    if (_count < _capacity) ++_count;
    return idx;
}

int DeviceBuffer::capacity() const {
    std::lock_guard lock(_lock);
    return _capacity;
}

void DeviceBuffer::reserveSlots(int n) {
    std::lock_guard lock(_lock);
    if (_count != 0 || !packed_.empty()) return;
    const int slots = std::min(n, fullCapacity_);
    if (slots > _capacity) resizeLocked(slots);
    // Room for every second of every column at once would be far more than the stored seconds
    // need until the buffer is packed or grown again: the columns take what their blocks need.
    roomAsNeeded_ = true;
}

std::size_t DeviceBuffer::shrinkToHeld() {
    std::lock_guard lock(_lock);
    if (!packed_.empty()) return 0;
    const std::size_t before = footprintLocked();
    resizeLocked(std::max(_count, 1));
    packLocked();
    return before - std::min(before, packed_.slots.capacity());
}

namespace {

// Meters of one type send the same columns, so departed meters share one copy of their names
// and units; a copy lasts while a buffer holds it. Keyed by a hash of the bytes, which are
// compared in full.
std::shared_ptr<const std::string> sharedNames(std::string bytes) {
    static std::mutex lock;
    static std::unordered_multimap<std::size_t, std::weak_ptr<const std::string>> kept;
    const std::size_t hash = std::hash<std::string>{}(bytes);
    std::lock_guard guard(lock);
    auto [from, to] = kept.equal_range(hash);
    for (auto it = from; it != to; ++it)
        if (auto names = it->second.lock(); names && *names == bytes) return names;
    std::erase_if(kept, [](const auto& entry) { return entry.second.expired(); });
    bytes.shrink_to_fit();
    auto names = std::make_shared<const std::string>(std::move(bytes));
    kept.emplace(hash, names);
    return names;
}

}  // namespace

// A departed meter's columns in one allocation of slots: per column its packed blocks, and per group the names, in column order, then the units, kept apart and shared.
// Names, units, index and the three slot vectors of every column otherwise cost far more than
// the few seconds held.
void DeviceBuffer::packLocked() {
    using packedBytes::putCount;
    using packedBytes::putText;
    Packed out;
    cols_->ts.packInto(out.slots);
    std::size_t group = 0;
    for (const Namespace* ns : {&cols_->result, &cols_->avg, &cols_->spectrum}) {
        std::string names;
        putCount(names, static_cast<std::uint32_t>(ns->order.size()));
        for (std::size_t i = 0; i < ns->order.size(); ++i) {
            putText(names, ns->order[i]);
            ns->cols[i].packInto(out.slots);
        }
        putCount(names, static_cast<std::uint32_t>(ns->units.size()));
        for (const auto& [name, unit] : ns->units) {
            putText(names, name);
            putText(names, unit);
        }
        out.names[group++] = sharedNames(std::move(names));
    }
    out.slots.shrink_to_fit();
    packedSlotBytes_ = slotBytesLocked();
    packed_ = std::move(out);
    cols_.reset();
}

DeviceBuffer::Columns DeviceBuffer::unpack(const Packed& packed) {
    using packedBytes::takeCount;
    using packedBytes::takeText;
    const std::string_view slots = packed.slots;
    std::size_t at = 0;
    Columns c{BlockCol::unpackFrom(slots, at), {}, {}, {}};
    std::size_t group = 0;
    for (Namespace* ns : {&c.result, &c.avg, &c.spectrum}) {
        const std::string_view names = *packed.names[group++];
        std::size_t nameAt = 0;
        const std::uint32_t n = takeCount(names, nameAt);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string name = takeText(names, nameAt);
            ns->index.emplace(name, ns->cols.size());
            ns->order.push_back(std::move(name));
            ns->cols.push_back(BlockCol::unpackFrom(slots, at));
        }
        const std::uint32_t units = takeCount(names, nameAt);
        for (std::uint32_t i = 0; i < units; ++i) {
            std::string name = takeText(names, nameAt);
            ns->units.emplace(std::move(name), takeText(names, nameAt));
        }
    }
    return c;
}

void DeviceBuffer::unpackLocked() {
    if (packed_.empty()) return;
    cols_ = std::make_unique<Columns>(unpack(packed_));
    std::string().swap(packed_.slots);  // an assignment would keep the allocation
    packed_.names = {};
}

const DeviceBuffer::Columns& DeviceBuffer::readable(std::optional<Columns>& scratch) const {
    if (packed_.empty()) return *cols_;
    scratch.emplace(unpack(packed_));
    return *scratch;
}

// Called with _lock held: the newest seconds that fit move to slots 0.. in order.
void DeviceBuffer::resizeLocked(int capacity) {
    if (capacity == _capacity) return;
    const int kept = std::min(_count, capacity);
    const int start = ((_head - kept) % _capacity + _capacity) % _capacity;
    cols_->ts.reshape(start, kept, capacity);
    for (Namespace* ns : {&cols_->result, &cols_->avg, &cols_->spectrum})
        for (BlockCol& col : ns->cols) col.reshape(start, kept, capacity);
    _capacity = capacity;
    _count = kept;
    _head = kept % capacity;
}

void DeviceBuffer::_nan_slot(int idx) {
    for (Namespace* ns : {&cols_->result, &cols_->avg, &cols_->spectrum})
        for (BlockCol& col : ns->cols) col.nan_at(idx);
}

// A meter's seconds name their columns in the same order: the column after the one written
// last is tried before the index (a lookup of a hashed name for every value costs more than
// storing it).
void DeviceBuffer::storeOne(Namespace& ns, std::size_t& next, const std::string& name, const std::string& unit,
                            double x, int idx) {
    std::size_t at = next;
    if (at >= ns.order.size() || ns.order[at] != name) {
        auto [it, added] = ns.index.try_emplace(name, ns.cols.size());
        if (added) {
            if (roomAsNeeded_)
                ns.cols.push_back(BlockCol::growing(_capacity));
            else
                ns.cols.emplace_back(_capacity);
            ns.order.push_back(name);
            // A column's unit is the one of its first value.
            ns.units.try_emplace(name, unit);
        }
        at = it->second;
    }
    ns.cols[at].write(idx, x);
    next = at + 1;
}

void DeviceBuffer::_store_values(const std::vector<HistoryEntry>& values, Namespace& ns, int idx) {
    std::size_t next = 0;
    for (const HistoryEntry& v : values) {
        if (!v.perAxis) {
            storeOne(ns, next, v.name, v.unit, v.numbers.empty() ? deviceBuffer::NaN : v.numbers.front(), idx);
            continue;
        }
        const std::size_t axes = std::min(v.numbers.size(), deviceBuffer::AXES.size());
        for (std::size_t i = 0; i < axes; ++i) {
            // One name buffer for every second: no allocation once it is long enough.
            axisColumn_.assign(deviceBuffer::AXES[i]);
            axisColumn_ += ' ';
            axisColumn_ += v.name;
            storeOne(ns, next, axisColumn_, v.unit, v.numbers[i], idx);
        }
    }
}

void DeviceBuffer::append(const Measurement& m, double ts) { appendSample(HistorySample::of(m), ts); }

void DeviceBuffer::appendSample(const HistorySample& sample, double ts) {
    std::lock_guard lock(_lock);
    unpackLocked();
    const int idx = _advance(ts);
    _nan_slot(idx);
    _last_real_ts = ts;
    // The header rarely changes: compared, it is not copied every second.
    if (sample.header && *sample.header != _header) _header = *sample.header;
    if (sample.contextType) _context_type = *sample.contextType;
    if (sample.deviceType) _device_type = *sample.deviceType;
    _store_values(sample.results, cols_->result, idx);
    _store_values(sample.averaged, cols_->avg, idx);
    _store_values(sample.spectrum, cols_->spectrum, idx);
}

void DeviceBuffer::append_none(double ts) {
    std::lock_guard lock(_lock);
    unpackLocked();
    _nan_slot(_advance(ts));
}

std::optional<double> DeviceBuffer::last_timestamp() const {
    std::lock_guard lock(_lock);
    if (std::isnan(_last_ts)) return std::nullopt;
    return _last_ts;
}

BufferWindow DeviceBuffer::emptyWindow() const { return BufferWindow::empty(_header, _context_type, _device_type); }

std::shared_ptr<const BufferWindow> DeviceBuffer::get_window(int max_count) const {
    return get_window(max_count, clock_());
}

std::shared_ptr<const BufferWindow> DeviceBuffer::get_window(int max_count, double now) const {
    std::lock_guard lock(_lock);
    const Span span = spanOf(max_count, now);
    if (span.total == 0) return std::make_shared<const BufferWindow>(emptyWindow());

    std::optional<Columns> scratch;
    const Columns& c = readable(scratch);
    auto w = std::make_shared<BufferWindow>();
    w->count = span.total;
    const int start = span.start;
    const int ringEntries = span.ringEntries;
    const auto total = static_cast<std::size_t>(span.total);
    auto readColumn = [&](const BlockCol& col) {
        Samples samples;
        samples.reserve(total);
        col.appendWindow(start, ringEntries, samples);
        samples.resize(total);
        return samples;
    };
    w->timestamps = readColumn(c.ts);
    auto copyNamespace = [&](const Namespace& ns, std::vector<std::string>& cols,
                             std::map<std::string, Samples>& data, std::map<std::string, std::string>& units) {
        cols = ns.order;
        for (std::size_t i = 0; i < ns.order.size(); ++i) data.emplace(ns.order[i], readColumn(ns.cols[i]));
        units = ns.units;
    };
    copyNamespace(c.result, w->result_cols, w->result_data, w->result_units);
    copyNamespace(c.avg, w->avg_cols, w->avg_data, w->avg_units);
    copyNamespace(c.spectrum, w->spectrum_cols, w->spectrum_data, w->spectrum_units);
    w->header = _header;
    w->context_type = _context_type;
    w->device_type = _device_type;
    if (!std::isnan(_last_real_ts)) w->last_real_ts = _last_real_ts;
    return w;
}

std::shared_ptr<const ColumnWindow> DeviceBuffer::get_columns(int max_count, ColumnWindow::Group group) const {
    return get_columns(max_count, group, clock_());
}

std::shared_ptr<const ColumnWindow> DeviceBuffer::get_columns(int max_count, ColumnWindow::Group group,
                                                              double now) const {
    auto w = std::make_shared<ColumnWindow>();
    std::lock_guard lock(_lock);
    w->header = _header;
    w->context_type = _context_type;
    w->device_type = _device_type;
    const Span span = spanOf(max_count, now);
    if (span.total == 0) return w;
    w->count = span.total;
    w->start = span.start;
    w->ringEntries = span.ringEntries;
    std::optional<Columns> scratch;
    const Columns& c = readable(scratch);
    const Namespace& ns = group == ColumnWindow::Group::results    ? c.result
                          : group == ColumnWindow::Group::averaged ? c.avg
                                                                   : c.spectrum;
    w->cols = ns.order;
    w->rings.reserve(ns.cols.size());
    for (const BlockCol& col : ns.cols) w->rings.push_back(col.window(span.start, span.ringEntries));
    w->units = ns.units;
    if (!std::isnan(_last_real_ts)) w->last_real_ts = _last_real_ts;
    return w;
}

// Called with _lock held.
DeviceBuffer::Span DeviceBuffer::spanOf(int max_count, double now) const {
    if (max_count <= 0) return {};
    std::int64_t n_ring = std::min(_count, max_count);
    std::int64_t trailing = 0;
    if (!std::isnan(_last_ts)) {
        // Whole seconds since the newest slot, never more than ttl (NaN and the future give 0).
        const double whole = std::trunc(now - _last_ts);
        const std::int64_t gap = whole >= _ttl ? _ttl : (whole > 0 ? static_cast<std::int64_t>(whole) : 0);
        if (gap > 0) {
            if (n_ring + gap <= max_count) {
                trailing = gap;
            } else {
                trailing = std::min<std::int64_t>(gap, max_count);
                n_ring = std::max<std::int64_t>(0, max_count - trailing);
            }
        }
    }
    const std::int64_t total = n_ring + trailing;
    if (total == 0) return {};
    return Span{static_cast<int>(((_head - n_ring) % _capacity + _capacity) % _capacity), static_cast<int>(n_ring),
                static_cast<int>(total)};
}

std::size_t DeviceBuffer::memoryBytes() const {
    std::lock_guard lock(_lock);
    return packed_.empty() ? slotBytesLocked() : packedSlotBytes_;
}

// Called with _lock held.
std::size_t DeviceBuffer::slotBytesLocked() const {
    std::size_t bytes = cols_->ts.memoryBytes();
    for (const Namespace* ns : {&cols_->result, &cols_->avg, &cols_->spectrum})
        for (const BlockCol& col : ns->cols) bytes += col.memoryBytes();
    return bytes;
}

// Called with _lock held: the slots and, roughly, what the columns' names and units cost.
std::size_t DeviceBuffer::footprintLocked() const {
    std::size_t bytes = slotBytesLocked();
    for (const Namespace* ns : {&cols_->result, &cols_->avg, &cols_->spectrum}) {
        bytes += ns->cols.size() * sizeof(BlockCol);
        // Each name is kept in the order, the index and the units, each with a node or slot.
        for (const std::string& name : ns->order) bytes += 3 * (name.capacity() + 48);
        for (const auto& [name, unit] : ns->units) bytes += unit.capacity();
    }
    return bytes;
}

}  // namespace tavrix
