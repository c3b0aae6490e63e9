#include "UserInterface/core/HttpConnectionCore.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "UserInterface/core/BodyBudget.h"
#include "UserInterface/core/BusyRefusal.h"
#include "UserInterface/core/ClosingCounts.h"
#include "UserInterface/core/ConnectionLimiter.h"
#include "UserInterface/core/HostCheck.h"
#include "UserInterface/core/HttpUpgrade.h"
#include "foundation/AcceptShortage.h"
#include "foundation/Assert.h"
#include "foundation/ErrorMessage.h"
#include "foundation/LoggerClass.h"
#include "foundation/UsableProcessors.h"

namespace tavrix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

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

// "Expect: 100-continue", the one expectation there is.
bool asksToContinue(const HttpRequestMessage& request) {
    auto expect = request.find(http::field::expect);
    return expect != request.end() && beast::iequals(expect->value(), "100-continue");
}

// What the request's transfer codings make of it: only "chunked", once and last, frames a body
// this server can read. Chunked not last leaves the body's length unknown (400, and the
// connection ends); chunked applied twice is not allowed of a sender (400); any other coding
// before a final chunked is one this server does not implement (501).
enum class Codings { NONE_OR_CHUNKED, BAD_REQUEST, NOT_IMPLEMENTED };
Codings transferCodings(const HttpRequestMessage& request) {
    std::vector<std::string> codings;
    bool present = false;
    const auto [first, last] = request.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        present = true;
        std::string_view list(field->value().data(), field->value().size());
        while (!list.empty()) {
            const std::size_t comma = std::min(list.find(','), list.size());
            std::string_view element = list.substr(0, comma);
            list.remove_prefix(std::min(comma + 1, list.size()));
            element = element.substr(0, std::min(element.find(';'), element.size()));  // its parameters
            while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
            while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
            if (!element.empty()) codings.emplace_back(element);
        }
    }
    if (!present) return Codings::NONE_OR_CHUNKED;
    auto chunked = [](const std::string& coding) { return beast::iequals(coding, "chunked"); };
    if (codings.empty() || !chunked(codings.back()) || std::count_if(codings.begin(), codings.end(), chunked) > 1)
        return Codings::BAD_REQUEST;
    if (codings.size() > 1) return Codings::NOT_IMPLEMENTED;
    return Codings::NONE_OR_CHUNKED;
}

// Whether what a chunked body holds unparsed (from a chunk-size line on, after the CRLF that
// ends the chunk before) has a whole line: that of the last chunk, its trailers still to end.
bool heldLineEnded(const beast::flat_buffer& buffer) {
    std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (held.starts_with("\r\n")) held.remove_prefix(2);
    return held.find("\r\n") != std::string_view::npos;
}

// Accepts of one turn: the acceptor's loop serves connections too, and those must not wait
// behind a backlog that never empties.
constexpr int acceptsPerTurn = 8;

}  // namespace

// Threads that run what may block (the actions, a file answer's wait for its chunks, a page
// that relays) away from the loops. None at first; an idle one takes the next task, a new one
// starts only when none is idle and fewer than `most` run, and one that stays idle for
// `idleEnd` ends, so an idle front end holds none. At most one task per connection runs at
// once, so with `most` at the connection cap no task waits for a thread; beyond it tasks wait
// their turn rather than add threads.
class HttpBlockingTasks : public std::enable_shared_from_this<HttpBlockingTasks> {
public:
    HttpBlockingTasks(std::size_t most, std::chrono::milliseconds idleEnd)
        : most_(std::max<std::size_t>(1, most)), idleEnd_(idleEnd) {}

    void run(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        tasks_.push_back(std::move(task));
        if (waiting_ >= tasks_.size() || threads_ >= most_) {
            lock.unlock();
            wake_.notify_one();
            return;
        }
        // Started under the lock, so that a failure takes back its own task.
        try {
            std::thread([self = shared_from_this()] { self->work(); }).detach();
        } catch (...) {
            tasks_.pop_back();
            throw;
        }
        ++threads_;
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++waiting_;
            const bool woken = wake_.wait_for(lock, idleEnd_, [&] { return !tasks_.empty(); });
            --waiting_;
            if (!woken) {
                --threads_;
                return;
            }
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                logger().error("Error handling request:",
                               errorMessage(std::current_exception(), "unknown failure"));
            }
            task = nullptr;  // what the task held goes before the thread waits again
            lock.lock();
        }
    }

    const std::size_t most_;
    const std::chrono::milliseconds idleEnd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::size_t waiting_ = 0;
    std::size_t threads_ = 0;
};

