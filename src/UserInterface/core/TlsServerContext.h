#pragma once
// The TLS setup of every listener (the request port, the web interface, the WebSocket server):
// TLS 1.2 and 1.3 only; in TLS 1.2 only ECDHE key exchange with AEAD ciphers, in the server's
// order; sessions resumed by ticket and from a small cache.
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>

namespace tavrix {

// Loads the certificate chain and the key; failures (a file that cannot be read) reach the caller.
std::shared_ptr<boost::asio::ssl::context> makeTlsServerContext(const std::filesystem::path& certificateFile,
                                                                const std::filesystem::path& keyFile);

}  // namespace tavrix
