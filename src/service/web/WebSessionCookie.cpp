/*
 * Builds the Set-Cookie values that store and clear the session token. Both share one attribute
 * list, because a browser replaces or drops a cookie only when name, domain and path match.
 */
#include "service/web/WebSessionCookie.h"

#include <ctime>

namespace tavrix {
namespace {

// RFC 6265 cookie-octet: visible ASCII without blank, '"', ',', ';' and '\'.
bool cookieOctet(char c) {
    // Bytes from 0x80 up fail too: a signed char makes them negative, an unsigned one puts them
    // above 0x7f.
    return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
}

// The names come from fixed tables because strftime would follow the process locale, while cookie
// dates need English ones.
std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string attributes(bool secure) {
    return std::string("; Path=/; SameSite=Lax; HttpOnly") + (secure ? "; Secure" : "");
}

}  // namespace

std::optional<std::string> WebSessionCookie::set(std::string_view token, bool secure) {
    // An empty token is refused, since "token=" is what cleared() sends.
    if (token.empty()) return std::nullopt;
    for (char c : token)
        if (!cookieOctet(c)) return std::nullopt;
    return "token=" + std::string(token) + "; Expires=" + httpDate(std::time(nullptr) + maxAgeSeconds) +
           "; Max-Age=" + std::to_string(maxAgeSeconds) + attributes(secure);
}

std::string WebSessionCookie::cleared(bool secure) {
    return "token=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0" + attributes(secure);
}

}  // namespace tavrix
