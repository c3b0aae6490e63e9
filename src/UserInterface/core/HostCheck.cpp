/*
 * Decides whether the host or origin a request names belongs to this machine. Names are first
 * reduced to lower case without port, brackets or one final dot, and then compared whole, never by
 * prefix or suffix. The overloads that take all their inputs do the judging, while the shorter
 * ones gather the machine name, the setting and the listeners for them. The listener list and the
 * address cache are shared between threads under one non-recursive mutex, so a function holding it
 * must not call another that locks it.
 */
#include "UserInterface/core/HostCheck.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <vector>

#include "foundation/Config.h"

namespace tavrix {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// inet_pton takes IPv4 only as four decimal parts, so a short form such as "127.1" counts as a
// name here.
bool ipLiteral(const std::string& name) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

std::string withoutFinalDot(std::string name) {
    // "box." and "box" are the same host in DNS. One dot goes, so "box.." still matches nothing.
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

// "name", "name:port", "[v6]" or "[v6]:port" -> the port, or `fallback` without one; none when
// the port is no number.
std::optional<int> portOf(std::string_view authority, int fallback) {
    std::size_t colon = std::string_view::npos;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 < authority.size()) {
            // "[::1]" gets the fallback and "[::1]:80" gives 80, but "[::1]x" is malformed.
            if (authority[close + 1] != ':') return std::nullopt;
            colon = close + 1;
        }
    } else {
        colon = authority.find(':');
    }
    if (colon == std::string_view::npos) return fallback;
    auto digits = authority.substr(colon + 1);
    int port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Rejects "host:" (no digits), "80x" (digits end early), "-5", "0" and "65536".
    if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) return std::nullopt;
    return port;
}

// The listening front ends, one entry per listener (a port may be listened on twice).
std::mutex ownMutex;
std::vector<OwnListener> listeners;

// The interfaces' addresses, looked up again once they are this old.
constexpr auto addressesKept = std::chrono::seconds(1);
std::vector<std::string> addresses;
std::chrono::steady_clock::time_point addressesRead;
// A default time point could pass for a recent reading if the steady clock has only just started,
// so the first lookup needs its own flag.
bool addressesEverRead = false;

// An address in the form inet_ntop writes, so that "::1" and "0:0::1" are one; "" for a name.
std::string canonicalAddress(const std::string& host) {
    unsigned char address[16];
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, host.c_str(), address) == 1)
        return ::inet_ntop(AF_INET, address, text, sizeof text) ? text : "";
    if (::inet_pton(AF_INET6, host.c_str(), address) == 1)
        return ::inet_ntop(AF_INET6, address, text, sizeof text) ? text : "";
    return "";
}

