#include "UserInterface/ClientCommunication.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <future>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/AcceptShortage.h"
#include "UserInterface/ClientJson.h"
#include "UserInterface/BodyBudget.h"
#include "UserInterface/BusyRefusal.h"
#include "UserInterface/ClosingCounts.h"
#include "UserInterface/ConnectionLimiter.h"
#include "UserInterface/HostCheck.h"
#include "UserInterface/TlsServerContext.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "UserInterface/Utf8Text.h"
#include "foundation/Config.h"
#include "foundation/FormFields.h"
#include "foundation/LoggerClass.h"
#include "foundation/PortHelpers.h"
#include "foundation/UsableProcessors.h"

namespace tavrix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

const char* const certificateFile = "certificates/cert.pem";
const char* const keyFile = "certificates/key.pem";
constexpr std::size_t headerLimit = 64 * 1024;
// Bodies up to this size are parsed on the I/O thread (a few microseconds); larger ones on a
// blocking task, so that no I/O thread spends long on one request.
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

// "Expect: 100-continue", the one expectation there is.
bool asksToContinue(const http::request<http::string_body>& request) {
    auto expect = request.find(http::field::expect);
    return expect != request.end() && beast::iequals(expect->value(), "100-continue");
}

// One read of what has arrived, without waiting: would_block when nothing has, eof when the
// peer has ended. On the socket itself, so that a connection served without a wait never
// needs the socket object's own non-blocking mode.
std::size_t receiveNow(int fd, asio::mutable_buffer into, beast::error_code& ec) {
    for (;;) {
        const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
        if (n > 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        ec = beast::error_code(errno, beast::system_category());
        return 0;
    }
}

// One write of what the socket takes now (would_block when it takes nothing), from at most
// the first eight buffers.
template <class Buffers>
std::size_t sendNow(int fd, const Buffers& buffers, beast::error_code& ec) {
    std::array<iovec, 8> parts;
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < parts.size();
         ++it) {
        asio::const_buffer part(*it);
        if (part.size() > 0) parts[count++] = iovec{const_cast<void*>(part.data()), part.size()};
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n >= 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        ec = beast::error_code(errno, beast::system_category());
        return 0;
    }
}

bool certificatesPresent() {
    std::error_code ec;
    return std::filesystem::exists(certificateFile, ec) && std::filesystem::exists(keyFile, ec);
}

}  // namespace

// Threads that run what may block (the actions, a file answer's wait for its chunks) away
// from the I/O threads: an idle one takes the next task, a new one starts only when none is
// idle, and one that stays idle for a while ends. At most one task per connection runs at once.
class BlockingTasks : public std::enable_shared_from_this<BlockingTasks> {
public:
    void run(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        tasks_.push_back(std::move(task));
        if (waiting_ >= tasks_.size()) {
            lock.unlock();
            wake_.notify_one();
            return;
        }
        lock.unlock();
        std::thread([self = shared_from_this()] { self->work(); }).detach();
    }

private:
    static constexpr std::chrono::seconds idleEnd{30};

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++waiting_;
            const bool woken = wake_.wait_for(lock, idleEnd, [&] { return !tasks_.empty(); });
            --waiting_;
            if (!woken) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            try {
                task();
            } catch (const std::exception& e) {
                logger().error("Error handling request:", e.what());
            } catch (...) {
                logger().error("Error handling request: unknown failure");
            }
            task = nullptr;  // what the task held goes before the thread waits again
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::size_t waiting_ = 0;
};

struct ClientCommunication::Shared {
    Shared(InterpretInterface& interpreter, Limits limits)
        : interpreter(interpreter),
          limits(limits),
          connectionLimiter(std::make_shared<ConnectionLimiter>(
              ConnectionLimiter::Limits{limits.maxConnections, limits.maxConnectionsPerAddress})),
          bodyBudget(std::make_shared<BodyBudget>(limits.bodyBudgetBytes)),
          tasks(std::make_shared<BlockingTasks>()),
          closings(std::make_shared<ClosingCounts>("Request port")) {
        const unsigned threads = std::max(2u, usableProcessors());
        for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>());
    }
    InterpretInterface& interpreter;
    const Limits limits;
    const std::shared_ptr<ConnectionLimiter> connectionLimiter;
    const std::shared_ptr<BodyBudget> bodyBudget;
    const std::shared_ptr<BlockingTasks> tasks;
    const std::shared_ptr<ClosingCounts> closings;
    // Every connection's reads and writes, on a few threads (one per processor the service may
    // run on, at least two). Each thread runs a loop of its own and a connection stays on one
    // loop: its handlers never run at once, and no thread waits for another's locks or wakes
    // another for its work.
    struct Loop {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(context)};
        // Made with the loop, so the loop's reactor and its descriptors are taken at start: made
        // at the loop's first connection, it fails while the descriptor table is full.
        asio::steady_timer reactor{context};
    };
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<std::size_t> nextLoop{0};
    std::vector<std::thread> ioThreads;
    // The acceptor's loop.
    asio::io_context& ioc() { return loops.front()->context; }
    // The loop of the next connection, in turn.
    asio::io_context& connectionLoop() { return loops[nextLoop++ % loops.size()]->context; }
    std::mutex mutex;
    std::condition_variable idle;
    int connections = 0;

    void connectionEnded() {
        std::lock_guard lock(mutex);
        if (--connections == 0) idle.notify_all();
    }
};

