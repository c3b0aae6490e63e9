/*
 * Maps requests to their handlers and turns the answers into bytes for the connection core. The
 * core consults `onHead` before a body is read and `onRequest` once the request is there, which
 * moves the work to a blocking task. On that task `serve` copies the message into a WebRequest,
 * `dispatch` picks the route and `headOf` writes the head. A complete answer then leaves in one
 * reply on the connection's loop, while an answer with a stream is written piece by piece from the
 * task. The functions at the end make the handler and the rules the core works by.
 */
#include "service/web/WebRoutes.h"

#include <boost/beast/http.hpp>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "UserInterface/core/HostCheck.h"
#include "foundation/Assert.h"
#include "foundation/Config.h"
#include "foundation/LoggerClass.h"
#include "service/web/WebAnswer.h"
#include "service/web/WebContext.h"
#include "service/web/WebLogBundle.h"
#include "service/web/WebPages.h"
#include "service/web/WebProxy.h"
#include "service/web/WebRequest.h"

namespace tavrix {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

// The limit for receiving a body; the head has its own, taken from the options in `webRules`.
constexpr std::chrono::seconds requestReadTimeout{30};
constexpr std::chrono::seconds writeTimeout{60};

// Gives -1 for a character that is no hex digit, which `percentDecoded` takes as a broken escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" escapes of a URL path decoded; none for a broken escape.
std::optional<std::string> percentDecoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must exist before they are read: in "a%4" the escape starts at index 1, and
        // 3 is not below the size of 3, so the path is refused.
        if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, the slash. The result is not decoded again, so "%252F"
        // stays "%2F".
        out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
        i += 2;
    }
    return out;
}

