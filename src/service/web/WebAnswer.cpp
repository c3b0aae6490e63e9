/*
 * Builds the web interface's answers and edits their headers. The error answers all go through
 * text(), which sets the content type. Headers stay in a list in the order added, and names are
 * compared in lower case, so the spelling given is the one kept.
 */
#include "service/web/WebAnswer.h"

#include <algorithm>

#include "service/web/WebRequest.h"

namespace tavrix {

WebAnswer WebAnswer::text(int status, std::string body) {
    WebAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    return answer;
}

namespace {

// Title and text are inserted as they are, without HTML escaping, so callers must pass text that
// is already valid markup.
std::string errorPage(const std::string& title, const std::string& text) {
    return "<!doctype html>\n<html lang=\"en\">\n<title>" + title + "</title>\n<h1>" + title + "</h1>\n<p>" + text +
           "</p>\n";
}

}  // namespace

WebAnswer WebAnswer::notFound() {
    return text(404, errorPage("404 Not Found", "The requested URL was not found on the server."));
}

WebAnswer WebAnswer::methodNotAllowed(const std::string& allowed) {
    WebAnswer answer = text(405, errorPage("405 Method Not Allowed", "The method is not allowed for the requested URL."));
    answer.setHeader("Allow", allowed);
    return answer;
}

WebAnswer WebAnswer::internalError() {
    return text(500, errorPage("500 Internal Server Error",
                               "The server encountered an internal error and was unable to complete your request."));
}

void WebAnswer::setHeader(const std::string& name, std::string value) {
    const std::string wanted = lowerAscii(name);
    // Old entries are erased first, so the new header ends up last in the list, not in the place
    // of the old one.
    std::erase_if(headers, [&](const auto& h) { return lowerAscii(h.first) == wanted; });
    headers.emplace_back(name, std::move(value));
}

void WebAnswer::addHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string> WebAnswer::header(std::string_view name) const {
    const std::string wanted = lowerAscii(name);
    // With several headers of one name, the first one added is returned.
    for (const auto& [key, value] : headers)
        if (lowerAscii(key) == wanted) return value;
    return std::nullopt;
}

}  // namespace tavrix
