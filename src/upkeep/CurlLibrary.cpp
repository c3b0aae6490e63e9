#include "upkeep/CurlLibrary.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace tavrix {
namespace {

// The loaded library and its functions, shared by the uses that overlap.
struct Loaded {
    void* library = nullptr;
    int uses = 0;
    bool keep = false;  // never unloaded (see the destructor)
    CURLcode (*global_init)(long) = nullptr;
    void (*global_cleanup)() = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
};

std::mutex loadedMutex;
Loaded loaded;

template <class F>
void find(F& function, const char* name) {
    function = reinterpret_cast<F>(::dlsym(loaded.library, name));
}

void unload() {
    ::dlclose(loaded.library);
    loaded = Loaded{};
}

// Called with loadedMutex held and no use running.
void load() {
    // The soname of the ABI the headers describe.
    loaded.library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!loaded.library) {
        const char* why = ::dlerror();
        throw CurlLibraryError(std::string("the HTTP client library cannot be loaded: ") + (why ? why : "libcurl.so.4"));
    }
    find(loaded.global_init, "curl_global_init");
    find(loaded.global_cleanup, "curl_global_cleanup");
    find(loaded.easy_init, "curl_easy_init");
    find(loaded.easy_setopt, "curl_easy_setopt");
    find(loaded.easy_perform, "curl_easy_perform");
    find(loaded.easy_cleanup, "curl_easy_cleanup");
    find(loaded.easy_strerror, "curl_easy_strerror");
    if (!loaded.global_init || !loaded.global_cleanup || !loaded.easy_init || !loaded.easy_setopt ||
        !loaded.easy_perform || !loaded.easy_cleanup || !loaded.easy_strerror) {
        unload();
        throw CurlLibraryError("the HTTP client library lacks a function");
    }
    // Before 7.87 a transfer that timed out while resolving left its resolver thread running
    // in the library: such a library stays loaded once loaded.
    curl_version_info_data* (*version_info)(CURLversion) = nullptr;
    find(version_info, "curl_version_info");
    const curl_version_info_data* version = version_info ? version_info(CURLVERSION_NOW) : nullptr;
    loaded.keep = !version || version->version_num < 0x075700;
    // Not thread-safe in the library: done only here, under the lock, with no use running.
    if (loaded.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        unload();
        throw CurlLibraryError("the HTTP client library cannot start");
    }
}

}  // namespace

CurlLibrary::CurlLibrary() {
    std::lock_guard lock(loadedMutex);
    if (!loaded.library) load();
    ++loaded.uses;
    easy_init = loaded.easy_init;
    easy_setopt = loaded.easy_setopt;
    easy_perform = loaded.easy_perform;
    easy_cleanup = loaded.easy_cleanup;
    easy_strerror = loaded.easy_strerror;
}

void CurlLibrary::keepLoaded() {
    std::lock_guard lock(loadedMutex);
    loaded.keep = true;
}

// Safe to unload once the last handle is cleaned up, unless a transfer left its resolver
// thread running (keepLoaded, and every library before 7.87).
CurlLibrary::~CurlLibrary() {
    std::lock_guard lock(loadedMutex);
    if (--loaded.uses > 0 || loaded.keep) return;
    loaded.global_cleanup();
    unload();
}

}  // namespace tavrix
