#pragma once
// Watches the host's serial ports and reports each port that shows up or goes away, polling
// the port list once per interval on a thread of its own. It never dies: a failing listing or
// handler is logged and the next pass runs.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/PlatformHelpers.h"

namespace tavrix {

class SerialMonitor {
public:
    using Handler = std::function<void(const SerialPortInfo& port_info)>;

    // interval in seconds. The lister defaults to the host's port list (SysfsSerialPorts).
    explicit SerialMonitor(Handler on_add = nullptr, Handler on_remove = nullptr, double interval = 1.0,
                           SerialPortLister lister = nullptr);
    ~SerialMonitor();
    SerialMonitor(const SerialMonitor&) = delete;
    SerialMonitor& operator=(const SerialMonitor&) = delete;

    // Starts the thread; once.
    void start();
    // Returns when the pass in progress and the pause after it are over. Not from a handler.
    void stop();

private:
    void _run();
    void pass();

    Handler on_add_;
    Handler on_remove_;
    double interval_;
    SerialPortLister lister_;
    std::vector<std::pair<std::string, SerialPortInfo>> _known_ports;  // in listing order
    std::atomic<bool> _stop_event{false};
    std::thread _thread;
};

}  // namespace tavrix
