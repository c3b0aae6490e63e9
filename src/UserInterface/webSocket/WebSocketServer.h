#pragma once
// The WebSocket listener with its own event loop on a thread of its own: every connection,
// channel task and push of the WebSocket front end runs on that loop.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "UserInterface/channels/ChannelLoop.h"
#include "UserInterface/core/ConnectionLimiter.h"
#include "UserInterface/core/FrontEndListener.h"

namespace tavrix {

class Config;
class ZorvSocket;

class WebSocketServer {
public:
    struct Options {
        // TLS when both files exist at the moment the listener opens.
        std::filesystem::path cert_path = frontEndCertificateFile;
        std::filesystem::path key_path = frontEndKeyFile;
        std::string listenAddress = "0.0.0.0";
        // Connections at once, in all and from one address (handshakes included).
        ConnectionLimiter::Limits limits{};
        // An open connection that has sent no frame and holds no channel for this long gives
        // its place to a newcomer when the listener or the clients are full (the longest
        // silent first; one that took a silent one's place gives it up at once); one that has
        // asked or subscribed never does.
        std::chrono::milliseconds idleReclaim = std::chrono::seconds(3);
        // From the first byte of a connection to its opening request read, and for the
        // handshake's answer.
        std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
    };

    // Creates the loop and makes it the front end's; opens nothing and starts no thread.
    explicit WebSocketServer(ZorvSocket& zorv_socket);
    WebSocketServer(ZorvSocket& zorv_socket, Config& settings, Options options);
    // Ends the loop and its thread (tests; the service's server lives as long as the process).
    ~WebSocketServer();
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    // Any thread: closes the listener on the loop (its connections get close code 1001).
    void stop();
    // Any thread: closes the listener and opens it again on the first free port from the
    // setting "wsPort". Asked before the loop runs, it takes effect once the loop runs.
    // Stops and restarts are carried out one after another in the order asked for.
    void restart();
    // Runs the loop on the calling thread.
    void run();
    // Starts the thread that runs the loop.
    void startThread();

    // The port of the latest start (also when that start failed); none before the first start
    // and after a stop.
    std::optional<int> port() const;

    ZorvSocket& zorv_socket;
    ChannelLoop loop;
    const Options options;

    struct Impl;

private:
    Config& settings_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    std::atomic<int> port_{-1};
};

// Builds the server on the front end, restores the saved channels (they start once the loop
// runs), starts the loop's thread, appends the channel actions "subscribeChannel",
// "getChannelList" and "deleteChannel" to the front end's interpreter and returns the server.
// The listener is not opened.
std::unique_ptr<WebSocketServer> start_websocket_server(ZorvSocket& zorv_socket);
std::unique_ptr<WebSocketServer> start_websocket_server(ZorvSocket& zorv_socket, Config& settings,
                                                        WebSocketServer::Options options);

}  // namespace tavrix
