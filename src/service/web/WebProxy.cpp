#include "service/web/WebProxy.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "foundation/FormFields.h"
#include "foundation/JsonTruth.h"
#include "foundation/LoggerClass.h"
#include "service/web/WebContext.h"
#include "service/web/WebIo.h"
#include "service/web/WebRequest.h"
#include "service/web/WebSessionCookie.h"
#include "sessions/Device.h"

namespace tavrix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The request port's answers: they echo a request that was read within the usual limits.
const JsonLimits ownAnswers{128, std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()};

// Headers of the request port's answer that do not describe the body the browser gets, or
// that only this server may set.
bool filteredHeader(std::string_view name) {
    const std::string n = lowerAscii(name);
    return n == "transfer-encoding" || n == "connection" || n == "content-length" || n == "content-encoding" ||
           n == "set-cookie" || n == "access-control-allow-origin";
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The first certificate of a PEM file.
X509Ptr loadCertificate(const std::filesystem::path& file) {
    BIO* bio = BIO_new_file(file.c_str(), "r");
    if (!bio) throw std::runtime_error("cannot read " + file.string());
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!cert) throw std::runtime_error("no certificate in " + file.string());
    return cert;
}

// The relay's I/O loop on this thread, made once for the thread rather than once for each
// relayed request (an epoll set, its wake-up and timer descriptors, made and closed again).
// Each wait runs it until nothing is pending, so it holds nothing from one request to the next.
asio::io_context& threadLoop() {
    thread_local asio::io_context loop{1};
    return loop;
}

// One POST to the request port and its answer, read with a time-out on connecting and on every
// wait for the next bytes, however long the whole answer takes.
class Upstream {
public:
    Upstream(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    void connect(int port, const std::filesystem::path* pinnedCertificate) {
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
        plain_ = std::make_unique<beast::tcp_stream>(ioc_);
        check(await([&](auto handler) { plain_->async_connect(endpoint, handler); }));
        if (!pinnedCertificate) return;
        // Only the certificate that the request port itself presents is accepted; the loopback
        // address has no host name to match.
        const X509Ptr pinned = loadCertificate(*pinnedCertificate);
        tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
        tls_->set_verify_mode(ssl::verify_none);
        secure_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*plain_), *tls_);
        plain_.reset();
        check(await([&](auto handler) { secure_->async_handshake(ssl::stream_base::client, handler); }));
        X509Ptr peer(SSL_get1_peer_certificate(secure_->native_handle()));
        if (!peer || X509_cmp(peer.get(), pinned.get()) != 0)
            throw std::runtime_error("certificate verify failed: the request port presented another certificate");
    }

    void post(int port, const std::string& body, const std::string& client) {
        http::request<http::string_body> request(http::verb::post, "/", 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        request.set(http::field::content_type, "application/json");
        request.set("X-Forwarded-For", client);
        request.set("X-Real-IP", client);
        request.body() = body;
        request.prepare_payload();
        check(withStream([&](auto& stream) {
            return await([&](auto handler) { http::async_write(stream, request, handler); });
        }));
        parser_.body_limit(boost::none);
        check(withStream([&](auto& stream) {
            return await([&](auto handler) { http::async_read_header(stream, buffer_, parser_, handler); });
        }));
    }

    const http::response<http::buffer_body>& answer() const { return parser_.get(); }
    std::optional<std::uint64_t> contentLength() const {
        const auto length = parser_.content_length();
        if (!length) return std::nullopt;
        return *length;
    }

    // Hands each piece of the body to `write` as it arrives.
    void streamBody(const WebAnswer::Writer& write) {
        char piece[64 * 1024];
        // A read takes no more than the buffer has room for: left at the head's size, a long
        // answer would come in pieces of half a kilobyte, each a write of its own to the browser.
        buffer_.reserve(sizeof piece);
        while (!parser_.is_done()) {
            parser_.get().body().data = piece;
            parser_.get().body().size = sizeof piece;
            auto ec = withStream([&](auto& stream) {
                return await([&](auto handler) { http::async_read_some(stream, buffer_, parser_, handler); });
            });
            if (ec == http::error::need_buffer) ec = {};
            check(ec);
            const std::size_t got = sizeof piece - parser_.get().body().size;
            if (got > 0) write(std::string_view(piece, got));
        }
    }

    std::string readBody() {
        std::string body;
        streamBody([&](std::string_view piece) { body.append(piece); });
        return body;
    }

private:
    template <class F>
    beast::error_code withStream(F f) {
        if (secure_) return f(*secure_);
        return f(*plain_);
    }

    beast::tcp_stream& lowest() { return secure_ ? beast::get_lowest_layer(*secure_) : *plain_; }

    template <class Start>
    beast::error_code await(Start start) {
        return awaitIo(ioc_, lowest(), timeout_, start);
    }

    static void check(const beast::error_code& ec) {
        if (ec) throw beast::system_error(ec);
    }

    std::chrono::milliseconds timeout_;
    asio::io_context& ioc_ = threadLoop();
    std::unique_ptr<ssl::context> tls_;
    std::unique_ptr<beast::tcp_stream> plain_;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure_;
    beast::flat_buffer buffer_;
    http::response_parser<http::buffer_body> parser_;
};

