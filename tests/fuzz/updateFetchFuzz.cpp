// The update download as the service runs it, against a loopback HTTPS update server that
// serves the input: the update list (as it is, or with this installation's entry pointed at the
// served package and, if the input says so, given the updater's right digest) and the package
// (raw bytes, or packed from fuzzed entries, with or without the updater). Whatever is served,
// the download ends as downloaded or failed; downloaded means the updater's digest is the
// list's and the recorded digest is the package's; failed leaves nothing that could be
// installed; nothing is written outside the update folder and no link is made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FuzzInput.h"
#include "PackedArchive.h"
#include "foundation/EventManager.h"
#include "foundation/JsonText.h"
#include "requestActions/PasswordHelper.h"
#include "upkeep/UpdateArchive.h"
#include "upkeep/UpdateHttp.h"
#include "upkeep/UpdatePlatform.h"
#include "upkeep/updateCheck.h"
#include "upkeep/updateDownloader.h"

namespace {

using namespace tavrix;
namespace fs = std::filesystem;

std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An HTTPS server on 127.0.0.1 with a certificate made for it: each GET gets the body served
// at its path (404 otherwise), one connection at a time.
class Server {
public:
    explicit Server(const fs::path& folder) {
        const fs::path key = folder / "server.key";
        ca_ = folder / "server.crt";
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                                    key.string() + "' -out '" + ca_.string() +
                                    "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
        FUZZ_CHECK(std::system(command.c_str()) == 0);
        context_ = SSL_CTX_new(TLS_server_method());
        FUZZ_CHECK(context_ && SSL_CTX_use_certificate_chain_file(context_, ca_.c_str()) == 1 &&
                   SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) == 1);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        FUZZ_CHECK(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
                   ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0);
        port_ = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    const fs::path& caFile() const { return ca_; }
    void serve(std::map<std::string, std::string> bodies) {
        std::lock_guard lock(mutex_);
        bodies_ = std::move(bodies);
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            answer(client);
            ::close(client);
        }
    }

    void answer(int client) {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char buffer[1024];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            const std::size_t from = head.find(' ') + 1, to = head.find(' ', from);
            const std::string path = from == 0 || to == std::string::npos ? "" : head.substr(from, to - from);
            std::string response;
            {
                std::lock_guard lock(mutex_);
                const auto found = bodies_.find(path);
                const std::string body = found == bodies_.end() ? "" : found->second;
                response = std::string(found == bodies_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            }
            for (std::size_t sent = 0; sent < response.size();) {
                const int n = SSL_write(ssl, response.data() + sent, static_cast<int>(response.size() - sent));
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
    }

    fs::path ca_;
    SSL_CTX* context_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::string> bodies_;
};

// This installation's entry of the list, made where the list leaves room for it.
Json* entryOf(Json& list) {
    if (!list.is_object()) return nullptr;
    Json& platforms = list["platforms"];
    if (platforms.is_null()) platforms = Json::object();
    if (!platforms.is_object()) return nullptr;
    Json& system = platforms["linux"];
    if (system.is_null()) system = Json::object();
    if (!system.is_object()) return nullptr;
    Json& entry = system["x64"];
    if (entry.is_null()) entry = Json::object();
    return entry.is_object() ? &entry : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    static Server& server = *new Server(fuzz::freshFolder("server"));
    UpdateHttp::useCaFile(server.caFile().string());
    fuzz::FuzzInput input(data, size);
    const unsigned char flags = input.byte();
    const std::string listText(input.piece());
    const std::string updater = UpdatePlatform::checkedMember("linux");
    const std::string updaterContent(input.piece());
    std::string package;
    const fs::path work = fuzz::freshFolder("fetch");
    if (flags & 1) {
        package = std::string(input.rest());
    } else {
        std::vector<fuzz::Entry> entries;
        if (flags & 2) entries.push_back({updater, updaterContent, (flags & 0x10) != 0});
        while (!input.empty() && entries.size() < 16) {
            const unsigned char entryFlags = input.byte();
            std::string name(input.piece());
            std::string content(input.piece());
            entries.push_back({std::move(name), std::move(content), (entryFlags & 1) != 0});
        }
        if (!fuzz::pack(work / "made.zip", entries)) return 0;
        package = fileText(work / "made.zip");
        fs::remove(work / "made.zip");
    }

    // The list as it is, or with the entry pointed here.
    std::string served = listText;
    if (flags & 4) {
        Json list;
        try {
            list = parseJson(listText);
        } catch (const std::exception&) {
            list = Json::object();
        }
        if (Json* entry = entryOf(list)) {
            (*entry)["url"] = server.url("/p/update.zip");
            if (flags & 8) (*entry)["updaterHash"] = PasswordHelper::sha256Hex(updaterContent);
            if (flags & 0x20) (*entry)["size"] = package.size() - (flags & 0x40 ? 1 : 0);
        }
        served = toJsonText(list);
    }
    server.serve({{"/u/update.json", served}, {"/p/update.zip", package}});
    updateCheck::setSource({server.url("/u"), "2.1.0", [] { return 1.0e9; }});

    EventManager events;
    updateDownloader::Options options;
    options.update_path = work / "update";
    fs::create_directories(options.update_path);
    options.baseUrl = server.url("/u");
    options.installedVersion = "2.1.0";
    options.system = "linux";
    options.platformEntry = [](const Json& list) -> const Json& {
        return updateCheck::platformEntry(list, "", "linux", "x64");
    };
    auto downloader = std::make_shared<updateDownloader>(events, options);
    try {
        (void)downloader->download(true);
    } catch (const std::exception&) {
        FUZZ_CHECK(false);  // the folder is there: every failure ends the download as failed
    }
    downloader->waitIdle();

    const fs::path folder = options.update_path;
    const fs::path verified = folder / updateDownloader::verifiedName();
    if (downloader->dwnlStatus() == DownloadState::downloaded) {
        // The updater that will run is the one the list vouches for.
        std::string vouched;
        try {
            const Json list = parseJson(served);
            const Json& entry = updateCheck::platformEntry(list, "", "linux", "x64");
            vouched = entry.at("updaterHash").get<std::string>();
        } catch (const std::exception&) {
            FUZZ_CHECK(false);
        }
        FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(folder / updater)));
        FUZZ_CHECK(fileSha256(folder / updater) == vouched);
        FUZZ_CHECK(fileText(verified) == fileSha256(folder / "update.zip"));
        FUZZ_CHECK(fileText(folder / "update.zip") == package);
        FUZZ_CHECK(fs::exists(folder / "version"));
    } else {
        FUZZ_CHECK(downloader->dwnlStatus() == DownloadState::failed);
        FUZZ_CHECK(fs::is_empty(folder));
    }
    for (const auto& item : fs::directory_iterator(work)) FUZZ_CHECK(item.path() == folder);
    fuzz::checkInside(folder);
    updateCheck::resetSource();
    return 0;
}
