#pragma once
// A loopback SNTP server for tests: answers each request with the replies it is given
// (correct, late, malformed, forged) or not at all.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrix::test {

class SntpResponder {
public:
    struct Reply {
        std::chrono::system_clock::time_point transmitTime;
        std::chrono::milliseconds delay{0};  // waited before this reply is sent
        int mode = 4;
        int stratum = 2;
        int leap = 0;
        int version = 3;
        bool zeroTransmit = false;     // transmit stamp 0
        bool wrongOriginate = false;   // originate stamp not the request's transmit stamp
        std::size_t length = 48;       // bytes sent
    };

    // Binds 127.0.0.1 on a free port; every request gets `replies` in order (none: silent).
    explicit SntpResponder(std::vector<Reply> replies = {});
    ~SntpResponder();
    SntpResponder(const SntpResponder&) = delete;
    SntpResponder& operator=(const SntpResponder&) = delete;

    std::uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }
    void setReplies(std::vector<Reply> replies);

    // A correct answer carrying `time`.
    static Reply answer(std::chrono::system_clock::time_point time);
    // The NTP form of a wall-clock time.
    static std::uint64_t toNtpTimestamp(std::chrono::system_clock::time_point time);

private:
    void serve();

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::vector<Reply> replies_;
    std::thread thread_;
};

}  // namespace tavrix::test
