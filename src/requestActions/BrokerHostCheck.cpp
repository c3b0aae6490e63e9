/*
 * Decides whether a broker's host and port may be stored, giving a refusal text or no value. A
 * host is trimmed, tried as a literal address and as this machine's name, and only then resolved.
 * Literal and resolved addresses end in the same two byte-level checks, which unwrap IPv4-mapped
 * forms and also compare with the local interfaces. Nothing is cached, so interfaces and host name
 * are read again when a check needs them.
 */
#include "requestActions/BrokerHostCheck.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/JsonTruth.h"
#include "foundation/LoggerClass.h"
#include "sessions/Device.h"

namespace tavrix::brokerCheck {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Taking unsigned char matters: std::tolower is undefined for negative values, which plain
    // char can hold for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return "";
    auto last = text.find_last_not_of(" \t\n\r\f\v");
    return std::string(text.substr(first, last - first + 1));
}

bool blockedV4(std::uint32_t hostOrder) {
    const std::uint32_t a = hostOrder;
    if ((a >> 24) == 127) return true;              // loopback
    if ((a >> 24) == 0) return true;                // "this network"
    if ((a >> 16) == ((169u << 8) | 254u)) return true;  // link-local
    if (a == ((192u << 24) | (168u << 16) | (5u << 8) | 1u)) return true;  // the unit's access point
    return false;
}

bool blockedV6(const in6_addr& a) {
    static const in6_addr any = IN6ADDR_ANY_INIT;
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    if (std::memcmp(&a, &any, sizeof a) == 0 || std::memcmp(&a, &loop, sizeof a) == 0) return true;
    // The mask keeps the top two bits of the second byte, so fe80 through febf match, while fec0
    // yields 0xc0 and does not.
    if (a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80) return true;  // fe80::/10
    return false;
}

// This machine's own interface addresses, compared as raw bytes.
bool isOwnAddress(int family, const void* bytes) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool own = false;
    for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
        // An interface may be listed without an address. The family must match before the casts
        // below, since it decides both the structure type and whether 4 or 16 bytes are compared.
        if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
        if (family == AF_INET)
            own = std::memcmp(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, bytes, 4) == 0;
        else
            own = std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, bytes, 16) == 0;
    }
    freeifaddrs(list);
    return own;
}

// The range check wants host order, while the interface comparison wants the untouched
// network-order bytes.
bool blockedV4Bytes(const in_addr& a) { return blockedV4(ntohl(a.s_addr)) || isOwnAddress(AF_INET, &a); }

bool blockedV6Bytes(const in6_addr& a) {
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr v4;
        std::memcpy(&v4, &a.s6_addr[12], 4);
        return blockedV4Bytes(v4);
    }
    return blockedV6(a) || isOwnAddress(AF_INET6, &a);
}

bool isThisMachine(const std::string& name) {
    std::string n = lower(name);
    while (!n.empty() && n.back() == '.') n.pop_back();
    // ".localhost" is 10 characters long, so the size test asks for at least one character before
    // it.
    if (n == "localhost" || (n.size() > 10 && n.ends_with(".localhost"))) return true;
    // Zero-filled and offered one byte short, so the name stays terminated even if it is cut.
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) == 0 && own[0] && n == lower(own)) return true;
    return false;
}

}  // namespace

bool isBlockedIp(std::string_view ip) {
    std::string text(ip);
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return blockedV4Bytes(v4);
    // A zone index ("fe80::1%eth0") does not change the address.
    if (auto percent = text.find('%'); percent != std::string::npos) text.resize(percent);
    in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return blockedV6Bytes(v6);
    return false;
}

std::optional<std::string> hostRefusal(const Json& host) {
    // A non-text host gets one of two refusals: false, and whatever jsonTruth rejects, falls
    // through to the empty-host text; the rest is told it must be a text.
    if (!host.is_string() && !(host.is_boolean() && !host.get<bool>()) && jsonTruth(host)) return hostNotText;
    if (!host.is_string()) return emptyHost;
    const std::string trimmed = trim(host.get_ref<const std::string&>());
    if (trimmed.empty()) return emptyHost;
    if (isBlockedIp(trimmed) || isThisMachine(trimmed)) return reservedHost;

    addrinfo hints{};
    // Asks for IPv4 and IPv6 results alike, since a name may be harmless in one family and blocked
    // in the other.
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(trimmed.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        logger().warning("Could not resolve MQTT host '" + trimmed + "', skipping DNS validation");
        return std::nullopt;
    }
    bool blocked = false;
    // One blocked address among several is enough to refuse the name.
    for (addrinfo* a = found; a && !blocked; a = a->ai_next) {
        if (a->ai_family == AF_INET)
            blocked = blockedV4Bytes(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        else if (a->ai_family == AF_INET6)
            blocked = blockedV6Bytes(reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    }
    freeaddrinfo(found);
    if (blocked) return reservedHost;
    return std::nullopt;
}

std::optional<std::string> portRefusal(const Json& port) {
    if (port.is_null()) return std::nullopt;
    long long number = 0;
    if (port.is_boolean()) {
        number = port.get<bool>() ? 1 : 0;
    } else if (port.is_number_integer()) {
        number = port.get<long long>();
    } else if (port.is_number_unsigned()) {
        auto n = port.get<unsigned long long>();
        if (n > 65535) return badPort;
        number = static_cast<long long>(n);
    } else if (port.is_number_float()) {
        double d = port.get<double>();
        // Bounded before the conversion, because casting a double outside the range of long long
        // is undefined. Fractions are then cut: 1883.9 becomes 1883, and 0.5 becomes 0, which the
        // final range check refuses.
        if (!std::isfinite(d) || d > 1e9 || d < -1e9) return badPort;
        number = static_cast<long long>(std::trunc(d));
    } else if (port.is_string()) {
        std::string text = trim(port.get_ref<const std::string&>());
        std::size_t i = 0;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        // A sign alone is refused, and at most 12 digits pass, so std::stoll cannot overflow. "-5"
        // gets through here and fails the range check below.
        if (i == text.size() || text.size() - i > 12) return badPort;
        for (std::size_t j = i; j < text.size(); ++j)
            if (!std::isdigit(static_cast<unsigned char>(text[j]))) return badPort;
        number = std::stoll(text);
    } else {
        return badPort;
    }
    // The shared range check for every branch that reaches it: true counts as 1 and passes, false
    // as 0 and is refused.
    if (number < 1 || number > 65535) return badPort;
    return std::nullopt;
}

}  // namespace tavrix::brokerCheck
