#pragma once
// How much memory the request bodies of one front end may take at once.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tavrix {

// The request bodies a front end holds in memory at once, in bytes: a body is read only while
// what has arrived of it fits, and it sets aside what it may still send within its deadline
// at the rate it has come so far, as far as that is free (a head alone holds nothing, a head
// announcing much followed by a trickle holds little, and a fast body keeps newcomers from
// starting what would not fit beside it). When the last body is let go, the allocator gives
// its free memory back to the system, so a flood of bodies leaves nothing behind.
class BodyBudget {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t defaultBytes = 64 * 1024 * 1024;
    // What handling a request costs in memory, in multiples of its body: the body, its parsed
    // value, the request's copies of it and the answer that echoes it.
    static constexpr std::size_t copiesPerBody = 4;

    class Reservation {
    public:
        Reservation(std::shared_ptr<BodyBudget> owner, std::size_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}
        ~Reservation() { owner_->release(bytes_); }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        // Holds `needed` bytes from now on, and more up to `wanted` as far as they are free; false
        // (holding what it held) when not even `needed` fits.
        bool resize(std::size_t needed, std::size_t wanted);

    private:
        std::shared_ptr<BodyBudget> owner_;
        std::size_t bytes_;
    };

    explicit BodyBudget(std::size_t bytes = defaultBytes) : limit_(bytes) {}
    std::size_t limit() const { return limit_; }

    // `bytes` set aside until the reservation ends; null when they do not fit now.
    static std::unique_ptr<Reservation> reserve(const std::shared_ptr<BodyBudget>& budget, std::size_t bytes);

    // What a body in progress is counted at, in memory: `arrived` bytes so far, `elapsed` since
    // its first byte, and what it may still send before `deadline` at that rate (over a tenth
    // of a second at the least), never more than `most` (its length, or the limit).
    static std::size_t cost(std::size_t arrived, std::size_t most, Clock::duration elapsed, Clock::duration deadline);
    // What the bytes that have arrived cost in memory.
    static std::size_t arrivedCost(std::size_t arrived, std::size_t most) { return std::min(arrived, most) * copiesPerBody; }

private:
    void release(std::size_t bytes);

    const std::size_t limit_;
    std::mutex mutex_;
    std::size_t held_ = 0;
    static constexpr std::size_t trimAfterBytes = 1024 * 1024;
    std::size_t releasedSinceTrim_ = 0;
};

}  // namespace tavrix
