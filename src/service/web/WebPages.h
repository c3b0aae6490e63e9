#pragma once
// The pages: GET "/" (loading page, main page or login page by the caller's class), GET
// "/files" (loading page, files page or login page), and the API reference.
#include <optional>
#include <string>

#include "service/web/WebAnswer.h"

namespace tavrix {

class WebContext;
struct WebRequest;

class WebPages {
public:
    // The built-in address of the what-is-my-IP service; the setting "publicIpUrl" replaces it.
    static constexpr const char* defaultPublicIpUrl = "https://api.ipify.org";

    explicit WebPages(const WebContext& context);

    WebAnswer index(const WebRequest& request);
    WebAnswer files_page(const WebRequest& request);
    WebAnswer api_page();

    // The site's public address as the what-is-my-IP service answers it; none when the
    // look-up fails ("Error getting IP" is logged).
    std::optional<std::string> publicAddress();

private:
    struct Caller {
        std::string token;
        bool authenticated = false;
        std::string clientType;
    };
    // Logs the caller and works out its class; `page` names the route in the log line.
    Caller caller(const WebRequest& request, const std::string& page);
    WebAnswer loginPage();

    const WebContext& context_;
};

}  // namespace tavrix
