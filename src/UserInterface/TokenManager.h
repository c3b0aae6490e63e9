#pragma once
// Session tokens: issued at login, 64 lower-case hexadecimal characters, valid for one day
// from issue, kept in memory only.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavrix {

class TokenManager {
public:
    static constexpr double lifetimeSeconds = 86400.0;
    // Wall-clock seconds since the epoch, with fraction.
    using WallClock = std::function<double()>;

    // The one instance of the process (on the real wall clock).
    static TokenManager& instance();

    // An instance of its own on the given clock (tests).
    explicit TokenManager(WallClock clock);
    TokenManager(const TokenManager&) = delete;
    TokenManager& operator=(const TokenManager&) = delete;

    // Active and not older than the lifetime; an expired token is removed here.
    bool validate_token(std::string_view token);
    // Issues a new token from the secure random source; expired tokens are dropped first.
    std::string generate_token();
    // Ends one session (logout); false when the token was not in the table.
    bool remove_token(std::string_view token);
    // Ends every session (password change).
    void clear_tokens();
    // Ends every session and issues one new token, in one step: no token issued meanwhile on
    // another thread survives, and the new one is never missing from the table (password change).
    std::string replace_all_tokens();

private:
    WallClock clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, double> active_tokens_;  // token -> created_at
};

}  // namespace tavrix
