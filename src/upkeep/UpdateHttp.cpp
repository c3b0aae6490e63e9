#include "upkeep/UpdateHttp.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "foundation/Constants.h"
#include "upkeep/CurlLibrary.h"

namespace tavrix {
namespace {

const char* const notHttps = "Update address must use https";

// A transfer: the client library held loaded while it runs, and its handle.
struct Easy {
    CurlLibrary curl;
    CURL* h;
    Easy() : curl(loadedLibrary()), h(curl.easy_init()) {
        if (!h) throw UpdateFetchError("the HTTP client cannot start");
    }
    ~Easy() { curl.easy_cleanup(h); }

private:
    // One that cannot be loaded fails the fetch as any other cause.
    static CurlLibrary loadedLibrary() {
        try {
            return CurlLibrary();
        } catch (const CurlLibraryError& e) {
            throw UpdateFetchError(e.what());
        }
    }
};

void configure(Easy& e, const std::string& url, std::chrono::seconds timeout, std::uint64_t maxBytes) {
    e.curl.easy_setopt(e.h, CURLOPT_URL, url.c_str());
    e.curl.easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
    // A transfer that timed out while resolving ends at its time-out: without this, cleaning
    // up its handle waits for the system's resolver (10 s and more where no name server
    // answers), whatever the time-out said.
    e.curl.easy_setopt(e.h, CURLOPT_QUICK_EXIT, 1L);
    e.curl.easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https");
    e.curl.easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    e.curl.easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
    e.curl.easy_setopt(e.h, CURLOPT_MAXREDIRS, 10L);
    e.curl.easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
    e.curl.easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca = UpdateHttp::caFile();
    if (!ca.empty()) {
        e.curl.easy_setopt(e.h, CURLOPT_CAINFO, ca.c_str());
        e.curl.easy_setopt(e.h, CURLOPT_CAPATH, nullptr);
    }
    e.curl.easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
    // "Each wait for data": a transfer that moves nothing for `timeout` ends.
    e.curl.easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    e.curl.easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
    // An announced length over the bound is refused before the body; a body without one is
    // cut by the write callbacks.
    e.curl.easy_setopt(e.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
}

// What a transfer's write callback saw, for the error text.
struct Sink {
    std::uint64_t limit;
    std::uint64_t taken = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    std::string* text = nullptr;
    std::FILE* file = nullptr;

    // False (the transfer ends) when the piece would pass the bound.
    bool admit(std::size_t n) {
        if (n > limit - taken) {
            tooLarge = true;
            return false;
        }
        taken += n;
        return true;
    }
};

void perform(Easy& e, const Sink& sink, const std::string& what, const std::string& file = "") {
    char message[CURL_ERROR_SIZE] = {0};
    e.curl.easy_setopt(e.h, CURLOPT_ERRORBUFFER, message);
    CURLcode rc = e.curl.easy_perform(e.h);
    if (rc == CURLE_OK) return;
    if (rc == CURLE_OPERATION_TIMEDOUT) CurlLibrary::keepLoaded();
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        throw UpdateFetchError(what + " is larger than " + std::to_string(sink.limit) + " bytes");
    if (sink.writeFailed) throw UpdateFetchError("cannot write " + file);
    throw UpdateFetchError(message[0] ? std::string(message) : std::string(e.curl.easy_strerror(rc)));
}

size_t appendText(char* data, size_t size, size_t n, void* target) {
    auto* sink = static_cast<Sink*>(target);
    if (!sink->admit(size * n)) return 0;
    sink->text->append(data, size * n);
    return size * n;
}

size_t appendFile(char* data, size_t size, size_t n, void* target) {
    auto* sink = static_cast<Sink*>(target);
    if (!sink->admit(size * n)) return 0;
    if (std::fwrite(data, 1, size * n, sink->file) != size * n) {
        sink->writeFailed = true;
        return 0;
    }
    return size * n;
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

std::string UpdateHttp::get(const std::string& url, std::chrono::seconds timeout, std::size_t limit) {
    if (!isHttps(url)) throw UpdateFetchError(notHttps);
    Easy easy;
    configure(easy, url, timeout, limit);
    // The listings are small: a whole fetch longer than a few waits is a stalled server.
    easy.curl.easy_setopt(easy.h, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    std::string body;
    Sink sink{limit};
    sink.text = &body;
    easy.curl.easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, appendText);
    easy.curl.easy_setopt(easy.h, CURLOPT_WRITEDATA, &sink);
    perform(easy, sink, "the answer");
    return body;
}

std::uint64_t UpdateHttp::download(const std::string& url, const std::filesystem::path& file, const Bounds& bounds) {
    if (!isHttps(url)) throw UpdateFetchError(notHttps);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wb"), std::fclose);
    if (!out) throw UpdateFetchError("cannot write " + file.string());
    Easy easy;
    configure(easy, url, bounds.rateWindow, bounds.maxBytes);
    // A mirror that trickles ends too: below the rate for a window, or past the whole time.
    easy.curl.easy_setopt(easy.h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(bounds.minRate));
    easy.curl.easy_setopt(easy.h, CURLOPT_TIMEOUT, static_cast<long>(bounds.total.count()));
    Sink sink{bounds.maxBytes};
    sink.file = out.get();
    easy.curl.easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, appendFile);
    easy.curl.easy_setopt(easy.h, CURLOPT_WRITEDATA, &sink);
    perform(easy, sink, "the package", file.string());
    // Written means on the disk: a full disk shows at the flush or at the close.
    if (std::fflush(out.get()) != 0 || std::ferror(out.get()) || ::fsync(::fileno(out.get())) != 0 ||
        std::fclose(out.release()) != 0)
        throw UpdateFetchError("cannot write " + file.string());
    return sink.taken;
}

}  // namespace tavrix
