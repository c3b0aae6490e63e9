/*
 * Gives the system report constant answers in place of the real machine's, so that its text can be
 * compared exactly. Most answers are literals; interfacesList, freq and uptime are public, so a
 * test can change them before the report is made, and measuredOver shows afterwards which interval
 * was asked for.
 */
#pragma once
// Machine facts fixed by the test, for the system report and the log bundle.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/web/WebSystemFacts.h"

namespace tavrix::test {

class FixedFacts : public WebSystemFacts {
public:
    Identity identity() override { return {"Linux", "6.1.0", "#1 SMP", "aarch64", "Cortex-A72"}; }
    std::string platformLine() override { return "Linux-6.1.0-aarch64-with-glibc2.36"; }
    int bitWidth() override { return 64; }
    std::string executablePath() override { return "/opt/tavrix/tavrix"; }
    // 16 GiB, 1.5 GiB (3 * 1073741824 / 2 = 1610612736 bytes) and 0. The ull suffix keeps the
    // products out of int, which they would overflow.
    Memory memory() override { return {16ull * 1073741824, 3ull * 1073741824 / 2, 0}; }
    std::string localAddress() override { return "192.0.2.10"; }
    std::vector<Interface> interfaces() override { return interfacesList; }
    InterfaceStats stats(const std::string& name) override {
        if (name == "eth0") return {1000, 1500, true};
        if (name == "lo") return {0, 65536, true};
        // An interface without figures throws, with its quoted name as the message.
        throw std::runtime_error("'" + name + "'");
    }
    std::optional<int> physicalCores() override { return 4; }
    int logicalCpus() override { return 8; }
    std::optional<Frequency> frequency() override { return freq; }
    double cpuPercent(std::chrono::milliseconds interval) override {
        measuredOver = interval;
        return 12.345;
    }
    double bootTime() override { return 1'700'000'000.0; }
    double now() override { return 1'700'000'000.0 + uptime; }

    std::vector<Interface> interfacesList = {
        {"lo", {{Address::Family::ipv4, "127.0.0.1"}, {Address::Family::ipv6, "::1"}}},
        {"eth0", {{Address::Family::other, ""}, {Address::Family::ipv4, "192.0.2.10"}}},
    };
    std::optional<Frequency> freq = Frequency{1500, 600, 1800};
    // 1 day, 1 hour, 1 minute and 1.7 seconds: 86400 + 3600 + 60 + 1.7, so each unit shows up as
    // 1.
    double uptime = 90061.7;
    std::chrono::milliseconds measuredOver{0};
};

}  // namespace tavrix::test
