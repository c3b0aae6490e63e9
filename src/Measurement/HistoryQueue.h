#pragma once
// Unbounded thread-safe FIFO queue: putting never blocks, taking waits for an item.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrix {

template <class T>
class HistoryQueue {
public:
    // Queues one item and returns its sequence number (1 for the first item ever put).
    std::uint64_t put(T item) {
        std::uint64_t seq;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
            seq = ++lastSeq_;
        }
        ready_.notify_one();
        return seq;
    }

    // The next item with its sequence number, waiting while the queue is empty;
    // std::nullopt once the queue is closed.
    std::optional<std::pair<T, std::uint64_t>> takeNumbered() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (closed_) return std::nullopt;
        std::pair<T, std::uint64_t> out{std::move(items_.front()), lastSeq_ - items_.size() + 1};
        items_.pop_front();
        return out;
    }

    std::optional<T> take() {
        auto numbered = takeNumbered();
        if (!numbered) return std::nullopt;
        return std::move(numbered->first);
    }

    // Wakes every taker for good; items still queued are dropped.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // Sequence number of the last item put (0 before the first).
    std::uint64_t lastSequence() const {
        std::lock_guard lock(mutex_);
        return lastSeq_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    std::uint64_t lastSeq_ = 0;
    bool closed_ = false;
};

}  // namespace tavrix
