/*
 * Builds the answers to the page requests by filling a template with a JSON object of variables.
 * The main page and the files page share one order of steps: the loading page while the manager is
 * not initialized, then `caller` to check the cookie's token and classify the sender, then either
 * the real page or the login page. The object holds just a reference to the context, so it can be
 * made afresh for a request. The look-up of the public address blocks, so the main page may take
 * as long as that look-up's time-out.
 */
#include "service/web/WebPages.h"

#include <mutex>
#include <stdexcept>

#include "UserInterface/requests/TokenManager.h"
#include "UserInterface/requests/Utf8Text.h"
#include "foundation/BuildParams.h"
#include "foundation/Config.h"
#include "foundation/LoggerClass.h"
#include "service/web/WebContext.h"
#include "service/web/WebRequest.h"
#include "service/web/WebSessionCookie.h"
#include "upkeep/CurlLibrary.h"

namespace tavrix {
namespace {

// In bytes. An address as text is far shorter; the bound keeps a service that answers with
// something else from filling memory.
constexpr std::size_t publicAddressLimit = 1024;

// curl calls this for each piece received and takes any return value other than the piece's size
// as a failed write. With 1000 bytes held, a piece of 24 is still appended, as 1024 is not above
// the limit; a piece of 25 is refused.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* text = static_cast<std::string*>(target);
    const std::size_t n = size * count;
    if (text->size() + n > publicAddressLimit) return 0;  // ends the transfer with an error
    text->append(data, n);
    return n;
}

// An absent port becomes JSON null, so the template finds the variable either way.
Json optionalPort(const std::optional<int>& port) { return port ? Json(*port) : Json(nullptr); }

}  // namespace

WebPages::WebPages(const WebContext& context) : context_(context) {}

std::optional<std::string> WebPages::publicAddress() {
    std::string body;
    // Stays a failure unless a transfer really runs, so a library that does not load and a missing
    // handle end in the same branch as a failed fetch.
    CURLcode result = CURLE_FAILED_INIT;
    std::string url;
    try {
        // A setting that is no string, or that cannot be read, leaves the URL empty without an
        // error here; the result of the transfer decides what follows.
        const Json setting = context_.settings().get("publicIpUrl", defaultPublicIpUrl);
        url = setting.is_string() ? setting.get<std::string>() : "";
    } catch (const std::exception&) {
    }
    std::optional<CurlLibrary> lib;
    try {
        lib.emplace();
    } catch (const CurlLibraryError&) {
        // Logged below as any other failed fetch.
    }
    if (CURL* curl = lib ? lib->easy_init() : nullptr) {
        lib->easy_setopt(curl, CURLOPT_URL, url.c_str());
        // The setting names a web service; no other scheme may make the page read something.
        lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Bounds the whole transfer, connecting included. curl expects a long for this option,
        // hence the cast.
        lib->easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(context_.options().publicAddressTimeout.count()));
        // Keeps curl from using signals for its time-outs, which do not go well with a process of
        // several threads.
        lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        lib->easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        result = lib->easy_perform(curl);
        lib->easy_cleanup(curl);
    }
    // The text becomes a JSON string for the template, so bytes that are not UTF-8 count as a
    // failed look-up too.
    if (result != CURLE_OK || !decodeUtf8(body)) {
        logger().error("Error getting IP");
        return std::nullopt;
    }
    return body;
}

WebPages::Caller WebPages::caller(const WebRequest& request, const std::string& page) {
    logger().info("request.remote_addr", request.peer);
    Caller c;
    c.token = request.cookie("token");
    // Validation comes first because the class depends on its result. The log line below tells
    // whether a token was sent, without showing the token itself.
    c.authenticated = context_.tokens().validate_token(c.token);
    const bool disabledExternalLogin = context_.disabledExternalLogin();
    c.clientType = context_.classify(request.peer, c.authenticated, disabledExternalLogin);
    logger().info("GET " + page + ": client_type=" + c.clientType + ", has_cookie_token=" + logText(!c.token.empty()) +
                  ", token_valid=" + logText(c.authenticated) +
                  ", disabled_external_login=" + logText(disabledExternalLogin));
    return c;
}

