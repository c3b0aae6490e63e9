/*
 * Gives the web handlers one place to reach the service. Options replace the process-wide
 * settings, tokens, folders, clock pause and output where given, and the defaults apply otherwise.
 * Live values come from the source functions, each checked before it is called. The serial and
 * version are written later through setIdentity() and guarded by a mutex, because request threads
 * read them.
 */
#include "service/web/WebContext.h"

#include <iostream>
#include <stdexcept>
#include <thread>

#include "UserInterface/core/FrontEndListener.h"
#include "UserInterface/requests/TokenManager.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/JsonTruth.h"
#include "foundation/Paths.h"
#include "foundation/PlatformHelpers.h"
#include "service/web/WebHostSystemFacts.h"
#include "service/web/WebTemplate.h"
#include "sessions/Device.h"

namespace tavrix {

// The folders and system facts are taken from options_, not from the parameter, which has been
// moved from by then. This relies on options_ being declared before them in the class.
WebContext::WebContext(WebInterfaceSources sources, WebInterfaceOptions options)
    : sources_(std::move(sources)),
      options_(std::move(options)),
      assetsFolder_(options_.assetsFolder.empty() ? getAssetsPath() : options_.assetsFolder),
      dataFolder_(options_.dataFolder.empty() ? basePath() : options_.dataFolder),
      systemFacts_(options_.systemFacts ? options_.systemFacts : std::make_shared<WebHostSystemFacts>()) {}

Config& WebContext::settings() const { return options_.settings ? *options_.settings : config(); }

TokenManager& WebContext::tokens() const { return options_.tokens ? *options_.tokens : TokenManager::instance(); }

WebSystemFacts& WebContext::systemFacts() const { return *systemFacts_; }

int WebContext::requestPort() const {
    // source() throws when the function was not supplied, and an exception from the function
    // itself also reaches the handler.
    return source(sources_.requestPort)();
}

std::optional<int> WebContext::websocketPort() const {
    return source(sources_.websocketPort)();
}

std::vector<std::shared_ptr<Device>> WebContext::meters() const {
    return source(sources_.meters)();
}

std::pair<bool, std::string> WebContext::validateLogDownload(const std::string& clientIp,
                                                             const std::string& token) const {
    return source(sources_.validateLogDownload)(clientIp, token);
}



std::string WebContext::localAddress() const {
    return options_.localAddress ? options_.localAddress() : get_local_address();
}

std::string WebContext::classify(const std::string& ip, bool sessionAuthenticated, bool disabledExternalLogin) const {
    // The local address is passed as a function, so it is looked up only if the classification
    // calls for it.
    return classify_client(ip, sessionAuthenticated, disabledExternalLogin, gatewaySerial(),
                           [this] { return localAddress(); });
}

bool WebContext::disabledExternalLogin() const { return jsonTruth(settings().get("disabledExternalLogin", false)); }

bool WebContext::certificatesPresent() const {
    // The namespace is needed: inside the class the plain name finds this member, which takes no
    // arguments, and not the free function.
    return tavrix::certificatesPresent(options_.certPath, options_.keyPath);
}

WebAnswer WebContext::render(const std::string& templateName, const Json& variables) const {
    // The template is loaded again for each page, so no parsed copy is kept here.
    std::string page = WebTemplate::load(templatesFolder() / templateName).render(variables);
    return WebAnswer::text(200, std::move(page));
}

void WebContext::pause(std::chrono::milliseconds duration) const {
    if (options_.pause)
        options_.pause(duration);
    else
        std::this_thread::sleep_for(duration);
}

std::ostream& WebContext::out() const { return options_.out ? *options_.out : std::cout; }

void WebContext::setIdentity(std::string serial, std::string version) {
    // One lock covers both fields, but serial() and version() lock separately, so a reader calling
    // both could see values from two different calls.
    std::lock_guard lock(identityMutex_);
    serial_ = std::move(serial);
    version_ = std::move(version);
}

std::string WebContext::serial() const {
    std::lock_guard lock(identityMutex_);
    return serial_;
}

std::string WebContext::version() const {
    std::lock_guard lock(identityMutex_);
    return version_;
}

std::string WebContext::gatewaySerial() const {
    // An override holding an empty string still counts as given; only an absent one falls back to
    // the constants. Unlike serial(), this does not depend on run() having been called.
    return options_.gatewaySerial ? *options_.gatewaySerial : constants().HB642Serial;
}

}  // namespace tavrix
