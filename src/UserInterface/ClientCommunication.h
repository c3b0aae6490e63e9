#pragma once
// The request port: one JSON request per HTTP (or HTTPS) POST, answered with the response's
// JSON text or a streamed file; OPTIONS pre-flights answered. Connections are served on a few
// I/O threads (one per processor it may run on, at least two); an HTTP/1.1 client that asks
// for it keeps its connection for further requests.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace tavrix {

class HttpServerCore;
class InterpretInterface;

class ClientCommunication {
public:
    struct Limits {
        std::chrono::milliseconds ioTimeout{30000};     // each write
        std::chrono::milliseconds headerTimeout{10000}; // a request's head (and the TLS handshake), from its first byte
        std::chrono::milliseconds bodyTimeout{30000};   // a request's whole body
        std::chrono::milliseconds firstIdle{10000};     // for a new connection's first byte
        std::chrono::milliseconds keepAliveIdle{30000}; // for the next request on a kept connection
        std::size_t maxBodyBytes = 16 * 1024 * 1024;     // largest Content-Length taken
        std::chrono::milliseconds filePoll{2000};       // longest wait for the next file chunk
        std::chrono::milliseconds closeWait{2000};      // for the client to end after the answer
        std::size_t maxConnections = 128;                // served at once
        std::size_t maxConnectionsPerAddress = 16;       // from one client address (not loopback)
        std::size_t bodyBudgetBytes = 64 * 1024 * 1024;  // request bodies held at once
        std::chrono::milliseconds taskIdleEnd{2000};    // a waiting action's thread ends after idling this long
    };

    // Keeps the port and the interpreter; starts nothing. Port 0 serves a port that the
    // system picks (tests); port() tells it once listening.
    ClientCommunication(int port, InterpretInterface& interepretInterface);
    ClientCommunication(int port, InterpretInterface& interepretInterface, Limits limits);
    // Stops serving and waits for the connections in progress (the service never does this).
    ~ClientCommunication();
    ClientCommunication(const ClientCommunication&) = delete;
    ClientCommunication& operator=(const ClientCommunication&) = delete;

    // start() without a port.
    void initialize();
    // Serves on the I/O threads, on `port` when one other than 0 is given. Does nothing
    // while a server exists (also one whose start failed: restart() then tries again).
    void start(std::optional<int> port = std::nullopt);
    // Ends the serving loop and waits for it; connections in progress finish on their own.
    void stop();
    // stop(), then start on the first free port from the setting `tcpPort`, read anew.
    // Throws "No available ports found" (the port then stays stopped).
    void restart();

    // The port that is served, or that the next start will serve.
    int port() const { return port_.load(); }
    // The listening socket is bound and accepting.
    bool isListening() const;

private:
    std::atomic<int> port_;
    const std::unique_ptr<HttpServerCore> core_;
    mutable std::mutex mutex_;  // start, stop and restart
    bool started_ = false;      // since the last stop, also when the start failed
};

}  // namespace tavrix
