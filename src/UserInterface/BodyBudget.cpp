#include "UserInterface/BodyBudget.h"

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
    std::lock_guard lock(mutex_);
    held_ -= bytes;
}

}  // namespace tavrix
