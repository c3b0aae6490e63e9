/*
 * Reports USB devices as they are plugged in and pulled out. start makes an eventfd and a thread;
 * that thread sleeps in poll on both the udev socket and the eventfd, and turns add and remove
 * events into callbacks that run on the same thread. stop writes to the eventfd to end the sleep,
 * joins the thread and only then closes the descriptor.
 */
#include "links/platform/UdevUsbMonitor.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "foundation/ErrorMessage.h"
#include "foundation/LoggerClass.h"
#include "links/LinkErrors.h"

namespace tavrix {

namespace {

std::string property(udev_device* dev, const char* name) {
    const char* v = udev_device_get_property_value(dev, name);
    // udev gives null for a property the device lacks, and a std::string must not be built from
    // null.
    return v ? v : "";
}

}  // namespace

UdevUsbMonitor::UdevUsbMonitor() = default;

UdevUsbMonitor::~UdevUsbMonitor() { stop(); }

void UdevUsbMonitor::start(Callback on_connect, Callback on_disconnect) {
    if (running_.exchange(true)) return;
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        running_ = false;
        throw std::runtime_error("USB monitor: no eventfd");
    }
    thread_ = std::thread([this, on_connect = std::move(on_connect),
                           on_disconnect = std::move(on_disconnect)] { run(on_connect, on_disconnect); });
}

void UdevUsbMonitor::stop() {
    if (!running_.exchange(false)) return;
    std::uint64_t one = 1;
    // Makes the eventfd readable, so a poll without time-out returns at once instead of sleeping
    // until the next USB event.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wakeFd_);
    wakeFd_ = -1;
}

void UdevUsbMonitor::run(Callback on_connect, Callback on_disconnect) {
    udev* u = nullptr;
    udev_monitor* mon = nullptr;
    try {
        u = udev_new();
        if (!u) throw std::runtime_error("udev is not available");
        // The "udev" source delivers events after the udev daemon has run its rules, so properties
        // such as ID_VENDOR_ID are already filled in.
        mon = udev_monitor_new_from_netlink(u, "udev");
        if (!mon) throw std::runtime_error("udev monitor could not be made");
        udev_monitor_filter_add_match_subsystem_devtype(mon, "usb", "usb_device");
        if (udev_monitor_enable_receiving(mon) < 0)
            throw std::runtime_error("udev monitor could not receive");
        pollfd fds[2] = {{udev_monitor_get_fd(mon), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        while (running_) {
            int rc = ::poll(fds, 2, -1);
            if (rc < 0) continue;  // a signal
            // Looked at before the udev socket, so a stop wins over device events still waiting.
            if (fds[1].revents) break;
            if (!(fds[0].revents & POLLIN)) continue;
            udev_device* dev = udev_monitor_receive_device(mon);
            if (!dev) continue;
            try {
                std::string action = udev_device_get_action(dev) ? udev_device_get_action(dev) : "";
                const char* node = udev_device_get_devnode(dev);
                std::string id = node ? node : property(dev, "DEVNAME");
                if (id.empty()) id = udev_device_get_devpath(dev) ? udev_device_get_devpath(dev) : "";
                Attributes info{{"ID_VENDOR_ID", property(dev, "ID_VENDOR_ID")},
                                {"ID_MODEL_ID", property(dev, "ID_MODEL_ID")}};
                if (action == "add" && on_connect) on_connect(id, info);
                else if (action == "remove" && on_disconnect) on_disconnect(id, info);
            } catch (...) {
                // Caught per event: a throwing callback costs that event alone, and the unref
                // below still runs.
                logger().error("USB monitoring", errorMessage(std::current_exception()));
            }
            udev_device_unref(dev);
        }
    } catch (...) {
        logger().error("USB monitoring", errorMessage(std::current_exception()));
    }
    if (mon) udev_monitor_unref(mon);
    if (u) udev_unref(u);
}

}  // namespace tavrix
