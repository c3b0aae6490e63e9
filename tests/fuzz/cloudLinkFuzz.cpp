// The cloud link's socket loop over TLS on a socket pair: the cloud side writes the input's
// records (messages cut, run together or split inside a "#9,6,<n>;" payload), then closes; the
// loop reads them as the link does and hands them to a session with one played meter. The input
// is a choice byte, the cloud's records (separated by 0x1e), the byte 0x1d, then the meter's
// answers. The loop must end when the cloud closes, report the link as lost, and leave the
// meter's link free.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "MeterOperations.h"
#include "PlayedLink.h"
#include "SelfSignedCertificate.h"
#include "network/ConnectionManager.h"
#include "network/KelvoraConnection.h"

namespace {

using namespace tavrix;
namespace fs = std::filesystem;

constexpr char groupSeparator = '\x1d';

// The TLS contexts of both sides, made once: the cloud's certificate is made for the harness,
// and the link's side does not verify it (verification is the connection manager's, not the
// loop's).
struct Contexts {
    Contexts() {
        // As in the service: a write to a cloud that has gone fails instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        const fs::path folder = fuzz::freshFolder("cloud-tls");
        const fs::path key = folder / "cloud.key", cert = folder / "cloud.crt";
        fuzz::makeSelfSignedCertificate(key, cert, "cloud.invalid");
        cloud = SSL_CTX_new(TLS_server_method());
        FUZZ_CHECK(cloud && SSL_CTX_use_certificate_chain_file(cloud, cert.c_str()) == 1 &&
                   SSL_CTX_use_PrivateKey_file(cloud, key.c_str(), SSL_FILETYPE_PEM) == 1);
        link = SSL_CTX_new(TLS_client_method());
        FUZZ_CHECK(link);
        SSL_CTX_set_verify(link, SSL_VERIFY_NONE, nullptr);
    }
    SSL_CTX* cloud = nullptr;
    SSL_CTX* link = nullptr;
};

// No side waits on the other for long: a stuck exchange ends the loop by a time-out, not a hang.
void boundWaits(int fd) {
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The cloud's side: the records, a TLS close, then whatever the link still sends until it closes.
void playCloud(SSL_CTX* context, int fd, std::string_view records, bool closeCleanly) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        fuzz::FuzzInput pieces(reinterpret_cast<const std::uint8_t*>(records.data()), records.size());
        while (!pieces.empty()) {
            const std::string_view record = pieces.piece();
            if (record.empty()) continue;
            if (SSL_write(ssl, record.data(), static_cast<int>(record.size())) <= 0) break;
        }
        if (closeCleanly) SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
        }
    }
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
}

const char* const meterTypes[] = {"677", "679", "612", "614", "683"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    static Contexts contexts;
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    const unsigned char choice = whole.empty() ? 0 : static_cast<unsigned char>(whole.front());
    const std::string_view rest = whole.substr(whole.empty() ? 0 : 1);
    const auto cut = rest.find(groupSeparator);
    const std::string_view records = rest.substr(0, cut);
    const std::string_view answers = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    boundWaits(fds[0]);
    boundWaits(fds[1]);
    std::thread cloud(playCloud, contexts.cloud, fds[1], records, (choice & 0x20) == 0);

    fuzz::FuzzInput meterInput(reinterpret_cast<const std::uint8_t*>(answers.data()), answers.size());
    auto link = std::make_shared<fuzz::PlayedLink>(meterInput);
    SSL* ssl = SSL_new(contexts.link);
    SSL_set_fd(ssl, fds[0]);
    const bool linked = SSL_connect(ssl) == 1;
    ERR_clear_error();
    {
        // The socket owns the descriptor and the TLS state from here on.
        auto manager = std::make_shared<ConnectionManager>(nullptr, "cloud.invalid", 0);
        manager->sock = std::make_shared<TlsCloudSocket>(fds[0], ssl);
        manager->isConnected = true;
        if (linked) {
            auto meter = std::make_shared<connectionHelper>(link, nullptr, fuzz::playedTiming());
            CloudIdentity identity{(choice & 0x80) ? "U77" : "", "linux", "2.1.0",
                                   (choice & 0x40) ? "0123456789abcdefghijklmno" : ""};
            KelvoraHandler handler(meter, "12345", meterTypes[(choice & 0x1f) % std::size(meterTypes)], identity);
            dataLoop(*manager, handler);
            // The cloud has gone: the loop says so, so that the manager links again.
            FUZZ_CHECK(!manager->isConnected);
            FUZZ_CHECK(!link->held());
        }
        manager->sock.reset();
    }
    cloud.join();
    return 0;
}
