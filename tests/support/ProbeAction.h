#pragma once
// A request action for tests: a name, older names, a token level and a body to run.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "UserInterface/requests/Action.h"
#include "UserInterface/requests/Request.h"

namespace tavrix::test {

class ProbeAction : public Action {
public:
    using Body = std::function<void(Request&, const ActionExtras&)>;

    ProbeAction(std::string requestName, EtokenRequireLevel level, Body body = {},
                std::vector<std::string> older = {})
        : Action("ProbeAction"), body_(std::move(body)) {
        name = std::move(requestName);
        deprecatedNames = std::move(older);
        tokenRequire(level);
    }

    void execute(Request& request, const ActionExtras& extras) override {
        ++runs;
        if (body_) body_(request, extras);
    }

    std::atomic<int> runs{0};

private:
    Body body_;
};

}  // namespace tavrix::test
