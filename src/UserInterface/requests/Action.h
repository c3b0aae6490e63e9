#pragma once
// The base of every request action: its request name, older names, token level,
// WebSocket-only flag and the run of one request.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "UserInterface/requests/EtokenRequireLevel.h"
#include "UserInterface/requests/FunctionRequirements.h"

namespace tavrix {

class Request;

// What a front end hands through the interpreter to the action besides the request.
struct ActionExtras {
    // The calling WebSocket connection (the WebSocket front end's own type), when there is one.
    std::any websocket;
};

class Action {
public:
    // `className` names the concrete class in the line "Action <class> created".
    explicit Action(std::string_view className);
    virtual ~Action();
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

    // The request name clients send in "Request", and older names that still reach the action.
    std::string name;
    std::vector<std::string> deprecatedNames;

    bool wsOnly() const { return wsOnly_; }
    void wsOnly(bool value);
    EtokenRequireLevel tokenRequire() const { return tokenRequire_; }
    void tokenRequire(EtokenRequireLevel level);
    // Replaced (refusal text reset) by every assignment of wsOnly or tokenRequire; those are
    // made in constructors only.
    FunctionRequirements& requirements() { return *requirements_; }

    // An action that never waits (no meter, file, peer or long lock; a few microseconds of
    // work) may run on a front end's I/O thread instead of being handed to a worker: the
    // hand-off costs more than such an action. Set in constructors only.
    bool neverWaits() const { return neverWaits_; }
    void neverWaits(bool value) { neverWaits_ = value; }

    // Runs the request: reads "Params" from it and writes the answer, errors and warnings.
    virtual void execute(Request& request, const ActionExtras& extras);

    // The decision of requirements() for this caller; the refusal text, or none when allowed.
    std::optional<std::string_view> accessRefusal(const std::string& clientIp, bool hasValidToken,
                                                  bool overWebsocket, bool trusted,
                                                  std::optional<bool> disabled_external_login = std::nullopt) {
        return requirements_->refusal(clientIp, hasValidToken, overWebsocket, trusted,
                                      disabled_external_login);
    }
    bool canExecute(const std::string& clientIp, bool hasValidToken, bool overWebsocket, bool trusted,
                    std::optional<bool> disabled_external_login = std::nullopt) {
        return !accessRefusal(clientIp, hasValidToken, overWebsocket, trusted, disabled_external_login);
    }

    // The name equals `requestName`, or one of the older names does.
    bool answersTo(std::string_view requestName) const;

private:
    EtokenRequireLevel tokenRequire_ = EtokenRequireLevel::requireOnWifi;
    bool wsOnly_ = false;
    bool neverWaits_ = false;
    std::unique_ptr<FunctionRequirements> requirements_;
};

}  // namespace tavrix