std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* at = list; at; at = at->ifa_next) {
        // An interface without an address is listed with a null pointer.
        if (!at->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (at->ifa_addr->sa_family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr;
        else if (at->ifa_addr->sa_family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(at->ifa_addr)->sin6_addr;
        // Entries of other families, such as link-layer ones, leave raw null and are skipped.
        if (raw && ::inet_ntop(at->ifa_addr->sa_family, raw, text, sizeof text)) found.emplace_back(text);
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

HostHeaders hostHeaders(std::size_t count, unsigned httpVersion) {
    // The version matters only when the count is 0: two Host headers are refused under HTTP/1.0 as
    // well.
    if (count == 1) return HostHeaders::ONE;
    if (count == 0 && httpVersion < 11) return HostHeaders::NONE_SERVED;
    return HostHeaders::BAD_REQUEST;
}

void noteListener(bool tls, int port) {
    std::lock_guard lock(ownMutex);
    listeners.push_back({tls, port});
}

void forgetListener(bool tls, int port) {
    std::lock_guard lock(ownMutex);
    // Removes one matching entry, so a second listener noted with the same port and TLS choice
    // stays known. Without a match nothing changes.
    auto it = std::find_if(listeners.begin(), listeners.end(),
                           [&](const OwnListener& l) { return l.tls == tls && l.port == port; });
    if (it != listeners.end()) listeners.erase(it);
}

std::vector<std::string> ownHostNames(std::string_view configuredName) {
    std::vector<std::string> names{"localhost"};
    const std::string machine = withoutFinalDot(lower(machineHostName()));
    // An empty machine name would otherwise add "" and ".local" as names of this machine.
    if (!machine.empty()) {
        names.push_back(machine);
        names.push_back(machine + ".local");
    }
    const std::string configured = withoutFinalDot(hostHeaderName(configuredName));
    if (!configured.empty()) names.push_back(configured);
    std::lock_guard lock(ownMutex);
    const auto now = std::chrono::steady_clock::now();
    // The lookup runs under the lock, so threads arriving together share one reading. A failed
    // lookup leaves an empty list, which is also kept for the second.
    if (!addressesEverRead || now - addressesRead >= addressesKept) {
        addresses = interfaceAddresses();
        addressesRead = now;
        addressesEverRead = true;
    }
    names.insert(names.end(), addresses.begin(), addresses.end());
    return names;
}

bool originAllowed(std::optional<std::string_view> origin, const std::vector<std::string>& ownHosts,
                   const std::vector<OwnListener>& listening) {
    if (!origin) return true;
    const auto schemeEnd = origin->find("://");
    // This also refuses the origin "null", which browsers send for sandboxed pages among others.
    if (schemeEnd == std::string_view::npos) return false;
    const std::string scheme = lower(origin->substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https") return false;
    auto authority = origin->substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find('/'));
    std::string host = withoutFinalDot(hostHeaderName(authority));
    const bool tls = scheme == "https";
    const auto port = portOf(authority, tls ? 443 : 80);
    if (host.empty() || !port) return false;
    // ownHosts holds addresses as inet_ntop writes them, so "[0:0::1]" has to become "::1" before
    // the comparison.
    if (const std::string address = canonicalAddress(host); !address.empty()) host = address;
    if (std::find(ownHosts.begin(), ownHosts.end(), host) == ownHosts.end()) return false;
    return std::any_of(listening.begin(), listening.end(),
                       [&](const OwnListener& l) { return l.tls == tls && l.port == *port; });
}

bool originAllowed(std::optional<std::string_view> origin, std::string_view configuredName) {
    if (!origin) return true;
    std::vector<OwnListener> listening;
    {
        // The list is copied and the lock released before ownHostNames takes the same mutex;
        // holding it across that call would deadlock.
        std::lock_guard lock(ownMutex);
        listening = listeners;
    }
    return originAllowed(origin, ownHostNames(configuredName), listening);
}

bool originAllowed(std::optional<std::string_view> origin) {
    return !origin || originAllowed(origin, configuredHostName(config()));
}

std::string hostHeaderName(std::string_view hostHeader) {
    while (!hostHeader.empty() && (hostHeader.front() == ' ' || hostHeader.front() == '\t')) hostHeader.remove_prefix(1);
    while (!hostHeader.empty() && (hostHeader.back() == ' ' || hostHeader.back() == '\t')) hostHeader.remove_suffix(1);
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        auto close = hostHeader.find(']');
        if (close == std::string_view::npos) return "";
        // In "[::1]:80" the bracket closes at index 4, so three characters from index 1 give
        // "::1".
        return lower(hostHeader.substr(1, close - 1));
    }
    // An IPv6 address without brackets, such as "::1", is cut at its first colon and yields "",
    // which hostAllowed refuses.
    return lower(hostHeader.substr(0, hostHeader.find(':')));
}

bool hostAllowed(std::optional<std::string_view> hostHeader, std::string_view machineName,
                 std::string_view configuredName) {
    if (!hostHeader) return false;
    const std::string name = withoutFinalDot(hostHeaderName(*hostHeader));
    if (name.empty()) return false;
    // DNS rebinding needs a name whose address can be changed, so a literal address in the Host
    // header cannot come from it.
    if (ipLiteral(name) || name == "localhost") return true;
    const std::string machine = withoutFinalDot(lower(machineName));
    if (!machine.empty() && (name == machine || name == machine + ".local")) return true;
    // Goes through hostHeaderName too, so a setting written with a port or in capitals still
    // matches.
    const std::string configured = withoutFinalDot(hostHeaderName(configuredName));
    return !configured.empty() && name == configured;
}

std::optional<AbsoluteTarget> absoluteTarget(std::string_view target) {
    const auto schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower(target.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::string_view rest = target.substr(schemeEnd + 3);
    // find_first_of returns npos when the authority runs to the end, and min turns that into the
    // full length.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    AbsoluteTarget parts;
    // A view into the caller's target, which must outlive it; origin is a copy of its own.
    parts.authority = rest.substr(0, end);
    if (parts.authority.find('@') != std::string_view::npos) parts.authority = {};
    parts.origin = std::string(rest.substr(end));
    if (parts.origin.empty() || parts.origin.front() != '/') parts.origin.insert(0, "/");
    return parts;
}

std::string machineHostName() {
    // gethostname may leave a truncated name unterminated; the last byte is held back from it and
    // stays zero.
    char machine[256] = {};
    if (::gethostname(machine, sizeof machine - 1) != 0) return "";
    return machine;
}

bool hostAllowed(std::optional<std::string_view> hostHeader) {
    if (!hostHeader) return false;
    // An address or "localhost" needs neither the machine's name nor the setting (the check
    // runs for every request).
    const std::string name = withoutFinalDot(hostHeaderName(*hostHeader));
    if (!name.empty() && (ipLiteral(name) || name == "localhost")) return true;
    return hostAllowed(hostHeader, machineHostName(), configuredHostName(config()));
}

std::string configuredHostName(const Config& settings) {
    // A setting that cannot be read or is not a string counts as no configured name, so the check
    // goes on with the machine's own names.
    try {
        const Json name = settings.get("localHostName", "");
        if (name.is_string()) return name.get<std::string>();
    } catch (const std::exception&) {
    }
    return "";
}

}  // namespace tavrix
