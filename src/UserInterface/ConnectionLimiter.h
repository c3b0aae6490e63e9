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

}  // namespace tavrix
