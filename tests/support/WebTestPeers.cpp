/*
 * Drives HTTP over loopback sockets from both ends: a client that gathers an answer until its
 * framing is satisfied, and a server thread that records requests and plays back a script. The
 * client's bytes are only appended to received_, and consumed_ marks where the next answer starts,
 * so the text past that mark can be parsed again as more arrives. On the server side the test and
 * the serving thread share the script, the recorded requests and the open descriptors under one
 * mutex, and one condition variable announces both a new request and the stop. Connections are
 * served one after another, so one that is kept silent holds up those after it.
 */
#include "support/WebTestPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace tavrix::test {
namespace {

using namespace std::chrono;

// Folds ASCII letters only, whatever the locale, which is enough to compare header names without
// regard to case.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

sockaddr_in loopbackAddress(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// The OpenSSL peers write to sockets that the other side may have closed: that is a failed
// write here, not the end of the test process.
void ignoreBrokenPipes() {
    // The static initializer runs once, even when several peers are built at the same time. The
    // setting holds for the whole process: plain sends pass MSG_NOSIGNAL, but SSL_write has no
    // such flag.
    static const bool done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// Where the head of an answer ends, or npos.
std::size_t headEnd(const std::string& raw) { return raw.find("\r\n\r\n"); }

}  // namespace

// The first match wins when a header is repeated; all() returns every value in the order received,
// as needed for several Set-Cookie lines.
std::optional<std::string> HttpReply::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return std::nullopt;
}

std::vector<std::string> HttpReply::all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) out.push_back(v);
    return out;
}

// Works on any prefix of an answer. Until the blank line after the head is in, the result keeps
// status 0 and complete false, which readReply takes as a sign to read on.
HttpReply parseHttpReply(const std::string& raw, bool ended) {
    HttpReply reply;
    const auto end = headEnd(raw);
    if (end == std::string::npos) return reply;
    std::size_t lineEnd = raw.find("\r\n");
    const std::string statusLine = raw.substr(0, lineEnd);
    reply.version = statusLine.substr(0, statusLine.find(' '));
    reply.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
    std::size_t pos = lineEnd + 2;
    // The last header line ends exactly at `end`, so pos then becomes end + 2 and the loop stops.
    // An answer without headers starts at end + 2 and skips the loop.
    while (pos < end) {
        const std::size_t next = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, next - pos);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
        pos = next + 2;
    }
    const std::string rest = raw.substr(end + 4);
    const auto te = reply.header("Transfer-Encoding");
    const auto cl = reply.header("Content-Length");
    // Chunked coding is tested first, so it takes precedence over a Content-Length in the same
    // answer.
    if (te && lower(*te) == "chunked") {
        std::size_t p = 0;
        for (;;) {
            const std::size_t sizeEnd = rest.find("\r\n", p);
            if (sizeEnd == std::string::npos) break;
            const std::size_t size = std::stoul(rest.substr(p, sizeEnd - p), nullptr, 16);
            if (size == 0) {
                reply.complete = true;
                break;
            }
            // A chunk counts only once its data and closing line break are in. For
            // "5\r\nhello\r\n0\r\n\r\n" sizeEnd is 1, so 1 + 2 + 5 + 2 = 10 bytes are needed; p
            // moves to 10, where the size 0 completes the body.
            if (rest.size() < sizeEnd + 2 + size + 2) break;
            reply.body += rest.substr(sizeEnd + 2, size);
            p = sizeEnd + 2 + size + 2;
        }
    } else if (cl) {
        const std::size_t length = std::stoul(*cl);
        reply.body = rest.substr(0, length);
        reply.complete = rest.size() >= length;
    } else {
        // Without a length or chunks the close of the connection is the only end mark, so the body
        // stays incomplete while the connection is open.
        reply.body = rest;
        reply.complete = ended;
    }
    return reply;
}

