#pragma once
// Announces the service on every IPv4 interface: each cycle one UDP broadcast datagram per
// interface address to port 37020 (the service's name, that address, all addresses, its
// ports, unit serial, platform and version), then a pause.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/JsonText.h"

namespace tavrix {

struct InterfaceEntry {
    std::string name;
    std::string address;
    std::optional<std::string> broadcast;
};

class AddressBroadcaster {
public:
    explicit AddressBroadcaster(int port = 5000, int broadcast_port = 37020, double broadcast_interval = 5,
                                std::optional<std::string> flask_address = std::nullopt,
                                std::optional<std::string> serial = std::nullopt,
                                std::optional<int> websocket_port = std::nullopt,
                                std::optional<std::string> version = std::nullopt);

    static std::string get_platform_info();
    static std::string get_machine_serial();
    static std::string get_local_ip();
    static std::vector<InterfaceEntry> get_all_local_ips();

    void start();
    // Stops the loop and waits for it (at most about 2 s); no datagram goes out afterwards.
    void stop();
    bool is_running() const { return running_; }

    // The datagram for one entry of a cycle.
    std::string datagram(const InterfaceEntry& entry, const Json& addresses) const;

    const int port;
    const int broadcast_port;
    const double broadcast_interval;
    const std::optional<std::string> flaskAddress;
    const std::optional<int> websocket_port;
    const std::optional<std::string> version;
    const std::string serial;
    const std::string platform;

private:
    void _broadcast_loop();
    Json flaskPort() const;

    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool loopActive_ = false;  // guarded by mutex_
};

}  // namespace tavrix
