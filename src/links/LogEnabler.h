#pragma once
// Per-meter switch of the link's per-read and per-write log lines. One switch is shared by a
// meter's logging link proxy and its protocol helper; the bulk reads turn it off while raw data
// flows so a file transfer does not write one line per USB packet.
#include <atomic>
#include <memory>

namespace tavrix {

class LogEnabler {
public:
    LogEnabler() = default;
    LogEnabler(const LogEnabler&) = delete;
    LogEnabler& operator=(const LogEnabler&) = delete;

    void enable() { _logEnabled.store(true); }
    void disable() { _logEnabled.store(false); }
    bool isEnabled() const { return _logEnabled.load(); }
    explicit operator bool() const { return isEnabled(); }

private:
    std::atomic<bool> _logEnabled{true};
};

using LogEnablerPtr = std::shared_ptr<LogEnabler>;

}  // namespace tavrix
