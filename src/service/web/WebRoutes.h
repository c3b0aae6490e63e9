#pragma once
// The web interface's routes on the connection core: pages, static files, the readiness
// probe, the API page, the log bundle and the relay to the request port, and the web
// interface's rules there. Only the web interface's sources include it.
#include <memory>

#include "UserInterface/core/HttpConnectionCore.h"

namespace tavrix {

class WebContext;

std::shared_ptr<HttpHandler> makeWebRoutes(std::shared_ptr<WebContext> context, const HttpRules& rules);
HttpRules webRules(const std::shared_ptr<WebContext>& context);

}  // namespace tavrix
