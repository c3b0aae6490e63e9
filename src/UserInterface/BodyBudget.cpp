#include "UserInterface/BodyBudget.h"

#include <malloc.h>

namespace tavrix {

std::unique_ptr<BodyBudget::Reservation> BodyBudget::reserve(const std::shared_ptr<BodyBudget>& budget,
                                                             std::size_t bytes) {
    {
        std::lock_guard lock(budget->mutex_);
        if (bytes > budget->limit_ - budget->held_) return nullptr;
        budget->held_ += bytes;
    }
    return std::make_unique<Reservation>(budget, bytes);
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
