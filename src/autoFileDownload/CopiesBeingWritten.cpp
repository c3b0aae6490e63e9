/*
 * Keeps a mutex-guarded set of keys: a claim's destructor erases the key that tryClaim inserted,
 * so the owner must outlive its claims.
 */
#include "autoFileDownload/CopiesBeingWritten.h"

namespace tavrix {

CopiesBeingWritten::Claim::Claim(Claim&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) {
    // Leaves the release to the new claim alone.
    other.owner_ = nullptr;
}

CopiesBeingWritten::Claim::~Claim() {
    if (owner_) owner_->release(key_);
}

std::optional<CopiesBeingWritten::Claim> CopiesBeingWritten::tryClaim(const CopyKey& key) {
    std::lock_guard lock(mutex_);
    // Test and insertion are one step, so two threads cannot both win.
    if (!keys_.insert(key).second) return std::nullopt;
    return Claim(this, key);
}

bool CopiesBeingWritten::contains(const CopyKey& key) const {
    std::lock_guard lock(mutex_);
    return keys_.count(key) > 0;
}

void CopiesBeingWritten::release(const CopyKey& key) {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
}

}  // namespace tavrix
