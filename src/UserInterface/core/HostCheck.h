#pragma once
// The Host check of every front end against DNS rebinding: a page whose own name was made to
// point at this machine must not reach it as if it were a page of this machine.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

class Config;

// The host of a Host header ("name", "name:port", "[v6]", "[v6]:port"): lower case, without
// the port and the brackets.
std::string hostHeaderName(std::string_view hostHeader);

// True when the Host header names this machine: an IP literal, "localhost", `machineName`,
// `machineName` + ".local" or `configuredName`. No header is refused.
bool hostAllowed(std::optional<std::string_view> hostHeader, std::string_view machineName,
                 std::string_view configuredName);

// This machine's host name ("" when unknown).
std::string machineHostName();

// The setting "localHostName": the name under which the gateway is reached ("" without one).
std::string configuredHostName(const Config& settings);

// The same with this machine's host name and the setting "localHostName".
bool hostAllowed(std::optional<std::string_view> hostHeader);

inline constexpr const char* hostNotAllowedText = "Host not allowed";

// An absolute-form request target ("http://host:port/path?query", as a proxy would be sent):
// its authority names the host in place of the Host header, its rest is the origin-form target.
struct AbsoluteTarget {
    std::string_view authority;  // "" when it has none or carries user information: refused
    std::string origin;          // "/path?query", "/" for none
};
// None for a target of another form (an "http" or "https" scheme is what makes it absolute).
std::optional<AbsoluteTarget> absoluteTarget(std::string_view target);

// The value of a request's header (`fields` of the HTTP library, `name` a field or its name);
// none without one.
template <class Fields, class Name>
std::optional<std::string_view> headerOf(const Fields& fields, const Name& name) {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// What a request's Host headers make of it before the name is judged: HTTP/1.1 asks for exactly
// one; HTTP/1.0 may have none (the connection's own address stands in, no browser sends such
// a request).
enum class HostHeaders { ONE, NONE_SERVED, BAD_REQUEST };
HostHeaders hostHeaders(std::size_t count, unsigned httpVersion);

// The Origin check of every front end: a page may drive a front end only when its origin
// (scheme, host and port) is one of this service's own: a host in `ownHosts` (lower case;
// addresses as inet_ntop writes them) under a scheme and port in `listeners`. No Origin passes;
// a malformed one does not.
struct OwnListener {
    bool tls;
    int port;
};
bool originAllowed(std::optional<std::string_view> origin, const std::vector<std::string>& ownHosts,
                   const std::vector<OwnListener>& listeners);

// The same with what the service knows of itself: the addresses of its interfaces as they are
// now, "localhost", its machine name (with ".local"), the setting "localHostName" and the ports
// its front ends listen on. Never anything a client sent.
bool originAllowed(std::optional<std::string_view> origin);
// The same with `configuredName` for the setting.
bool originAllowed(std::optional<std::string_view> origin, std::string_view configuredName);

// A front end listens on `port` (with TLS or not) / has stopped: pages may come from there.
void noteListener(bool tls, int port);
void forgetListener(bool tls, int port);

// This machine's names and addresses as the Origin check sees them, with `configuredName` (the
// setting "localHostName"); addresses are looked up again after a second at most.
std::vector<std::string> ownHostNames(std::string_view configuredName);

}  // namespace tavrix