// A connection's way to be ended from the core, on its own loop.
class HttpConnectionBase {
public:
    virtual ~HttpConnectionBase() = default;
    // The server stops: a connection waiting for a request ends, the others after their answer.
    virtual void stopping() = 0;
};

void HttpHandler::onUpgrade(HttpUpgrade&&) {}

struct HttpServerCore::State {
    State(HttpRules rulesIn, std::shared_ptr<HttpHandler> handlerIn, asio::io_context* external)
        : rules(std::move(rulesIn)),
          handler(std::move(handlerIn)),
          connectionLimiter(std::make_shared<ConnectionLimiter>(
              ConnectionLimiter::Limits{rules.maxConnections, rules.maxConnectionsPerAddress})),
          bodyBudget(std::make_shared<BodyBudget>(rules.bodyBudgetBytes)),
          tasks(std::make_shared<HttpBlockingTasks>(rules.maxConnections, rules.taskIdleEnd)),
          closings(std::make_shared<ClosingCounts>(rules.frontEnd)) {
        if (external) {
            loops.push_back(std::make_unique<Loop>(external));
            return;
        }
        const unsigned threads = std::max(2u, usableProcessors());
        for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>(nullptr));
    }
    const HttpRules rules;
    const std::shared_ptr<HttpHandler> handler;
    const std::shared_ptr<ConnectionLimiter> connectionLimiter;
    const std::shared_ptr<BodyBudget> bodyBudget;
    const std::shared_ptr<HttpBlockingTasks> tasks;
    const std::shared_ptr<ClosingCounts> closings;
    // Every connection's reads and writes, on a few threads (one per processor the service may
    // run on, at least two). Each thread runs a loop of its own and a connection stays on one
    // loop: its handlers never run at once, and no thread waits for another's locks or wakes
    // another for its work. Threads do not grow with connections.
    // A front end with a loop of its own (the WebSocket server's) has that one loop only.
    struct Loop {
        explicit Loop(asio::io_context* external)
            : owned(external ? nullptr : std::make_unique<asio::io_context>(1)),
              context(external ? *external : *owned),
              reactor(context) {
            if (owned) work.emplace(asio::make_work_guard(context));
        }
        std::unique_ptr<asio::io_context> owned;  // none: the owner's loop
        asio::io_context& context;
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
        // Made with the loop, so the loop's reactor and its descriptors are taken at start: made
        // at the loop's first connection, it fails while the descriptor table is full.
        asio::steady_timer reactor;
    };
    bool ownLoops() const { return loops.front()->owned != nullptr; }
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<std::size_t> nextLoop{0};
    std::vector<std::thread> ioThreads;
    // The acceptor's loop.
    asio::io_context& ioc() { return loops.front()->context; }
    // The loop of the next connection, in turn.
    asio::io_context& connectionLoop() { return loops[nextLoop++ % loops.size()]->context; }

    std::mutex mutex;  // everything below
    std::condition_variable idle;
    int connections = 0;
    std::uint64_t nextId = 1;
    // Each connection's way to be told of a stop, with its loop.
    std::map<std::uint64_t, std::pair<std::weak_ptr<HttpConnectionBase>, asio::io_context*>> live;
    std::atomic<bool> endingIdle{false};  // a stop with `endIdle` came: new requests are the last ones

    std::uint64_t connectionBegan(std::weak_ptr<HttpConnectionBase> connection, asio::io_context& loop) {
        std::lock_guard lock(mutex);
        const std::uint64_t id = nextId++;
        live[id] = {std::move(connection), &loop};
        return id;
    }
    void connectionEnded(std::uint64_t id) {
        std::lock_guard lock(mutex);
        live.erase(id);
        if (--connections == 0) idle.notify_all();
    }
    bool lastRequests() const { return endingIdle; }

    struct Server;
    std::shared_ptr<Server> server;  // under `mutex`
};

