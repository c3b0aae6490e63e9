/*
 * Compares the port list of one pass with that of the pass before and tells the handlers the
 * difference. start runs _run on a thread, which calls pass, sleeps for the interval and repeats
 * until stop sets _stop_event; the handlers therefore run on that thread. _known_ports begins
 * empty, so the first successful pass reports the ports already there as added.
 */
#include "links/SerialMonitor.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "foundation/ErrorMessage.h"
#include "foundation/LoggerClass.h"
#include "links/LinkErrors.h"
#include "links/SysfsSerialPorts.h"

namespace tavrix {

namespace {

using PortTable = std::vector<std::pair<std::string, SerialPortInfo>>;

PortTable::const_iterator findPort(const PortTable& table, const std::string& device) {
    return std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == device; });
}

void logFailure() { logger().error("Serial monitoring " + errorMessage(std::current_exception())); }

}  // namespace

SerialMonitor::SerialMonitor(Handler on_add, Handler on_remove, double interval, SerialPortLister lister)
    : on_add_(std::move(on_add)),
      on_remove_(std::move(on_remove)),
      interval_(interval),
      lister_(lister ? std::move(lister) : SerialPortLister([ports = std::make_shared<SysfsSerialPorts>()] {
                  // The mutex in SysfsSerialPorts makes it uncopyable, so copies of the lambda
                  // share one object through the pointer. Its findings thus last from pass to
                  // pass.
                  return ports->list();
              })) {}

SerialMonitor::~SerialMonitor() { stop(); }

void SerialMonitor::start() {
    if (_thread.joinable()) return;
    _thread = std::thread([this] { _run(); });
}

void SerialMonitor::stop() {
    // The flag is not cleared again: a start after stop gives a thread that ends at once.
    _stop_event = true;
    if (_thread.joinable()) _thread.join();
}

void SerialMonitor::_run() {
    while (!_stop_event) {
        try {
            pass();
        } catch (...) {
            logFailure();
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(interval_));
    }
}

void SerialMonitor::pass() {
    PortTable current;
    // A listing that throws leaves _known_ports as it was, so a failed pass reports no port as
    // removed.
    for (SerialPortInfo& port : lister_()) {
        auto it = std::find_if(current.begin(), current.end(), [&](const auto& e) { return e.first == port.device; });
        // A device listed twice keeps its first place with the later details, so it is reported
        // once.
        if (it != current.end()) it->second = std::move(port);
        else current.emplace_back(port.device, std::move(port));
    }
    // The table is replaced before the handlers run, so a port whose handler fails is still
    // known and is not reported again.
    PortTable previous = std::exchange(_known_ports, current);
    auto report = [](const Handler& handler, const SerialPortInfo& info) {
        try {
            handler(info);
        } catch (...) {
            logFailure();
        }
    };
    for (const auto& [device, info] : current)
        if (on_add_ && findPort(previous, device) == previous.end()) report(on_add_, info);
    for (const auto& [device, info] : previous)
        if (on_remove_ && findPort(current, device) == current.end()) report(on_remove_, info);
}

}  // namespace tavrix
