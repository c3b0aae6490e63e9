#include "upkeep/UpdateHttp.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "foundation/Constants.h"

namespace tavrix {
namespace {

const char* const notHttps = "Update address must use https";

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
    CURL* h;
    Easy() : h(curl_easy_init()) {
        if (!h) throw UpdateFetchError("the HTTP client cannot start");
    }
    ~Easy() { curl_easy_cleanup(h); }
};

void configure(CURL* h, const std::string& url, std::chrono::seconds timeout) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca = UpdateHttp::caFile();
    if (!ca.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
    // "Each wait for data": a transfer that moves nothing for `timeout` ends.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
}

void perform(CURL* h) {
    char message[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK)
        throw UpdateFetchError(message[0] ? std::string(message) : std::string(curl_easy_strerror(rc)));
}

size_t appendText(char* data, size_t size, size_t n, void* target) {
    static_cast<std::string*>(target)->append(data, size * n);
    return size * n;
}

size_t appendFile(char* data, size_t size, size_t n, void* target) {
    return std::fwrite(data, size, n, static_cast<std::FILE*>(target)) * size;
}

std::mutex caMutex;
std::string caOverride;

}  // namespace

std::string UpdateHttp::caFile() {
    {
        std::lock_guard lock(caMutex);
        if (!caOverride.empty()) return caOverride;
    }
    return constants().updateCaFile;
}

void UpdateHttp::useCaFile(const std::string& file) {
    std::lock_guard lock(caMutex);
    caOverride = file;
}

bool UpdateHttp::isHttps(const std::string& url) { return url.rfind("https://", 0) == 0; }

std::string UpdateHttp::get(const std::string& url, std::chrono::seconds timeout) {
    if (!isHttps(url)) throw UpdateFetchError(notHttps);
    globalInit();
    Easy easy;
    configure(easy.h, url, timeout);
    // The listings are small: a whole fetch longer than a few waits is a stalled server.
    curl_easy_setopt(easy.h, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    std::string body;
    curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, appendText);
    curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &body);
    perform(easy.h);
    return body;
}

std::uint64_t UpdateHttp::download(const std::string& url, const std::filesystem::path& file,
                                   std::chrono::seconds timeout) {
    if (!isHttps(url)) throw UpdateFetchError(notHttps);
    globalInit();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wb"), std::fclose);
    if (!out) throw UpdateFetchError("cannot write " + file.string());
    Easy easy;
    configure(easy.h, url, timeout);
    curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, appendFile);
    curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, out.get());
    perform(easy.h);
    if (std::fflush(out.get()) != 0 || std::ferror(out.get())) throw UpdateFetchError("cannot write " + file.string());
    curl_off_t length = 0;
    curl_easy_getinfo(easy.h, CURLINFO_SIZE_DOWNLOAD_T, &length);
    return static_cast<std::uint64_t>(length);
}

}  // namespace tavrix
