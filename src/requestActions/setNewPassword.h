#pragma once
// "setNewPassword": changes the UI password. The caller proves the current one (through the
// login throttle) and gives the new one twice; on success every session ends, the caller gets
// the one fresh token, and the event bus announces that earlier tokens are void.
#include <memory>

#include "UserInterface/requests/Action.h"

namespace tavrix {

class EventManager;
class PasswordHelper;
class TokenManager;

class setNewPasswordAction : public Action {
public:
    // Without an event bus no event is fired.
    setNewPasswordAction(std::shared_ptr<PasswordHelper> passwordHelper, std::shared_ptr<EventManager> eventManager);
    setNewPasswordAction(std::shared_ptr<PasswordHelper> passwordHelper, std::shared_ptr<EventManager> eventManager,
                         TokenManager& tokens);

    void execute(Request& request, const ActionExtras& extras) override;

    const std::shared_ptr<PasswordHelper> passwordHelper;
    const std::shared_ptr<EventManager> eventManager;

private:
    TokenManager& tokens_;
};

}  // namespace tavrix