struct HttpServerCore::State::Server {
    Server(asio::io_context& ioc, std::size_t loops, const std::string& prefix)
        : acceptor(ioc), shortage(prefix), handOverLimit(2 * loops) {}
    tcp::acceptor acceptor;
    // Touched only by the accept chain, one accept at a time.
    AcceptShortage shortage;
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

using State = HttpServerCore::State;
using Server = HttpServerCore::State::Server;

// One connection: its HTTP exchanges, one after another, each read and write with a time-out.
// Its I/O runs on the connection's loop; what the handler may block on runs on a blocking task,
// which hands its writes back to the loop.
template <class Stream>
class HttpConnection : public HttpExchange,
                       public HttpConnectionBase,
                       public std::enable_shared_from_this<HttpConnection<Stream>> {
public:
    template <class... StreamArgs>
    HttpConnection(std::shared_ptr<State> state, std::string peer, std::shared_ptr<ConnectionLimiter::Slot> slot,
                   StreamArgs&&... streamArgs)
        : state_(std::move(state)),
          stream_(std::forward<StreamArgs>(streamArgs)...),
          rules_(state_->rules),
          peer_(std::move(peer)),
          slot_(std::move(slot)),
          buffer_(std::max<std::size_t>(rules_.headerLimit, minimumRead)) {}
    ~HttpConnection() override {
        slot_.reset();
        state_->connectionEnded(id_);
    }

    void start(std::uint64_t id) {
        id_ = id;
        // A newcomer at the cap takes the place of this connection while it idles: it is closed
        // without an answer, as a kept connection is.
        std::weak_ptr<HttpConnection> weak = this->shared_from_this();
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
            lowest().expires_after(rules_.headerTimeout);
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
                if (self->ended_) return;
                if (ec) {
                    logger().debug("TLS handshake with", self->peer_, "failed:", ec.message());
                    if (ec == beast::error::timeout) self->state_->closings->note("idle connections");
                    // Whatever the alert, the end is a plain one, never a reset: a client that
                    // failed its handshake learns why rather than of a broken connection.
                    return self->endPlainly();
                }
                self->readHeader();
            });
        } else {
            readHeader();
        }
    }

    // HttpExchange
    HttpRequestMessage& request() override { return parser_->get(); }
    const std::string& peer() const override { return peer_; }
    bool tls() const override { return isTls; }
    bool lastRequest() const override { return last_; }

    std::optional<std::uint64_t> contentLength() const override {
        const auto length = parser_->content_length();
        if (!length) return std::nullopt;
        return *length;
    }

    // The handler is called only from this connection's own completions, on its loop.
    HttpHandler& handler() {
        TAVRIX_ASSERT(onItsLoop(), "a front end's handler is called on its connection's loop");
        return *state_->handler;
    }

    bool onItsLoop() const override {
        auto& context = asio::query(const_cast<HttpConnection*>(this)->lowest().get_executor(), asio::execution::context);
        return static_cast<asio::io_context&>(context).get_executor().running_in_this_thread();
    }

    void reply(std::string head, std::string body, bool keepAlive) override {
        TAVRIX_ASSERT(onItsLoop(), "an answer is given on its connection's loop");
        send(std::move(head), std::move(body), keepAlive, true);
    }

    void refuse(std::string bytes) override {
        TAVRIX_ASSERT(onItsLoop(), "a refusal is given on its connection's loop");
        answer(std::move(bytes));
    }

    // An answer; `reported`: its failure goes to the handler.
    void send(std::string head, std::string body, bool keepAlive, bool reported) {
        keepAlive_ = keepAlive && !last_;
        reportFailure_ = reported;
        head_ = std::move(head);
        body_ = std::move(body);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
        if (keepAlive_) noDelay();
        write(buffers, [](HttpConnection& self, beast::error_code ec) { self.replied(ec); });
    }

    // A clean end: the client reads to the close, and what it still sends is drained so the
    // close does not turn into a reset that could destroy the answer in flight.
    void finish() override {
        TAVRIX_ASSERT(onItsLoop(), "a connection ends on its loop");
        reservation_.reset();  // the answer is out: waiting for the client's end holds nothing
        if constexpr (isTls) {
            lowest().expires_after(rules_.closeWait);
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->close(); });
        } else {
            endPlainly();
        }
    }

    // The end of the TCP connection beneath: what the client still sends is drained until it
    // ends, within the close wait.
    void endPlainly() {
        beast::error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
        // A client that has ended already is closed at once; one read only, so that a
        // client that keeps sending cannot hold this thread.
        receiveNow(socketHandle(), asio::buffer(sink_), ec);
        if (ec && ec != asio::error::would_block) return close();
        // No request is in progress: at the cap a newcomer may take this place rather than be
        // turned away while the client has yet to end.
        if (!slot_->idle()) return close();
        draining_ = true;
        lowest().expires_after(rules_.closeWait);
        drain();
    }

    // An abrupt end (RST): the client cannot take a broken answer for a complete one.
    void abort() override {
        TAVRIX_ASSERT(onItsLoop(), "a connection is broken off on its loop");
        ended_ = true;
        reservation_.reset();
        beast::error_code ignored;
        if (!lowest().socket().is_open()) return;
        lowest().socket().set_option(asio::socket_base::linger(true, 0), ignored);
        lowest().socket().close(ignored);
    }

    void next() override {
        TAVRIX_ASSERT(onItsLoop(), "a connection takes its next request on its loop");
        if (last_) return finish();
        reservation_.reset();
        served_ = true;
        readHeader();
    }

    void onLoop(std::function<void(HttpExchange&)> step) override {
        asio::post(lowest().get_executor(), [self = this->shared_from_this(), step = std::move(step)] { step(*self); });
    }

    void runBlocking(std::function<void()> task) override {
        TAVRIX_ASSERT(onItsLoop(), "a blocking task is started from its connection's loop");
        state_->tasks->run([self = this->shared_from_this(), task = std::move(task)] { task(); });
    }

    void writeFromTask(std::string_view bytes) override {
        // On the loop it would wait for itself.
        TAVRIX_ASSERT(!onItsLoop(), "a blocking task's write is not made on the loop");
        std::promise<beast::error_code> done;
        auto result = done.get_future();
        asio::post(lowest().get_executor(), [self = this->shared_from_this(), bytes, &done] {
            self->noDelay();
            self->lowest().expires_after(self->rules_.ioTimeout);
            asio::async_write(self->stream_, asio::buffer(bytes.data(), bytes.size()),
                              [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
        });
        if (auto ec = result.get()) throw beast::system_error(ec);
    }

    // HttpConnectionBase
    void stopping() override {
        last_ = true;
        if (ended_) return;
        // Waiting for a request (not yet begun): it ends now.
        if (waiting_) close();
    }

private:
    static constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;
    // The size of a read into an empty buffer.
    static constexpr std::size_t minimumRead = 4096;
    using Parser = http::request_parser<http::string_body>;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
    // Reads and writes that can complete at once are done on the socket itself, at once,
    // without a wait or a timer: a request that arrives whole is answered without either.
    // Accepted sockets are non-blocking from the start.
    int socketHandle() { return lowest().socket().native_handle(); }

    // Answers of a kept connection, and a streamed answer's pieces, go out at once, not after
    // the client's acknowledgement of the last one. A single answer followed by the end of the
    // connection needs no setting: the end pushes it out.
    void noDelay() {
        if (noDelay_) return;
        noDelay_ = true;
        beast::error_code ignored;
        lowest().socket().set_option(tcp::no_delay(true), ignored);
    }

    void readHeader() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(rules_.headerLimit));
        // The length is judged by the handler, which answers an oversized one itself.
        parser_->body_limit(boost::none);
        if (buffer_.size() > 0) return readHeaderNow();
        if constexpr (!isTls) {
            // A new connection's request is mostly here already; a kept one waits for its next.
            if (!served_) {
                beast::error_code ec;
                const std::size_t n = receiveNow(socketHandle(), buffer_.prepare(minimumRead), ec);
                buffer_.commit(n);
                if (ec != asio::error::would_block) return onFirstBytes(ec);
            }
        }
        // Idle until the request's first byte: a newcomer at the cap may take the place.
        if (!slot_->idle()) return close();
        if (last_) return close();
        waiting_ = true;
        lowest().expires_after(served_ ? rules_.keepAliveIdle : rules_.firstIdle);
        stream_.async_read_some(buffer_.prepare(minimumRead), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            self->waiting_ = false;
            self->buffer_.commit(n);
            if (self->ended_) return;
            self->onFirstBytes(ec);
        });
    }

    // The first bytes of a request, or the end of an idle connection.
    void onFirstBytes(beast::error_code ec) {
        if (ec) {
            if (ec == beast::error::timeout) {
                state_->closings->note("idle connections");
                return close();
            }
            // The client ended between requests: over TLS its session is ended as it should be
            // (with close_notify), so that the session stays one to resume.
            if constexpr (isTls) return finish();
            return close();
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
        startDeadline(rules_.headerTimeout);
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
        if (!draining_) state_->closings->note("idle connections");
        close();
    }

    bool hostNamesThisMachine(std::optional<std::string_view> host) const {
        if (!rules_.configuredHostName) return hostAllowed(host);
        return hostAllowed(host, machineHostName(), rules_.configuredHostName());
    }

    bool originOfThisService(const HttpRequestMessage& message) const {
        const auto origin = headerOf(message, http::field::origin);
        if (!rules_.configuredHostName) return originAllowed(origin);
        return originAllowed(origin, rules_.configuredHostName());
    }

    std::string refusal(unsigned status, std::string_view text) {
        const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
        return state_->handler->refusal(status, text, version);
    }

    bool requestLineTooLong() {
        const auto& message = parser_->get();
        // method SP target SP "HTTP/1.1"
        return message.method_string().size() + message.target().size() + 10 > rules_.requestLineLimit;
    }

    void onHeader(beast::error_code ec) {
        if (ended_) return;
        if (state_->lastRequests()) last_ = true;
        if (ec) {
            if (late_) {
                state_->closings->note(rules_.slowRequests);
                return answer(refusal(408, "Request Timeout"));
            }
            if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)
                return abort();
            if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
                // The head is not taken whole: its request line alone may be what is too long
                // (one not yet parsed has no target).
                if (parser_->get().target().empty() || requestLineTooLong())
                    return answer(refusal(414, "URI Too Long"));
                return answer(refusal(431, "Request Header Fields Too Large"));
            }
            return answer(refusal(400, "Bad Request"));
        }
        auto& message = parser_->get();
        if (requestLineTooLong()) return answer(refusal(414, "URI Too Long"));
        const auto hosts = hostHeaders(message.count(http::field::host), message.version());
        if (hosts == HostHeaders::BAD_REQUEST) return answer(refusal(400, "Bad Request"));
        // An absolute-form target names the host in place of the Host header.
        const auto absolute = absoluteTarget(std::string_view(message.target().data(), message.target().size()));
        if (absolute && absolute->authority.empty()) return answer(refusal(400, "Bad Request"));
        const auto named = absolute ? std::optional<std::string_view>(absolute->authority)
                                    : headerOf(message, http::field::host);
        if ((absolute || hosts == HostHeaders::ONE) && !hostNamesThisMachine(named)) {
            logger().warning(rules_.hostRefusedLine);
            return answer(refusal(403, hostNotAllowedText));
        }
        switch (transferCodings(message)) {
            case Codings::BAD_REQUEST:
                return answer(refusal(400, "Bad Request"));
            case Codings::NOT_IMPLEMENTED:
                return answer(refusal(501, "Not Implemented"));
            case Codings::NONE_OR_CHUNKED:
                break;
        }
        if (auto checked = handler().originChecked(message); checked && !originOfThisService(message)) {
            logger().warning(checked->line);
            return answer(std::move(checked->answer));
        }
        HeadVerdict verdict = handler().onHead(*this);
        if (verdict.kind == HeadVerdict::REFUSE) return answer(std::move(verdict.answer));
        if (verdict.kind == HeadVerdict::UPGRADE) return upgrade();
        if (verdict.kind == HeadVerdict::REPLY) return send(std::move(verdict.answer), "", verdict.keepAlive, false);
        bodyLimit_ = verdict.bodyLimit;
        parser_->body_limit(verdict.bodyLimit);
        // A client that waits to be asked for its body is asked at once.
        if (buffer_.size() == 0 && !parser_->is_done() && asksToContinue(message)) {
            static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
            return write(asio::buffer(goOn.data(), goOn.size()), [](HttpConnection& self, beast::error_code ec) {
                if (ec) return self.abort();
                self.lowest().expires_never();
                self.awaitBody();
            });
        }
        awaitBody();
    }

    // The connection leaves the core: nothing of it runs here any more. A client speaks the
    // new protocol only once it has been answered, so bytes after the head are refused.
    void upgrade() {
        if (buffer_.size() > 0 || parser_->content_length().value_or(0) > 0 || parser_->chunked())
            return answer(refusal(400, "Bad Request"));
        ended_ = true;
        stopDeadline();
        reservation_.reset();
        lowest().expires_never();
        handler().onUpgrade(HttpUpgrade{std::move(stream_), parser_->release(), peer_, std::move(slot_)});
    }

    // The most the body may come to: its length, or the handler's limit for one of unknown length.
    std::size_t bodyMost() const {
        const auto length = parser_->content_length();
        return length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, bodyLimit_)) : bodyLimit_;
    }

    void awaitBody() {
        // A body that came whole with the head needs no deadline.
        if (parser_->is_done()) return readBody();
        if (!isTls && parser_->content_length() && buffer_.size() >= *parser_->content_length()) return readBody();
        // The whole body within its time: one that stops arriving is cut off.
        startDeadline(rules_.bodyTimeout);
        if (buffer_.size() > 0) return readBody();
        // A head alone holds nothing: the body's cost is set aside once its first byte is here.
        stream_.async_read_some(buffer_.prepare(minimumRead), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            self->buffer_.commit(n);
            if (self->ended_) return;
            if (ec) return self->bodyFailed(ec);
            self->readBody();
        });
    }

    // The body, once it has begun to arrive. The bodies of all connections together stay
    // within the budget, each counted with the copies its handling makes by what has arrived
    // and may still arrive in its time (a body of unknown length at most up to the limit).
    void readBody() {
        if (!parser_->is_done() || buffer_.size() > 0 || parser_->get().body().size() > 0) {
            if (!reservation_) {
                bodyStarted_ = std::chrono::steady_clock::now();
                reservation_ = BodyBudget::reserve(state_->bodyBudget, 0);
            }
            const std::size_t most = bodyMost();
            const std::size_t arrived = parser_->get().body().size() + buffer_.size();
            const std::size_t cost = BodyBudget::cost(arrived, most, std::chrono::steady_clock::now() - bodyStarted_,
                                                      rules_.bodyTimeout);
            const std::size_t limit = rules_.bodyBudgetBytes;
            if (!reservation_ ||
                !reservation_->resize(std::min(BodyBudget::arrivedCost(arrived, most), limit), std::min(cost, limit))) {
                stopDeadline();
                logger().warning(rules_.bodiesRefusedLine);
                return answer(refusal(503, "Service Unavailable"));
            }
        }
        beast::error_code ec;
        if (parseBuffered(true, ec)) {
            stopDeadline();
            if (ec) return bodyFailed(ec);
            return handler().onRequest(this->shared_from_this());
        }
        if (!deadlineArmed_) startDeadline(rules_.bodyTimeout);
        http::async_read_some(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->ended_) return;
            if (ec) return self->bodyFailed(ec);
            if (!self->parser_->is_done()) return self->readBody();
            self->stopDeadline();
            self->handler().onRequest(self);
        });
    }

    void bodyFailed(beast::error_code ec) {
        stopDeadline();
        if (late_) {
            state_->closings->note(rules_.slowRequests);
            return answer(refusal(408, "Request Timeout"));
        }
        if (ec == http::error::buffer_overflow) {
            // What is held is a chunk-size line that has not ended, or the last chunk's line and
            // its trailers, which have not.
            if (heldLineEnded(buffer_)) return answer(refusal(431, "Request Header Fields Too Large"));
            return answer(refusal(400, "Bad Request"));
        }
        answer(handler().bodyFailed(*this, ec));
    }

    void replied(beast::error_code ec) {
        head_.clear();
        body_ = std::string();
        if (ec) {
            if (reportFailure_) handler().replyFailed(ec);
            return abort();
        }
        if (!keepAlive_) return finish();
        next();
    }

    // Writes `buffers` (which stay valid until `then` runs), each write within its time, then
    // runs `then` with the outcome. What the socket takes at once goes out at once.
    //
    // What is left is written as a sequence that skips the pieces already out. Written as the
    // pair of buffers itself, the second piece of a TLS answer over 16 KiB never went: once
    // the head was out, the TLS layer saw an empty first buffer, wrote nothing, and the write
    // ended as if complete.
    template <class Buffers, class Then>
    void write(const Buffers& buffers, Then then) {
        beast::buffers_suffix<Buffers> rest(buffers);
        if constexpr (!isTls) {
            beast::error_code ec;
            const std::size_t n = sendNow(socketHandle(), buffers, ec);
            if (ec && ec != asio::error::would_block) return then(*this, ec);
            if (n == asio::buffer_size(buffers)) return then(*this, beast::error_code{});
            rest.consume(n);
        }
        lowest().expires_after(rules_.ioTimeout);
        asio::async_write(stream_, rest, [self = this->shared_from_this(), then](beast::error_code ec, std::size_t) {
            then(*self, ec);
        });
    }

    // A whole answer after which the connection ends.
    void answer(std::string bytes) { send(std::move(bytes), "", false, false); }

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

    // First, so it goes last: the stream and the timers below were made on its loops, and a
    // connection a blocking task lets go after the server's end can hold the last reference.
    const std::shared_ptr<State> state_;
    Stream stream_;
    const HttpRules& rules_;
    std::string peer_;
    std::shared_ptr<ConnectionLimiter::Slot> slot_;
    std::uint64_t id_ = 0;
    std::unique_ptr<BodyBudget::Reservation> reservation_;
    std::chrono::steady_clock::time_point bodyStarted_;
    std::size_t bodyLimit_ = 0;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::string head_;
    std::string body_;
    std::array<char, 4096> sink_;
    bool keepAlive_ = false;
    bool reportFailure_ = false;
    bool noDelay_ = false;
    bool draining_ = false;  // the answer is out; waiting for the client's end
    asio::steady_timer deadline_{lowest().get_executor()};
    bool deadlineArmed_ = false;
    bool late_ = false;     // the deadline ended the read
    bool served_ = false;   // a request answered: the connection waits for the next one
    bool ended_ = false;    // closed here: handlers still pending only return
    bool waiting_ = false;  // for a request's first byte
    bool last_ = false;     // the server stops: this answer is the last
};

