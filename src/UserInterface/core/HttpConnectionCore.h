#pragma once
// The connection core of every front end (the request port, the web interface and the
// WebSocket server's opening requests): the accept chain, the event loops (one per processor
// the service may run on, at least two, or the one loop of a front end that has its own),
// each connection's steps (TLS handshake, first byte, head, body, answer, keep-alive, close)
// with their deadlines, the caps and the reclaiming of idle places, the body budget, the Host
// and Origin checks and the closing counts. What a front end answers is its handler's; how it
// differs in its rules is its `HttpRules`. Only the front ends' own sources include this
// header: it brings in the HTTP library's message types.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "UserInterface/core/HttpRules.h"

namespace boost::asio {
class io_context;
}
namespace boost::asio::ssl {
class context;
}

namespace tavrix {

using HttpRequestMessage = boost::beast::http::request<boost::beast::http::string_body>;
struct HttpUpgrade;

// One request of a connection, as its handler sees it. The request and the answers belong to
// the connection's loop; a handler that may block runs on a blocking task (runBlocking) and
// hands its writes back with the *FromTask calls.
class HttpExchange {
public:
    virtual ~HttpExchange() = default;
    virtual HttpRequestMessage& request() = 0;
    virtual const std::string& peer() const = 0;
    virtual bool tls() const = 0;
    // The server is stopping: the answer to this request ends the connection.
    virtual bool lastRequest() const = 0;
    // The request's Content-Length; none for a body of unknown length (chunked) or none.
    virtual std::optional<std::uint64_t> contentLength() const = 0;
    // Whether the calling thread runs the connection's loop now.
    virtual bool onItsLoop() const = 0;

    // On the loop. A whole answer; with `keepAlive` the connection then waits for the next
    // request, otherwise it ends.
    virtual void reply(std::string head, std::string body, bool keepAlive) = 0;
    // On the loop. A whole refusal after which the connection ends (its failure is not the
    // handler's).
    virtual void refuse(std::string answer) = 0;
    // On the loop. The answer is out: a clean end; or an abrupt one (reset) for a broken answer.
    virtual void finish() = 0;
    virtual void abort() = 0;
    // On the loop. The connection takes the next request.
    virtual void next() = 0;

    // From anywhere: `step` on the connection's loop.
    virtual void onLoop(std::function<void(HttpExchange&)> step) = 0;
    // From the loop: `task` on a blocking task, away from the loops.
    virtual void runBlocking(std::function<void()> task) = 0;
    // From a blocking task: writes `bytes` and waits for that; throws when it fails.
    virtual void writeFromTask(std::string_view bytes) = 0;
};

// What the head of a request makes the connection do next.
struct HeadVerdict {
    enum Kind {
        READ_BODY,  // the body (up to `bodyLimit`), then the handler's onRequest
        REPLY,      // `answer`, then the next request when `keepAlive`
        REFUSE,     // `answer`, after which the connection ends
        UPGRADE     // the connection leaves the core for the handler's onUpgrade
    };
    Kind kind = READ_BODY;
    std::string answer;
    bool keepAlive = false;
    std::size_t bodyLimit = 0;
};

class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    // A whole answer of the core's own refusals (400, 403 for the Host, 408, 414, 431, 501, 503) that ends
    // the connection; `text` is the refusal's text, `version` the request's (11 before one
    // was read).
    virtual std::string refusal(unsigned status, std::string_view text, unsigned version) = 0;
    // A page of another origin must not drive this request: the line that logs its refusal and
    // the whole answer to it (the connection then ends); none: its Origin is not checked.
    struct OriginRefusal {
        std::string line;
        std::string answer;
    };
    virtual std::optional<OriginRefusal> originChecked(const HttpRequestMessage&) { return std::nullopt; }
    // On the loop, the head read, its Host and (when checked) its Origin allowed.
    virtual HeadVerdict onHead(HttpExchange& exchange) = 0;
    // On the loop: the body could not be read (not for a deadline or the budget): the answer
    // that ends the connection.
    virtual std::string bodyFailed(HttpExchange& exchange, const boost::system::error_code& ec) = 0;
    // On the loop: an answer given with HttpExchange::reply could not be written (the
    // connection is reset).
    virtual void replyFailed(const boost::system::error_code&) {}
    // On the loop, the whole request read. Ends with one of the exchange's answers.
    virtual void onRequest(const std::shared_ptr<HttpExchange>& exchange) = 0;
    // On the loop, after an UPGRADE verdict: the connection (its stream, its request and its
    // place among the caps) is the handler's from here on.
    virtual void onUpgrade(HttpUpgrade&& upgrade);
};

// A front end's event loops, its listening socket and its connections, for the front end's
// lifetime; the listening socket may be handed over anew after a stop.
class HttpServerCore {
public:
    HttpServerCore(HttpRules rules, std::shared_ptr<HttpHandler> handler);
    // On the one loop `loop`, which its owner runs, instead of loops and threads of its own.
    // The owner stops listening while its loop still runs.
    HttpServerCore(HttpRules rules, std::shared_ptr<HttpHandler> handler, boost::asio::io_context& loop);
    // Stops listening, ends the connections waiting for a request and waits for the others.
    ~HttpServerCore();
    HttpServerCore(const HttpServerCore&) = delete;
    HttpServerCore& operator=(const HttpServerCore&) = delete;

    // Serves the listening socket `fd` (bound and listening; the core's from here on), over
    // TLS with `tls` when given. A listener still served is stopped first.
    void listen(int fd, std::shared_ptr<boost::asio::ssl::context> tls);
    // Stops accepting and waits until the listening socket is closed. With `endIdle` the
    // connections waiting for a request end, and the others after their answer; without it
    // they go on as they are.
    void stopListening(bool endIdle);
    bool listening() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavrix
