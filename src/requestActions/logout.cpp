#include "requestActions/logout.h"

#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/TokenManager.h"

namespace tavrix {

logoutAction::logoutAction() : logoutAction(TokenManager::instance()) {}

logoutAction::logoutAction(TokenManager& tokens) : Action("logoutAction"), tokens_(tokens) {
    name = "logout";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void logoutAction::execute(Request& request, const ActionExtras&) {
    const Json token = request.command.value("token", Json(""));
    // Test and removal are one step on the token table, so a token checked by another thread
    // at the same time is either still valid or already gone, never half removed.
    if (!token.is_string() || !tokens_.remove_token(token.get_ref<const std::string&>()))
        request.errors.emplace_back("Token not active");
}

}  // namespace tavrix