// The login answer's token as a cookie, when the login succeeded.
void takeLoginAnswer(const std::string& body, WebAnswer& answer, bool secure) {
    try {
        const Json reply = parseJson(body, ownAnswers);
        if (!reply.is_object()) throw std::runtime_error("the answer is no object");
        const std::string status = reply.contains("Status") ? logText(reply["Status"]) : "None";
        const Json response = reply.value("Response", Json::object());
        if (!response.is_object()) throw std::runtime_error("the answer's \"Response\" is no object");
        const Json token = response.value("token", Json(""));
        const bool hasToken = jsonTruth(token);
        logger().info("Proxy login response: Status=" + status + ", has_token=" + logText(hasToken));
        if (reply.value("Status", Json()) == "ok" && hasToken && token.is_string()) {
            if (auto cookie = WebSessionCookie::set(token.get<std::string>(), secure)) {
                answer.addHeader("Set-Cookie", *cookie);
                logger().info("Proxy: HttpOnly token cookie set");
            } else {
                logger().error("Proxy: the login token cannot be stored in a cookie");
            }
        }
    } catch (const std::exception& e) {
        logger().error(std::string("Proxy: failed to parse login response: ") + e.what());
    }
}

// One of our own answers as a JSON object; none when it is no JSON or no object, so that the
// caller passes it on as it came.
std::optional<Json> answerObject(const std::string& body) {
    try {
        Json reply = parseJson(body, ownAnswers);
        if (reply.is_object()) return reply;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A login answer without the token in its "Response": the cookie holds it, where the page's
// scripts cannot read it. Any other answer as it came.
std::string withoutLoginToken(std::string body) {
    auto parsed = answerObject(body);
    if (!parsed) return body;
    Json& reply = *parsed;
    auto response = reply.find("Response");
    if (response == reply.end() || !response->is_object() || !response->contains("token")) return body;
    response->erase("token");
    return toJsonText(reply);
}

// A changed password's fresh token (at the top level of the answer) becomes the session cookie,
// and leaves the answer: the page's script has no more use for it than for the login's.
std::string takePasswordChangeAnswer(std::string body, WebAnswer& answer, bool secure) {
    auto parsed = answerObject(body);
    if (!parsed) return body;
    Json& reply = *parsed;
    auto token = reply.find("token");
    if (token == reply.end()) return body;
    if (token->is_string() && !token->get_ref<const std::string&>().empty()) {
        if (auto cookie = WebSessionCookie::set(token->get<std::string>(), secure))
            answer.addHeader("Set-Cookie", *cookie);
        else
            logger().error("Proxy: the new session token cannot be stored in a cookie");
    }
    reply.erase(token);
    return toJsonText(reply);
}

// The answer without the "token" member of its "Echo" when that is `token`; any other answer
// as it came.
std::string withoutEchoedToken(std::string body, const std::string& token) {
    auto parsed = answerObject(body);
    if (!parsed) return body;
    Json& reply = *parsed;
    auto echo = reply.find("Echo");
    if (echo == reply.end() || !echo->is_object()) return body;
    auto echoed = echo->find("token");
    if (echoed == echo->end() || *echoed != token) return body;
    echo->erase(echoed);
    return toJsonText(reply);
}

}  // namespace

WebProxy::WebProxy(const WebContext& context) : context_(context) {}

WebAnswer WebProxy::relay(const WebRequest& request) {
    // A page of another origin was refused before its body was read (the connection core).
    const bool tls = context_.certificatesPresent();
    const int port = context_.requestPort();

    std::optional<Json> requestAction;  // none: the body is no JSON object
    std::string addedToken;             // the cookie's token, when the relay added it
    std::string data = request.body;
    // A form's "payload" field is the request it carries: the pages submit their downloads as
    // forms, so that the browser's own download takes the answer.
    std::optional<std::string> form;
    if (lowerAscii(request.header("Content-Type").value_or("")).starts_with("application/x-www-form-urlencoded"))
        form = formPayload(request.body);
    try {
        Json body = parseJson(form ? *form : request.body);
        if (body.is_object()) {
            requestAction = body.contains("Request") ? body["Request"] : Json("");
            const std::string cookieToken = request.cookie("token");
            if (!cookieToken.empty() && (!body.contains("token") || !jsonTruth(body["token"]))) {
                body["token"] = cookieToken;
                addedToken = cookieToken;
            }
            data = toJsonText(body);
        }
    } catch (const std::exception&) {
        // Not JSON: forwarded byte for byte.
    }

    auto upstream = std::make_shared<Upstream>(context_.options().relayTimeout);
    const bool isLogin = requestAction && *requestAction == "login";
    const bool isPasswordChange = requestAction && *requestAction == "setNewPassword";
    std::string loginBody;
    try {
        upstream->connect(port, tls ? &context_.options().certPath : nullptr);
        upstream->post(port, data, request.peer);
        if (isLogin || isPasswordChange) loginBody = upstream->readBody();
    } catch (const std::exception& e) {
        logger().error(std::string("Failed to forward POST request: ") + e.what());
        context_.pause(std::chrono::seconds(1));
        return WebAnswer::text(500, "Error forwarding request");
    }

    const auto& head = upstream->answer();
    WebAnswer answer;
    answer.status = static_cast<int>(head.result_int());
    for (const auto& field : head) {
        std::string name(field.name_string());
        if (!filteredHeader(name)) answer.addHeader(name, std::string(field.value()));
    }
    logger().info("Proxy: action=" + (requestAction ? logText(*requestAction) : std::string("None")) +
                  ", upstream_status=" + std::to_string(answer.status));

    const bool json = lowerAscii(answer.header("Content-Type").value_or("")).starts_with("application/json");
    if (isLogin) {
        takeLoginAnswer(loginBody, answer, request.tls);
        answer.body = withoutLoginToken(std::move(loginBody));
    } else if (isPasswordChange) {
        answer.body = takePasswordChangeAnswer(std::move(loginBody), answer, request.tls);
        if (!addedToken.empty()) answer.body = withoutEchoedToken(std::move(answer.body), addedToken);
    } else if (!addedToken.empty() && json) {
        // The answer's echo of the request would show the page's script the token that the
        // HttpOnly cookie keeps from it.
        try {
            answer.body = withoutEchoedToken(upstream->readBody(), addedToken);
        } catch (const std::exception& e) {
            logger().error(std::string("Failed to forward POST request: ") + e.what());
            context_.pause(std::chrono::seconds(1));
            return WebAnswer::text(500, "Error forwarding request");
        }
    } else {
        // The request port sends no content coding, so its length is the browser's length.
        if (const auto length = upstream->contentLength()) answer.setHeader("Content-Length", std::to_string(*length));
        answer.stream = [upstream](const WebAnswer::Writer& write) { upstream->streamBody(write); };
    }
    if (requestAction && *requestAction == "logout") answer.addHeader("Set-Cookie", WebSessionCookie::cleared(request.tls));
    return answer;
}

}  // namespace tavrix
