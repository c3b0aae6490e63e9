#pragma once
// How much memory the request bodies of one front end may take at once.
#include <cstddef>
#include <memory>
#include <mutex>

namespace tavrix {

// The request bodies a front end holds in memory at once, in bytes: a body is read only when
// its cost still fits, counted from its first byte (a head alone holds nothing). When the last
// body is let go, the allocator gives its free memory back to the system, so a flood of bodies
// leaves nothing behind.
class BodyBudget {
public:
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

    private:
        std::shared_ptr<BodyBudget> owner_;
        std::size_t bytes_;
    };

    explicit BodyBudget(std::size_t bytes = defaultBytes) : limit_(bytes) {}

    // `bytes` set aside until the reservation ends; null when they do not fit now.
    static std::unique_ptr<Reservation> reserve(const std::shared_ptr<BodyBudget>& budget, std::size_t bytes);

private:
    void release(std::size_t bytes);

    const std::size_t limit_;
    std::mutex mutex_;
    std::size_t held_ = 0;
    static constexpr std::size_t trimAfterBytes = 1024 * 1024;
    std::size_t releasedSinceTrim_ = 0;
};

}  // namespace tavrix
