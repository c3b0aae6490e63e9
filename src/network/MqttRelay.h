#pragma once
// The MQTT client library takes the memory a packet announces before it reads the packet, so
// a broker could make it take 256 MiB with five bytes. The library therefore never meets the
// broker itself: it talks to this relay on loopback, which makes the connection to the broker
// (and the TLS session when asked), reads the length every incoming packet announces before
// passing on a byte of it, and ends the link past a limit. Memory stays at two small buffers
// whatever the broker sends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavrix {

// Follows the packets of an MQTT stream by their fixed headers (the same in 3.1.1 and 5).
class MqttPacketBound {
public:
    // The largest remaining length (what follows the fixed header) a packet may announce.
    explicit MqttPacketBound(std::uint32_t limit) : limit_(limit) {}
    // Takes the next bytes of the stream. False once a packet announces more than the limit or
    // a malformed length, and from then on.
    bool take(const unsigned char* data, std::size_t n);
    // The length of the refused packet (none for a malformed one, or while all is well).
    std::optional<std::uint64_t> refusedLength() const { return refused_; }

private:
    enum class Step { type, length, body };
    std::uint32_t limit_;
    Step step_ = Step::type;
    std::uint64_t length_ = 0;
    int lengthBytes_ = 0;
    std::uint64_t left_ = 0;  // body bytes still to come
    bool broken_ = false;
    std::optional<std::uint64_t> refused_;
};

// Where the broker's TLS certificate is checked against, and the client's own certificate.
struct MqttTls {
    std::string caFile;    // empty: caFolder
    std::string caFolder;
    std::string certFile;  // empty: no client certificate
    std::string keyFile;
};

class MqttRelay {
public:
    struct Target {
        std::string host;
        int port = 0;
        std::optional<MqttTls> tls;
        std::uint32_t packetLimit = 0;
        // For the TCP connection and for the TLS handshake, each.
        std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    };

    // Checks the TLS files; throws with the reason.
    static void checkTls(const MqttTls& tls);

    // Resolves and connects to the broker, makes the TLS session when asked, and listens on
    // loopback for the library. Throws with the reason (the texts the library gives for the
    // same failures: "Lookup error.", the system's text, "A TLS error occurred.").
    explicit MqttRelay(const Target& target);
    ~MqttRelay();
    MqttRelay(const MqttRelay&) = delete;
    MqttRelay& operator=(const MqttRelay&) = delete;

    // The loopback port the library connects to.
    int localPort() const;
    // Takes the library's connection: only the one from loopback port `clientPort`, within
    // `wait`. False otherwise.
    bool accept(int clientPort, std::chrono::milliseconds wait);
    // Moves bytes both ways until either side ends, the broker breaks the bound or stop() is
    // called; then closes both. Returns why it ended when the broker broke the bound or failed.
    std::optional<std::string> run();
    // Ends run() from another thread.
    void stop();

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace tavrix