void acceptNext(std::shared_ptr<State> state, std::shared_ptr<Server> server);

// On the connection's own loop: the connection of an accepted socket `fd` (non-blocking).
void serve(const std::shared_ptr<State>& state, const std::shared_ptr<Server>& server, asio::io_context& loop, int fd,
           std::string peer, std::shared_ptr<ConnectionLimiter::Slot> slot) {
    // Taken up: accepting goes on if it waited for that.
    if (server->handedOver-- <= server->handOverLimit && server->held.exchange(false))
        asio::post(state->ioc(), [state, server] { acceptNext(state, server); });
    const auto& tls = server->tls;
    bool owned = false;    // the socket closes the descriptor from here on
    bool counted = false;  // a connection object holds it: its end counts it
    try {
        beast::error_code ec;
        tcp::socket socket(loop);
        socket.assign(tcp::v4(), fd, ec);
        if (ec) throw beast::system_error(ec);
        owned = true;
        auto begin = [&](auto connection) {
            counted = true;
            const std::uint64_t id = state->connectionBegan(connection, loop);
            if (state->lastRequests()) connection->stopping();
            connection->start(id);
        };
        if (tls)
            begin(std::make_shared<HttpConnection<beast::ssl_stream<beast::tcp_stream>>>(state, std::move(peer),
                                                                                        std::move(slot), std::move(socket), *tls));
        else
            begin(std::make_shared<HttpConnection<beast::tcp_stream>>(state, std::move(peer), std::move(slot), std::move(socket)));
    } catch (const std::exception& e) {
        logger().error("Error handling request:", e.what());
        // No connection object took it: it ends here, and nothing it held stays behind.
        if (counted) return;
        if (!owned) ::close(fd);
        slot.reset();
        state->connectionEnded(0);
    }
}

