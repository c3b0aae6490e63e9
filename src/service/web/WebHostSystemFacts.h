/*
 * Declares the WebSystemFacts implementation that answers for the running host, so report code
 * written against the base class needs no platform calls of its own; the local address is the one
 * fact a caller can replace, through the constructor's function.
 */
#pragma once
// This machine's facts for the system report (Linux: uname, /proc, /sys, getifaddrs).
#include <functional>
#include <string>

#include "service/web/WebSystemFacts.h"

namespace tavrix {

class WebHostSystemFacts : public WebSystemFacts {
public:
    // `localAddress` none: get_local_address().
    explicit WebHostSystemFacts(std::function<std::string()> localAddress = {});

    Identity identity() override;
    std::string platformLine() override;
    int bitWidth() override;
    std::string executablePath() override;
    Memory memory() override;
    std::string localAddress() override;
    std::vector<Interface> interfaces() override;
    InterfaceStats stats(const std::string& name) override;
    // None is a possible answer here and from frequency(), so callers must handle a missing value.
    std::optional<int> physicalCores() override;
    int logicalCpus() override;
    std::optional<Frequency> frequency() override;
    double cpuPercent(std::chrono::milliseconds interval) override;
    double bootTime() override;
    double now() override;

private:
    std::function<std::string()> localAddress_;
};

}  // namespace tavrix
