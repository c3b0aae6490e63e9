#pragma once
// The connections a listening front end serves at once: so many in all and so many from one
// client address, so that one host cannot take every descriptor of the service. Loopback
// callers (the web relay, local tools) only count toward the total. A connection that has no
// request in progress is idle: when the front end is full, a new connection takes the place of
// the one idle the longest, so idle connections never lock clients out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavrix {

class ConnectionLimiter {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t total = 128;
        std::size_t perAddress = 16;
    };

    // Held while the connection is served; gives its place back when destroyed. A slot starts
    // busy.
    class Slot {
    public:
        Slot(std::shared_ptr<ConnectionLimiter> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        ~Slot() { owner_->release(id_); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // What ends the connection when a newcomer takes its place; called on the admitting
        // thread, outside the limiter's lock. False when the place was taken already. With the
        // connection's socket, a place whose next request has arrived but not yet been read is
        // not taken: a busy front end may take a while to read it.
        bool onReclaim(std::function<void()> reclaim, int socket = -1) const;
        // The connection waits for a request; it may give its place up once `after` has passed.
        // False when the place was taken already: the connection then ends.
        bool idle(Clock::duration after = Clock::duration::zero()) const;
        // A request is in progress; false when the place was taken already.
        bool busy() const;

    private:
        std::shared_ptr<ConnectionLimiter> owner_;
        std::uint64_t id_;
    };

    // A plain client sends its request's head in well under this: one whose head is still
    // arriving after it may give its place to a newcomer at the cap.
    static constexpr Clock::duration slowHead = std::chrono::seconds(1);

    ConnectionLimiter() : ConnectionLimiter(Limits{128, 16}) {}
    explicit ConnectionLimiter(Limits limits) : limits_(limits) {}

    // A place for a connection from `address`, taking the place of the longest idle connection
    // when the front end is full; null when the address has its share or nothing is idle.
    static std::unique_ptr<Slot> admit(const std::shared_ptr<ConnectionLimiter>& limiter, const std::string& address);

    // 127.0.0.0/8, ::1 and their IPv4-mapped forms.
    static bool loopback(const std::string& address);

private:
    struct Place {
        std::string address;  // empty for loopback
        bool idle = false;
        Clock::time_point idleSince;
        Clock::time_point reclaimableFrom;
        std::function<void()> reclaim;
        // -1 without one. Only its unread bytes are looked at, so a number that a closed
        // connection left to a newer one misleads no more than that choice.
        int socket = -1;
    };

    void release(std::uint64_t id);
    // Under the lock: the place taken out of the counts.
    void forget(std::map<std::uint64_t, Place>::iterator place);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Place> places_;
    std::map<std::string, std::size_t> perAddress_;
};

}  // namespace tavrix
