/*
 * Counts the served connections, in all and per client address, under one mutex. admit() checks
 * and counts in one locked step and returns a slot, whose destructor calls release() to take the
 * same counts back.
 */
#include "UserInterface/ConnectionLimiter.h"

namespace tavrix {

bool ConnectionLimiter::loopback(const std::string& address) {
    return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

std::unique_ptr<ConnectionLimiter::Slot> ConnectionLimiter::admit(const std::shared_ptr<ConnectionLimiter>& limiter,
                                                                  const std::string& address) {
    const bool local = loopback(address);
    {
        std::lock_guard lock(limiter->mutex_);
        if (limiter->total_ >= limiter->limits_.total) return nullptr;
        if (!local) {
            std::size_t& fromThere = limiter->perAddress_[address];
            if (fromThere >= limiter->limits_.perAddress) return nullptr;
            ++fromThere;
        }
        ++limiter->total_;
    }
    // The empty address marks a loopback slot, for which release() lowers only the total.
    return std::make_unique<Slot>(limiter, local ? std::string() : address);
}

void ConnectionLimiter::release(const std::string& address) {
    std::lock_guard lock(mutex_);
    --total_;
    if (address.empty()) return;
    auto it = perAddress_.find(address);
    // Dropping an address with its last connection keeps the map from growing with every client
    // once served.
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

}  // namespace tavrix
