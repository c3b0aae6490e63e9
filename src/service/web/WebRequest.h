#pragma once
// One request to the web interface as its handlers see it, free of the HTTP library.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrix {

struct WebRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;    // the target without its query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer;    // the address of the browser's connection; "" when unknown
    bool tls = false;    // arrived over HTTPS

    // The first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
    // The value of the named cookie in the Cookie headers; "" when there is none.
    std::string cookie(std::string_view name) const;
};

// The letters A-Z made lower case; other bytes unchanged.
std::string lowerAscii(std::string_view text);

}  // namespace tavrix
