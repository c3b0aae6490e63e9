#include "upkeep/CurlLibrary.h"

#include <dlfcn.h>

#include <string>

namespace tavrix {
namespace {

struct Loaded {
    CurlLibrary functions{};
    std::string problem;

    Loaded() {
        // The soname of the ABI the headers describe; never unloaded (handles and the global
        // state live in it until the process ends).
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            problem = std::string("the HTTP client library cannot be loaded: ") + (why ? why : "libcurl.so.4");
            return;
        }
        auto global_init = reinterpret_cast<CURLcode (*)(long)>(::dlsym(library, "curl_global_init"));
        functions.easy_init = reinterpret_cast<CURL* (*)()>(::dlsym(library, "curl_easy_init"));
        functions.easy_setopt = reinterpret_cast<CURLcode (*)(CURL*, CURLoption, ...)>(::dlsym(library, "curl_easy_setopt"));
        functions.easy_perform = reinterpret_cast<CURLcode (*)(CURL*)>(::dlsym(library, "curl_easy_perform"));
        functions.easy_cleanup = reinterpret_cast<void (*)(CURL*)>(::dlsym(library, "curl_easy_cleanup"));
        functions.easy_strerror = reinterpret_cast<const char* (*)(CURLcode)>(::dlsym(library, "curl_easy_strerror"));
        if (!global_init || !functions.easy_init || !functions.easy_setopt || !functions.easy_perform ||
            !functions.easy_cleanup || !functions.easy_strerror) {
            problem = "the HTTP client library lacks a function";
            return;
        }
        // Not thread-safe in the library: done once here, under the static's guard.
        if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) problem = "the HTTP client library cannot start";
    }
};

}  // namespace

const CurlLibrary& curlLibrary() {
    static const Loaded loaded;
    if (!loaded.problem.empty()) throw CurlLibraryError(loaded.problem);
    return loaded.functions;
}

}  // namespace tavrix
