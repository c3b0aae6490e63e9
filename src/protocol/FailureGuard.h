#pragma once
// The protocol helper's failure policy: a lost meter (Disconnected) passes to the caller, every
// other failure is counted per operation, logged less loudly as it repeats, and turned into
// "no value". The counts are shared by every thread that uses the helper.
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "links/Disconnected.h"

namespace tavrix {

// An answer refused for what the meter announced in it: unlike other failures it passes to the
// caller (after being counted and logged), so the caller can tell why the exchange failed.
class RefusedAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a guarded operation gives: std::optional<T> for a value (no value on failure; a body
// that already gives an optional is not wrapped twice), bool for an operation without a value
// (false on failure).
template <class T>
struct GuardedResult {
    using type = std::optional<T>;
};
template <class T>
struct GuardedResult<std::optional<T>> {
    using type = std::optional<T>;
};
template <>
struct GuardedResult<void> {
    using type = bool;
};

class FailureGuard {
public:
    // The failure number reported as a warning, after which failures go to DEBUG.
    static constexpr int ERROR_LOG_THRESHOLD = 5;

    template <class F>
    auto run(std::string_view name, F&& body) -> typename GuardedResult<std::invoke_result_t<F>>::type {
        using R = std::invoke_result_t<F>;
        try {
            if constexpr (std::is_void_v<R>) {
                body();
                succeeded(name);
                return true;
            } else {
                auto result = body();
                succeeded(name);
                return result;
            }
        } catch (const Disconnected&) {
            throw;
        } catch (const RefusedAnswer& e) {
            failed(name, e.what());
            throw;
        } catch (const std::exception& e) {
            failed(name, e.what());
        } catch (...) {
            failed(name, "unknown error");
        }
        return {};
    }

    void succeeded(std::string_view name);
    void failed(std::string_view name, const std::string& failureText);

private:
    std::mutex mutex_;
    std::map<std::string, int, std::less<>> _error_counts;
};

}  // namespace tavrix
