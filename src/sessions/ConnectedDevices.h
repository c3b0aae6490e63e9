#pragma once
// The registry of what is attached right now: the meter sessions and the weather station.
// Docking stations are not entries. Every operation is atomic; walks work on the entries as
// they stood when the walk began, so entries may come and go meanwhile.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "links/disConnectable.h"

namespace tavrix {

class ConnectedDevices {
public:
    using Entry = std::shared_ptr<disConnectable>;

    // The service's registry. The first call creates it and lets the reference clock read the
    // connected meters' clocks through it.
    static ConnectedDevices& instance();
    // A registry of its own (tests).
    ConnectedDevices();
    ConnectedDevices(const ConnectedDevices&) = delete;
    ConnectedDevices& operator=(const ConnectedDevices&) = delete;

    // Appends, without a membership test: the same object may be registered twice.
    void add_device(Entry device);
    // Registers `device` in place of a registered meter session with its serial (another
    // object), in one step, and hands back the entry it replaced (null when there was none,
    // and then `device` is appended). Nothing is called: the caller ends what it replaced.
    Entry replace_device(Entry device);
    // Takes out the entry that is `device` itself or, when there is none, the first entry equal
    // to it (a meter session with the same serial); then calls device->disconnected() with no
    // lock of the registry held. Nothing happens when no entry matches.
    void remove_device(const Entry& device);
    // Takes out the entry that is `device` itself and calls nothing. A meter session that ends
    // leaves this way, so it never takes another session with its serial along.
    void discard(const disConnectable& device);

    // A copy of the entries in the order they were added: a walk over it is unaffected by
    // later changes.
    std::vector<Entry> get_devices() const;
    // The entries as they stand, shared and never changed: a new pointer after every change,
    // so what was made from one still holds while the registry hands out the same.
    using EntryList = std::shared_ptr<const std::vector<Entry>>;
    EntryList entries() const;
    // The entry at `index`; a negative index counts from the end. std::out_of_range outside.
    Entry at(std::ptrdiff_t index) const;
    std::size_t size() const;
    // True when an entry equals `key`: the object itself, or a meter session with its serial.
    bool has_device(const Entry& key) const;
    // True when a meter session has this serial.
    bool has_device(std::string_view serial) const;
    // Calls disconnected() of every entry in order, then empties the registry. A failure of an
    // entry's disconnected() reaches the caller and leaves the registry as it is.
    void clear();

private:
    using Snapshot = EntryList;
    // The entries as they stand; replaced whole on every change, so a reader copies outside
    // the lock.
    Snapshot snapshot() const;

    mutable std::mutex mutex_;
    Snapshot devices_;
};

}  // namespace tavrix
