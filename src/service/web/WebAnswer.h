#pragma once
// One answer of the web interface, free of the HTTP library: a whole body, or a body that is
// produced piece by piece once the header has gone out.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrix {

struct WebAnswer {
    using Writer = std::function<void(std::string_view piece)>;
    // Writes the body with `write`; a failure thrown from it breaks the answer off, so the
    // browser never takes a cut body for a complete one.
    using Stream = std::function<void(const Writer& write)>;

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Stream stream;  // set: the body comes from here and `body` is not sent

    // A text body with the default content type of text, "text/html; charset=utf-8".
    static WebAnswer text(int status, std::string body);
    // The server's own answers: 404, 405 (with the methods allowed) and 500.
    static WebAnswer notFound();
    static WebAnswer methodNotAllowed(const std::string& allowed);
    static WebAnswer internalError();
    // Replaces every header of that name (any letter case) by this one.
    void setHeader(const std::string& name, std::string value);
    // Adds a header, keeping those of the same name (Set-Cookie).
    void addHeader(std::string name, std::string value);
    std::optional<std::string> header(std::string_view name) const;
};

}  // namespace tavrix
