#pragma once
// The HTTP client library (libcurl) of the outgoing fetches: updates and the public address.
// It is loaded on the first fetch, not at start: with the libraries it brings (TLS, Kerberos,
// LDAP, SSH, IDN...) it maps some 4 MB, resident for the whole run, for fetches that most runs
// of the service never make.
#include <curl/curl.h>

#include <stdexcept>

namespace tavrix {

// The library cannot be loaded (not installed, or another ABI).
struct CurlLibraryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CurlLibrary {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
};

// The library, loaded and globally initialised by the first caller (thread-safe); it stays
// loaded. Throws CurlLibraryError.
const CurlLibrary& curlLibrary();

}  // namespace tavrix
