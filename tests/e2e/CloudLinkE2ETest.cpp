// The cloud link on the built service: a simulated meter dials in, and a loopback TLS peer
// with a test CA plays the cloud service on port 8006.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"
#include "support/TestCertificates.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::ServiceProcess;
using test::SimulatedMeter;

const std::string challengeKey = "0123456789abcdefghijklmno";

// One TLS connection accepted by the peer.
class PeerLink {
public:
    PeerLink(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~PeerLink() {
        SSL_free(ssl_);
        ::close(fd_);
    }
    // For a link the service may already have closed: the outcome does not matter.
    void trySend(const std::string& bytes) { SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())); }
    void send(const std::string& bytes) { ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size())); }
    // What arrives within `timeout`: until `want` bytes have come, when given, else until the
    // service has been quiet for a moment after its first bytes. "" on end.
    std::string receive(std::chrono::milliseconds timeout, std::size_t want = 0) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto lastData = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline && (want == 0 || got.size() < want)) {
            if (want == 0 && !got.empty() && std::chrono::steady_clock::now() - lastData > 300ms) break;
            if (SSL_pending(ssl_) == 0) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
            }
            lastData = std::chrono::steady_clock::now();
            char buffer[65536];
            int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0) {
                ended = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True when the service ends the connection within `timeout`.
    bool endsWithin(std::chrono::milliseconds timeout) {
        receive(timeout);
        return ended;
    }
    bool ended = false;

private:
    int fd_;
    SSL* ssl_;
};

// The cloud service: TLS on 127.0.0.1:8006 with a certificate of the test CA.
class CloudPeer {
public:
    CloudPeer(const test::TestCertificates& certs, const std::string& certName) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, certs.cert(certName).c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, certs.key(certName).c_str(), SSL_FILETYPE_PEM);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8006);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The cloud's port is fixed: tests that play the cloud take turns.
        bool bound = eventually([&] { return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }, 180s, 50ms);
        if (!bound) throw std::runtime_error("port 8006 stays taken");
        ::listen(fd_, 8);
    }
    ~CloudPeer() {
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    // The next connection whose handshake succeeds within `timeout`, or null.
    std::unique_ptr<PeerLink> accept(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            timeval tv{10, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) return std::make_unique<PeerLink>(c, ssl);
            ++failedHandshakes;
            SSL_free(ssl);
            ::close(c);
        }
        return nullptr;
    }
    int failedHandshakes = 0;

private:
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
};

std::string md5Upper(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", digest[i]);
        hex += two;
    }
    return hex;
}

class CloudLink : public ::testing::Test {
protected:
    void SetUp() override { certs.server("cloud", "localhost"); }
    // `retry`: the first and the largest wait after a failed or short link, in seconds;
    // `timeout`: the link's read time-out in seconds.
    void startService(const std::string& retry = "1,1", const std::string& timeout = "45") {
        ServiceProcess::Options options;
        dialInPort = test::freeTcpPort();
        options.settings = Json{{"deviceTcpServer", true}, {"deviceTcpPort", dialInPort}, {"kelvora", true}};
        options.environment = {{"TAVRIX_KELVORA_HOST", "localhost"},
                               {"TAVRIX_KELVORA_CA_FILE", certs.ca().string()},
                               {"TAVRIX_KELVORA_KEY", challengeKey},
                               {"TAVRIX_KELVORA_RETRY", retry},
                               {"TAVRIX_KELVORA_TIMEOUT", timeout}};
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        service->start();
    }
    SimulatedMeter& dialIn() {
        test::SimulatedMeterSettings s;
        s.type = "677";
        s.serial = "12345";
        meter = std::make_unique<SimulatedMeter>(s);
        meter->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
        return *meter;
    }
    void TearDown() override {
        meter.reset();
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }
    // Sends one message and returns what comes back (at least `want` bytes when given).
    std::string exchange(PeerLink& link, const std::string& message, std::size_t want = 0) {
        link.send(message);
        return link.receive(10s, want);
    }

    test::TestCertificates certs;
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<SimulatedMeter> meter;
    int dialInPort = 0;
};

