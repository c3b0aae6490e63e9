#pragma once
// The web interface's session cookie "token": HttpOnly, SameSite Lax, path "/", for one day;
// Secure too when the interface runs with TLS. Browser scripts never see the token: the
// request relay adds it to the requests it passes on.
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

class WebSessionCookie {
public:
    static constexpr long long maxAgeSeconds = 86400;

    // The Set-Cookie value that stores `token`; none when the token holds characters that a
    // cookie value cannot carry.
    static std::optional<std::string> set(std::string_view token, bool secure);
    // The Set-Cookie value that makes the browser drop the cookie at once.
    static std::string cleared(bool secure);
};

}  // namespace tavrix
