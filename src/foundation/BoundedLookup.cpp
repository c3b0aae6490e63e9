/*
 * Runs getaddrinfo on a detached thread and lets the caller wait a limited time for the outcome.
 * Both sides share one Lookup through a shared_ptr: the thread fills it under the lock and
 * signals, and the caller reads it or gives up at the deadline. A process-wide count limits how
 * many threads can pile up behind a slow resolver.
 */
#include "foundation/BoundedLookup.h"

#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrix {
namespace {

constexpr int mostPending = 16;
std::atomic<int> pending{0};

struct Lookup {
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::vector<LookedUpAddress>> addresses;
};

std::optional<std::vector<LookedUpAddress>> lookUp(const std::string& host, const std::string& service, int socktype) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return std::nullopt;
    std::vector<LookedUpAddress> out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        LookedUpAddress l;
        l.family = a->ai_family;
        l.socktype = a->ai_socktype;
        l.protocol = a->ai_protocol;
        std::memcpy(&l.address, a->ai_addr, a->ai_addrlen);
        l.length = a->ai_addrlen;
        out.push_back(l);
    }
    ::freeaddrinfo(found);
    return out;
}

}  // namespace

std::optional<std::vector<LookedUpAddress>> lookUpWithin(const std::string& host, const std::string& service,
                                                         int socktype, std::chrono::milliseconds wait) {
    // Counting first and comparing after claims a slot in one atomic step: with 16 pending, the
    // next caller sees 17, gives its count back and gets none.
    if (++pending > mostPending) {
        --pending;
        return std::nullopt;
    }
    auto state = std::make_shared<Lookup>();
    try {
        // The strings are captured as copies because the thread may outlive the caller's
        // arguments.
        std::thread([state, host, service, socktype] {
            auto addresses = lookUp(host, service, socktype);
            {
                std::lock_guard lock(state->m);
                state->addresses = std::move(addresses);
                state->finished = true;
            }
            state->done.notify_all();
            // The slot is freed when the resolver returns, even if the caller gave up long before.
            --pending;
        }).detach();
    } catch (const std::system_error&) {
        // No thread started, so its slot must be given back here.
        --pending;
        return std::nullopt;
    }
    std::unique_lock lock(state->m);
    if (!state->done.wait_for(lock, wait, [&] { return state->finished; })) return std::nullopt;
    return state->addresses;
}

}  // namespace tavrix
