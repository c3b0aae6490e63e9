#include "UserInterface/requestPort/RequestPortHandler.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "UserInterface/requests/ClientJson.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/Utf8Text.h"
#include "foundation/FormFields.h"
#include "foundation/LoggerClass.h"

namespace tavrix {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Bodies up to this size are parsed on the loop (a few microseconds); larger ones on a
// blocking task, so that no loop spends long on one request.
constexpr std::size_t inlineBodyBytes = 4096;

// The command of a POST body: a JSON text, or a form whose field "payload" holds one.
Json parseCommand(const std::string& body) {
    if (!decodeUtf8(body)) throw std::runtime_error("The body is not UTF-8 text");
    try {
        return parseClientJson(body);
    } catch (const JsonTooLarge&) {
        throw;
    } catch (const std::exception&) {
    }
    auto payload = formPayload(body);
    if (!payload) throw std::runtime_error("No payload received");
    return parseClientJson(*payload);
}

// Whether the client asks to keep the connection: only an HTTP/1.1 request that says
// "Connection: keep-alive". Every other client gets the HTTP/1.0 answer that ends with the
// connection, as it always has.
bool wantsKeepAlive(const HttpRequestMessage& message) {
    if (message.version() != 11) return false;
    auto connection = message.find(http::field::connection);
    if (connection == message.end()) return false;
    bool keep = false;
    for (const auto& token : http::token_list(connection->value())) {
        if (beast::iequals(token, "close")) return false;
        if (beast::iequals(token, "keep-alive")) keep = true;
    }
    return keep;
}

const std::string internalError = "HTTP/1.0 500 Internal Server Error\r\n\r\n";

std::string tooLarge() {
    return "HTTP/1.0 413 Payload Too Large\r\nContent-type: application/json\r\n\r\n" +
           toJsonText(Json{{"Status", "error"}, {"StatusMessage", JsonTooLarge().what()}});
}

class RequestPortHandler : public HttpHandler {
public:
    RequestPortHandler(InterpretInterface& interpreter, std::size_t maxBodyBytes, std::chrono::milliseconds filePoll)
        : interpreter_(interpreter), maxBodyBytes_(maxBodyBytes), filePoll_(filePoll) {}

    std::string refusal(unsigned status, std::string_view text, unsigned) override {
        if (status == 403)
            return std::string("HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n").append(text);
        return "HTTP/1.0 " + std::to_string(status) + " " + std::string(text) + "\r\n\r\n";
    }

    std::optional<OriginRefusal> originChecked(const HttpRequestMessage& message) override {
        if (message.method() != http::verb::post) return std::nullopt;
        return OriginRefusal{"Request from a page of another origin refused", "HTTP/1.0 403 Forbidden\r\n\r\n"};
    }

    HeadVerdict onHead(HttpExchange& exchange) override {
        auto& message = exchange.request();
        switch (message.method()) {
            case http::verb::post: {
                const auto length = exchange.contentLength();
                if (!length) {
                    logger().error("Error handling request:", "The request has no Content-Length");
                    return {HeadVerdict::REFUSE, internalError};
                }
                if (*length > maxBodyBytes_) {
                    logger().error("Error handling request: the Content-Length is over the limit");
                    return {HeadVerdict::REFUSE, tooLarge()};
                }
                HeadVerdict verdict;
                verdict.bodyLimit = maxBodyBytes_;
                return verdict;
            }
            case http::verb::options:
                if (wantsKeepAlive(message))
                    return {HeadVerdict::REPLY,
                            "HTTP/1.1 200 OK\r\n"
                            "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
                            "Access-Control-Allow-Headers: Content-Type\r\n"
                            "Content-Length: 0\r\n\r\n",
                            true};
                return {HeadVerdict::REFUSE,
                        "HTTP/1.0 200 OK\r\n"
                        "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
                        "Access-Control-Allow-Headers: Content-Type\r\n\r\n"};
            case http::verb::get:
            case http::verb::head:
                // Known methods this port does not take: what it takes is said.
                return {HeadVerdict::REFUSE, "HTTP/1.0 405 Method Not Allowed\r\nAllow: POST, OPTIONS\r\n\r\n"};
            default:
                return {HeadVerdict::REFUSE, "HTTP/1.0 501 Not Implemented\r\n\r\n"};
        }
    }

    std::string bodyFailed(HttpExchange&, const boost::system::error_code& ec) override {
        logger().error("Error handling request:", beast::system_error(ec).what());
        return internalError;
    }

    void replyFailed(const boost::system::error_code& ec) override {
        logger().error("Error handling request:", beast::system_error(ec).what());
    }

    // On the loop, the body read: a small request for an action that never waits runs here;
    // everything else goes to a blocking task.
    void onRequest(const std::shared_ptr<HttpExchange>& exchange) override {
        if (exchange->request().body().size() > inlineBodyBytes) {
            return exchange->runBlocking([this, exchange] {
                if (auto command = readCommand(*exchange)) interpret(exchange, std::move(*command));
            });
        }
        auto command = readCommand(*exchange);
        if (!command) return;
        if (!neverWaits(*command)) {
            return exchange->runBlocking([this, exchange, command = std::move(*command)]() mutable {
                interpret(exchange, std::move(command));
            });
        }
        interpret(exchange, std::move(*command));
    }

private:
    bool neverWaits(const Json& command) const {
        auto name = command.find("Request");
        if (name == command.end() || !name->is_string()) return false;
        auto action = interpreter_.find(name->get_ref<const std::string&>());
        return action && action->neverWaits();
    }

