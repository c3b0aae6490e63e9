/*
 * Keeps the login tokens in a table from token text to time of issue, with one mutex around each
 * access. There is no expiry timer: an old token goes when it is checked or when the next one is
 * generated. New token text is drawn before the mutex is taken, so a failing random source throws
 * with the table untouched.
 */
#include "UserInterface/TokenManager.h"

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
    std::lock_guard lock(mutex_);
    auto entry = active_tokens_.find(std::string(token));
    if (entry == active_tokens_.end()) return false;
    // An age of exactly 86400 s still passes. A successful check does not renew the time of issue.
    if (clock_() - entry->second > lifetimeSeconds) {
        active_tokens_.erase(entry);
        return false;
    }
    return true;
}

namespace {

std::string newTokenText() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No secure random bytes available");
    static const char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(64);
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 becomes "a7", and 32 bytes give 64 characters.
        token += digits[b >> 4];
        token += digits[b & 0x0F];
    }
    return token;
}

}  // namespace

std::string TokenManager::generate_token() {
    std::string token = newTokenText();
    std::lock_guard lock(mutex_);
    double now = clock_();
    std::erase_if(active_tokens_, [&](const auto& entry) { return now - entry.second > lifetimeSeconds; });
    active_tokens_[token] = now;
    return token;
}

bool TokenManager::remove_token(std::string_view token) {
    std::lock_guard lock(mutex_);
    return active_tokens_.erase(std::string(token)) > 0;
}

void TokenManager::clear_tokens() {
    std::lock_guard lock(mutex_);
    active_tokens_.clear();
}

std::string TokenManager::replace_all_tokens() {
    std::string token = newTokenText();
    std::lock_guard lock(mutex_);
    active_tokens_.clear();
    active_tokens_[token] = clock_();
    return token;
}

}  // namespace tavrix
