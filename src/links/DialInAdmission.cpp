/*
 * Keeps a record per address and a count of places per block, and from them decides who is over a
 * limit, who is served next and who gives way when there are too many waiting. The caller reports
 * events in order: an arrival, a place taken, a start, then a stall or an identification, and a
 * release for each hold. Those events set the times that `before` ranks by, and both `best` and
 * `victim` rest on that ranking. Nothing here takes a lock.
 */
#include "links/DialInAdmission.h"

#include <memory>
#include <random>
#include <utility>

namespace tavrix {

DialInAdmission::DialInAdmission(Limits limits, std::function<std::size_t(std::size_t)> pick)
    : limits_(limits), pick_(std::move(pick)) {
    // A limit of zero would make an address count as full with no place held.
    if (limits_.perAddress == 0) limits_.perAddress = 1;
    if (limits_.perBlock == 0) limits_.perBlock = 1;
    if (!pick_) {
        auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
        pick_ = [engine](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(*engine); };
    }
}

// When the table is full even after pruning, the address goes unrecorded; the other methods accept
// an address without a record.
void DialInAdmission::arrived(Address a, Clock::time_point now) {
    auto it = records_.find(a);
    if (it == records_.end()) {
        if (records_.size() >= limits_.addresses) prune(now);
        if (records_.size() >= limits_.addresses) return;
        it = records_.emplace(a, Record{0, now, now, std::nullopt, std::nullopt}).first;
    }
    it->second.lastSeen = now;
}

bool DialInAdmission::addressFull(Address a, Clock::time_point now) const {
    auto it = records_.find(a);
    if (it == records_.end()) return false;
    const bool penalised = it->second.penalisedUntil && *it->second.penalisedUntil > now;
    // While penalised, an address is full with a single place held.
    return it->second.places >= (penalised ? 1 : limits_.perAddress);
}

bool DialInAdmission::blockFull(Address a) const {
    auto it = blocks_.find(blockOf(a));
    return it != blocks_.end() && it->second >= limits_.perBlock;
}

// Adds a record even past the address limit, since `release` needs one to count the place back.
void DialInAdmission::hold(Address a, Clock::time_point now) {
    auto it = records_.find(a);
    if (it == records_.end()) {
        // Not remembered when it came (too many addresses): it goes after the others, as if
        // it had just been started.
        it = records_.emplace(a, Record{0, now, now, now, std::nullopt}).first;
    }
    ++it->second.places;
    ++blocks_[blockOf(a)];
}

// The record outlives its last place, so start times and penalties still count when the address
// returns; an empty block is erased.
void DialInAdmission::release(Address a) {
    if (auto it = records_.find(a); it != records_.end() && it->second.places > 0) --it->second.places;
    if (auto it = blocks_.find(blockOf(a)); it != blocks_.end() && --it->second == 0) blocks_.erase(it);
}

void DialInAdmission::started(Address a, Clock::time_point now) {
    if (auto it = records_.find(a); it != records_.end()) it->second.started = now;
}

void DialInAdmission::stalled(Address a, Clock::time_point now) {
    if (auto it = records_.find(a); it != records_.end()) it->second.penalisedUntil = now + limits_.memory;
}

// Clearing `started` and renewing `firstSeen` puts the address ahead of those already started and
// of those first seen earlier.
void DialInAdmission::identified(Address a, Clock::time_point now) {
    auto it = records_.find(a);
    if (it == records_.end()) return;
    it->second.firstSeen = now;
    it->second.started.reset();
    it->second.penalisedUntil.reset();
}

// Addresses not started come first, the most recently first seen leading; then started ones, the
// longest ago leading. One without a record comes last.
bool DialInAdmission::before(Address a, Address b) const {
    auto ra = records_.find(a), rb = records_.find(b);
    if (ra == rb) return false;
    if (ra == records_.end()) return false;
    if (rb == records_.end()) return true;
    const Record& x = ra->second;
    const Record& y = rb->second;
    if (x.started.has_value() != y.started.has_value()) return !x.started;
    if (!x.started) return x.firstSeen > y.firstSeen;
    return *x.started < *y.started;
}

// Ties keep the earlier entry. An empty list also gives 0, so the caller must check for that.
std::size_t DialInAdmission::best(const std::vector<Address>& waiting) const {
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < waiting.size(); ++i)
        if (before(waiting[i], waiting[chosen])) chosen = i;
    return chosen;
}

// Only those not ranked ahead of the newcomer can lose. A result of `waiting.size()` means the
// newcomer itself: with three waiting and one ranked ahead, the draw is among two of them and
// index 3.
std::size_t DialInAdmission::victim(const std::vector<Address>& waiting, Address newcomer) {
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < waiting.size(); ++i)
        if (!before(waiting[i], newcomer)) candidates.push_back(i);
    candidates.push_back(waiting.size());
    return candidates[pick_(candidates.size()) % candidates.size()];
}

void DialInAdmission::prune(Clock::time_point now) {
    // A walk over every record: at most once a second, whatever the rate of connections.
    if (lastPruned_ && now - *lastPruned_ < std::chrono::seconds(1)) return;
    lastPruned_ = now;
    std::erase_if(records_, [&](const auto& entry) {
        const Record& r = entry.second;
        // A held place or a running penalty keeps a record, however long ago the address was last
        // seen.
        return r.places == 0 && r.lastSeen + limits_.memory <= now && !(r.penalisedUntil && *r.penalisedUntil > now);
    });
}

}  // namespace tavrix
