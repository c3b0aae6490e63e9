#pragma once
// One background thread per meter serial: starting a thread for a serial asks the older one
// to end at its next wait. The threads are joined when the owner goes (the process itself
// never waits for them: its exit path ends without destructors).
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace tavrix {

// How a background thread waits: true after the full time, false once it is asked to end.
using StopWait = std::function<bool(std::chrono::seconds, std::stop_token)>;

// Waits on the real monotonic clock, ending early when `stop` is requested.
bool waitOrStop(std::chrono::seconds duration, std::stop_token stop);

class SerialThreads {
public:
    using Body = std::function<void(std::stop_token)>;

    SerialThreads() = default;
    SerialThreads(const SerialThreads&) = delete;
    SerialThreads& operator=(const SerialThreads&) = delete;
    ~SerialThreads() { stopAll(); }
    // Asks every thread to end and joins them.
    void stopAll();

    // Asks the serial's running thread (if any) to end and starts `body` in a new one. When
    // the body returns, the serial is unregistered unless a newer thread took its place.
    void start(const std::string& serial, Body body);
    // Asks the serial's running thread (if any) to end and unregisters it at once, without
    // waiting: it ends at its next wait and is joined by a later call.
    void stop(const std::string& serial);
    // Whether a thread of the serial is registered (started and not yet returned).
    bool running(const std::string& serial) const;

private:
    struct Worker;
    // Moves the workers whose bodies have returned out of all_; the caller holds mutex_.
    std::list<std::shared_ptr<Worker>> takeFinishedLocked();

    struct Worker {
        std::jthread thread;
        bool done = false;
    };
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Worker>> current_;
    std::list<std::shared_ptr<Worker>> all_;
};

}  // namespace tavrix
