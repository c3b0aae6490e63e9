#include "UserInterface/core/ConnectionLimiter.h"

#include <sys/ioctl.h>

namespace tavrix {

namespace {

// Bytes wait on the socket that its connection has not read yet.
bool unreadInput(int socket) {
    int bytes = 0;
    return socket >= 0 && ::ioctl(socket, FIONREAD, &bytes) == 0 && bytes > 0;
}

}  // namespace

bool ConnectionLimiter::loopback(const std::string& address) {
    return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

std::unique_ptr<ConnectionLimiter::Slot> ConnectionLimiter::admit(const std::shared_ptr<ConnectionLimiter>& limiter,
                                                                  const std::string& address) {
    const bool local = loopback(address);
    std::function<void()> reclaim;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(limiter->mutex_);
        if (!local) {
            auto there = limiter->perAddress_.find(address);
            if (there != limiter->perAddress_.end() && there->second >= limiter->limits_.perAddress) return nullptr;
        }
        if (limiter->places_.size() >= limiter->limits_.total) {
            const auto now = Clock::now();
            auto victim = limiter->places_.end();
            for (auto it = limiter->places_.begin(); it != limiter->places_.end(); ++it) {
                const Place& p = it->second;
                if (!p.idle || p.reclaimableFrom > now) continue;
                if (victim != limiter->places_.end() && p.idleSince >= victim->second.idleSince) continue;
                // Between requests, bytes waiting unread are the next request, which a busy front
                // end has not read yet. A head still arriving after its grace gives its place
                // whatever waits: its waiting bytes are more of the same slow head, and a busy
                // front end always has some of them unread.
                if (p.reclaimableFrom == p.idleSince && unreadInput(p.socket)) continue;
                victim = it;
            }
            if (victim == limiter->places_.end()) return nullptr;
            reclaim = std::move(victim->second.reclaim);
            limiter->forget(victim);
        }
        id = limiter->nextId_++;
        limiter->places_.emplace(id, Place{local ? std::string() : address, false, {}, {}, {}});
        if (!local) ++limiter->perAddress_[address];
    }
    if (reclaim) reclaim();
    return std::make_unique<Slot>(limiter, id);
}

bool ConnectionLimiter::Slot::onReclaim(std::function<void()> reclaim, int socket) const {
    std::lock_guard lock(owner_->mutex_);
    auto it = owner_->places_.find(id_);
    if (it == owner_->places_.end()) return false;
    it->second.reclaim = std::move(reclaim);
    it->second.socket = socket;
    return true;
}

bool ConnectionLimiter::Slot::idle(Clock::duration after) const {
    std::lock_guard lock(owner_->mutex_);
    auto it = owner_->places_.find(id_);
    if (it == owner_->places_.end()) return false;
    it->second.idle = true;
    it->second.idleSince = Clock::now();
    it->second.reclaimableFrom = it->second.idleSince + after;
    return true;
}

bool ConnectionLimiter::Slot::busy() const {
    std::lock_guard lock(owner_->mutex_);
    auto it = owner_->places_.find(id_);
    if (it == owner_->places_.end()) return false;
    it->second.idle = false;
    return true;
}

void ConnectionLimiter::forget(std::map<std::uint64_t, Place>::iterator place) {
    if (!place->second.address.empty()) {
        auto it = perAddress_.find(place->second.address);
        if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
    }
    places_.erase(place);
}

void ConnectionLimiter::release(std::uint64_t id) {
    std::function<void()> reclaim;  // destroyed outside the lock: it may hold the connection
    std::lock_guard lock(mutex_);
    auto it = places_.find(id);
    if (it == places_.end()) return;
    reclaim = std::move(it->second.reclaim);
    forget(it);
}

}  // namespace tavrix
