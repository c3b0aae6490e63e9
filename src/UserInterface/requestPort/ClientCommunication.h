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

#include "UserInterface/core/HttpRules.h"

namespace tavrix {

class HttpServerCore;
class InterpretInterface;

class ClientCommunication {
public:
    // The connection core's rules: the deadlines and caps as given, the texts the request
    // port's own.
    using Limits = HttpRules;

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
