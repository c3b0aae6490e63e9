/*
 * Runs a password change as a fixed sequence: throttle, proof of the current password, agreement
 * of the two new texts, strength rule, save, token replacement, event. A refusal at one step adds
 * an error and returns, leaving the stored password and the sessions as they were. The order
 * matters, because tokens are replaced only once the new password is saved, and the event follows
 * the replacement.
 */
#include "requestActions/setNewPassword.h"

#include <exception>
#include <optional>
#include <string>

#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/TokenManager.h"
#include "foundation/EventManager.h"
#include "foundation/LoggerClass.h"
#include "requestActions/DiskFull.h"
#include "requestActions/PasswordHelper.h"
#include "requestActions/login.h"

namespace tavrix {
namespace {

// The parameter's value; an absent one is the empty text, a value that is no text is none.
std::optional<std::string> textParam(const Json& params, const char* key) {
    // With "Params" that are not an object, all three passwords read as empty texts and go through
    // the ordinary checks.
    if (!params.is_object()) return std::string();
    auto value = params.find(key);
    if (value == params.end()) return std::string();
    if (!value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

setNewPasswordAction::setNewPasswordAction(std::shared_ptr<PasswordHelper> passwordHelper,
                                           std::shared_ptr<EventManager> eventManager)
    : setNewPasswordAction(std::move(passwordHelper), std::move(eventManager), TokenManager::instance()) {}

setNewPasswordAction::setNewPasswordAction(std::shared_ptr<PasswordHelper> passwordHelper,
                                           std::shared_ptr<EventManager> eventManager, TokenManager& tokens)
    : Action("setNewPasswordAction"),
      passwordHelper(std::move(passwordHelper)),
      eventManager(std::move(eventManager)),
      tokens_(tokens) {
    name = "setNewPassword";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setNewPasswordAction::execute(Request& request, const ActionExtras&) {
    logger().info("setNewPasswordAction execute");
    Json params = Json::object();
    if (auto found = request.command.find("Params"); found != request.command.end()) params = *found;
    const auto oldPassword = textParam(params, "oldPassword");
    logger().info("Password change requested");

    // The current password is guessed through this request as easily as through a login, so
    // both share one throttle.
    const loginAction::Address& address = request.clientIp;
    // The attempt is recorded before the password is looked at, so a malformed request counts like
    // a wrong guess.
    if (!loginAction::_check_and_record_attempt(address)) {
        logger().warning("setNewPasswordAction: rate limited IP", address);
        request.errors.emplace_back("Too many login attempts. Please try again later.");
        return;
    }
    const auto newPassword = textParam(params, "newPassword");
    const auto newPassword2 = textParam(params, "newPassword2");
    // A password that is not text is a wrong password, and stays counted.
    if (!oldPassword || !newPassword || !newPassword2 || !passwordHelper->isPasswordValid(*oldPassword)) {
        request.errors.emplace_back("Wrong password");
        return;
    }
    // The count is cleared as soon as the current password proves right, so a mistyped or too weak
    // new password below does not add up towards the limit.
    loginAction::_clear_failed_attempts(address);

    // Two absent new passwords are equal empty texts and pass this comparison; the strength rule
    // below has to judge them.
    if (*newPassword != *newPassword2) {
        request.errors.emplace_back("New passwords does not match");
        return;
    }
    if (!passwordHelper->isValidNewPassword(*newPassword)) {
        request.errors.emplace_back("Password needs at least 1 a-z 1 A-Z 1 digit and 8 characters");
        return;
    }

    logger().error(passwordHelper->path().string(), "passwordPath");
    // A failed write throws before any session ends.
    writeTellingDiskFull([&] { passwordHelper->savePassword(*newPassword); });
    // The fresh token goes into the response before the event is fired, so the caller has it even
    // when a callback fails.
    request.add_to_Response(Json{{"token", tokens_.replace_all_tokens()}});

    // The change is already complete here. A throwing callback only adds an error to the response
    // and undoes nothing.
    if (eventManager) {
        try {
            eventManager->trigger(EventName::NEW_PASSWORD);
        } catch (const std::exception&) {
            request.errors.emplace_back("Error sending change password callback");
        }
    }
}

}  // namespace tavrix
