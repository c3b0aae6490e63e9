/*
 * Judges HTTP requests by their Host and Origin headers and splits absolute request targets. A
 * header is reduced to a bare lower-case host by hostHeaderName and compared for equality, while
 * portOf deals with the port separately. Hosts are held against this machine's names; origins
 * against the request's own host and port, or against a page origin noted earlier by
 * notePageOrigin. That short list of origins is shared between calls, so each access to it holds
 * its mutex.
 */
#include "UserInterface/HostCheck.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

#include "foundation/Config.h"

namespace tavrix {
namespace {

// Folds A-Z alone, so the result does not depend on the locale and bytes above 127 pass unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ipLiteral(const std::string& name) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// One dot at most goes: "pi." becomes "pi", the same DNS name, but "pi.." becomes "pi." and
// matches nothing.
std::string withoutFinalDot(std::string name) {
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
        // "[::1]" ends at the bracket, leaves `colon` at npos and so gets the fallback.
        if (close + 1 < authority.size()) {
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
    // from_chars stops at the first non-digit without an error, so "80x" is caught by `end`.
    // "name:" has no digits and fails through `ec`; "-1" parses and fails the range.
    if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) return std::nullopt;
    return port;
}

// The origins the web interface's pages were served under, the latest last.
struct PageOrigin {
    bool tls;
    std::string host;
    int port;
};
std::mutex pageOriginsMutex;
std::vector<PageOrigin> pageOrigins;
// Bounds the list and so the linear searches through it, however many Host values are noted.
constexpr std::size_t keptPageOrigins = 16;

}  // namespace

HostHeaders hostHeaders(std::size_t count, unsigned httpVersion) {
    if (count == 1) return HostHeaders::ONE;
    if (count == 0 && httpVersion < 11) return HostHeaders::NONE_SERVED;
    return HostHeaders::BAD_REQUEST;
}

void notePageOrigin(bool tls, std::string_view hostHeader) {
    const std::string host = hostHeaderName(hostHeader);
    const auto port = portOf(hostHeader, tls ? 443 : 80);
    if (host.empty() || !port) return;
    std::lock_guard lock(pageOriginsMutex);
    auto known = std::find_if(pageOrigins.begin(), pageOrigins.end(), [&](const PageOrigin& o) {
        return o.tls == tls && o.port == *port && o.host == host;
    });
    if (known != pageOrigins.end()) {
        // Already the latest: the order stays as it is. A known origin further up is taken out and
        // appended again, so the front is the one unused longest and goes first when a 17th
        // arrives.
        if (known + 1 == pageOrigins.end()) return;
        pageOrigins.erase(known);
    } else if (pageOrigins.size() == keptPageOrigins) {
        pageOrigins.erase(pageOrigins.begin());
    }
    pageOrigins.push_back({tls, host, *port});
}

bool originAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> hostHeader, bool tls) {
    if (!origin) return true;
    if (!hostHeader) return false;
    const auto schemeEnd = origin->find("://");
    if (schemeEnd == std::string_view::npos) return false;
    const std::string scheme = lower(origin->substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https") return false;
    auto authority = origin->substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find('/'));
    const std::string originHost = hostHeaderName(authority);
    const auto originPort = portOf(authority, scheme == "https" ? 443 : 80);
    // The hosts must agree even for a noted page origin; the list below can therefore excuse a
    // different port or scheme, never a different host.
    if (originHost.empty() || !originPort || originHost != hostHeaderName(*hostHeader)) return false;
    const bool originTls = scheme == "https";
    // Both sides are optionals, but `originPort` is set here, so a Host header with a bad port
    // matches nothing.
    if (originTls == tls && originPort == portOf(*hostHeader, tls ? 443 : 80)) return true;
    std::lock_guard lock(pageOriginsMutex);
    // Example: a page noted as https with host "pi" and port 8000 may call "pi:8001", though the
    // ports differ.
    return std::any_of(pageOrigins.begin(), pageOrigins.end(), [&](const PageOrigin& o) {
        return o.tls == originTls && o.port == *originPort && o.host == originHost;
    });
}

std::string hostHeaderName(std::string_view hostHeader) {
    while (!hostHeader.empty() && (hostHeader.front() == ' ' || hostHeader.front() == '\t')) hostHeader.remove_prefix(1);
    while (!hostHeader.empty() && (hostHeader.back() == ' ' || hostHeader.back() == '\t')) hostHeader.remove_suffix(1);
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        auto close = hostHeader.find(']');
        // An unclosed bracket gives "", which hostAllowed and originAllowed refuse.
        if (close == std::string_view::npos) return "";
        return lower(hostHeader.substr(1, close - 1));
    }
    return lower(hostHeader.substr(0, hostHeader.find(':')));
}

bool hostAllowed(std::optional<std::string_view> hostHeader, std::string_view machineName,
                 std::string_view configuredName) {
    if (!hostHeader) return false;
    const std::string name = withoutFinalDot(hostHeaderName(*hostHeader));
    if (name.empty()) return false;
    if (ipLiteral(name) || name == "localhost") return true;
    const std::string machine = withoutFinalDot(lower(machineName));
    // Without the test for empty, an unknown machine name would let a host called ".local"
    // through.
    if (!machine.empty() && (name == machine || name == machine + ".local")) return true;
    // The setting is parsed like a header, so "Pi:8000" in it still matches a request for "pi".
    const std::string configured = withoutFinalDot(hostHeaderName(configuredName));
    return !configured.empty() && name == configured;
}

std::optional<AbsoluteTarget> absoluteTarget(std::string_view target) {
    const auto schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower(target.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::string_view rest = target.substr(schemeEnd + 3);
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    AbsoluteTarget parts;
    parts.authority = rest.substr(0, end);
    // With user information before the host, the authority is emptied as a whole instead of being
    // cut at the '@'.
    if (parts.authority.find('@') != std::string_view::npos) parts.authority = {};
    parts.origin = std::string(rest.substr(end));
    if (parts.origin.empty() || parts.origin.front() != '/') parts.origin.insert(0, "/");
    return parts;
}

std::string machineHostName() {
    char machine[256] = {};
    // The last byte is withheld from the call and stays zero, so a truncated name is still
    // terminated.
    if (::gethostname(machine, sizeof machine - 1) != 0) return "";
    return machine;
}

bool hostAllowed(std::optional<std::string_view> hostHeader) {
    if (!hostHeader) return false;
    // An address or "localhost" needs neither the machine's name nor the setting (the check
    // runs for every request).
    const std::string name = withoutFinalDot(hostHeaderName(*hostHeader));
    if (!name.empty() && (ipLiteral(name) || name == "localhost")) return true;
    const std::string machine = machineHostName();
    return hostAllowed(hostHeader, machine, configuredHostName(config()));
}

// A setting that is no string, or whose reading throws, counts as unset: a bad configuration must
// not fail the request being checked.
std::string configuredHostName(const Config& settings) {
    try {
        const Json name = settings.get("localHostName", "");
        if (name.is_string()) return name.get<std::string>();
    } catch (const std::exception&) {
    }
    return "";
}

}  // namespace tavrix
