#pragma once
// An MQTT broker on loopback that a test scripts: it acknowledges connections (or not, or
// refuses them with a code), speaks MQTT 5 as well as 3.1.1 or only 3.1.1, records every
// CONNECT and what clients publish, answers pings, and can turn hostile after its
// acknowledgement: a PUBLISH announcing any length, its body streamed as fast as the client
// takes it. It can also go away (its port refuses connections) and come back on the same port.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrix::test {

class FakeMqttBroker {
public:
    struct Behaviour {
        bool acknowledge = true;                // CONNACK 0 to every CONNECT
        std::optional<std::uint32_t> announce;  // then a PUBLISH announcing this remaining length
        std::uint64_t body = 0;                 // and this many bytes of it at most
        // How it meets a CONNECT of level 5: it takes it, or it refuses it as a broker that does
        // not speak 5 may: a 3.1.1 CONNACK 0x01, a version 5 CONNACK 0x84, or closing the link.
        enum class Five { speaks, refuses311, refuses84, closes };
        Five five = Five::speaks;
        // The code in the CONNACK to every CONNECT it takes (0: accepted; otherwise it closes
        // the link after it), in the numbering of the CONNECT's version.
        std::uint8_t code = 0;
        // The Maximum Packet Size its version 5 CONNACK announces, if any.
        std::optional<std::uint32_t> maximumPacketSize{};
    };
    using Clock = std::chrono::steady_clock;

    FakeMqttBroker();
    ~FakeMqttBroker();
    FakeMqttBroker(const FakeMqttBroker&) = delete;
    FakeMqttBroker& operator=(const FakeMqttBroker&) = delete;

    int port() const { return port_; }
    // For connections accepted from now on.
    void behave(Behaviour b);
    // Closes the listener and any connection: the port refuses from now on.
    void leave();
    // Listens on the same port again.
    void comeBack();

    // When each connection was accepted.
    std::vector<Clock::time_point> connections() const;
    // Every CONNECT received: its protocol level and the Maximum Packet Size it announced.
    struct Connect {
        int level = 0;
        std::optional<std::uint32_t> maximumPacketSize{};
        Clock::time_point at;
    };
    std::vector<Connect> connects() const;
    // Connections the client ended while this broker was still sending the hostile body, and
    // the body bytes it had sent on each.
    std::vector<std::uint64_t> cutWhileSending() const;
    // (topic, payload) of every PUBLISH received, with the time it came.
    struct Message {
        std::string topic, payload;
        Clock::time_point at;
    };
    std::vector<Message> messages() const;

private:
    void serve();
    void listen();

    int port_ = 0;
    int listener_ = -1;
    int wake_ = -1;
    mutable std::mutex m_;
    Behaviour behaviour_;
    bool stop_ = false;
    bool away_ = false;
    bool leaveNow_ = false;
    std::vector<Clock::time_point> connections_;
    std::vector<Connect> connects_;
    std::vector<std::uint64_t> cuts_;
    std::vector<Message> messages_;
    std::thread thread_;
};

// For the names of tests run against each kind of broker.
inline void PrintTo(FakeMqttBroker::Behaviour::Five five, std::ostream* out) {
    static const char* const names[] = {"speaks", "refuses311", "refuses84", "closes"};
    *out << names[static_cast<int>(five)];
}

// The peak resident size of this process (or `pid`) since the last resetPeakMemory, in bytes.
std::uint64_t peakMemory(int pid = 0);
void resetPeakMemory(int pid = 0);

}  // namespace tavrix::test
