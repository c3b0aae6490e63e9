#pragma once
// "getWifi" and "setWifi": the gateway unit's active Wi-Fi network and its stored key, and
// joining another network, all through NetworkManager's command-line tool.
#include <chrono>
#include <functional>

#include "UserInterface/requests/Action.h"
#include "foundation/ProcessRunner.h"

namespace tavrix {

// How the Wi-Fi actions run their commands and wait (tests replace both).
struct WifiRunner {
    std::function<ProcessRunner::Result(const ProcessRunner::Command&, std::chrono::milliseconds)> run =
        ProcessRunner::run;
    std::function<void(std::chrono::milliseconds)> sleep;
    static WifiRunner process();
};

class getWifiAction : public Action {
public:
    explicit getWifiAction(WifiRunner runner = WifiRunner::process());
    void execute(Request& request, const ActionExtras& extras) override;

private:
    WifiRunner runner_;
};

class setWifiAction : public Action {
public:
    explicit setWifiAction(WifiRunner runner = WifiRunner::process());
    void execute(Request& request, const ActionExtras& extras) override;

private:
    WifiRunner runner_;
};

}  // namespace tavrix
