#pragma once
// The checks of an MQTT broker's host and port before they are stored: a broker must never be
// this machine or a link-local/loopback peer reached on a client's behalf.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/JsonText.h"

namespace tavrix {

namespace brokerCheck {

inline constexpr const char* emptyHost = "Invalid MQTT broker host: host cannot be empty";
inline constexpr const char* reservedHost =
    "Invalid MQTT broker host: internal/reserved addresses are not allowed";
inline constexpr const char* hostNotText = "Invalid MQTT broker host: host must be a text";
inline constexpr const char* badPort = "Invalid MQTT broker port: must be an integer between 1 and 65535";

// True when `ip` is an IP address text that must not be a broker: loopback, link-local,
// unspecified, the access-point address 192.168.5.1, one of this machine's own interface
// addresses, or an IPv4-mapped form of these. Not an address: false.
bool isBlockedIp(std::string_view ip);

// The refusal text for `host`, or none when it may be stored. A name is also refused when it
// is "localhost", ends in ".localhost", is this machine's name, or resolves to a blocked
// address; a name the resolver does not know passes (with a warning).
std::optional<std::string> hostRefusal(const Json& host);

// The refusal text for `port` (absent or null passes), or none.
std::optional<std::string> portRefusal(const Json& port);

}  // namespace brokerCheck

}  // namespace tavrix
