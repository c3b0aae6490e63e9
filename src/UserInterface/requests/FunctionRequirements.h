#pragma once
// The access requirements of one action and the decision whether a caller may run it.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "UserInterface/requests/EtokenRequireLevel.h"

namespace tavrix {

class FunctionRequirements {
public:
    static constexpr std::string_view websocketOnlyRefusal = "Request is websocket only";
    static constexpr std::string_view tokenRefusal = "Invalid or missing token";

    explicit FunctionRequirements(EtokenRequireLevel tokenRequire, bool websocketOnly = false);
    FunctionRequirements(const FunctionRequirements&) = delete;
    FunctionRequirements& operator=(const FunctionRequirements&) = delete;

    const EtokenRequireLevel tokenRequireLevel;
    const bool websocketOnly;

    // `ip`: the caller's address ("" when unknown); `hastoken`: it presented a valid session
    // token; `overWebsocket`: it came over a WebSocket connection or from a channel (only the
    // WebSocket-only test looks at it); `trusted`: it passes every token level;
    // `disabled_external_login`: overrides the setting for this one decision.
    // Returns the refusal text, or none when the caller may run the action. A refusal is also
    // kept as lastExecBlockMessage (concurrent callers should use the returned text).
    std::optional<std::string_view> refusal(const std::string& ip, bool hastoken,
                                            bool overWebsocket, bool trusted,
                                            std::optional<bool> disabled_external_login = std::nullopt);
    bool canExec(const std::string& ip, bool hastoken, bool overWebsocket, bool trusted,
                 std::optional<bool> disabled_external_login = std::nullopt) {
        return !refusal(ip, hastoken, overWebsocket, trusted, disabled_external_login);
    }

    // The text of the latest refusal by this object; empty before the first one.
    std::string_view lastExecBlockMessage() const { return lastExecBlockMessage_.load(); }

private:
    std::optional<std::string_view> refuse(std::string_view text);

    // Always one of three constant texts, so it is swapped and read whole.
    std::atomic<const char*> lastExecBlockMessage_{""};
};

}  // namespace tavrix
