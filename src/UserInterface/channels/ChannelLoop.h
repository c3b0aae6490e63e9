#pragma once
// One event loop on one thread: the WebSocket server's and the MQTT channels' loop. Work is
// handed to it from any thread; everything it runs runs on its thread.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace tavrix {

class ChannelLoop {
public:
    ChannelLoop();
    ~ChannelLoop();
    ChannelLoop(const ChannelLoop&) = delete;
    ChannelLoop& operator=(const ChannelLoop&) = delete;

    // Queues `work`; it runs on the loop's thread in submission order, also when handed over
    // before the loop has begun to run.
    void post(std::function<void()> work);

    // Runs the loop on the calling thread until stopQuietly(); work that throws is logged.
    void run();
    // True while run() is active.
    bool isRunning() const { return running_.load(); }
    // True on the thread that runs the loop.
    bool onLoopThread() const;

    // Ends run() (tests and benchmarks; the service's loop runs for the life of the process).
    void stopQuietly();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> running_{false};
    std::atomic<std::thread::id> loopThread_{};
};

}  // namespace tavrix
