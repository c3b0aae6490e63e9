/*
 * Keeps the process-wide list of connected devices. The list is never changed in place: each
 * change copies the vector under the mutex, edits the copy and swaps it in, while readers take a
 * shared snapshot and walk it without the lock. Calls to disconnected() are made outside the lock.
 * The first use of instance() also makes the listed meters a clock source for CurrentTime.
 */
#include "sessions/ConnectedDevices.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "foundation/CurrentTime.h"
#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"
#include "sessions/Device.h"

namespace tavrix {
namespace {

using Entries = std::vector<ConnectedDevices::Entry>;

// A meter's clock reading is a plain local date and time; the reference clock compares in
// system time, so it is read in the host's zone.
std::chrono::system_clock::time_point localToSystem(std::chrono::local_seconds t) {
    using namespace std::chrono;
    // floor rounds down for dates before 1970 too, so the remainder below lies from 0 up to 24
    // hours.
    const local_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{t - day};
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(hms.hours().count());
    tm.tm_min = static_cast<int>(hms.minutes().count());
    tm.tm_sec = static_cast<int>(hms.seconds().count());
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

// Queries the meters from a copy of the list, so a slow one does not hold the registry's lock.
// Entries that are not a Device, and meters that return no time, add nothing. Exceptions other
// than Disconnected pass to the caller.
std::vector<CurrentTime::TimePoint> meterClocks(const ConnectedDevices& registry) {
    std::vector<CurrentTime::TimePoint> out;
    for (const auto& entry : registry.get_devices()) {
        auto session = std::dynamic_pointer_cast<Device>(entry);
        if (!session) continue;
        try {
            if (auto t = session->connection()->getDeviceTime()) out.push_back(localToSystem(*t));
        } catch (const Disconnected&) {
            // A lost meter has no clock to offer; the others still answer.
            logger().warning("Meter clock skipped, link lost: " + session->text());
        }
    }
    return out;
}

// Two distinct objects are equal only if both are a Device and these compare equal; other kinds of
// entry match by identity alone.
bool equalEntry(const disConnectable& entry, const disConnectable& key) {
    if (&entry == &key) return true;
    const auto* a = dynamic_cast<const Device*>(&entry);
    const auto* b = dynamic_cast<const Device*>(&key);
    return a && b && *a == *b;
}

}  // namespace

ConnectedDevices& ConnectedDevices::instance() {
    // Never destroyed: sessions' threads may use it until the process ends.
    static ConnectedDevices* const registry = [] {
        auto* r = new ConnectedDevices();
        // The reader captures the pointer because calling instance() before this initialisation
        // has finished would enter it again. The pointer stays valid since the registry is never
        // deleted.
        CurrentTime::setDeviceClockReader([r] { return meterClocks(*r); });
        return r;
    }();
    return *registry;
}

ConnectedDevices::ConnectedDevices() : devices_(std::make_shared<const Entries>()) {}

void ConnectedDevices::add_device(Entry device) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Entries>(*devices_);
    next->push_back(std::move(device));
    devices_ = std::move(next);
}

// Puts the device in the place of an equal entry, keeping its position, or appends it when there
// is none. The old entry is returned without a call to disconnected(), so ending that session is
// left to the caller.
ConnectedDevices::Entry ConnectedDevices::replace_device(Entry device) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Entries>(*devices_);
    auto it = std::find_if(next->begin(), next->end(), [&](const Entry& e) {
        // Skips the object itself, so the caller never gets back as replaced the device it has
        // just passed in.
        return e && device && e.get() != device.get() && equalEntry(*e, *device);
    });
    Entry replaced;
    if (it == next->end()) {
        next->push_back(std::move(device));
    } else {
        replaced = std::exchange(*it, std::move(device));
    }
    devices_ = std::move(next);
    return replaced;
}

void ConnectedDevices::remove_device(const Entry& device) {
    if (!device) return;
    {
        std::lock_guard lock(mutex_);
        // The exact object is looked for first; an equal one is taken only if that is not listed.
        // Otherwise an equal entry earlier in the list could be removed in its place.
        auto it = std::find_if(devices_->begin(), devices_->end(),
                               [&](const Entry& e) { return e.get() == device.get(); });
        if (it == devices_->end()) {
            it = std::find_if(devices_->begin(), devices_->end(),
                              [&](const Entry& e) { return e && equalEntry(*e, *device); });
        }
        if (it == devices_->end()) return;
        auto next = std::make_shared<Entries>(*devices_);
        // `it` points into the old vector, so its offset is carried over to the copy.
        next->erase(next->begin() + (it - devices_->begin()));
        devices_ = std::move(next);
    }
    // Runs after the lock is released, so ending a session may itself use the registry. A device
    // that was not found has already returned above and gets no call.
    device->disconnected();
}

// Matches by identity only, so an equal session that has taken this one's place stays listed.
// Unlike remove_device(), it does not call disconnected().
void ConnectedDevices::discard(const disConnectable& device) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(devices_->begin(), devices_->end(),
                           [&](const Entry& e) { return e.get() == &device; });
    if (it == devices_->end()) return;
    auto next = std::make_shared<Entries>(*devices_);
    next->erase(next->begin() + (it - devices_->begin()));
    devices_ = std::move(next);
}

// The lock covers just the copy of the pointer; the vector behind it no longer changes and lives
// as long as someone holds it.
ConnectedDevices::Snapshot ConnectedDevices::snapshot() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

std::vector<ConnectedDevices::Entry> ConnectedDevices::get_devices() const { return *snapshot(); }

ConnectedDevices::EntryList ConnectedDevices::entries() const { return snapshot(); }

// Negative indexes count from the end: with three entries, -1 becomes 2, while -4 becomes -1 and
// throws. Size check and access use the same snapshot, so a removal in between cannot invalidate
// the index.
ConnectedDevices::Entry ConnectedDevices::at(std::ptrdiff_t index) const {
    Snapshot entries = snapshot();
    const auto count = static_cast<std::ptrdiff_t>(entries->size());
    if (index < 0) index += count;
    if (index < 0 || index >= count) throw std::out_of_range("");
    return (*entries)[static_cast<std::size_t>(index)];
}

std::size_t ConnectedDevices::size() const { return snapshot()->size(); }

bool ConnectedDevices::has_device(const Entry& key) const {
    if (!key) return false;
    Snapshot entries = snapshot();
    return std::any_of(entries->begin(), entries->end(),
                       [&](const Entry& e) { return e && equalEntry(*e, *key); });
}

bool ConnectedDevices::has_device(std::string_view serial) const {
    Snapshot entries = snapshot();
    return std::any_of(entries->begin(), entries->end(), [&](const Entry& e) {
        // The cast gives null for an empty entry as well as for one that is not a Device, so
        // neither matches.
        const auto* session = dynamic_cast<const Device*>(e.get());
        return session && session->equalsSerial(serial);
    });
}

// Walks a snapshot without the lock, so an entry that takes itself off the list in disconnected()
// does not disturb the loop.
void ConnectedDevices::clear() {
    Snapshot entries = snapshot();
    for (const Entry& e : *entries)
        if (e) e->disconnected();
    std::lock_guard lock(mutex_);
    devices_ = std::make_shared<const Entries>();
}

}  // namespace tavrix