struct ClientCommunication::Server {
    Server(asio::io_context& ioc, std::size_t loops) : acceptor(ioc), handOverLimit(2 * loops) {}
    tcp::acceptor acceptor;
    // Touched only by the accept chain, one accept at a time.
    AcceptShortage shortage{"The request port could not accept a connection:"};
    std::shared_ptr<ssl::context> tls;
    // Connections handed to their loops and not yet taken up there. While the loops are
    // behind, further connections wait in the backlog rather than hold places of the cap.
    std::atomic<std::size_t> handedOver{0};
    std::atomic<bool> held{false};  // accepting waits until a loop takes up a connection
    const std::size_t handOverLimit;
    std::atomic<bool> stopping{false};
    std::atomic<bool> listening{false};
};

namespace {

// Whether the client asks to keep the connection: only an HTTP/1.1 request that says
// "Connection: keep-alive". Every other client gets the HTTP/1.0 answer that ends with the
// connection, as it always has.
bool wantsKeepAlive(const http::request<http::string_body>& message) {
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

// One connection: its HTTP exchanges, one after another, each read and write with a time-out.
// Its I/O runs on the connection's I/O thread (its "strand"); the action and a file answer's
// wait for chunks run on a blocking task, which hands its writes back to the strand. A small
// request for an action that never waits runs on the strand itself.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    template <class... StreamArgs>
    HttpSession(std::shared_ptr<ClientCommunication::Shared> shared, std::string peer,
                std::shared_ptr<ConnectionLimiter::Slot> slot, StreamArgs&&... streamArgs)
        : stream_(std::forward<StreamArgs>(streamArgs)...),
          shared_(std::move(shared)),
          limits_(shared_->limits),
          peer_(std::move(peer)),
          slot_(std::move(slot)) {}
    ~HttpSession() {
        slot_.reset();
        shared_->connectionEnded();
    }

    void start() {
        // A newcomer at the cap takes the place of this connection while it idles: it is closed
        // without an answer, as a kept connection is.
        std::weak_ptr<HttpSession> weak = this->shared_from_this();
        const bool placed = slot_->onReclaim([weak, executor = lowest().get_executor()] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->reclaimed();
            });
        }, lowest().socket().native_handle());
        if (!placed) return close();
        if constexpr (isTls) {
            // The handshake's and the answer's records each go out at once.
            noDelay();
            // Before the first request: the connection idles while its handshake is awaited.
            if (!slot_->idle()) return close();
            lowest().expires_after(limits_.headerTimeout);
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
                if (self->ended_) return;
                if (ec) {
                    logger().debug("TLS handshake with", self->peer_, "failed:", ec.message());
                    if (ec == beast::error::timeout) self->shared_->closings->note("idle connections");
                    return self->abort();
                }
                self->readHeader();
            });
        } else {
            readHeader();
        }
    }

