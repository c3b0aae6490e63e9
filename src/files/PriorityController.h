#pragma once
// Decides, per meter, which download may fetch its next chunk: a client's direct download
// (HIGH) pauses every other, a user's store download (MEDIUM) runs one at a time before the
// automatic download (LOW).
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "files/TaskEvent.h"

namespace tavrix {

enum class Priority { HIGH = 1, MEDIUM = 2, LOW = 3 };

class PriorityController {
public:
    using Event = std::shared_ptr<TaskEvent>;

    // HIGH: no event, the task runs at once. MEDIUM and LOW: the task's event, already set when
    // the task may run at once. std::invalid_argument for another value.
    Event add_task(Priority priority);
    // Ends a task. The running slot is emptied only when `event` holds it; an ended task's
    // queued event is withdrawn and never made current.
    void finish_task(Priority priority, const Event& event = nullptr);

    // State, for tests.
    int highActive() const;
    std::optional<Priority> currentPriority() const;
    Event current() const;
    std::size_t queued(Priority priority) const;

private:
    void _high_started();
    void _high_finished();
    void _schedule_next_locked();
    std::deque<Event>& queueOf(Priority priority);

    mutable std::mutex lock;
    int high_active = 0;
    Event current_;
    std::optional<Priority> current_priority;
    std::deque<Event> mediumQueue;
    std::deque<Event> lowQueue;
};

}  // namespace tavrix