TEST_F(CloudLink, FramesRepliesAnswersLocallyAndPassesPayloads) {
    CloudPeer peer(certs, "cloud");
    startService();
    dialIn();
    auto link = peer.accept(30s);
    ASSERT_TRUE(link) << service->log();

    // A text reply: ">", the two identifier bytes, the meter's answer.
    std::string reply = exchange(*link, "QAB#7,NS;");
    EXPECT_EQ(reply.substr(0, 9), ">AB#7,NS,") << reply;
    EXPECT_EQ(reply.back(), ';');

    // Two commands: the first framed, the second as it is; a prefix of one character frames
    // without identifier bytes.
    reply = exchange(*link, "Q#7,NS;#7,UN;");
    EXPECT_EQ(reply.substr(0, 7), ">#7,NS,");
    EXPECT_NE(reply.find(";#7,UN,"), std::string::npos) << reply;

    // The setup read is binary: "<", identifier, 32-bit little-endian length, the bytes.
    reply = exchange(*link, "QAB#4,4;", 7);
    if (reply.front() == '<') {
        ASSERT_GE(reply.size(), 7u);
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(reply[3 + i])) << (8 * i);
        if (reply.size() < 7u + n) reply += link->receive(5s, 7u + n - reply.size());
        EXPECT_EQ(reply.size(), 7u + n);
        EXPECT_EQ(reply.substr(1, 2), "AB");
    } else {
        EXPECT_EQ(reply.front(), '>') << "a binary reply ending in ';' goes in a text frame";
    }

    // Local answers: the challenge digest over key, serial and challenge; the identity.
    reply = exchange(*link, "QAB#7,MD,x1y2;");
    EXPECT_EQ(reply, ">AB#7,MD," + md5Upper(challengeKey + "12345" + "x1y2") + ";");
    reply = exchange(*link, "QAB#7,SN,0;");
    const std::string version = test::readFile(service->folder() / "assets" / "version");
    EXPECT_EQ(reply.rfind(">AB#7,SN,tavrix_linux,0,", 0), 0u) << reply;
    EXPECT_EQ(exchange(*link, "QAB#7,SN,A;"), ">AB#7,SN,A,,;");
    EXPECT_EQ(exchange(*link, "QAB#7,SN,F;"), ">AB#7,SN,OK;");
    // A meter refusal of "#7,GP;" is replaced by the fixed answer.
    EXPECT_EQ(exchange(*link, "QAB#7,GP;"), ">AB#7,GP,-1,0,0,0,0,0,0,0,0,0,0,-,0,0,0,0,-,0,0,0;");

    // "#9,6,": the announced payload comes after the message and reaches the meter whole.
    link->send("QAB#9,6,12;");
    std::this_thread::sleep_for(100ms);
    reply = exchange(*link, "payload#7,MD");
    EXPECT_TRUE(meter->waitForCommand("#9,6,12;", 5s));
    EXPECT_NE(service->log().find("#9,6,12;payload#7,MD"), std::string::npos) << "sent with its payload";
    EXPECT_EQ(reply.rfind(">AB#9", 0), 0u) << "no local answer for a payload: " << reply;
    EXPECT_EQ(service->log().find(challengeKey), std::string::npos) << "the key is never logged";
}