private:
    static constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;
    using Parser = http::request_parser<http::string_body>;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
    // Reads and writes that can complete at once are done on the socket itself, at once,
    // without a wait or a timer: a request that arrives whole is answered without either.
    // Accepted sockets are non-blocking from the start.
    int socketHandle() { return lowest().socket().native_handle(); }

    // Answers of a kept connection, and a file answer's pieces, go out at once, not after the
    // client's acknowledgement of the last one. A single answer followed by the end of the
    // connection needs no setting: the end pushes it out.
    void noDelay() {
        if (noDelay_) return;
        noDelay_ = true;
        beast::error_code ignored;
        lowest().socket().set_option(tcp::no_delay(true), ignored);
    }

    void readHeader() {
        parser_.emplace();
        parser_->header_limit(headerLimit);
        // The length is judged by the POST handler, which answers an oversized one itself.
        parser_->body_limit(boost::none);
        if (buffer_.size() > 0) return readHeaderNow();
        if constexpr (!isTls) {
            // A new connection's request is mostly here already; a kept one waits for its next.
            if (!served_) {
                beast::error_code ec;
                const std::size_t n = receiveNow(socketHandle(), buffer_.prepare(4096), ec);
                buffer_.commit(n);
                if (ec != asio::error::would_block) return onFirstBytes(ec);
            }
        }
        // Idle until the request's first byte: a newcomer at the cap may take the place.
        if (!slot_->idle()) return close();
        lowest().expires_after(served_ ? limits_.keepAliveIdle : limits_.firstIdle);
        stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            self->buffer_.commit(n);
            if (self->ended_) return;
            self->onFirstBytes(ec);
        });
    }

    // The first bytes of a request, or the end of an idle connection.
    void onFirstBytes(beast::error_code ec) {
        if (ec) {
            if (ec == beast::error::timeout) {
                shared_->closings->note("idle connections");
                return close();
            }
            return abort();
        }
        if (!slot_->busy()) return close();
        readHeaderNow();
    }

    // Parses what the buffer holds into the request, without reading: true when the parser
    // needs nothing more for what it was asked (the head, or with `wholeMessage` the whole
    // request) or failed (`ec`); false when it waits for more bytes.
    bool parseBuffered(bool wholeMessage, beast::error_code& ec) {
        ec = {};
        auto done = [&] { return wholeMessage ? parser_->is_done() : parser_->is_header_done(); };
        while (!done()) {
            if (buffer_.size() == 0) return false;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
                return false;
            }
            if (ec) return true;
            if (used == 0) return false;
        }
        return true;
    }

    // The head from its first byte, within the head's time.
    void readHeaderNow() {
        if constexpr (!isTls) {
            // A head that came whole in its first bytes needs no deadline.
            beast::error_code ec;
            if (parseBuffered(false, ec)) return onHeader(ec);
        }
        startDeadline(limits_.headerTimeout);
        if (!slot_->idle(ConnectionLimiter::slowHead)) return close();
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->stopDeadline();
                                    if (self->ended_) return;
                                    if (!self->slot_->busy()) return self->close();
                                    self->onHeader(ec);
                                });
    }

    // A deadline for a request's head or body that ends the read but keeps the connection
    // open, so that the 408 answer can still go out (the stream's own time-out would close it).
    void startDeadline(std::chrono::milliseconds after) {
        lowest().expires_never();
        late_ = false;
        deadlineArmed_ = true;
        deadline_.expires_after(after);
        deadline_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || !self->deadlineArmed_) return;
            self->late_ = true;
            beast::error_code ignored;
            self->lowest().socket().cancel(ignored);
        });
    }

    void stopDeadline() {
        deadlineArmed_ = false;
        deadline_.cancel();
    }

    // A newcomer took this idle connection's place.
    void reclaimed() {
        if (ended_) return;
        if (!draining_) shared_->closings->note("idle connections");
        close();
    }

    void onHeader(beast::error_code ec) {
        if (ended_) return;
        if (ec) {
            if (late_) {
                shared_->closings->note("slow requests");
                return answerStatusOnly("408 Request Timeout");
            }
            if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)
                return abort();
            return answerStatusOnly("400 Bad Request");
        }
        auto& message = parser_->get();
        const auto hosts = hostHeaders(message.count(http::field::host), message.version());
        if (hosts == HostHeaders::BAD_REQUEST) return answerStatusOnly("400 Bad Request");
        if (hosts == HostHeaders::ONE && !hostAllowed(headerOf(message, http::field::host))) {
            logger().warning("Request naming a host that is not this machine refused");
            return answer(std::string("HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n") + hostNotAllowedText);
        }
        keepAlive_ = wantsKeepAlive(message);
        switch (message.method()) {
            case http::verb::post:
                return post();
            case http::verb::options:
                if (keepAlive_)
                    return reply(
                        "HTTP/1.1 200 OK\r\n"
                        "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
                        "Access-Control-Allow-Headers: Content-Type\r\n"
                        "Content-Length: 0\r\n\r\n",
                        "");
                return answer(
                    "HTTP/1.0 200 OK\r\n"
                    "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
                    "Access-Control-Allow-Headers: Content-Type\r\n\r\n");
            default:
                return answerStatusOnly("501 Not Implemented");
        }
    }

    void post() {
        auto& message = parser_->get();
        if (!originAllowed(headerOf(message, http::field::origin), headerOf(message, http::field::host), isTls)) {
            logger().warning("Request from a page of another origin refused");
            return answerStatusOnly("403 Forbidden");
        }
        auto length = parser_->content_length();
        if (!length) return failed("The request has no Content-Length");
        if (*length > limits_.maxBodyBytes) {
            logger().error("Error handling request: the Content-Length is over the limit");
            return answerTooLarge();
        }
        parser_->body_limit(limits_.maxBodyBytes);
        // A client that waits to be asked for its body is asked at once.
        if (buffer_.size() == 0 && !parser_->is_done() && asksToContinue(message)) {
            static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
            return write(asio::buffer(goOn.data(), goOn.size()), [length = *length](HttpSession& self, beast::error_code ec) {
                if (ec) return self.abort();
                self.lowest().expires_never();
                self.awaitBody(static_cast<std::size_t>(length));
            });
        }
        awaitBody(static_cast<std::size_t>(*length));
    }

    void awaitBody(std::size_t length) {
        // A body that came whole with the head needs no deadline.
        if (!isTls && buffer_.size() >= length) return readBody(length);
        // The whole body within its time: one that stops arriving is cut off.
        startDeadline(limits_.bodyTimeout);
        if (parser_->is_done() || buffer_.size() > 0) return readBody(length);
        // A head alone holds nothing: the body's cost is set aside once its first byte is here.
        stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this(), length](
                                                           beast::error_code ec, std::size_t n) {
            self->buffer_.commit(n);
            if (self->ended_) return;
            if (ec) return self->bodyFailed(ec);
            self->readBody(length);
        });
    }

    // The body of `length` bytes, once it has begun to arrive. The requests of all connections
    // together stay within the budget, each counted with the copies its handling makes (parsed
    // value, echo, answer text) by what has arrived and may still arrive in its time.
    void readBody(std::size_t length) {
        if (!reservation_) {
            bodyStarted_ = std::chrono::steady_clock::now();
            reservation_ = BodyBudget::reserve(shared_->bodyBudget, 0);
        }
        const std::size_t arrived = parser_->get().body().size() + buffer_.size();
        const std::size_t cost = BodyBudget::cost(arrived, length, std::chrono::steady_clock::now() - bodyStarted_,
                                                  limits_.bodyTimeout);
        if (!reservation_ || !reservation_->resize(std::min(BodyBudget::arrivedCost(arrived, length), limits_.bodyBudgetBytes),
                                                   std::min(cost, limits_.bodyBudgetBytes))) {
            stopDeadline();
            logger().warning("Request refused: too many request bodies are being received");
            return answerStatusOnly("503 Service Unavailable");
        }
        if constexpr (!isTls) {
            beast::error_code ec;
            if (parseBuffered(true, ec)) {
                stopDeadline();
                if (ec) return bodyFailed(ec);
                return dispatch();
            }
        }
        if (!deadlineArmed_) startDeadline(limits_.bodyTimeout);
        http::async_read_some(stream_, buffer_, *parser_, [self = this->shared_from_this(), length](beast::error_code ec, std::size_t) {
            if (self->ended_) return;
            if (ec) return self->bodyFailed(ec);
            if (!self->parser_->is_done()) return self->readBody(length);
            self->stopDeadline();
            self->dispatch();
        });
    }

    void bodyFailed(beast::error_code ec) {
        stopDeadline();
        if (late_) {
            shared_->closings->note("slow requests");
            return answerStatusOnly("408 Request Timeout");
        }
        failed(beast::system_error(ec).what());
    }

    // On the strand, the body read: a small request for an action that never waits runs here;
    // everything else goes to a blocking task.
    void dispatch() {
        if (parser_->get().body().size() > inlineBodyBytes) {
            return shared_->tasks->run([self = this->shared_from_this()] {
                if (auto command = self->readCommand(false)) self->interpret(std::move(*command), false);
            });
        }
        auto command = readCommand(true);
        if (!command) return;
        if (!neverWaits(*command)) {
            return shared_->tasks->run([self = this->shared_from_this(), command = std::move(*command)]() mutable {
                self->interpret(std::move(command), false);
            });
        }
        interpret(std::move(*command), true);
    }

    bool neverWaits(const Json& command) const {
        auto name = command.find("Request");
        if (name == command.end() || !name->is_string()) return false;
        auto action = shared_->interpreter.find(name->get_ref<const std::string&>());
        return action && action->neverWaits();
    }

    // The command of the body, which is released; none when the request has been answered (too
    // large or not a command). `here`: on the strand, otherwise on a blocking task.
    std::optional<Json> readCommand(bool here) {
        auto& body = parser_->get().body();
        try {
            Json command = parseCommand(body);
            body.clear();
            body.shrink_to_fit();
            return command;
        } catch (const JsonTooLarge&) {
            logger().error("Error handling request: the request is too large or too deeply nested");
            toStrand(here, [](HttpSession& self) { self.answerTooLarge(); });
        } catch (const std::exception& e) {
            toStrand(here, [what = std::string(e.what())](HttpSession& self) { self.failed(what); });
        }
        return std::nullopt;
    }

    // The action, then the answer; `here`: on the strand, otherwise on a blocking task. A file
    // answer's wait for its chunks always runs on a blocking task.
    void interpret(Json command, bool here) {
        try {
            auto& message = parser_->get();
            std::string clientAddress = peer_;
            auto realIp = message.find("X-Real-IP");
            if (peer_ == "127.0.0.1" && realIp != message.end())
                clientAddress = std::string(realIp->value().data(), realIp->value().size());

            auto shared = std::make_shared<Request>(std::move(command), std::move(clientAddress));
            Request& request = *shared;
            // On the I/O thread the action never waits: its log lines and the headers' go out
            // together, before the answer.
            std::optional<LoggerClass::Batch> lines;
            if (here) lines.emplace(logger());
            shared_->interpreter.interpret_Request(request);

            const bool keepAlive = keepAlive_ && !request.isFile();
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
                keepAlive_ = keepAlive;
                if (here) {
                    headersOut_ = true;
                    return reply(std::move(head), std::move(body));
                }
                return onStrand([head = std::move(head), body = std::move(body)](HttpSession& self) mutable {
                    self.headersOut_ = true;
                    self.reply(std::move(head), std::move(body));
                });
            }
            head += "\r\n";
            keepAlive_ = false;
            // However the answer ends (sent, broken off, never started), its transfer then stops
            // instead of waiting for a reader.
            std::shared_ptr<Request> reader(shared.get(), [shared](Request* r) { r->abandonFile(); });
            if (here) {
                return shared_->tasks->run([self = this->shared_from_this(), shared = reader, head = std::move(head)] {
                    try {
                        self->sendFile(*shared, head);
                    } catch (const std::exception& e) {
                        self->onStrand([what = std::string(e.what())](HttpSession& self) { self.failed(what); });
                    }
                });
            }
            sendFile(request, head);
        } catch (const std::exception& e) {
            toStrand(here, [what = std::string(e.what())](HttpSession& self) { self.failed(what); });
        }
    }

    // On a blocking task: a file answer, its chunks as the transfer appends them.
    void sendFile(Request& request, const std::string& head) {
        headersOut_ = true;
        writeFromTask(head);
        for (std::size_t index = 0;;) {
            auto chunk = request.waitFileChunk(index, limits_.filePoll);
            if (chunk.bytes) {
                logger().info("adding response bytes");
                writeFromTask(*chunk.bytes);
                ++index;
            } else if (chunk.ended) {
                if (chunk.failed) {
                    logger().error("Error handling request: the file transfer failed");
                    return onStrand([](HttpSession& self) { self.abort(); });
                }
                logger().info("breaking loop download");
                break;
            }
        }
        onStrand([](HttpSession& self) { self.finish(); });
    }

    // A failure of the request: its error line, then a 500 answer, or an abrupt end once the
    // answer's headers are out (only that tells the client the answer broke off).
    void failed(const std::string& what) {
        logger().error("Error handling request:", what);
        if (headersOut_) return abort();
        if (lowest().socket().is_open()) answerStatusOnly("500 Internal Server Error");
    }

    // Runs `step` now when `here` (already on the strand), otherwise posts it there.
    template <class Step>
    void toStrand(bool here, Step step) {
        if (here) return step(*this);
        onStrand(std::move(step));
    }

    template <class Step>
    void onStrand(Step step) {
        asio::post(lowest().get_executor(), [self = this->shared_from_this(), step = std::move(step)]() mutable {
            step(*self);
        });
    }

    // Writes `bytes` from a blocking task and waits for the write; throws when it fails.
    void writeFromTask(const std::string& bytes) {
        std::promise<beast::error_code> done;
        auto result = done.get_future();
        onStrand([&bytes, &done](HttpSession& self) {
            self.noDelay();
            self.lowest().expires_after(self.limits_.ioTimeout);
            asio::async_write(self.stream_, asio::buffer(bytes), [&done](beast::error_code ec, std::size_t) {
                done.set_value(ec);
            });
        });
        if (auto ec = result.get()) throw beast::system_error(ec);
    }

    // Writes an answer of the request: the connection then takes the next request, or ends.
    void reply(std::string head, std::string body) {
        head_ = std::move(head);
        body_ = std::move(body);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
        if (keepAlive_) noDelay();
        write(buffers, [](HttpSession& self, beast::error_code ec) { self.replied(ec); });
    }

    void replied(beast::error_code ec) {
        head_.clear();
        body_ = std::string();
        if (ec) {
            if (headersOut_) return failed(beast::system_error(ec).what());
            return abort();
        }
        if (!keepAlive_) return finish();
        reservation_.reset();
        headersOut_ = false;
        served_ = true;
        readHeader();
    }

    // Writes `buffers` (which stay valid until `then` runs), each write within its time, then
    // runs `then` with the outcome. What the socket takes at once goes out at once.
    template <class Buffers, class Then>
    void write(const Buffers& buffers, Then then) {
        if constexpr (!isTls) {
            beast::error_code ec;
            const std::size_t n = sendNow(socketHandle(), buffers, ec);
            if (ec && ec != asio::error::would_block) return then(*this, ec);
            if (n == asio::buffer_size(buffers)) return then(*this, beast::error_code{});
            beast::buffers_suffix<Buffers> rest(buffers);
            rest.consume(n);
            lowest().expires_after(limits_.ioTimeout);
            asio::async_write(stream_, rest, [self = this->shared_from_this(), then](beast::error_code ec, std::size_t) {
                then(*self, ec);
            });
        } else {
            lowest().expires_after(limits_.ioTimeout);
            asio::async_write(stream_, buffers, [self = this->shared_from_this(), then](beast::error_code ec, std::size_t) {
                then(*self, ec);
            });
        }
    }

    void answerStatusOnly(const std::string& status) { answer("HTTP/1.0 " + status + "\r\n\r\n"); }

    void answerTooLarge() {
        answer("HTTP/1.0 413 Payload Too Large\r\nContent-type: application/json\r\n\r\n" +
               toJsonText(Json{{"Status", "error"}, {"StatusMessage", JsonTooLarge().what()}}));
    }

    // A whole answer after which the connection ends.
    void answer(std::string bytes) {
        keepAlive_ = false;
        head_ = std::move(bytes);
        write(asio::buffer(head_), [](HttpSession& self, beast::error_code ec) {
            if (ec) return self.abort();
            self.finish();
        });
    }

    // A clean end: the client reads to the close, and what it still sends is drained so the
    // close does not turn into a reset that could destroy the answer in flight.
    void finish() {
        reservation_.reset();  // the answer is out: waiting for the client's end holds nothing
        if constexpr (isTls) {
            lowest().expires_after(limits_.closeWait);
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->close(); });
        } else {
            beast::error_code ec;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
            // A client that has ended already is closed at once; one read only, so that a
            // client that keeps sending cannot hold this thread.
            receiveNow(socketHandle(), asio::buffer(sink_), ec);
            if (ec && ec != asio::error::would_block) return close();
            // The answer is out and no request is in progress: at the cap a newcomer may take
            // this place rather than be turned away while the client has yet to end.
            if (!slot_->idle()) return close();
            draining_ = true;
            lowest().expires_after(limits_.closeWait);
            drain();
        }
    }

    void drain() {
        lowest().async_read_some(asio::buffer(sink_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    void close() {
        ended_ = true;
        reservation_.reset();
        beast::error_code ignored;
        lowest().socket().close(ignored);
    }

    // An abrupt end (RST): the client cannot take a broken answer for a complete one.
    void abort() {
        ended_ = true;
        reservation_.reset();
        beast::error_code ignored;
        if (!lowest().socket().is_open()) return;
        lowest().socket().set_option(asio::socket_base::linger(true, 0), ignored);
        lowest().socket().close(ignored);
    }

    Stream stream_;
    const std::shared_ptr<ClientCommunication::Shared> shared_;
    const ClientCommunication::Limits& limits_;
    std::string peer_;
    std::shared_ptr<ConnectionLimiter::Slot> slot_;
    std::unique_ptr<BodyBudget::Reservation> reservation_;
    std::chrono::steady_clock::time_point bodyStarted_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::string head_;
    std::string body_;
    std::array<char, 4096> sink_;
    bool keepAlive_ = false;
    bool headersOut_ = false;
    bool noDelay_ = false;
    bool draining_ = false;  // the answer is out; waiting for the client's end
    asio::steady_timer deadline_{lowest().get_executor()};
    asio::steady_timer pause_{lowest().get_executor()};
    bool deadlineArmed_ = false;
    bool late_ = false;    // the deadline ended the read
    bool served_ = false;  // a request answered: the connection waits for the next one
    bool ended_ = false;   // closed here: handlers still pending only return
};

void acceptNext(std::shared_ptr<ClientCommunication::Shared> shared, std::shared_ptr<ClientCommunication::Server> server);

// On the connection's own loop: the session of an accepted socket `fd` (non-blocking).
void serve(const std::shared_ptr<ClientCommunication::Shared>& shared, const std::shared_ptr<ClientCommunication::Server>& server,
           asio::io_context& loop, int fd, std::string peer, std::shared_ptr<ConnectionLimiter::Slot> slot) {
    // Taken up: accepting goes on if it waited for that.
    if (server->handedOver-- <= server->handOverLimit && server->held.exchange(false))
        asio::post(shared->ioc(), [shared, server] { acceptNext(shared, server); });
    const auto& tls = server->tls;
    bool owned = false;    // the socket closes the descriptor from here on
    bool counted = false;  // a session holds the connection: its end counts it
    try {
        beast::error_code ec;
        tcp::socket socket(loop);
        socket.assign(tcp::v4(), fd, ec);
        if (ec) throw beast::system_error(ec);
        owned = true;
        if (tls) {
            auto session = std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
                shared, std::move(peer), std::move(slot), std::move(socket), *tls);
            counted = true;
            session->start();
        } else {
            auto session =
                std::make_shared<HttpSession<beast::tcp_stream>>(shared, std::move(peer), std::move(slot), std::move(socket));
            counted = true;
            session->start();
        }
    } catch (const std::exception& e) {
        logger().error("Error handling request:", e.what());
        // No session took the connection: it ends here, and nothing it held stays behind.
        if (counted) return;
        if (!owned) ::close(fd);
        slot.reset();
        shared->connectionEnded();
    }
}

// A connection taken from the backlog with its address. It is handed to the next loop, which
// makes its socket there: that loop is woken once, and every step of the connection runs on it.
void onAccepted(const std::shared_ptr<ClientCommunication::Shared>& shared,
                const std::shared_ptr<ClientCommunication::Server>& server, int fd, const sockaddr_in& address) {
    server->shortage.accepted();
    std::string peer = asio::ip::address_v4(ntohl(address.sin_addr.s_addr)).to_string();
    std::shared_ptr<ConnectionLimiter::Slot> slot = ConnectionLimiter::admit(shared->connectionLimiter, peer);
    if (!slot) {
        beast::error_code ec;
        tcp::socket socket(shared->ioc());
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        return refuseBusy(socket, "HTTP/1.0 503 Service Unavailable\r\n\r\n");
    }
    {
        std::lock_guard lock(shared->mutex);
        ++shared->connections;
    }
    auto& loop = shared->connectionLoop();
    ++server->handedOver;
    asio::post(loop, [shared, server, &loop, fd, peer = std::move(peer), slot = std::move(slot)]() mutable {
        serve(shared, server, loop, fd, std::move(peer), std::move(slot));
    });
}

// Accepts of one turn: the acceptor's loop serves connections too, and those must not wait
// behind a backlog that never empties.
constexpr int acceptsPerTurn = 8;

// The connections waiting in the backlog, up to a turn's; then the next wait.
void onReadable(std::shared_ptr<ClientCommunication::Shared> shared, std::shared_ptr<ClientCommunication::Server> server,
                beast::error_code ec) {
    if (server->stopping || ec == asio::error::operation_aborted) {
        server->listening = false;
        return;
    }
    int err = ec ? ec.value() : 0;
    for (int turn = 0; !err;) {
        if (turn++ == acceptsPerTurn) return acceptNext(std::move(shared), std::move(server));
        if (server->handedOver >= server->handOverLimit) {
            // The loops are behind: the next connection they take up resumes accepting.
            server->held = true;
            if (server->handedOver >= server->handOverLimit || !server->held.exchange(false)) return;
        }
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(server->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            onAccepted(shared, server, fd, address);
            continue;
        }
        // A connection that ended while it waited is no failure of the port.
        if (errno == ECONNABORTED || errno == EPROTO || errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return acceptNext(std::move(shared), std::move(server));
        err = errno;
    }
    std::chrono::milliseconds pause(100);
    if (!ec && AcceptShortage::isShortage(err))
        pause = server->shortage.failed(err, server->acceptor.native_handle());
    else
        logger().error("The request port could not accept a connection:",
                       ec ? ec.message() : beast::error_code(err, beast::system_category()).message());
    // A pause before the next try, without a busy loop.
    auto timer = std::make_shared<asio::steady_timer>(shared->ioc(), pause);
    timer->async_wait([shared, server, timer](beast::error_code) { acceptNext(shared, server); });
}

void acceptNext(std::shared_ptr<ClientCommunication::Shared> shared, std::shared_ptr<ClientCommunication::Server> server) {
    if (server->stopping) {
        server->listening = false;
        return;
    }
    auto& acceptor = server->acceptor;
    acceptor.async_wait(tcp::acceptor::wait_read, [shared, server](beast::error_code ec) mutable {
        onReadable(std::move(shared), std::move(server), ec);
    });
}

}  // namespace

ClientCommunication::ClientCommunication(int port, InterpretInterface& interepretInterface)
    : ClientCommunication(port, interepretInterface, Limits{}) {}

ClientCommunication::ClientCommunication(int port, InterpretInterface& interepretInterface, Limits limits)
    : port_(port), shared_(std::make_shared<Shared>(interepretInterface, limits)) {
    for (auto& loop : shared_->loops)
        shared_->ioThreads.emplace_back([shared = shared_.get(), &context = loop->context] {
            for (;;) {
                try {
                    context.run();
                    return;
                } catch (const std::exception& e) {
                    logger().error("Error handling request:", e.what());
                } catch (...) {
                    logger().error("Error handling request: unknown failure");
                }
            }
        });
}

ClientCommunication::~ClientCommunication() {
    stop();
    {
        std::unique_lock lock(shared_->mutex);
        shared_->idle.wait(lock, [&] { return shared_->connections == 0; });
    }
    // The I/O threads end once the last handler (an aborted accept) has run.
    for (auto& loop : shared_->loops) loop->work.reset();
    for (auto& thread : shared_->ioThreads) thread.join();
}

void ClientCommunication::initialize() { start(); }

void ClientCommunication::start(std::optional<int> port) {
    std::lock_guard lock(mutex_);
    if (server_) return;
    if (port && *port != 0) port_ = *port;
    auto server = std::make_shared<Server>(shared_->ioc(), shared_->loops.size());
    server_ = server;
    const int wanted = port_.load();
    try {
        tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(wanted));
        server->acceptor.open(endpoint.protocol());
        server->acceptor.set_option(asio::socket_base::reuse_address(true));
        server->acceptor.bind(endpoint);
        server->acceptor.listen(asio::socket_base::max_listen_connections);
        port_ = server->acceptor.local_endpoint().port();

        const char* banner = "Starting TCP server without SSL";
        if (certificatesPresent()) {
            banner = "Starting TCP server with SSL";
            std::cout << banner << std::endl;
            logger().info(banner);
            server->tls = makeTlsServerContext(certificateFile, keyFile);
        } else {
            std::cout << banner << std::endl;
            logger().info(banner);
        }
    } catch (const std::exception& e) {
        logger().error("The request port", wanted, "cannot be bound:", e.what());
        beast::error_code ignored;
        server->acceptor.close(ignored);
        return;
    }
    server->listening = true;
    asio::post(shared_->ioc(), [shared = shared_, server] { acceptNext(shared, server); });
}

void ClientCommunication::stop() {
    std::lock_guard lock(mutex_);
    if (!server_) return;
    auto server = std::move(server_);
    server->stopping = true;
    // The acceptor belongs to the I/O threads: it is closed there, and this waits for that.
    auto close = [server] {
        beast::error_code ignored;
        server->acceptor.close(ignored);
        server->listening = false;
    };
    if (shared_->ioc().get_executor().running_in_this_thread()) return close();
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(shared_->ioc(), [&close, &closed] {
        close();
        closed.set_value();
    });
    done.wait();
}

void ClientCommunication::restart() {
    stop();
    start(get_available_port(config().get("tcpPort", 8000).get<int>()));
}

bool ClientCommunication::isListening() const {
    std::lock_guard lock(mutex_);
    return server_ && server_->listening.load();
}

}  // namespace tavrix
