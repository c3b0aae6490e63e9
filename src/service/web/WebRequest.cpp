/*
 * Looks up headers and cookies in the request's header list without changing it. Header names are
 * compared in lower case on both sides, cookie names exactly as written, and the first match wins.
 * The results are copies, so they may outlive the request.
 */
#include "service/web/WebRequest.h"

namespace tavrix {
namespace {

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string> WebRequest::header(std::string_view name) const {
    const std::string wanted = lowerAscii(name);
    for (const auto& [key, value] : headers)
        if (lowerAscii(key) == wanted) return value;
    return std::nullopt;
}

std::string WebRequest::cookie(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (lowerAscii(key) != "cookie") continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            std::string_view pair = trimBlanks(rest.substr(0, semi));
            // Without a further semicolon `semi` is npos: the pair above took all that was left,
            // and the empty rest ends the loop.
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos || trimBlanks(pair.substr(0, eq)) != name) continue;
            // The first "=" splits the pair, so `token="x=y"` gives x=y once its quotes are gone.
            // The size check below keeps a lone quote from counting as both ends.
            std::string_view cookieValue = trimBlanks(pair.substr(eq + 1));
            if (cookieValue.size() >= 2 && cookieValue.front() == '"' && cookieValue.back() == '"')
                cookieValue = cookieValue.substr(1, cookieValue.size() - 2);
            return std::string(cookieValue);
        }
    }
    return "";
}

}  // namespace tavrix
