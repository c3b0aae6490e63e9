#pragma once
// A loopback HTTPS update server for tests: a test CA and a certificate for 127.0.0.1 made with
// openssl, python3's http.server serving a folder over TLS, every request path recorded. A
// file "<name>.stall" beside a served file makes the server hold that answer for `stallSeconds`.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestFolder.h"

namespace tavrix::test {

class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" + path
    std::string url(const std::string& path) const;
    // The base address the service takes: url("/downloads/tavrix").
    std::string baseUrl() const { return url("/downloads/tavrix"); }
    // The CA file that verifies the server.
    std::filesystem::path caFile() const { return folder_ / "ca.pem"; }

    // Serves `content` at `path` (below the server's root, e.g. "/downloads/tavrix/update.json").
    void serve(const std::string& path, const std::string& content);
    // Answers `path` with a body of no announced length that never ends.
    void endless(const std::string& path);
    // The same at `bytesPerSecond`.
    void trickle(const std::string& path, int bytesPerSecond);
    // Holds every answer for `path` for `seconds` before sending it.
    void stall(const std::string& path, int seconds);
    // The paths requested so far, in order.
    std::vector<std::string> requests() const;

private:
    TestFolder folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A ZIP archive with the given members; a member is a file unless `symlink` is set. A member
// with `zeros` holds that many zero bytes instead of `data`, deflated (a few KiB per MiB).
struct ZipMember {
    std::string name;
    std::string data;
    bool symlink = false;
    std::uint64_t zeros = 0;
};
std::string makeZip(const std::vector<ZipMember>& members);

// The SHA-256 of `data` as lower-case hex.
std::string sha256Hex(const std::string& data);

// Writes an executable shell script.
void writeScript(const std::filesystem::path& file, const std::string& body);

}  // namespace tavrix::test
