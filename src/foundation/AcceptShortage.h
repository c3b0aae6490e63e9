#pragma once
// What a listening loop does when accept fails for lack of descriptors or memory. It keeps one
// descriptor in reserve: giving it up lets the loop take the next waiting connection and
// close it at once, so the peer learns at once and the backlog does not stay full. The loop
// pauses with a growing back-off instead of spinning, and the failures are logged at most once
// a minute, with their count.
#include <chrono>
#include <functional>
#include <string>

namespace tavrix {

class AcceptShortage {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds firstPause{10};
    static constexpr std::chrono::milliseconds longestPause{1000};
    static constexpr std::chrono::seconds logInterval{60};

    // `logPrefix` begins every log line ("TCP monitoring").
    explicit AcceptShortage(std::string logPrefix, Clock clock = {});
    ~AcceptShortage();
    AcceptShortage(const AcceptShortage&) = delete;
    AcceptShortage& operator=(const AcceptShortage&) = delete;

    // Whether an accept error is a shortage of descriptors or memory.
    static bool isShortage(int err);
    // After accept on `listenFd` failed with the shortage `err`: closes the next waiting
    // connection with the reserve descriptor, logs when a minute has passed since the last
    // line, and gives the pause before the next accept.
    std::chrono::milliseconds failed(int err, int listenFd);
    // An accept succeeded: the next shortage starts with the shortest pause again.
    void accepted();

private:
    void takeReserve();

    std::string prefix_;
    Clock clock_;
    int reserve_ = -1;
    std::chrono::milliseconds pause_{0};
    long long unreported_ = 0;
    bool loggedBefore_ = false;
    std::chrono::steady_clock::time_point lastLog_{};
};

}  // namespace tavrix
