#pragma once
// Waits for something another thread or process brings about.
#include <chrono>
#include <functional>
#include <thread>

namespace tavrix::test {

// Polls `condition` until it holds or `timeout` has passed; at the deadline it gets one last
// look, so a slow machine never fails a condition that has just come true.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace tavrix::test
