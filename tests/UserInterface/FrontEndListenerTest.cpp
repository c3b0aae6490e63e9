// The one listener of the three front ends: its TLS choice, its port search and its start-up
// line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <system_error>

#include "UserInterface/core/FrontEndListener.h"
#include "support/TestFolder.h"
#include "support/WebTestPeers.h"

namespace tavrix {
namespace {

// A port taken by a listening socket of the test's own (from 3000 up, where the search goes).
struct TakenPort {
    // Tries each port from 3000 to 3999 on the same socket and stops at the first that binds and
    // listens, so port then names the one held. If 3000 is in use and 3001 is free, port is 3001.
    TakenPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        for (port = 3000; port < 4000; ++port) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) return;
        }
    }
    ~TakenPort() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

TEST(FrontEndListener, TlsWhenBothFilesArePortSearchWhenAskedAndOneStartLine) {
    test::TestFolder folder;
    const auto cert = folder.path() / "cert.pem";
    const auto key = folder.path() / "key.pem";
    TakenPort taken;
    ASSERT_GT(taken.port, 0);
    struct Case {
        const char* what;
        bool certificate, key, search;
        // What is expected: tls is compared only in rows where bound is true, since the others end
        // at the throw.
        bool tls, bound;
    };
    const Case cases[] = {
        {"no files", false, false, false, false, false},
        {"a certificate alone", true, false, false, false, false},
        {"both files", true, true, false, true, false},
        {"no files, searching", false, false, true, false, true},
        {"both files, searching", true, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one folder, so the files of the case before must go first.
        std::filesystem::remove(cert);
        std::filesystem::remove(key);
        // The helper is given both paths, so a case that wants one file has the other removed
        // afterwards.
        if (c.certificate || c.key) test::writeSelfSignedCertificate(cert, key);
        if (!c.key) std::filesystem::remove(key);
        if (!c.certificate) std::filesystem::remove(cert);
        std::ostringstream out;
        ListenSpec spec;
        spec.address = "127.0.0.1";
        spec.port = taken.port;
        spec.searchWhenTaken = c.search;
        spec.certificateFile = cert;
        spec.keyFile = key;
        spec.out = &out;
        // The text carries both the TLS choice and the port found, so the output shows what
        // bindListener passed in.
        spec.startLine = [](bool tls, int port) { return std::string(tls ? "tls " : "plain ") + std::to_string(port); };
        if (!c.bound) {
            // The port is taken and no search is asked: the bind fails and says nothing.
            EXPECT_THROW(bindListener(spec), std::system_error);
            EXPECT_EQ(out.str(), "");
            continue;
        }
        BoundListener bound = bindListener(spec);
        EXPECT_NE(bound.port, taken.port);
        // The search goes upward: with 3000 taken, the result is 3001 or later.
        EXPECT_GT(bound.port, taken.port);
        EXPECT_EQ(bound.tls != nullptr, c.tls);
        // The callback returns no line end, so bindListener has to add it. Matching it also keeps
        // port 3001 from passing as the start of 30010.
        EXPECT_NE(out.str().find(std::string(c.tls ? "tls " : "plain ") + std::to_string(bound.port) + "\n"),
                  std::string::npos)
            << out.str();
        // It listens: a client connects.
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(bound.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the connection from the listen queue, so no accept or TLS handshake
        // is needed here.
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(client);
        ::close(bound.fd);
    }
    // Port 0: one that the system picks.
    ListenSpec any;
    // The port, output stream and start line keep their defaults, so binding must work without
    // them being set.
    any.address = "127.0.0.1";
    any.certificateFile = folder.path() / "none.pem";
    BoundListener bound = bindListener(any);
    // The port reported must be the one really bound, not the 0 asked for.
    EXPECT_GT(bound.port, 0);
    ::close(bound.fd);
}

}  // namespace
}  // namespace tavrix