WebAnswer WebPages::loginPage() {
    Json variables = Json::object();
    variables["port"] = context_.requestPort();
    variables["version"] = context_.version();
    variables["nowifi"] = buildParams().alwaysToken;
    return context_.render("login.html", variables);
}

WebAnswer WebPages::index(const WebRequest& request) {
    // Comes before `caller`, so no token is checked while the manager is still starting.
    if (!context_.managerInitialized) return context_.render("loading.html", Json{{"version", context_.version()}});
    const Caller c = caller(request, "/");
    // Two classes get the main page, but `files_page` admits one: a "hotspot" caller sees this
    // page and is sent to the login page at "/files".
    if (c.clientType != "local" && c.clientType != "hotspot") return loginPage();

    // Placed after the login decision, so a caller who gets the login page neither waits for the
    // outside service nor causes a request to it.
    const auto publicIp = publicAddress();
    std::size_t deviceCount = 0;
    try {
        // Failing to list the meters costs the page its count alone; it is still rendered, with 0.
        deviceCount = context_.meters().size();
    } catch (const std::exception&) {
        deviceCount = 0;
    }
    Json variables = Json::object();
    variables["public_ip"] = publicIp ? Json(*publicIp) : Json(nullptr);
    variables["port"] = context_.requestPort();
    variables["request_ip"] = context_.localAddress();
    variables["version"] = context_.version();
    variables["config"] = context_.settings().getAll();
    variables["client_type"] = c.clientType;
    variables["session_authenticated"] = c.authenticated;
    variables["nowifi"] = buildParams().alwaysToken;
    variables["serial"] = context_.serial();
    variables["initial_device_count"] = deviceCount;
    variables["websocketPort"] = optionalPort(context_.websocketPort());
    WebAnswer answer = context_.render("index.html", variables);
    // A caller can be admitted by its class without a valid token. Clearing the cookie then stops
    // the browser from sending a stale one again.
    if (!c.authenticated) {
        logger().info("removing invalid token");
        answer.addHeader("Set-Cookie", WebSessionCookie::cleared(request.tls));
    }
    return answer;
}

WebAnswer WebPages::files_page(const WebRequest& request) {
    if (!context_.managerInitialized) return context_.render("loading.html", Json{{"version", context_.version()}});
    const Caller c = caller(request, "/files");
    if (c.clientType != "local") return loginPage();

    Json variables = Json::object();
    variables["port"] = context_.requestPort();
    variables["version"] = context_.version();
    variables["websocketPort"] = optionalPort(context_.websocketPort());
    variables["client_type"] = c.clientType;
    variables["serial"] = context_.serial();
    variables["session_authenticated"] = c.authenticated;
    // Only the theme of the settings: the page shows them nowhere else.
    Json ui = Json::object();
    // Each level is checked before the next is read; without a "darkMode" the template still gets
    // a "ui" object, an empty one.
    if (const Json all = context_.settings().getAll(); all.contains("ui") && all["ui"].is_object() && all["ui"].contains("darkMode"))
        ui["darkMode"] = all["ui"]["darkMode"];
    variables["config"] = Json{{"ui", std::move(ui)}};
    WebAnswer answer = context_.render("files.html", variables);
    if (!c.authenticated) {
        logger().info("removing invalid token");
        answer.addHeader("Set-Cookie", WebSessionCookie::cleared(request.tls));
    }
    return answer;
}

// Needs neither a login nor an initialized manager, as the version is the one value it fills in.
WebAnswer WebPages::api_page() { return context_.render("api/index.html", Json{{"version", context_.version()}}); }

}  // namespace tavrix
