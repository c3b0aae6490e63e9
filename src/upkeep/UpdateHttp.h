#pragma once
// Outgoing HTTPS for updates: GET only, https addresses only (redirects too), certificates
// always verified, optionally against a CA file of the installation instead of the system store.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tavrix {

// A fetch that failed: no connection, TLS, time-out, an address that is not https.
struct UpdateFetchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class UpdateHttp {
public:
    // The CA file of the installation (TAVRIX_UPDATE_CA_FILE), empty for the system store.
    static std::string caFile();
    // Replaces the installation's CA file for this process (tests); empty restores it.
    static void useCaFile(const std::string& file);

    // True when `url` may be fetched at all.
    static bool isHttps(const std::string& url);

    // The body of a GET of `url` (the HTTP status is not looked at). `timeout` bounds the
    // connection, each wait for data and the whole fetch. Throws UpdateFetchError.
    static std::string get(const std::string& url, std::chrono::seconds timeout);

    // Streams the body of a GET into `file` (created or truncated); returns its length.
    // `timeout` bounds the connection and each wait for data. Throws UpdateFetchError.
    static std::uint64_t download(const std::string& url, const std::filesystem::path& file,
                                  std::chrono::seconds timeout);
};

}  // namespace tavrix
