#pragma once
// Test peers of the web interface: an HTTP client over plain TCP or TLS from a chosen loopback
// address, a stand-in request port that records what it receives and answers from a script,
// a self-signed certificate, and readers of the pages' data.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/JsonText.h"

namespace tavrix::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;
    std::string version;  // "HTTP/1.1"
    Headers headers;
    std::string body;     // chunked bodies decoded
    bool complete = false;  // the body ended as its framing says (length, last chunk or close)

    std::optional<std::string> header(const std::string& name) const;
    std::vector<std::string> all(const std::string& name) const;
};

// Parses what a server sent; `ended` tells whether the connection has closed.
HttpReply parseHttpReply(const std::string& raw, bool ended);

// One connection to 127.0.0.1:port (TLS when asked), made from `bindAddress` when given.
class HttpClient {
public:
    HttpClient(int port, const std::string& bindAddress = "", bool tls = false);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void send(const std::string& bytes);
    // Sends one request (with Host and, for a body, Content-Length) and reads its answer.
    HttpReply exchange(const std::string& method, const std::string& target, const Headers& headers = {},
                       const std::string& body = "", std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the answer in progress is complete or the time is up.
    HttpReply readReply(std::chrono::milliseconds timeout);
    // Reads until `marker` is among the bytes received or the time is up.
    bool readUntil(const std::string& marker, std::chrono::milliseconds timeout);
    // True when the server closes the connection within the time.
    bool seesClose(std::chrono::milliseconds timeout);
    const std::string& received() const { return received_; }
    bool ended() const { return ended_; }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    void* ssl_ = nullptr;  // SSL*
    void* ctx_ = nullptr;  // SSL_CTX*
    int port_;
    std::string received_;
    std::size_t consumed_ = 0;
    bool ended_ = false;
};

// One request on a connection of its own that asks the server to close after the answer.
HttpReply httpGet(int port, const std::string& target, const Headers& headers = {}, const std::string& from = "",
                  bool tls = false);
HttpReply httpPost(int port, const std::string& target, const std::string& body, const Headers& headers = {},
                   const std::string& from = "", bool tls = false);

// A stand-in for the request port on 127.0.0.1: each connection's request is recorded and
// answered with the script's pieces, each sent after its pause, then the connection closes.
class ScriptedUpstream {
public:
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pauseBefore{0};
    };

    struct Tls {
        std::filesystem::path cert, key;
    };

    // With `tls`, every connection is served over TLS with that certificate and key.
    explicit ScriptedUpstream(std::optional<Tls> tls = std::nullopt);
    ~ScriptedUpstream();
    ScriptedUpstream(const ScriptedUpstream&) = delete;
    ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

    int port() const { return port_; }
    // The answer to every request from now on; an empty script keeps silent until the end.
    void script(std::vector<Piece> pieces);
    // A JSON answer as the request port sends it: HTTP/1.0, its one content-type header.
    void answerJson(const Json& body, int status = 200, const Headers& extra = {});
    std::vector<std::string> requests() const;
    // The body of the latest request.
    std::string lastBody() const;
    // The value of a header of the latest request.
    std::optional<std::string> lastHeader(const std::string& name) const;
    bool waitRequests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void serve();

    int listenFd_ = -1;
    int port_ = 0;
    void* tlsContext_ = nullptr;  // SSL_CTX*
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Piece> script_;
    std::vector<std::string> requests_;
    bool stopping_ = false;
    std::vector<int> open_;
};

// A self-signed certificate for `commonName` and its private key, as PEM files.
void writeSelfSignedCertificate(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                                const std::string& commonName = "localhost");

// The object in a page's <script type="application/json" id="page-data">.
Json pageDataOf(const std::string& html);

// The header's value split at the first "=" of each "; " part: {"token", "<value>"},
// {"Max-Age", "86400"}, {"HttpOnly", ""}.
Headers cookieParts(const std::string& setCookie);

}  // namespace tavrix::test
