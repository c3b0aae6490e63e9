#pragma once
// Who gets the dial-in port's identification places when more peers dial in than there are
// places: the places each address and each /24 block holds, the addresses whose peers stalled
// lately, and the order of addresses that decides which waiting connection runs next and which
// one gives up its place to a newcomer. An address never started goes first (the one seen
// most recently first, so peers that have been dialling for a while cannot hold back a meter
// that has just come); then the one started longest ago. Not thread-safe: its owner locks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tavrix {

class DialInAdmission {
public:
    using Clock = std::chrono::steady_clock;
    using Address = std::uint32_t;  // IPv4, host order

    struct Limits {
        // Places (running or waiting) an address may hold, and one while it is penalised.
        std::size_t perAddress = 4;
        // Places the addresses of one /24 block may hold together.
        std::size_t perBlock = 48;
        // How long an address whose peer stalled is penalised, and how long an address that
        // holds nothing is remembered after it was last seen.
        std::chrono::milliseconds memory{60000};
        // Addresses remembered at most; one beyond them goes after every remembered one.
        std::size_t addresses = 8192;
    };

    // `pick(n)` gives a number below n: which of equals gives up its place. By default a
    // generator seeded at random.
    explicit DialInAdmission(Limits limits, std::function<std::size_t(std::size_t)> pick = {});

    static Address blockOf(Address a) { return a & 0xFFFFFF00u; }

    // A connection from `a` came in.
    void arrived(Address a, Clock::time_point now);
    // Whether `a` holds every place it may hold.
    bool addressFull(Address a, Clock::time_point now) const;
    // Whether the block of `a` holds every place it may hold.
    bool blockFull(Address a) const;
    void hold(Address a, Clock::time_point now);
    void release(Address a);
    // A connection from `a` began its identification.
    void started(Address a, Clock::time_point now);
    // A connection from `a` stalled in its identification: `a` is penalised for a while.
    void stalled(Address a, Clock::time_point now);
    // A meter from `a` was identified: the address is trusted again and goes first once more.
    void identified(Address a, Clock::time_point now);

    // Whether a connection from `a` goes before one from `b`.
    bool before(Address a, Address b) const;
    // Of waiting connections (in the order they came), the one to start: the first of those
    // that none goes before. `waiting` is not empty.
    std::size_t best(const std::vector<Address>& waiting) const;
    // The connection that gives up its place so that one from `newcomer` has one: an index into
    // `waiting`, or waiting.size() for the newcomer itself; one at random among the newcomer
    // and the waiting ones it does not come after.
    std::size_t victim(const std::vector<Address>& waiting, Address newcomer);

    // Forgets the addresses that hold no place, are not penalised and were last seen longer
    // ago than the memory; does nothing within a second of the last time.
    void prune(Clock::time_point now);
    std::size_t remembered() const { return records_.size(); }

private:
    struct Record {
        std::size_t places = 0;
        Clock::time_point firstSeen;
        Clock::time_point lastSeen;
        std::optional<Clock::time_point> started;  // the latest start of one of its connections
        std::optional<Clock::time_point> penalisedUntil;
    };

    Limits limits_;
    std::function<std::size_t(std::size_t)> pick_;
    std::unordered_map<Address, Record> records_;
    std::unordered_map<Address, std::size_t> blocks_;  // places held per block
    std::optional<Clock::time_point> lastPruned_;
};

}  // namespace tavrix
