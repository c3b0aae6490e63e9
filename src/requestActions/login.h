#pragma once
// "login": exchanges the UI password for a new session token. A throttle shared by the whole
// process blocks an address after too many wrong passwords within a sliding window.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "UserInterface/Action.h"

namespace tavrix {

class PasswordHelper;
class TokenManager;

class loginAction : public Action {
public:
    // Counted failures at which an address is blocked, and the window in which they count.
    static constexpr std::size_t MAX_FAILED_ATTEMPTS = 5;
    static constexpr double LOCKOUT_PERIOD_SECONDS = 60.0;

    // Wall-clock seconds since the epoch, with fraction.
    using WallClock = std::function<double()>;

    explicit loginAction(std::shared_ptr<PasswordHelper> passwordHelper);
    loginAction(std::shared_ptr<PasswordHelper> passwordHelper, TokenManager& tokens);

    void execute(Request& request, const ActionExtras& extras) override;

    // Replaces the throttle's clock for the whole process (tests); an empty function goes
    // back to the system's wall clock.
    static void setThrottleClock(WallClock clock);

private:
    // The key is the caller's address as the front end gave it; requests without one (the
    // channels of periodic requests) share the absent key.
    using Address = std::optional<std::string>;
    static bool _is_rate_limited(const Address& ip);
    static void _record_failed_attempt(const Address& ip);
    static void _clear_failed_attempts(const Address& ip);

    std::shared_ptr<PasswordHelper> passwordHelper;
    TokenManager& tokens_;
};

}  // namespace tavrix
