// The listeners' TLS side and the web login: the request port and the web interface of this
// process on loopback, both serving HTTPS with a certificate made for them; the web interface
// relays POST / over TLS to that request port, whose table holds "login" (password
// "Secret12"), "logout" and the echo action. The input's first byte chooses the listener, and
// whether the client completes a TLS handshake and sends the rest inside it or sends the rest as
// it is (a handshake of the fuzzer's own); "@TOKEN@" in the rest becomes a session token valid
// for this input, so that cookies and requests can carry a live session. Whatever comes, a
// listener answers with an HTTP status line or closes within its time-outs, the web interface
// lets no marked file out, and no session cookie is set unless the input holds the password.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "EchoAction.h"
#include "FuzzInput.h"
#include "LoopbackExchange.h"
#include "SelfSignedCertificate.h"
#include "UserInterface/requestPort/ClientCommunication.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/TokenManager.h"
#include "WebSite.h"
#include "support/requestActions/FakePasswordHelper.h"
#include "requestActions/login.h"
#include "requestActions/logout.h"

namespace {

using namespace tavrix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string password = "Secret12";
const std::string tokenMark = "@TOKEN@";

// The wall clock of the sessions and of the login throttle: two minutes on per input, so that
// no block of an address and no token outlives the inputs of a day's worth of clock.
std::atomic<double> wallClock{1.7e9};
double now() { return wallClock.load(); }

struct Listeners {
    Listeners() {
        // As in the service: a write to a client that has gone fails instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        loginAction::setThrottleClock(now);
        // The request port takes its certificate from the working folder when it starts.
        const fs::path folder = fuzz::freshFolder("tls-port");
        fs::create_directories(folder / "certificates");
        fuzz::makeSelfSignedCertificate(folder / "certificates/key.pem", folder / "certificates/cert.pem", "localhost");
        ClientCommunication::Limits limits;
        limits.ioTimeout = 2s;
        limits.headerTimeout = 2s;
        limits.bodyTimeout = 2s;
        limits.firstIdle = 2s;
        limits.keepAliveIdle = 2s;
        limits.closeWait = 200ms;
        requestPort = std::make_unique<ClientCommunication>(0, interpreter, limits);
        const fs::path before = fs::current_path();
        fs::current_path(folder);
        requestPort->start();
        fs::current_path(before);
        for (int i = 0; i < 500 && !requestPort->isListening(); ++i) std::this_thread::sleep_for(10ms);
        FUZZ_CHECK(requestPort->isListening());
        const int port = requestPort->port();
        webPort = fuzz::webServerPort([port] { return port; }, tokens, folder / "certificates");
        client = SSL_CTX_new(TLS_client_method());
        FUZZ_CHECK(client != nullptr);
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    }

    TokenManager tokens{now};
    InterpretInterface interpreter{[this] {
                                       return InterpretInterface::ActionList{
                                           std::make_shared<loginAction>(std::make_shared<FakePasswordHelper>(password),
                                                                         tokens),
                                           std::make_shared<logoutAction>(tokens),
                                           std::make_shared<fuzz::EchoParams>()};
                                   },
                                   tokens};
    std::unique_ptr<ClientCommunication> requestPort;
    int webPort = 0;
    SSL_CTX* client = nullptr;
};

// Sends `bytes` inside TLS, closes its side of the TLS session and reads until the server
// closes; what it read. No answer, no close within `within`: the harness fails.
std::string tlsExchange(SSL_CTX* context, int port, const std::string& bytes, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    const int fd = fuzz::connectLoopback(port);
    // Each blocking step waits at most a short while; the deadline bounds the whole exchange.
    timeval step{0, 200 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    std::string received;
    const auto retry = [&](int result) {
        const int error = SSL_get_error(ssl, result);
        const bool again = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        if (again) FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);  // the server neither answered nor closed
        return again;
    };
    int result;
    while ((result = SSL_connect(ssl)) != 1 && retry(result)) {
    }
    if (result == 1) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (!retry(n)) {
                break;
            }
        }
        SSL_shutdown(ssl);
        char buffer[4096];
        for (;;) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
            } else if (!retry(n)) {
                break;
            }
        }
    }
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
    return received;
}

// A "token" cookie with a value (not the one that drops the cookie).
bool setsSession(const std::string& answer) {
    const std::string header = "Set-Cookie: token=";
    for (auto at = answer.find(header); at != std::string::npos; at = answer.find(header, at + 1)) {
        const std::size_t value = at + header.size();
        if (value < answer.size() && answer[value] != ';' && answer[value] != '\r') return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    static Listeners listeners;
    wallClock = wallClock.load() + 120.0;
    fuzz::FuzzInput input(data, size);
    const unsigned char choice = input.byte();
    std::string bytes(input.rest());
    if (bytes.find(tokenMark) != std::string::npos) {
        const std::string token = listeners.tokens.generate_token();
        for (auto at = bytes.find(tokenMark); at != std::string::npos; at = bytes.find(tokenMark, at + token.size()))
            bytes.replace(at, tokenMark.size(), token);
    }
    const bool web = (choice & 1) != 0;
    const int port = web ? listeners.webPort : listeners.requestPort->port();
    if (choice & 2) {
        // Not TLS at all, or a handshake of the input's own: the listener ends it in time.
        fuzz::exchange(port, bytes);
        return 0;
    }
    const std::string answer = tlsExchange(listeners.client, port, bytes, 10s);
    FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1."));
    if (web && bytes.find(fuzz::webSite().mark) == std::string::npos)
        FUZZ_CHECK(answer.find(fuzz::webSite().mark) == std::string::npos);
    if (bytes.find(password) == std::string::npos) FUZZ_CHECK(!setsSession(answer));
    return 0;
}
