#pragma once
// Base of everything that stands for hardware that can be unplugged (meter session, dock,
// weather station).
#include <atomic>

namespace tavrix {

class disConnectable {
public:
    disConnectable() = default;
    virtual ~disConnectable() = default;
    disConnectable(const disConnectable&) = delete;
    disConnectable& operator=(const disConnectable&) = delete;

    // The hardware has gone or the object is being discarded: release what is held for it.
    virtual void disconnected() = 0;

    // Run-once guard for disconnected(): true for exactly one caller, however many threads
    // call at the same moment; the flag stays false afterwards.
    bool claimDisconnect() { return isConnected.exchange(false); }

    std::atomic<bool> isConnected{true};
};

}  // namespace tavrix
