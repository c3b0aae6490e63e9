/*
 * Announces this service on the local networks by sending a JSON datagram over UDP broadcast at a
 * fixed interval. start launches a detached thread that runs _broadcast_loop; each round lists the
 * IPv4 interfaces anew and sends one datagram per interface, so address changes show up in the
 * next round. running_ asks the loop to go on, loopActive_ tells that its thread has not finished,
 * and mutex_ with wake_ lets stop cut the pause short and wait for the end.
 */
#include "network/AddressBroadcaster.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>

#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"

namespace tavrix {
namespace {

// The caller must have checked that the family is AF_INET, since the cast reads the address as a
// sockaddr_in.
std::string ipText(const sockaddr* a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    return text;
}

// Only for the log line that lists the addresses: a missing value prints as None, others in single
// quotes.
std::string quoted(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "None"; }

}  // namespace

// An empty serial counts as none: both lead to get_machine_serial, so the datagrams carry some
// identifier either way.
AddressBroadcaster::AddressBroadcaster(int port, int broadcast_port, double broadcast_interval,
                                       std::optional<std::string> flask_address, std::optional<std::string> serial,
                                       std::optional<int> websocket_port, std::optional<std::string> version)
    : port(port),
      broadcast_port(broadcast_port),
      broadcast_interval(broadcast_interval),
      flaskAddress(std::move(flask_address)),
      websocket_port(websocket_port),
      version(std::move(version)),
      serial(serial && !serial->empty() ? *serial : get_machine_serial()),
      platform(get_platform_info()) {}

std::string AddressBroadcaster::get_platform_info() {
    utsname u{};
    if (uname(&u) != 0) return "Linux";
    std::string name = u.sysname;
    return name == "Darwin" ? "macOS" : name;
}

// Uses the first non-loopback interface with a six-byte, non-zero hardware address, written like
// 02:00:00:00:00:01. When there is none, random bytes take its place, so that serial differs from
// one call to the next.
std::string AddressBroadcaster::get_machine_serial() {
    try {
        unsigned char mac[6] = {};
        bool found = false;
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
                // AF_PACKET entries are the ones that carry the hardware address; the same
                // interface appears again under AF_INET for its IP address.
                if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK)) continue;
                auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
                if (ll->sll_halen != 6) continue;
                bool zero = true;
                for (int k = 0; k < 6; ++k) zero = zero && ll->sll_addr[k] == 0;
                if (zero) continue;
                std::memcpy(mac, ll->sll_addr, 6);
                found = true;
            }
            freeifaddrs(list);
        }
        if (!found) {
            std::random_device random;
            for (auto& b : mac) b = static_cast<unsigned char>(random());
            mac[0] |= 0x01;  // a random node number carries the multicast bit
        }
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                      mac[5]);
        return text;
    } catch (const std::exception& e) {
        logger().warning(std::string("Could not get machine serial: ") + e.what());
        return "unknown";
    }
}

// Finds the address the system would use for outgoing traffic. Connecting a datagram socket sends
// nothing; it only makes the kernel choose a route and with it a source address, which getsockname
// then reads. On any failure the result stays 127.0.0.1.
std::string AddressBroadcaster::get_local_ip() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        logger().error(std::string("Error getting local IP: ") + std::strerror(errno));
        return "127.0.0.1";
    }
    std::string result = "127.0.0.1";
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(80);
    if (inet_pton(AF_INET, constants().localAddressProbe.c_str(), &probe.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
            result = ipText(reinterpret_cast<sockaddr*>(&local));
    }
    ::close(fd);
    return result;
}

// One entry per IPv4 address outside 127.x, so an interface with two addresses appears twice. The
// result may be empty, which the broadcast loop handles itself.
std::vector<InterfaceEntry> AddressBroadcaster::get_all_local_ips() {
    std::vector<InterfaceEntry> entries;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        logger().error(std::string("Error getting all local IPs: ") + std::strerror(errno));
        std::string primary = get_local_ip();
        if (primary != "127.0.0.1") entries.push_back({"primary", primary, std::nullopt});
    } else {
        logger().info("Using getifaddrs to detect network interfaces");
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            // getifaddrs also lists interfaces without an address, where ifa_addr is null.
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            std::string name = i->ifa_name ? i->ifa_name : "";
            std::string address = ipText(i->ifa_addr);
            std::optional<std::string> broadcast;
            if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr) broadcast = ipText(i->ifa_broadaddr);
            logger().info("Found interface " + name + ": " + address + " (broadcast: " +
                          (broadcast ? *broadcast : "None") + ")");
            if (address.empty()) continue;
            if (address.starts_with("127.")) {
                logger().info("Skipping loopback interface " + name + ": " + address);
                continue;
            }
            entries.push_back({name, address, broadcast});
        }
        freeifaddrs(list);
    }
    logger().info("Total interfaces detected: " + std::to_string(entries.size()));
    return entries;
}