// A connection taken from the backlog with its address. It is handed to the next loop, which
// makes its socket there: that loop is woken once, and every step of the connection runs on it.
void onAccepted(const std::shared_ptr<State>& state, const std::shared_ptr<Server>& server, int fd,
                const sockaddr_in& address) {
    server->shortage.accepted();
    std::string peer = asio::ip::address_v4(ntohl(address.sin_addr.s_addr)).to_string();
    std::shared_ptr<ConnectionLimiter::Slot> slot = ConnectionLimiter::admit(state->connectionLimiter, peer);
    if (!slot) {
        beast::error_code ec;
        tcp::socket socket(state->ioc());
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        return refuseBusy(socket, state->rules.busyAnswer);
    }
    {
        std::lock_guard lock(state->mutex);
        ++state->connections;
    }
    auto& loop = state->connectionLoop();
    ++server->handedOver;
    asio::post(loop, [state, server, &loop, fd, peer = std::move(peer), slot = std::move(slot)]() mutable {
        serve(state, server, loop, fd, std::move(peer), std::move(slot));
    });
}

// The connections waiting in the backlog, up to a turn's; then the next wait.
void onReadable(std::shared_ptr<State> state, std::shared_ptr<Server> server, beast::error_code ec) {
    if (server->stopping || ec == asio::error::operation_aborted) {
        server->listening = false;
        return;
    }
    int err = ec ? ec.value() : 0;
    for (int turn = 0; !err;) {
        if (turn++ == acceptsPerTurn) return acceptNext(std::move(state), std::move(server));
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
            onAccepted(state, server, fd, address);
            continue;
        }
        // A connection that ended while it waited is no failure of the port.
        if (errno == ECONNABORTED || errno == EPROTO || errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return acceptNext(std::move(state), std::move(server));
        err = errno;
    }
    std::chrono::milliseconds pause(100);
    if (!ec && AcceptShortage::isShortage(err))
        pause = server->shortage.failed(err, server->acceptor.native_handle());
    else
        logger().error(state->rules.acceptFailure,
                       ec ? ec.message() : beast::error_code(err, beast::system_category()).message());
    // A pause before the next try, without a busy loop.
    auto timer = std::make_shared<asio::steady_timer>(state->ioc(), pause);
    timer->async_wait([state, server, timer](beast::error_code) { acceptNext(state, server); });
}

