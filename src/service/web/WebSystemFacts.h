#pragma once
// What the log bundle's system report reads of the machine. The host's own facts come from
// WebHostSystemFacts; tests give fixed ones.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrix {

class WebSystemFacts {
public:
    struct Identity {
        std::string system;   // "Linux"
        std::string release;  // kernel release
        std::string version;  // kernel version text
        std::string machine;  // "x86_64", "aarch64"
        std::string processor;
    };
    struct Memory {
        std::uint64_t total = 0;      // bytes of physical memory
        std::uint64_t available = 0;  // bytes available without swapping
        std::uint64_t swapTotal = 0;
    };
    struct Address {
        enum class Family { ipv4, ipv6, other };
        Family family = Family::other;
        std::string address;
    };
    struct Interface {
        std::string name;
        std::vector<Address> addresses;  // in the order the system lists them
    };
    struct InterfaceStats {
        long long speedMbps = 0;  // 0 when unknown
        long long mtu = 0;
        bool up = false;
    };
    struct Frequency {
        double current = 0, min = 0, max = 0;  // MHz
    };

    virtual ~WebSystemFacts() = default;

    virtual Identity identity() = 0;
    // "Linux-<release>-<machine>-with-<C library>" and the like: the platform on one line.
    virtual std::string platformLine() = 0;
    virtual int bitWidth() = 0;
    virtual std::string executablePath() = 0;
    virtual Memory memory() = 0;
    virtual std::string localAddress() = 0;
    // The interfaces with their addresses, in the order the system lists them.
    virtual std::vector<Interface> interfaces() = 0;
    // The statistics of the named interface; throws when the system has none for it.
    virtual InterfaceStats stats(const std::string& name) = 0;
    // None when the system cannot tell.
    virtual std::optional<int> physicalCores() = 0;
    virtual int logicalCpus() = 0;
    virtual std::optional<Frequency> frequency() = 0;
    // The utilisation of all processors in percent, measured over `interval`, which it waits.
    virtual double cpuPercent(std::chrono::milliseconds interval) = 0;
    // Seconds since the epoch.
    virtual double bootTime() = 0;
    virtual double now() = 0;
};

}  // namespace tavrix
