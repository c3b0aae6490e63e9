#pragma once
// Session tokens: issued at login, 64 lower-case hexadecimal characters, valid for one day
// from issue, kept in memory only.
#include <functional>
#include <map>
#include <memory>
#include <vector>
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

    // Told, on the thread that ended them and outside the table's lock, of the tokens that
    // ended (logout, clearing, expiry): holders of a session drop what it admitted.
    using EndListener = std::function<void(const std::vector<std::string>& ended)>;
    int addEndListener(EndListener listener);
    void removeEndListener(int id);

private:
    void tellEnded(const std::vector<std::string>& ended);

    WallClock clock_;
    std::mutex listenersMutex_;
    std::map<int, std::shared_ptr<const EndListener>> listeners_;
    int nextListener_ = 1;
    std::mutex mutex_;
    std::unordered_map<std::string, double> active_tokens_;  // token -> created_at
};

}  // namespace tavrix