void acceptNext(std::shared_ptr<State> state, std::shared_ptr<Server> server) {
    if (server->stopping) {
        server->listening = false;
        return;
    }
    server->acceptor.async_wait(tcp::acceptor::wait_read, [state, server](beast::error_code ec) mutable {
        onReadable(std::move(state), std::move(server), ec);
    });
}

// Runs `step` on the acceptor's loop and waits for it.
template <class Step>
void onAcceptorLoop(State& state, Step step) {
    // A loop of the owner's that has ended runs nothing any more: the step runs here.
    if (state.ioc().get_executor().running_in_this_thread() || state.ioc().stopped()) return step();
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(state.ioc(), [&step, &done] {
        step();
        done.set_value();
    });
    finished.wait();
}

}  // namespace

HttpServerCore::HttpServerCore(HttpRules rules, std::shared_ptr<HttpHandler> handler)
    : state_(std::make_shared<State>(std::move(rules), std::move(handler), nullptr)) {
    for (auto& loop : state_->loops)
        state_->ioThreads.emplace_back([&context = loop->context] {
            for (;;) {
                try {
                    context.run();
                    return;
                } catch (...) {
                    logger().error("Error handling request:",
                                   errorMessage(std::current_exception(), "unknown failure"));
                }
            }
        });
}

