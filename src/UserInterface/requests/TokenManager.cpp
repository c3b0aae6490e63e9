/*
 * Keeps a table from session token to issue time and tells the registered listeners when tokens
 * leave it. Checking, issuing and ending work on the table under one mutex, release it, and only
 * then hand the removed tokens to the listeners, so a listener may call back into the manager
 * without deadlock. The listeners have a mutex of their own, and the two are never held together.
 * Expiry is lazy: an old entry stays until it is checked or removed, or until a new token is
 * issued.
 */
#include "UserInterface/requests/TokenManager.h"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

namespace tavrix {
namespace {

double systemWallClock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

TokenManager& TokenManager::instance() {
    // Never destroyed: request threads may still ask while the process ends.
    static TokenManager* the = new TokenManager(systemWallClock);
    return *the;
}

TokenManager::TokenManager(WallClock clock) : clock_(std::move(clock)) {}

bool TokenManager::validate_token(std::string_view token) {
    {
        std::lock_guard lock(mutex_);
        auto entry = active_tokens_.find(std::string(token));
        if (entry == active_tokens_.end()) return false;
        // An age of exactly 86400 seconds still passes; at 86400.5 the entry is erased and the
        // listeners are told once the lock is released.
        if (clock_() - entry->second <= lifetimeSeconds) return true;
        active_tokens_.erase(entry);
    }
    tellEnded({std::string(token)});
    return false;
}

namespace {

std::string newTokenText() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No secure random bytes available");
    static const char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(64);
    for (unsigned char b : bytes) {
        // High half first, so the byte 0x3f gives "3f" and 32 bytes give 64 characters.
        token += digits[b >> 4];
        token += digits[b & 0x0F];
    }
    return token;
}

}  // namespace

std::string TokenManager::generate_token() {
    // Made before the lock is taken: if the random source fails, this throws with the table
    // untouched.
    std::string token = newTokenText();
    std::vector<std::string> expired;
    {
        std::lock_guard lock(mutex_);
        double now = clock_();
        for (auto it = active_tokens_.begin(); it != active_tokens_.end();) {
            if (now - it->second > lifetimeSeconds) {
                expired.push_back(it->first);
                it = active_tokens_.erase(it);
            } else {
                ++it;
            }
        }
        active_tokens_[token] = now;
    }
    if (!expired.empty()) tellEnded(expired);
    return token;
}

bool TokenManager::remove_token(std::string_view token) {
    {
        std::lock_guard lock(mutex_);
        // When two threads end the same token, only the one that erased it goes on to tell the
        // listeners.
        if (active_tokens_.erase(std::string(token)) == 0) return false;
    }
    tellEnded({std::string(token)});
    return true;
}

void TokenManager::clear_tokens() {
    std::vector<std::string> ended;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, created] : active_tokens_) ended.push_back(token);
        active_tokens_.clear();
    }
    if (!ended.empty()) tellEnded(ended);
}

int TokenManager::addEndListener(EndListener listener) {
    std::lock_guard lock(listenersMutex_);
    int id = nextListener_++;
    listeners_[id] = std::make_shared<const EndListener>(std::move(listener));
    return id;
}

void TokenManager::removeEndListener(int id) {
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(id);
}

// Calls the listeners from a copied list, so one of them may add or remove listeners meanwhile.
// The shared pointers keep a listener removed during the round alive until the round is over.
void TokenManager::tellEnded(const std::vector<std::string>& ended) {
    std::vector<std::shared_ptr<const EndListener>> listeners;
    {
        std::lock_guard lock(listenersMutex_);
        for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) (*listener)(ended);
}

std::string TokenManager::replace_all_tokens() {
    std::string token = newTokenText();
    std::vector<std::string> ended;
    {
        // Clearing and inserting share one lock, so no other thread sees the table between them.
        // The new token is not in the list of ended ones.
        std::lock_guard lock(mutex_);
        for (const auto& [old, created] : active_tokens_) ended.push_back(old);
        active_tokens_.clear();
        active_tokens_[token] = clock_();
    }
    if (!ended.empty()) tellEnded(ended);
    return token;
}

}  // namespace tavrix
