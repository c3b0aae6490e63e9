#include "requestActions/login.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/TokenManager.h"
#include "foundation/LoggerClass.h"
#include "requestActions/PasswordHelper.h"

namespace tavrix {
namespace {

double systemWallClock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// One throttle for the process: a rebuilt action table keeps every address's record.
struct LoginThrottle {
    std::mutex mutex;  // _rate_limit_lock
    loginAction::WallClock clock = systemWallClock;
    // Times of the failed logins per address, in the order recorded.
    std::map<std::optional<std::string>, std::vector<double>> failedAttempts;
};

LoginThrottle& throttle() {
    // Never destroyed: request threads may still log in while the process ends.
    static LoginThrottle* the = new LoginThrottle;
    return *the;
}

}  // namespace

loginAction::loginAction(std::shared_ptr<PasswordHelper> passwordHelper)
    : loginAction(std::move(passwordHelper), TokenManager::instance()) {}

loginAction::loginAction(std::shared_ptr<PasswordHelper> passwordHelper, TokenManager& tokens)
    : Action("loginAction"), passwordHelper(std::move(passwordHelper)), tokens_(tokens) {
    name = "login";
    tokenRequire(EtokenRequireLevel::NeverRequire);
}

void loginAction::setThrottleClock(WallClock clock) {
    LoginThrottle& t = throttle();
    std::lock_guard lock(t.mutex);
    t.clock = clock ? std::move(clock) : WallClock(systemWallClock);
}

bool loginAction::_check_and_record_attempt(const Address& ip) {
    LoginThrottle& t = throttle();
    std::lock_guard lock(t.mutex);
    const double now = t.clock();
    auto entry = t.failedAttempts.find(ip);
    if (entry != t.failedAttempts.end()) {
        // Only failures younger than the window count; a time after now (the clock was set
        // back) stays.
        std::erase_if(entry->second, [now](double time) { return now - time >= LOCKOUT_PERIOD_SECONDS; });
        // A refused attempt is not recorded, so refusals do not prolong the block.
        if (entry->second.size() >= MAX_FAILED_ATTEMPTS) return false;
    }
    // Addresses whose newest failure has left the window are forgotten, so the record of
    // many addresses that each failed once does not grow without end.
    std::erase_if(t.failedAttempts, [now](const auto& address) {
        return address.second.empty() || now - address.second.back() >= LOCKOUT_PERIOD_SECONDS;
    });
    t.failedAttempts[ip].push_back(now);
    return true;
}

std::size_t loginAction::trackedAddressCount() {
    LoginThrottle& t = throttle();
    std::lock_guard lock(t.mutex);
    return t.failedAttempts.size();
}

void loginAction::_clear_failed_attempts(const Address& ip) {
    LoginThrottle& t = throttle();
    std::lock_guard lock(t.mutex);
    t.failedAttempts.erase(ip);
}

void loginAction::execute(Request& request, const ActionExtras&) {
    logger().info("loginAction execute");
    const Address& address = request.clientIp;
    if (!_check_and_record_attempt(address)) {
        logger().warning("loginAction: rate limited IP", address);
        request.errors.emplace_back("Too many login attempts. Please try again later.");
        return;
    }

    Json password = "";
    auto params = request.command.find("Params");
    if (params != request.command.end() && params->is_object())
        password = params->value("password", Json(""));
    // A password that is not text never matches; it is counted like any wrong password.
    const bool valid =
        password.is_string() && passwordHelper->isPasswordValid(password.get_ref<const std::string&>());
    logger().info("loginAction execute bValidPassword:", valid);

    if (valid) {
        _clear_failed_attempts(address);
        request.add_to_Response(
            Json{{"Response", {{"token", tokens_.generate_token()}, {"message", "Login successful"}}}});
    } else {
        // Already recorded before the check.
        request.errors.emplace_back("Wrong password");
    }
}

}  // namespace tavrix
