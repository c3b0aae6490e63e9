/*
 * Keeps one byte count per budget under a mutex: reservations raise it, and shrinking or ending
 * them lowers it through release(), which also decides on trimming. cost() touches no shared
 * state; it only turns a body's progress into a byte figure.
 */
#include "UserInterface/core/BodyBudget.h"

#include <malloc.h>

#include <algorithm>

namespace tavrix {

std::unique_ptr<BodyBudget::Reservation> BodyBudget::reserve(const std::shared_ptr<BodyBudget>& budget,
                                                             std::size_t bytes) {
    {
        std::lock_guard lock(budget->mutex_);
        // held_ stays at or below limit_, so this difference cannot wrap, while held_ + bytes
        // could.
        if (bytes > budget->limit_ - budget->held_) return nullptr;
        budget->held_ += bytes;
    }
    return std::make_unique<Reservation>(budget, bytes);
}

bool BodyBudget::Reservation::resize(std::size_t needed, std::size_t wanted) {
    std::size_t released = 0;
    {
        std::lock_guard lock(owner_->mutex_);
        // Its own bytes count as free: limit 100, held 90, own 30 leaves 40.
        const std::size_t available = owner_->limit_ - owner_->held_ + bytes_;
        if (needed > available) return false;
        const std::size_t bytes = std::min(std::max(needed, wanted), available);
        if (bytes < bytes_) released = bytes_ - bytes;
        // Only growth is added here; a shrink waits for release(), which locks the same mutex.
        owner_->held_ += bytes - std::min(bytes, bytes_);
        bytes_ = bytes;
    }
    if (released) owner_->release(released);
    return true;
}

std::size_t BodyBudget::cost(std::size_t arrived, std::size_t most, Clock::duration elapsed, Clock::duration deadline) {
    // 1000 bytes in 10 ms are rated over 100 ms: with a 1 s deadline, 990 ms remain and 9900 more
    // are expected.
    const Clock::duration measured = std::max<Clock::duration>(elapsed, std::chrono::milliseconds(100));
    const Clock::duration left = deadline > elapsed ? deadline - elapsed : Clock::duration::zero();
    const double more = static_cast<double>(arrived) * (static_cast<double>(left.count()) / static_cast<double>(measured.count()));
    const double expected = static_cast<double>(arrived) + more;
    const std::size_t body = expected >= static_cast<double>(most) ? most : static_cast<std::size_t>(expected);
    return std::max(body, std::min(arrived, most)) * copiesPerBody;
}

void BodyBudget::release(std::size_t bytes) {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
        releasedSinceTrim_ += bytes;
        last = held_ == 0 && releasedSinceTrim_ >= trimAfterBytes;
        if (last) releasedSinceTrim_ = 0;
    }
    // Large bodies are freed into the allocator's arenas, which keep the pages: after the last
    // body they go back to the system (not after every small request: a trim walks every arena).
    if (last) ::malloc_trim(0);
}

}  // namespace tavrix
