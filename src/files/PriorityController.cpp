/*
 * Gives one running slot to MEDIUM and LOW downloads and takes it away while a HIGH one is active.
 * The slot is current_ with current_priority, filled and emptied together under the mutex; a task
 * outside it waits in its queue with its event cleared, and setting the event lets it go on. Each
 * add_task needs its finish_task, or the slot or the HIGH count stays taken.
 */
#include "files/PriorityController.h"

#include <algorithm>
#include <stdexcept>

namespace tavrix {

std::deque<PriorityController::Event>& PriorityController::queueOf(Priority priority) {
    if (priority == Priority::MEDIUM) return mediumQueue;
    if (priority == Priority::LOW) return lowQueue;
    throw std::invalid_argument("no queue for this priority");
}

PriorityController::Event PriorityController::add_task(Priority priority) {
    if (priority == Priority::HIGH) {
        // Called before this method locks, because _high_started takes the same non-recursive
        // mutex itself.
        _high_started();
        return nullptr;
    }
    auto event = std::make_shared<TaskEvent>();
    std::lock_guard guard(lock);
    queueOf(priority).push_back(event);
    _schedule_next_locked();
    return event;
}

void PriorityController::finish_task(Priority priority, const Event& event) {
    std::lock_guard guard(lock);
    if (priority == Priority::HIGH) {
        _high_finished();
        return;
    }
    auto& queue = queueOf(priority);
    if (event && current_ == event) {
        current_.reset();
        current_priority.reset();
    } else if (event) {
        // A task that ends while paused or queued: its event must never be made current.
        queue.erase(std::remove(queue.begin(), queue.end(), event), queue.end());
    }
    _schedule_next_locked();
}

void PriorityController::_high_started() {
    std::lock_guard guard(lock);
    ++high_active;
    if (current_) {
        current_->clear();
        // The front keeps the paused task's turn: with A running and B queued, the queue becomes
        // A, B.
        queueOf(*current_priority).push_front(current_);
        current_.reset();
        current_priority.reset();
    }
}

// Needs the lock held, unlike _high_started. With two HIGH tasks active, the first end leaves 1
// and schedules nothing; the second lets the queues move.
void PriorityController::_high_finished() {
    if (high_active > 0) --high_active;
    if (high_active == 0) _schedule_next_locked();
}

void PriorityController::_schedule_next_locked() {
    if (high_active > 0) return;
    // A running MEDIUM task keeps the slot, even against another MEDIUM.
    if (current_priority == Priority::MEDIUM) return;
    if (!mediumQueue.empty()) {
        // LOW gives way to MEDIUM: its event is cleared first, so that it waits, and it resumes
        // ahead of other LOW tasks.
        if (current_priority == Priority::LOW && current_) {
            current_->clear();
            lowQueue.push_front(current_);
        }
        current_ = mediumQueue.front();
        mediumQueue.pop_front();
        current_priority = Priority::MEDIUM;
        current_->set();
        return;
    }
    if (current_priority == Priority::LOW) return;
    if (!lowQueue.empty()) {
        current_ = lowQueue.front();
        lowQueue.pop_front();
        current_priority = Priority::LOW;
        current_->set();
        return;
    }
    current_.reset();
    current_priority.reset();
}

int PriorityController::highActive() const {
    std::lock_guard guard(lock);
    return high_active;
}

std::optional<Priority> PriorityController::currentPriority() const {
    std::lock_guard guard(lock);
    return current_priority;
}

PriorityController::Event PriorityController::current() const {
    std::lock_guard guard(lock);
    return current_;
}

std::size_t PriorityController::queued(Priority priority) const {
    std::lock_guard guard(lock);
    return priority == Priority::MEDIUM ? mediumQueue.size() : priority == Priority::LOW ? lowQueue.size() : 0;
}

}  // namespace tavrix
