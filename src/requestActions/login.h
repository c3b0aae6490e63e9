#pragma once
// "login": exchanges the UI password for a new session token. A throttle shared by the whole
// process blocks an address after too many wrong passwords within a sliding window.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "UserInterface/requests/Action.h"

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

    // The key is the caller's address as the front end gave it; requests without one (the
    // channels of periodic requests) share the absent key.
    using Address = std::optional<std::string>;
    // The throttle, shared with every action that checks the UI password. One step under the
    // throttle's lock: false when the address is blocked (nothing recorded); otherwise the
    // attempt is recorded as a failure before the password is checked, so attempts running at
    // once can never get more than the allowed number of checks.
    static bool _check_and_record_attempt(const Address& ip);
    // A right password: forgets every failure of the address.
    static void _clear_failed_attempts(const Address& ip);
    // The number of addresses the throttle holds a record for (tests).
    static std::size_t trackedAddressCount();

private:
    std::shared_ptr<PasswordHelper> passwordHelper;
    TokenManager& tokens_;
};

}  // namespace tavrix