    // Runs `step` now when already on the loop, otherwise posts it there.
    template <class Step>
    static void toLoop(HttpExchange& exchange, Step step) {
        if (exchange.onItsLoop()) return step(exchange);
        exchange.onLoop(std::move(step));
    }

    // A failure of the request: its error line, then a 500 answer, or an abrupt end once the
    // answer's headers are out (only that tells the client the answer broke off).
    static void failed(HttpExchange& exchange, const std::string& what, bool headersOut) {
        logger().error("Error handling request:", what);
        if (headersOut) return exchange.abort();
        exchange.refuse(internalError);
    }

    // The command of the body, which is released; none when the request has been answered (too
    // large or not a command). On the loop or on a blocking task.
    std::optional<Json> readCommand(HttpExchange& exchange) {
        auto& body = exchange.request().body();
        try {
            Json command = parseCommand(body);
            body.clear();
            body.shrink_to_fit();
            return command;
        } catch (const JsonTooLarge&) {
            logger().error("Error handling request: the request is too large or too deeply nested");
            toLoop(exchange, [](HttpExchange& e) { e.refuse(tooLarge()); });
        } catch (const std::exception& e) {
            toLoop(exchange, [what = std::string(e.what())](HttpExchange& e) { failed(e, what, false); });
        }
        return std::nullopt;
    }

    // The action, then the answer, on the loop or on a blocking task. A file answer's wait for
    // its chunks always runs on a blocking task.
    void interpret(const std::shared_ptr<HttpExchange>& exchange, Json command) {
        const bool here = exchange->onItsLoop();
        try {
            auto& message = exchange->request();
            std::string clientAddress = exchange->peer();
            auto realIp = message.find("X-Real-IP");
            if (clientAddress == "127.0.0.1" && realIp != message.end())
                clientAddress = std::string(realIp->value().data(), realIp->value().size());

            auto shared = std::make_shared<Request>(std::move(command), std::move(clientAddress));
            Request& request = *shared;
            // On the loop the action never waits: its log lines and the headers' go out
            // together, before the answer.
            std::optional<LoggerClass::Batch> lines;
            if (here) lines.emplace(logger());
            interpreter_.interpret_Request(request);

            const bool keepAlive = wantsKeepAlive(message) && !request.isFile();
            std::string head = keepAlive ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
            while (auto header = request.getHeader()) {
                logger().info("adding header", header->first, header->second);
                head.append(header->first).append(": ").append(header->second).append("\r\n");
            }
            lines.reset();
            if (!request.isFile()) {
                std::string body = request.get_response_to_send();
                shared.reset();  // the request's values go before the body's budget is given back
                if (keepAlive) head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
                head += "\r\n";
                if (here) return exchange->reply(std::move(head), std::move(body), keepAlive);
                return exchange->onLoop([head = std::move(head), body = std::move(body), keepAlive](HttpExchange& e) mutable {
                    e.reply(std::move(head), std::move(body), keepAlive);
                });
            }
            head += "\r\n";
            // However the answer ends (sent, broken off, never started), its transfer then stops
            // instead of waiting for a reader.
            std::shared_ptr<Request> reader(shared.get(), [shared](Request* r) { r->abandonFile(); });
            if (here) {
                return exchange->runBlocking(
                    [this, exchange, shared = reader, head = std::move(head)] { sendFile(*exchange, *shared, head); });
            }
            sendFile(*exchange, request, head);
        } catch (const std::exception& e) {
            toLoop(*exchange, [what = std::string(e.what())](HttpExchange& e) { failed(e, what, false); });
        }
    }

    // On a blocking task: a file answer, its chunks as the transfer appends them. Once its head
    // is out, a failure can only break the answer off.
    void sendFile(HttpExchange& exchange, Request& request, const std::string& head) {
        try {
            sendChunks(exchange, request, head);
        } catch (const std::exception& e) {
            exchange.onLoop([what = std::string(e.what())](HttpExchange& e) { failed(e, what, true); });
        }
    }

    void sendChunks(HttpExchange& exchange, Request& request, const std::string& head) {
        exchange.writeFromTask(head);
        for (std::size_t index = 0;;) {
            auto chunk = request.waitFileChunk(index, filePoll_);
            if (chunk.bytes) {
                logger().info("adding response bytes");
                exchange.writeFromTask(*chunk.bytes);
                ++index;
            } else if (chunk.ended) {
                if (chunk.failed) {
                    logger().error("Error handling request: the file transfer failed");
                    return exchange.onLoop([](HttpExchange& e) { e.abort(); });
                }
                logger().info("breaking loop download");
                break;
            }
        }
        exchange.onLoop([](HttpExchange& e) { e.finish(); });
    }

    InterpretInterface& interpreter_;
    const std::size_t maxBodyBytes_;
    const std::chrono::milliseconds filePoll_;
};

}  // namespace

std::shared_ptr<HttpHandler> makeRequestPortHandler(InterpretInterface& interpreter, std::size_t maxBodyBytes,
                                                    std::chrono::milliseconds filePoll) {
    return std::make_shared<RequestPortHandler>(interpreter, maxBodyBytes, filePoll);
}

}  // namespace tavrix