TEST_F(CloudLink, RefusedCommandsRelinkAndAGoneMeterEndsTheLink) {
    CloudPeer peer(certs, "cloud");
    startService();
    dialIn();
    auto link = peer.accept(30s);
    ASSERT_TRUE(link) << service->log();

    const std::vector<std::string> refused{"QAB#7,NS;#7,UN;garbage", "QAB#7,N\x01S;", "QAB#7,NS", "QAB#4,4,0x10,5;",
                                           "QAB#9,6,99999999999;", "QAB#9,6,-1;", "no command at all"};
    for (const auto& message : refused) {
        SCOPED_TRACE(message);
        meter->clearCommands();
        link->send(message);
        EXPECT_TRUE(link->endsWithin(5s)) << "the link is dropped";
        EXPECT_EQ(meter->commandCount("#7,N"), 0u) << "nothing reaches the meter";
        EXPECT_EQ(meter->commandCount("#4,4,"), 0u);
        link = peer.accept(10s);
        ASSERT_TRUE(link) << "and made anew";
    }

    // The peer closing the link: a new one at once.
    link.reset();
    link = peer.accept(5s);
    ASSERT_TRUE(link);
    EXPECT_EQ(exchange(*link, "QAB#7,SN,F;"), ">AB#7,SN,OK;");

    // The meter goes: the link ends within a second or two and is not made again.
    auto lostLines = [&] {
        std::size_t count = 0;
        const std::string log = service->log();
        for (auto at = log.find("Connection lost, will attempt"); at != std::string::npos;
             at = log.find("Connection lost, will attempt", at + 1))
            ++count;
        return count;
    };
    const std::size_t lostBefore = lostLines();
    meter->stop();
    EXPECT_TRUE(link->endsWithin(5s));
    EXPECT_FALSE(peer.accept(3s));
    EXPECT_EQ(lostLines(), lostBefore) << "no lost-link line for a link that was closed";
}

TEST_F(CloudLink, APayloadCutByAPauseReachesNothingAndRelinksOnce) {
    std::signal(SIGPIPE, SIG_IGN);  // the rest may go to a link the service has closed
    CloudPeer peer(certs, "cloud");
    startService("1,1", "2");
    dialIn();
    auto link = peer.accept(30s);
    ASSERT_TRUE(link) << service->log();
    ASSERT_EQ(exchange(*link, "QAB#7,SN,F;"), ">AB#7,SN,OK;");
    meter->clearCommands();

    // The announced 20 bytes stop coming for longer than the link's read time-out.
    link->send("PAB#9,6,20;");
    EXPECT_TRUE(link->endsWithin(20s)) << "a payload that stops coming ends the link";
    link->trySend("xxxxxxxxxxxx#7,SN,F;");
    auto relinked = peer.accept(20s);
    ASSERT_TRUE(relinked) << service->log();
    EXPECT_EQ(meter->commandCount("#9,6"), 0u) << "nothing of the cut message reaches the meter";
    EXPECT_EQ(meter->commandCount("#7,SN"), 0u) << "its rest is never taken for a new message";
    EXPECT_NE(service->log().find("the payload did not come whole"), std::string::npos) << service->log();

    // One relink: the new link stays while idle, past several read time-outs.
    EXPECT_FALSE(peer.accept(5s)) << "no second relink";
    EXPECT_FALSE(relinked->endsWithin(100ms));
    EXPECT_EQ(exchange(*relinked, "QAB#7,SN,F;"), ">AB#7,SN,OK;");
}

TEST_F(CloudLink, APeerThatClosesAtOnceIsRetriedAfterTheBackOff) {
    CloudPeer peer(certs, "cloud");
    startService("1,4");
    dialIn();
    std::vector<std::chrono::steady_clock::time_point> linked;
    for (int i = 0; i < 4; ++i) {
        auto link = peer.accept(30s);
        ASSERT_TRUE(link) << service->log();
        linked.push_back(std::chrono::steady_clock::now());
        // closed at once when `link` goes
    }
    // The waits double from 1 s up to 4 s: 1, 2, 4 s at least between the handshakes.
    const std::vector<std::chrono::milliseconds> least{900ms, 1900ms, 3900ms};
    for (std::size_t i = 0; i < least.size(); ++i)
        EXPECT_GE(linked[i + 1] - linked[i], least[i]) << "link " << i + 1 << "\n" << service->log();
}

TEST_F(CloudLink, ACertificateForAnotherNameIsRefused) {
    certs.server("other", "other.example");
    CloudPeer peer(certs, "other");
    startService();
    dialIn();
    EXPECT_FALSE(peer.accept(8s));
    EXPECT_TRUE(eventually([&] { return service->log().find("SSL connection failed:") != std::string::npos; }, 10s))
        << service->log();
}

}  // namespace
}  // namespace tavrix
