#pragma once
// POST "/": the pages' requests relayed to the request port on the loopback interface. The
// relay adds the session cookie's token to a request that brings none, sends the browser's
// address along, streams the answer back as it arrives and keeps the cookie in step with
// login and logout.
#include <string>

#include "service/web/WebAnswer.h"

namespace tavrix {

class WebContext;
struct WebRequest;

class WebProxy {
public:
    explicit WebProxy(const WebContext& context);

    WebAnswer relay(const WebRequest& request);

private:
    const WebContext& context_;
};

}  // namespace tavrix