Json AddressBroadcaster::flaskPort() const {
    if (!flaskAddress || flaskAddress->empty()) return nullptr;
    auto colon = flaskAddress->rfind(':');
    std::string tail = colon == std::string::npos ? *flaskAddress : flaskAddress->substr(colon + 1);
    // At most nine digits, so the largest value, 999999999, fits an int and stoi cannot throw out
    // of range.
    if (tail.empty() || tail.size() > 9) return nullptr;
    for (char c : tail)
        if (c < '0' || c > '9') return nullptr;
    return std::stoi(tail);
}

// Each interface gets its own text: address, interface and url name the entry being sent, while
// addresses lists those of all entries. Unknown ports and versions are sent as null, so the keys
// are present in every datagram.
std::string AddressBroadcaster::datagram(const InterfaceEntry& entry, const Json& addresses) const {
    Json message;
    message["service"] = "Tavrix";
    message["address"] = entry.address;
    message["interface"] = entry.name;
    message["addresses"] = addresses;
    message["port"] = port;
    message["url"] = "http://" + entry.address + ":" + std::to_string(port);
    message["timestamp"] = static_cast<long long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    message["flask_port"] = flaskPort();
    message["websocket_port"] = websocket_port ? Json(*websocket_port) : Json(nullptr);
    message["serial"] = serial;
    message["platform"] = platform;
    message["version"] = version ? Json(*version) : Json(nullptr);
    return toJsonText(message);
}

void AddressBroadcaster::start() {
    if (running_) {
        logger().warning("Address broadcaster is already running");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        // Set here and not in the new thread: a stop that comes before the thread has begun would
        // otherwise see no active loop and return without waiting.
        loopActive_ = true;
    }
    std::thread([this] {
        try {
            _broadcast_loop();
        } catch (const std::exception& e) {
            logger().error(std::string("Fatal error in broadcast loop: ") + e.what());
        }
        // Reached after a normal end and after a logged std::exception alike, so stop is not left
        // waiting for a loop that has failed.
        std::lock_guard lock(mutex_);
        loopActive_ = false;
        wake_.notify_all();
    }).detach();
    auto entries = get_all_local_ips();
    logger().info("Address broadcaster started (broadcasting on port " + std::to_string(broadcast_port) + ")");
    for (const auto& e : entries)
        logger().info("  - Broadcasting on " + e.name + ": " + e.address + " -> " +
                      (e.broadcast && !e.broadcast->empty() ? *e.broadcast : "<broadcast>"));
}

void AddressBroadcaster::stop() {
    std::unique_lock lock(mutex_);
    if (!running_) return;
    logger().info("Stopping address broadcaster");
    running_ = false;
    wake_.notify_all();
    // Waits at most two seconds, releasing the mutex meanwhile so the loop can finish. A slower
    // loop may still be running afterwards and uses this object, so the object must outlive it.
    wake_.wait_for(lock, std::chrono::seconds(2), [&] { return !loopActive_; });
    lock.unlock();
    logger().info("Address broadcaster stopped");
}

void AddressBroadcaster::_broadcast_loop() {
    logger().info("Starting address broadcaster on port " + std::to_string(broadcast_port));
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Without a socket there is nothing to repeat; the exception leaves the loop and is logged by
    // the thread made in start.
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    int one = 1;
    // The kernel refuses to send to a broadcast address unless the socket has this option.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    while (running_) {
        // An exception ends only the current round; the next one follows after the usual pause.
        try {
            auto entries = get_all_local_ips();
            if (entries.empty()) entries.push_back({"primary", get_local_ip(), std::nullopt});
            Json addresses = Json::array();
            std::string listed;
            for (const auto& e : entries) {
                addresses.push_back(e.address);
                if (!listed.empty()) listed += ", ";
                listed += "('" + e.name + "', '" + e.address + "', " + quoted(e.broadcast) + ")";
            }
            logger().info("All local IPs: [" + listed + "]");
            for (const auto& e : entries) {
                std::string payload = datagram(e, addresses);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<std::uint16_t>(broadcast_port));
                std::string target = e.broadcast && !e.broadcast->empty() ? *e.broadcast : "255.255.255.255";
                inet_pton(AF_INET, target.c_str(), &to.sin_addr);
                // Under the lock: once stop has returned, nothing more goes out.
                std::lock_guard lock(mutex_);
                // Leaves only the loop over the entries; the wait below then returns at once and
                // the outer loop ends.
                if (!running_) break;
                if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
                    logger().error("Error broadcasting on " + e.name + " (" + e.address + "): " + std::strerror(errno));
            }
        } catch (const std::exception& e) {
            logger().error(std::string("Error during broadcast: ") + e.what());
        }
        std::unique_lock lock(mutex_);
        // The pause is in seconds and may be fractional. The condition is tested before sleeping,
        // so a stop that came during sending is not missed.
        wake_.wait_for(lock, std::chrono::duration<double>(broadcast_interval), [&] { return !running_.load(); });
    }
    ::close(fd);
}

}  // namespace tavrix
