/*
 * Builds the server-side TLS context that listeners share, from a certificate chain and a key
 * file. Protocol range, ciphers and session rules are set on OpenSSL's own handle, then the files
 * are loaded through Asio. A failed step throws, so a caller gets a complete context or none.
 */
#include "UserInterface/core/TlsServerContext.h"

#include <openssl/ssl.h>

#include <stdexcept>

namespace tavrix {

namespace {

// Forward secrecy and authenticated encryption only; AES-GCM first (the board has AES
// instructions), ChaCha20 for clients without them.
const char* const tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Enough for the browsers and tools of one site; tickets carry the rest.
constexpr long sessionCacheSize = 256;

void check(int ok, const char* what) {
    if (ok != 1) throw std::runtime_error(std::string("TLS setup failed: ") + what);
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> makeTlsServerContext(const std::filesystem::path& certificateFile,
                                                                const std::filesystem::path& keyFile) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    check(SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION), "protocol floor");
    check(SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION), "protocol ceiling");
    // Returns the resulting option bits, not a success flag, so it does not go through check().
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    check(SSL_CTX_set_cipher_list(native, tls12Ciphers), "TLS 1.2 ciphers");
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(native, sessionCacheSize);
    static const unsigned char sessionContext[] = "tavrix";
    // The size less one drops the terminating zero: 6 bytes for "tavrix", within OpenSSL's limit
    // of 32.
    check(SSL_CTX_set_session_id_context(native, sessionContext, sizeof sessionContext - 1), "session context");
    context->use_certificate_chain_file(certificateFile.string());
    // Loaded after the certificate, so that OpenSSL rejects a key that does not match it.
    context->use_private_key_file(keyFile.string(), ssl::context::pem);
    return context;
}

}  // namespace tavrix
