#pragma once
// Peers that dial into a TCP port, answer the type query ("#1,U?;") as a meter would and then
// nothing, and dial again as soon as they are let go: many of them from many loopback
// addresses, all on one thread of their own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::test {

class StallingPeers {
public:
    // `sources`: the local address of each peer (e.g. "127.20.0.7"; an address given twice is
    // two peers of one host). Each dials 127.0.0.1:port again `redial` after its connection
    // ends. Starts at once.
    StallingPeers(std::uint16_t port, std::vector<std::string> sources, std::chrono::milliseconds redial);
    ~StallingPeers();
    StallingPeers(const StallingPeers&) = delete;
    StallingPeers& operator=(const StallingPeers&) = delete;

    // Connections opened so far, by all peers.
    std::uint64_t dials() const { return dials_.load(); }
    // Closes every connection; no more dials.
    void stop();

private:
    struct Peer {
        std::uint32_t source = 0;  // network order
        int fd = -1;
        bool connecting = false;
        bool answered = false;
        std::string heard;
        std::chrono::steady_clock::time_point dialAt;
    };
    void run();
    void dial(Peer& p);
    void drop(Peer& p, std::chrono::steady_clock::time_point now);

    std::uint16_t port_;
    std::chrono::milliseconds redial_;
    std::vector<Peer> peers_;
    std::atomic<bool> running_{true};
    std::atomic<std::uint64_t> dials_{0};
    std::thread thread_;
};

}  // namespace tavrix::test
