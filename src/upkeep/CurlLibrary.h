#pragma once
// The HTTP client library (libcurl) of the outgoing fetches: updates and the public address.
// It is mapped only while a fetch runs, not for the whole run: with the libraries it brings
// (TLS, Kerberos, LDAP, SSH, IDN...) it holds some 4 MB resident, for a fetch at start and a
// few on request.
#include <curl/curl.h>

#include <stdexcept>

namespace tavrix {

// The library cannot be loaded (not installed, or another ABI) or cannot start.
struct CurlLibraryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One use of the library: the first use loads and initialises it, the last one to end cleans
// it up and unloads it. Uses may overlap on any threads. Every handle made through a use is
// cleaned up before the use ends.
class CurlLibrary {
public:
    // Throws CurlLibraryError.
    CurlLibrary();
    ~CurlLibrary();
    CurlLibrary(const CurlLibrary&) = delete;
    CurlLibrary& operator=(const CurlLibrary&) = delete;

    // A transfer of this use ended while its name look-up may still run (a time-out with quick
    // exit): the look-up's thread runs in the library, which therefore stays loaded for good.
    static void keepLoaded();

    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
};

}  // namespace tavrix
