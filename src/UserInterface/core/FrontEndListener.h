#pragma once
// The listening socket of every front end (the request port, the web interface, the WebSocket
// server): its TLS choice, its bind and port search and its start-up line, written once.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace tavrix {

// Where every listener finds its certificate and key; with both files there it speaks TLS.
// Relative paths are taken from the working directory.
inline constexpr const char* frontEndCertificateFile = "certificates/cert.pem";
inline constexpr const char* frontEndKeyFile = "certificates/key.pem";

struct ListenSpec {
    std::string address = "0.0.0.0";
    int port = 0;  // 0: one that the system picks
    // A port that is taken: the next free one from 3000 up (from the port itself up when that
    // is 3000 or more), as the search of get_available_port goes; otherwise the bind fails.
    bool searchWhenTaken = false;
    std::filesystem::path certificateFile = frontEndCertificateFile;
    std::filesystem::path keyFile = frontEndKeyFile;
    // The start-up line, printed and logged once the socket listens (whoever reads the port
    // from it may connect at once): of whether it speaks TLS and its port.
    std::function<std::string(bool tls, int port)> startLine;
    std::ostream* out = nullptr;  // the console; none: standard output
};

struct BoundListener {
    int fd = -1;  // bound and listening, non-blocking; the caller's to close
    int port = 0;
    std::shared_ptr<boost::asio::ssl::context> tls;  // none: plain TCP
};

// Whether the listeners speak TLS now: both files exist.
bool certificatesPresent(const std::filesystem::path& certificateFile, const std::filesystem::path& keyFile);

// Loads the TLS setup when the certificate files are there, binds and listens. Failures (a
// certificate that cannot be loaded, a port that cannot be bound) reach the caller, and
// nothing is left open then.
BoundListener bindListener(const ListenSpec& spec);

}  // namespace tavrix
