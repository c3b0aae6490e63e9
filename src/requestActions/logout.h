#pragma once
// "logout": withdraws the session token that the request carries at its top level.
#include "UserInterface/requests/Action.h"

namespace tavrix {

class TokenManager;

class logoutAction : public Action {
public:
    logoutAction();
    explicit logoutAction(TokenManager& tokens);

    void execute(Request& request, const ActionExtras& extras) override;

private:
    TokenManager& tokens_;
};

}  // namespace tavrix