HttpClient::HttpClient(int port, const std::string& bindAddress, bool tls) : port_(port) {
    ignoreBrokenPipes();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!bindAddress.empty()) {
        // Port 0 lets the kernel choose the source port; only the address is fixed. The bind has
        // to come before connect, which would otherwise pick the source address itself.
        auto local = loopbackAddress(bindAddress, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("cannot bind " + bindAddress);
    }
    auto remote = loopbackAddress("127.0.0.1", port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    if (tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        // Without verification the client accepts self-signed certificates such as those of
        // writeSelfSignedCertificate.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd_);
        ctx_ = ctx;
        ssl_ = ssl;
        if (SSL_connect(ssl) != 1) throw std::runtime_error("TLS handshake failed");
    }
}

HttpClient::~HttpClient() {
    // SSL_set_fd leaves the descriptor with its caller, so freeing the SSL object does not close
    // the socket; that is done separately at the end.
    if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    if (fd_ >= 0) ::close(fd_);
}

void HttpClient::send(const std::string& bytes) {
    std::size_t sent = 0;
    // A write may take only part of the bytes: if 600 of 1000 go out, the next round sends the
    // remaining 400 from offset 600.
    while (sent < bytes.size()) {
        ssize_t n = ssl_ ? SSL_write(static_cast<SSL*>(ssl_), bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                         : ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

// Appends at most one read to received_. False means that the time is up or the connection has
// ended, and ended_ tells which; once set it stays set, so later calls return at once.
bool HttpClient::readSome(steady_clock::time_point deadline) {
    if (ended_) return false;
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return false;
        // OpenSSL may hold decrypted bytes that have already left the socket. poll would not
        // report them and could wait out the deadline, so they are read without polling.
        if (!(ssl_ && SSL_pending(static_cast<SSL*>(ssl_)) > 0)) {
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the remaining time is
            // worked out again.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        }
        char buffer[65536];
        ssize_t n = ssl_ ? SSL_read(static_cast<SSL*>(ssl_), buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            received_.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        ended_ = true;
        return false;
    }
}

// Meant for one outstanding request at a time, because everything received so far counts as used
// once a reply is returned. When time runs out the partial reply is returned with complete false,
// not an exception.
HttpReply HttpClient::readReply(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    // Where an answer of known length ends, once its head is in: a large answer is then parsed
    // once, not again at each of its thousands of reads.
    std::optional<std::size_t> whole;
    for (;;) {
        if (whole && received_.size() < *whole && !ended_) {
            if (readSome(deadline)) continue;
        }
        HttpReply reply = parseHttpReply(received_.substr(consumed_), ended_);
        if (!whole && reply.status != 0) {
            const auto length = reply.header("Content-Length");
            const auto coding = reply.header("Transfer-Encoding");
            // An absolute position in received_: with consumed_ 0, the head ending at 96 and a
            // length of 50 it is 96 + 4 + 50 = 150. Chunked answers have no such position and are
            // parsed again after each read.
            if (length && !coding) whole = consumed_ + headEnd(received_.substr(consumed_)) + 4 + std::stoul(*length);
        }
        if (reply.complete || ended_) {
            // What the reply took, so a following reply on the connection starts after it.
            consumed_ = received_.size();
            return reply;
        }
        if (!readSome(deadline)) {
            HttpReply last = parseHttpReply(received_.substr(consumed_), ended_);
            consumed_ = received_.size();
            return last;
        }
    }
}

bool HttpClient::readUntil(const std::string& marker, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    // The search restarts at consumed_ each time, so a marker split between two reads is still
    // found. consumed_ does not move, and a later readReply sees the same bytes.
    while (received_.find(marker, consumed_) == std::string::npos)
        if (!readSome(deadline)) return false;
    return true;
}

bool HttpClient::seesClose(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    // Bytes that arrive while waiting are kept in received_. The loop ends on the deadline as well
    // as on the close, so the result comes from ended_.
    while (readSome(deadline)) {
    }
    return ended_;
}

HttpReply HttpClient::exchange(const std::string& method, const std::string& target, const Headers& headers,
                               const std::string& body, milliseconds timeout) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    bool host = false;
    for (const auto& [k, v] : headers) {
        text += k + ": " + v + "\r\n";
        if (lower(k) == "host") host = true;
    }
    // A Host given by the caller, in any letter case, replaces the default one, so a request can
    // name a different host.
    if (!host) text += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    // A POST states its length even when the body is empty, as "Content-Length: 0".
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    send(text);
    return readReply(timeout);
}

HttpReply httpGet(int port, const std::string& target, const Headers& headers, const std::string& from, bool tls) {
    HttpClient client(port, from, tls);
    Headers h = headers;
    // Asking for the close lets an answer without a length end too, since the end of the
    // connection completes it.
    h.emplace_back("Connection", "close");
    return client.exchange("GET", target, h);
}

HttpReply httpPost(int port, const std::string& target, const std::string& body, const Headers& headers,
                   const std::string& from, bool tls) {
    HttpClient client(port, from, tls);
    Headers h = headers;
    h.emplace_back("Connection", "close");
    return client.exchange("POST", target, h, body);
}

ScriptedUpstream::ScriptedUpstream(std::optional<Tls> tls) {
    ignoreBrokenPipes();
    if (tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("ScriptedUpstream cannot load its certificate");
        tlsContext_ = ctx;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopbackAddress("127.0.0.1", 0);
    socklen_t length = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw std::runtime_error("ScriptedUpstream cannot listen");
    port_ = ntohs(a.sin_port);
    // The default answer is set before the thread starts, so even the first connection finds a
    // script. Clients can already connect at this point, as the kernel queues them from listen()
    // on.
    answerJson(Json{{"Request", "probe"}, {"Status", "ok"}});
    thread_ = std::thread([this] { serve(); });
}

ScriptedUpstream::~ScriptedUpstream() {
    {
        // Each place where serve() can block is released: the shutdowns end a pending read or
        // write, the notification ends a pause, and shutting down the listening socket ends
        // accept4.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        changed_.notify_all();
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    // The join comes before the close, so the thread cannot be using a descriptor number that has
    // been given out again.
    thread_.join();
    ::close(listenFd_);
    if (tlsContext_) SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

// serve() copies the script when it accepts a connection, so a change applies to later connections
// and not to one already being answered.
void ScriptedUpstream::script(std::vector<Piece> pieces) {
    std::lock_guard lock(mutex_);
    script_ = std::move(pieces);
}

void ScriptedUpstream::answerJson(const Json& body, int status, const Headers& extra) {
    std::string head = "HTTP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\n";
    head += "Content-type: application/json\r\n";
    for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
    // The answer carries no Content-Length unless `extra` has one, so its body ends when serve()
    // closes the connection.
    script({Piece{head + "\r\n" + toJsonText(body), milliseconds(0)}});
}

std::vector<std::string> ScriptedUpstream::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string ScriptedUpstream::lastBody() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return "";
    const auto end = headEnd(requests_.back());
    return end == std::string::npos ? "" : requests_.back().substr(end + 4);
}

std::optional<std::string> ScriptedUpstream::lastHeader(const std::string& name) const {
    std::string last;
    {
        std::lock_guard lock(mutex_);
        if (requests_.empty()) return std::nullopt;
        // Copied so that the parsing below runs without the lock.
        last = requests_.back();
    }
    const auto end = headEnd(last);
    std::size_t pos = last.find("\r\n") + 2;
    while (pos < end) {
        const std::size_t next = last.find("\r\n", pos);
        const std::string line = last.substr(pos, next - pos);
        const auto colon = line.find(':');
        if (lower(line.substr(0, colon)) == lower(name)) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
        pos = next + 2;
    }
    return std::nullopt;
}

// `count` is the total since construction, not the number of new requests; if it has been reached
// already the call returns at once.
bool ScriptedUpstream::waitRequests(std::size_t count, milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void ScriptedUpstream::serve() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::vector<Piece> pieces;
        {
            std::lock_guard lock(mutex_);
            // Checked under the lock that the destructor takes: a connection is either in open_ in
            // time to be shut down there, or refused here.
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_.push_back(fd);
            pieces = script_;
        }
        SSL* ssl = nullptr;
        if (tlsContext_) {
            ssl = SSL_new(static_cast<SSL_CTX*>(tlsContext_));
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                std::lock_guard lock(mutex_);
                std::erase(open_, fd);
                ::close(fd);
                continue;
            }
        }
        auto receive = [&](char* into, std::size_t size) -> ssize_t {
            return ssl ? SSL_read(ssl, into, static_cast<int>(size)) : ::recv(fd, into, size, 0);
        };
        auto transmit = [&](const std::string& bytes) {
            if (ssl)
                SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
            else
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        };
        // The request: its head, then as many bytes as its Content-Length says.
        std::string request;
        char buffer[65536];
        std::size_t wanted = std::string::npos;
        while (wanted == std::string::npos || request.size() < wanted) {
            ssize_t n = receive(buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
            const auto end = headEnd(request);
            if (end != std::string::npos && wanted == std::string::npos) {
                const std::string head = lower(request.substr(0, end));
                const auto cl = head.find("content-length:");
                // The head is lower case here, so any spelling of the name is found; 15 is the
                // length of "content-length:". With the head ending at 60 and a length of 12,
                // wanted is 60 + 4 + 12 = 76.
                wanted = end + 4 + (cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 15)));
            }
        }
        {
            std::lock_guard lock(mutex_);
            // A request cut short by the peer is recorded as far as it came, even when empty, and
            // counts for waitRequests.
            requests_.push_back(request);
            changed_.notify_all();
        }
        bool stopped = false;
        for (const auto& piece : pieces) {
            std::unique_lock lock(mutex_);
            // Waiting on the condition instead of sleeping lets the destructor cut a long pause
            // short. The lock is released before sending, so the test can read the requests
            // meanwhile.
            if (changed_.wait_for(lock, piece.pauseBefore, [&] { return stopping_; })) {
                stopped = true;
                break;
            }
            lock.unlock();
            transmit(piece.bytes);
        }
        if (pieces.empty() && !stopped) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_; });
        }
        {
            std::lock_guard lock(mutex_);
            // Removed before the descriptor is closed, so the destructor cannot shut down an
            // unrelated one that has received the same number.
            std::erase(open_, fd);
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
}

// Creates the missing directories of the certificate file only; the key file's directory has to
// exist or be the same one.
void writeSelfSignedCertificate(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                                const std::string& commonName) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until 30 days ahead (3600 * 24 * 30 = 2592000 seconds).
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // Issuer and subject are the same name, which makes the certificate self-signed. Signing comes
    // last because the signature covers all the fields set before it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    std::filesystem::create_directories(certFile.parent_path());
    FILE* c = std::fopen(certFile.c_str(), "w");
    PEM_write_X509(c, cert);
    std::fclose(c);
    FILE* k = std::fopen(keyFile.c_str(), "w");
    // No cipher and no password: the key is written unencrypted, so it loads without a prompt.
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
}

Json pageDataOf(const std::string& html) {
    // The marker includes the closing bracket, so id has to be the last attribute of the tag,
    // written exactly like this.
    const std::string marker = "id=\"page-data\">";
    const auto start = html.find(marker);
    if (start == std::string::npos) throw std::runtime_error("the page has no page data");
    const auto end = html.find("</script>", start);
    return parseJson(html.substr(start + marker.size(), end - start - marker.size()));
}

Headers cookieParts(const std::string& setCookie) {
    Headers parts;
    std::size_t pos = 0;
    // For "token=abc; HttpOnly" (19 characters) the parts start at 0 and 10, and pos then becomes
    // 20 and ends the loop. Empty parts, as after a trailing semicolon, are dropped.
    while (pos <= setCookie.size()) {
        std::size_t semi = setCookie.find(';', pos);
        if (semi == std::string::npos) semi = setCookie.size();
        std::string part = setCookie.substr(pos, semi - pos);
        while (!part.empty() && part.front() == ' ') part.erase(0, 1);
        const auto eq = part.find('=');
        // Only the first "=" splits, so "token=ab==" keeps the value "ab==".
        if (!part.empty()) parts.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
        pos = semi + 1;
    }
    return parts;
}

}  // namespace tavrix::test
