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

    // The most a listing may hold: a mirror cannot make the service keep more in memory.
    static constexpr std::size_t listLimit = 4 << 20;

    // The body of a GET of `url` (the HTTP status is not looked at). `timeout` bounds the
    // connection, each wait for data and the whole fetch; a body longer than `limit` ends it.
    // Throws UpdateFetchError.
    static std::string get(const std::string& url, std::chrono::seconds timeout, std::size_t limit = listLimit);

    // What a package transfer may take before it ends as failed.
    struct Bounds {
        std::uint64_t maxBytes;            // more is refused, announced or sent
        std::chrono::seconds total;        // the whole transfer
        std::uint32_t minRate;             // bytes per second, averaged over `rateWindow`
        std::chrono::seconds rateWindow;   // also bounds the connection
    };

    // Streams the body of a GET into `file` (created or truncated), every write checked;
    // returns its length. Throws UpdateFetchError.
    static std::uint64_t download(const std::string& url, const std::filesystem::path& file, const Bounds& bounds);
};

}  // namespace tavrix
