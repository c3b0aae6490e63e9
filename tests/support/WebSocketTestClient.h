#pragma once
// A small blocking WebSocket client for tests (Beast underneath, kept in the source).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tavrix::test {

struct WsMessage {
    enum class Kind { TEXT, BINARY, CLOSED, TIMEOUT };
    Kind kind = Kind::TIMEOUT;
    std::string data;
    int closeCode = 0;  // CLOSED: the code of the peer's close frame, 1006 without one
    std::string closeReason;

    bool isText(const std::string& expected) const { return kind == Kind::TEXT && data == expected; }
};

class WebSocketTestClient {
public:
    struct Options {
        std::string host = "127.0.0.1";
        std::string bindAddress;              // source address of the socket, e.g. "127.0.0.2"
        std::string cookie;                   // Cookie header when not empty
        std::optional<std::string> origin;    // Origin header when set
        std::string hostHeader;               // Host header; "<host>:<port>" when empty
        bool tls = false;                     // TLS without certificate checks
        bool deflate = false;                 // offer permessage-deflate
        // Keep the service's first "checkUpdate" answer; none: keepsUpdateChecks().
        std::optional<bool> keepUpdateCheck;
    };

    // Whether clients keep the update check the service sends every new client (true unless a
    // test program that is not about it switches it off).
    static bool& keepsUpdateChecks();

    WebSocketTestClient();
    ~WebSocketTestClient();
    WebSocketTestClient(const WebSocketTestClient&) = delete;
    WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

    // Connects and runs the opening handshake; false on failure (see handshakeStatus, error).
    bool connect(int port, const Options& options);
    bool connect(int port) { return connect(port, Options{}); }
    // The HTTP status of the handshake answer (101 when it was accepted, 0 when none came).
    int handshakeStatus() const;
    const std::string& error() const;

    void sendText(const std::string& text);
    void sendBinary(const std::string& bytes);
    // The next message, or TIMEOUT when none arrived in time; CLOSED once the connection ended.
    WsMessage receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Closing handshake with the code and reason.
    void close(int code, const std::string& reason = "");
    // Drops the TCP connection without a closing handshake.
    void dropConnection();
    // The local port of the client's socket.
    unsigned short localPort() const;
    // True when the permessage-deflate extension was agreed.
    bool deflateAgreed() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Opens a connection by hand (no extension), sends a close frame with `code` and returns the
// code of the server's close frame in answer (0 when none came within `timeout`).
int closeCodeAnswered(int port, int code, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The code of the server's close frame among the bytes a raw connection received after its
// handshake (the answer's head first); 0 without one.
int closeCodeIn(const std::string& received);

}  // namespace tavrix::test