std::string contentTypeOf(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},          {".png", "image/png"},
        {".svg", "image/svg+xml"},              {".ico", "image/vnd.microsoft.icon"},
        {".txt", "text/plain; charset=utf-8"},  {".woff2", "font/woff2"},
        {".map", "application/json"}};
    // The answers also carry "nosniff", so the browser goes by this type: a script or style sheet
    // with an extension missing from the table would not be run or applied.
    auto it = types.find(lowerAscii(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// A file below the static folder; 404 for anything that is not a file there.
WebAnswer staticFile(const WebContext& context, std::string_view relative) {
    const auto decoded = percentDecoded(relative);
    // Checked after decoding, so an escaped backslash or zero byte is caught as well. A leading
    // slash must be refused because joining the root with an absolute path would drop the root.
    if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos ||
        decoded->find('\\') != std::string::npos || decoded->front() == '/')
        return WebAnswer::notFound();
    for (const auto& part : fs::path(*decoded))
        if (part == ".." || part == ".") return WebAnswer::notFound();
    std::error_code ec;
    // The root and the file are both resolved through symbolic links before they are compared, so
    // a link in the folder is judged by where it leads.
    const fs::path root = fs::weakly_canonical(context.staticFolder(), ec);
    if (ec) return WebAnswer::notFound();
    const fs::path file = fs::weakly_canonical(root / *decoded, ec);
    if (ec || !fs::is_regular_file(file, ec)) return WebAnswer::notFound();
    // Compares whole path parts, not characters: a root /a/static does not contain
    // /a/static2/x.js, because its last part differs. The file lies below the root when all of the
    // root's parts were matched.
    const auto [rootEnd, fileIt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (rootEnd != root.end()) return WebAnswer::notFound();
    std::ifstream in(file, std::ios::binary);
    if (!in) return WebAnswer::notFound();
    std::ostringstream content;
    content << in.rdbuf();
    WebAnswer answer;
    answer.body = content.str();
    // "no-cache" lets the browser keep a copy but makes it ask again before using it, so a
    // replaced file is noticed.
    answer.headers = {{"Content-Type", contentTypeOf(file)}, {"Cache-Control", "no-cache"}};
    return answer;
}

// The route table.
WebAnswer dispatch(const WebContext& context, const WebRequest& request) {
    const std::string& path = request.path;
    // HEAD runs the same handler as GET; `serve` leaves out the body afterwards.
    const bool get = request.method == "GET" || request.method == "HEAD";
    // Takes a callable instead of a finished answer, so that a page is not built for a method that
    // is refused.
    auto only = [&](bool allowed, const char* methods, auto&& answer) -> WebAnswer {
        if (!allowed) return WebAnswer::methodNotAllowed(methods);
        return answer();
    };
    if (path == "/") {
        if (request.method == "POST") {
            // The pages submit downloads into a frame of their own, and read a refusal there.
            WebAnswer answer = WebProxy(context).relay(request);
            // Must be set before `addSecurityHeaders` runs, which puts DENY where the header is
            // still missing.
            answer.setHeader("X-Frame-Options", "SAMEORIGIN");
            return answer;
        }
        return only(get, "GET, HEAD, POST", [&] { return WebPages(context).index(request); });
    }
    if (path == "/files") return only(get, "GET, HEAD", [&] { return WebPages(context).files_page(request); });
    if (path == "/api" || path == "/api/") return only(get, "GET, HEAD", [&] { return WebPages(context).api_page(); });
    if (path == "/download-logs")
        return only(get, "GET, HEAD", [&] { return WebLogBundle(context).download_zip(request); });
    if (path == "/favicon.png") return only(get, "GET, HEAD", [&] { return staticFile(context, "favicon.png"); });
    if (path == "/ready") {
        return only(get, "GET, HEAD", [&] {
            return context.managerInitialized ? WebAnswer::text(200, "Tavrix is ready")
                                              : WebAnswer::text(500, "Tavrix is not ready");
        });
    }
    // 8 is the length of "/static/". The bare folder leaves an empty name, which `staticFile`
    // answers with 404.
    if (path.starts_with("/static/"))
        return only(get, "GET, HEAD", [&] { return staticFile(context, std::string_view(path).substr(8)); });
    return WebAnswer::notFound();
}

// Turns an exception from a route into an answer of its own. This covers building the answer
// alone: a stream runs later, and `serve` deals with its failures.
WebAnswer answerFor(const WebContext& context, const WebRequest& request) {
    try {
        return dispatch(context, request);
    } catch (const std::exception& e) {
        logger().error("Web interface error on", request.method, request.path + ":", e.what());
        return WebAnswer::internalError();
    }
}

void addSecurityHeaders(WebAnswer& answer) {
    answer.setHeader("X-Content-Type-Options", "nosniff");
    if (!answer.header("X-Frame-Options")) answer.setHeader("X-Frame-Options", "DENY");
}


// The head of an answer as the HTTP library writes it (the head alone: a chunked message
// would also get its last chunk).
std::string headText(const http::response<http::empty_body>& head) {
    std::ostringstream text;
    text << static_cast<const http::response_header<>&>(head);
    return text.str();
}

// The web routes on the connection core: every request runs on a blocking task (a page may
// relay, read files or wait), and its answer goes back to the connection's loop.
class WebRoutes : public HttpHandler {
public:
    WebRoutes(std::shared_ptr<WebContext> context, std::size_t bodyLimit)
        : context_(std::move(context)), bodyLimit_(bodyLimit) {}

    // For requests that never reach a route. With `keepAlive` false the head announces that the
    // connection ends after this answer.
    std::string refusal(unsigned status, std::string_view text, unsigned version) override {
        WebAnswer answer = WebAnswer::text(static_cast<int>(status), std::string(text));
        bool keepAlive = false;
        bool chunked = false;
        return headOf(answer, version, keepAlive, false, chunked) + answer.body;
    }

    // The pages themselves need no check; the relay of POST "/" does.
    std::optional<OriginRefusal> originChecked(const HttpRequestMessage& head) override {
        // The query is cut off first, so "/?x=1" counts as "/" too. Returning a value here does
        // not yet refuse the request: it supplies the log line and the answer for the case that
        // the origin does not fit.
        const std::string_view target(head.target().data(), head.target().size());
        if (head.method() != http::verb::post || target.substr(0, target.find('?')) != "/") return std::nullopt;
        WebAnswer answer = WebAnswer::text(403, "Forbidden");
        answer.setHeader("X-Frame-Options", "SAMEORIGIN");
        bool keepAlive = false;
        bool chunked = false;
        return OriginRefusal{"Proxy: request from a page of another origin refused",
                             headOf(answer, head.version(), keepAlive, false, chunked) + answer.body};
    }

    HeadVerdict onHead(HttpExchange& exchange) override {
        auto& head = exchange.request();
        const auto length = exchange.contentLength();
        // A declared length is judged from the head, before the body is received. A chunked body
        // declares none, so the limit also goes into the verdict, and an overrun then arrives in
        // `bodyFailed`.
        if (length && *length > bodyLimit_) {
            bool keepAlive = false;
            bool chunked = false;
            WebAnswer answer = WebAnswer::text(413, "Request Entity Too Large");
            return {HeadVerdict::REFUSE, headOf(answer, head.version(), keepAlive, false, chunked) + answer.body};
        }
        HeadVerdict verdict;
        verdict.bodyLimit = bodyLimit_;
        return verdict;
    }

    std::string bodyFailed(HttpExchange& exchange, const boost::system::error_code& ec) override {
        const unsigned version = exchange.request().version();
        // The same answer as in `onHead`, so a client sees no difference between a declared and an
        // undeclared oversize body.
        if (ec == http::error::body_limit) return refusal(413, "Request Entity Too Large", version);
        return refusal(400, "Bad Request", version);
    }

    void onRequest(const std::shared_ptr<HttpExchange>& exchange) override {
        // The captured pointer keeps the exchange alive until the task is done. The handler is
        // captured as a plain `this` and must outlive its tasks.
        exchange->runBlocking([this, exchange] { serve(exchange); });
    }

private:
    // On a blocking task: the route's answer, written.
    void serve(const std::shared_ptr<HttpExchange>& exchange) {
        TAVRIX_ASSERT(!exchange->onItsLoop(), "a page is served on a blocking task");
        auto& message = exchange->request();
        WebRequest request;
        request.method = std::string(message.method_string());
        std::string target(message.target());
        if (auto absolute = absoluteTarget(target)) target = std::move(absolute->origin);
        request.path = target.substr(0, target.find('?'));
        for (const auto& field : message)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        // Moved, as a body can be as large as the limit. The message's version and keep-alive wish
        // are still read from it below.
        request.body = std::move(message.body());
        request.peer = exchange->peer();
        request.tls = exchange->tls();

        WebAnswer answer = answerFor(*context_, request);
        // A streamed answer can take long, and the request's body is no longer needed. Clearing
        // alone would keep the memory, so the string is also asked to shrink.
        request.body.clear();
        request.body.shrink_to_fit();
        const unsigned version = message.version();
        const bool headOnly = request.method == "HEAD";
        // Needs both the client's wish and a connection that may take another request. `headOf`
        // may still clear it, so the value is final after that call.
        bool keepAlive = message.keep_alive() && !exchange->lastRequest();
        bool chunked = false;
        std::string head = headOf(answer, version, keepAlive, headOnly, chunked);
        // For HEAD the stream is dropped without being run; the head still gives the body's length
        // where it is known.
        if (headOnly || !answer.stream) {
            std::string body = headOnly ? std::string() : std::move(answer.body);
            return exchange->onLoop([head = std::move(head), body = std::move(body), keepAlive](HttpExchange& e) mutable {
                e.reply(std::move(head), std::move(body), keepAlive);
            });
        }
        const auto length = answer.header("Content-Length");
        std::uint64_t written = 0;
        // Each write is a trip through the connection's loop and a packet of its own: the head
        // goes with the first piece, and a chunk with its framing.
        std::string pending = std::move(head);
        try {
            answer.stream([&](std::string_view piece) {
                // In a chunked body a chunk of size zero marks the end, so an empty piece must not
                // be written as one.
                if (piece.empty()) return;
                if (chunked) {
                    // Two hex digits for each byte of a size_t hold its largest value. `to_chars`
                    // adds no zero at the end, hence the length from `end`: a piece of 300 bytes
                    // is framed as "12c", a line break, the bytes and another line break.
                    char size[2 * sizeof(std::size_t)];
                    const char* end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
                    pending.append(size, static_cast<std::size_t>(end - size)).append("\r\n").append(piece).append("\r\n");
                } else {
                    pending.append(piece);
                }
                exchange->writeFromTask(pending);
                pending.clear();
                written += piece.size();
            });
            // With a length other than the announced one, the browser would wait for missing bytes
            // or take surplus ones for the next answer. The connection is therefore aborted
            // instead of being used again.
            if (length && written != std::stoull(*length)) {
                logger().error("Web interface: the answer to", exchange->peer(), "ended short of its length");
                return exchange->onLoop([](HttpExchange& e) { e.abort(); });
            }
            if (chunked) pending += "0\r\n\r\n";
            // When the stream gave no piece at all, the head is still waiting here and must go out
            // now.
            if (!pending.empty()) exchange->writeFromTask(pending);
        } catch (const std::exception& e) {
            // Part of the answer may already be sent, so no error page can replace it. Aborting
            // lets the client see that the body is incomplete.
            logger().error("Web interface: the answer to", exchange->peer(), "broke off:", e.what());
            return exchange->onLoop([](HttpExchange& e) { e.abort(); });
        }
        // Reached after the task's last write, so the connection does not move on while the body
        // is still going out.
        exchange->onLoop([keepAlive](HttpExchange& e) { keepAlive ? e.next() : e.finish(); });
    }

    // The head of `answer` with the security headers; `keepAlive` is cleared where the end of
    // the connection must end the body, `chunked` set where the body goes in chunks.
    static std::string headOf(WebAnswer& answer, unsigned version, bool& keepAlive, bool headOnly, bool& chunked) {
        addSecurityHeaders(answer);
        http::response<http::empty_body> head;
        head.version(version);
        head.result(static_cast<unsigned>(answer.status));
        std::optional<std::uint64_t> length;
        for (const auto& [name, value] : answer.headers) {
            // Kept out of the copied headers because the length is written once, below. For a
            // complete body the real size is used in place of this value.
            if (lowerAscii(name) == "content-length") {
                length = std::stoull(value);
                continue;
            }
            // `insert` keeps repeated names, which an answer with more than one "Set-Cookie"
            // needs; `set` would leave just one.
            head.insert(name, value);
        }
        chunked = false;
        // The order decides how the client finds the end of the body: a complete body by its size,
        // a stream by its announced length, otherwise by chunks. HTTP/1.0 knows no chunks, so such
        // a stream ends with the connection. A HEAD answer to a stream of unknown length takes the
        // last branch too.
        if (!answer.stream) {
            head.content_length(answer.body.size());
        } else if (length) {
            head.content_length(*length);
        } else if (version >= 11 && !headOnly) {
            head.chunked(true);
            chunked = true;
        } else {
            keepAlive = false;  // the end of the connection ends the body
        }
        // Has to follow the branches, as the last of them can turn it off.
        head.keep_alive(keepAlive);
        return headText(head);
    }

    // Shared ownership: the context lives at least as long as this handler.
    const std::shared_ptr<WebContext> context_;
    const std::size_t bodyLimit_;  // the largest request body taken
};

}  // namespace

std::shared_ptr<HttpHandler> makeWebRoutes(std::shared_ptr<WebContext> context, const HttpRules& rules) {
    return std::make_shared<WebRoutes>(std::move(context), rules.maxBodyBytes);
}

HttpRules webRules(const std::shared_ptr<WebContext>& context) {
    const WebInterfaceOptions& options = context->options();
    HttpRules rules;
    rules.frontEnd = "Web interface";
    rules.acceptFailure = "The web interface could not accept a connection:";
    // A finished answer in bytes with an empty body, so nothing has to be built when the server is
    // busy.
    rules.busyAnswer = "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    rules.hostRefusedLine = "Web interface: a request naming a host that is not this machine refused";
    rules.bodiesRefusedLine = "Web interface: request refused, too many request bodies are being received";
    // Holds the context weakly, so the rules do not keep it alive; once it is gone the name is
    // empty. The settings are read at each call, so a changed host name counts without new rules.
    rules.configuredHostName = [weak = std::weak_ptr<WebContext>(context)] {
        auto context = weak.lock();
        if (!context) return std::string();
        return configuredHostName(context->settings());
    };
    rules.ioTimeout = writeTimeout;
    rules.headerTimeout = options.headerTimeout;
    rules.bodyTimeout = requestReadTimeout;
    rules.firstIdle = options.firstIdleTimeout;
    rules.keepAliveIdle = options.idleTimeout;
    return rules;
}

}  // namespace tavrix
