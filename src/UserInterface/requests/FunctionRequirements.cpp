/*
 * Decides whether a caller may run an action. The WebSocket-only flag is tested first, then a
 * token or trust, and only then the address class, which may need a settings read. Refusals go
 * through refuse, which also records their text.
 */
#include "UserInterface/requests/FunctionRequirements.h"

#include "foundation/Config.h"
#include "foundation/PlatformHelpers.h"

namespace tavrix {

FunctionRequirements::FunctionRequirements(EtokenRequireLevel tokenRequire, bool websocketOnly)
    : tokenRequireLevel(tokenRequire), websocketOnly(websocketOnly) {}

std::optional<std::string_view> FunctionRequirements::refuse(std::string_view text) {
    // The texts are the static constants above, so data() is a lasting NUL-terminated text.
    lastExecBlockMessage_.store(text.data());
    return text;
}

std::optional<std::string_view> FunctionRequirements::refusal(const std::string& ip, bool hastoken,
                                                              bool overWebsocket, bool trusted,
                                                              std::optional<bool> disabled_external_login) {
    if (websocketOnly && !overWebsocket) return refuse(websocketOnlyRefusal);
    // Neither a token nor trust lifts the WebSocket-only rule, because that test has already run.
    if (hastoken || trusted) return std::nullopt;

    bool disabled = false;
    if (disabled_external_login) {
        disabled = *disabled_external_login;
    } else {
        try {
            Json setting = config().get("disabledExternalLogin", false);
            disabled = setting.is_boolean() && setting.get<bool>();
        } catch (const std::exception&) {
            // A failed read counts as false, just like a setting that is not a boolean.
            disabled = false;
        }
    }

    std::string clientClass = classify_client(ip, false, disabled);
    if (clientClass == "local") return std::nullopt;
    if (clientClass == "hotspot") {
        // Without a token, a hotspot caller passes requireOnWifi and NeverRequire;
        // requireOnAccessPoint alone refuses it.
        if (tokenRequireLevel == EtokenRequireLevel::requireOnAccessPoint) return refuse(tokenRefusal);
        return std::nullopt;
    }
    // Any class other than local and hotspot ends up here, where both remaining levels demand a
    // token.
    if (tokenRequireLevel == EtokenRequireLevel::NeverRequire) return std::nullopt;
    return refuse(tokenRefusal);
}

}  // namespace tavrix
