#pragma once
// The connections a listening front end serves at once: so many in all and so many from one
// client address, so that one host cannot take every descriptor of the service. Loopback
// callers (the web relay, local tools) only count toward the total.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavrix {

class ConnectionLimiter {
public:
    struct Limits {
        std::size_t total = 128;
        std::size_t perAddress = 16;
    };

    // Held while the connection is served; gives its place back when destroyed.
    class Slot {
    public:
        Slot(std::shared_ptr<ConnectionLimiter> owner, std::string address)
            : owner_(std::move(owner)), address_(std::move(address)) {}
        ~Slot() { owner_->release(address_); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        std::shared_ptr<ConnectionLimiter> owner_;
        std::string address_;
    };

    ConnectionLimiter() : ConnectionLimiter(Limits{128, 16}) {}
    explicit ConnectionLimiter(Limits limits) : limits_(limits) {}

    // A place for a connection from `address`; null when the front end is full for it.
    static std::unique_ptr<Slot> admit(const std::shared_ptr<ConnectionLimiter>& limiter, const std::string& address);

    // 127.0.0.0/8, ::1 and their IPv4-mapped forms.
    static bool loopback(const std::string& address);

private:
    void release(const std::string& address);

    const Limits limits_;
    std::mutex mutex_;
    std::size_t total_ = 0;
    std::map<std::string, std::size_t> perAddress_;
};

// The request bodies a front end holds in memory at once, in bytes: a body is read only
// when its length still fits.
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
};

}  // namespace tavrix