HttpServerCore::HttpServerCore(HttpRules rules, std::shared_ptr<HttpHandler> handler, boost::asio::io_context& loop)
    : state_(std::make_shared<State>(std::move(rules), std::move(handler), &loop)) {}

HttpServerCore::~HttpServerCore() {
    stopListening(true);
    // On the owner's loop the connections end with it; they keep what they use.
    if (!state_->ownLoops()) return;
    {
        std::unique_lock lock(state_->mutex);
        state_->idle.wait(lock, [&] { return state_->connections == 0; });
    }
    // The loops' threads end once the last handler (an aborted accept) has run.
    for (auto& loop : state_->loops) loop->work.reset();
    for (auto& thread : state_->ioThreads) thread.join();
}

void HttpServerCore::listen(int fd, std::shared_ptr<boost::asio::ssl::context> tls) {
    stopListening(false);
    auto server = std::make_shared<Server>(state_->ioc(), state_->loops.size(), state_->rules.acceptFailure);
    server->tls = std::move(tls);
    beast::error_code ec;
    server->acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        throw beast::system_error(ec);
    }
    server->listening = true;
    // Pages of this service may come from here.
    const auto bound = server->acceptor.local_endpoint(ec);
    if (!ec) noteListener(server->tls != nullptr, bound.port());
    {
        std::lock_guard lock(state_->mutex);
        state_->server = server;
        state_->endingIdle = false;
    }
    asio::post(state_->ioc(), [state = state_, server] { acceptNext(state, server); });
}

void HttpServerCore::stopListening(bool endIdle) {
    std::shared_ptr<Server> server;
    std::vector<std::pair<std::weak_ptr<HttpConnectionBase>, asio::io_context*>> live;
    {
        std::lock_guard lock(state_->mutex);
        server = std::move(state_->server);
        if (endIdle) {
            state_->endingIdle = true;
            for (const auto& [id, connection] : state_->live) live.push_back(connection);
        }
    }
    for (auto& [weak, loop] : live)
        asio::post(*loop, [weak = weak] {
            if (auto connection = weak.lock()) connection->stopping();
        });
    if (!server) return;
    server->stopping = true;
    // The acceptor belongs to the loops: it is closed there, and this waits for that.
    onAcceptorLoop(*state_, [&] {
        beast::error_code ignored;
        const auto bound = server->acceptor.local_endpoint(ignored);
        if (!ignored) forgetListener(server->tls != nullptr, bound.port());
        server->acceptor.close(ignored);
        server->listening = false;
    });
}

bool HttpServerCore::listening() const {
    std::lock_guard lock(state_->mutex);
    return state_->server && state_->server->listening.load();
}

}  // namespace tavrix
