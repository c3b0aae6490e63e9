#pragma once
// The Host check of every front end against DNS rebinding: a page whose own name was made to
// point at this machine must not reach it as if it were a page of this machine.
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

// The host of a Host header ("name", "name:port", "[v6]", "[v6]:port"): lower case, without
// the port and the brackets.
std::string hostHeaderName(std::string_view hostHeader);

// True when the Host header names this machine: an IP literal, "localhost", `machineName`,
// `machineName` + ".local" or `configuredName`. No header is refused.
bool hostAllowed(std::optional<std::string_view> hostHeader, std::string_view machineName,
                 std::string_view configuredName);

// This machine's host name ("" when unknown).
std::string machineHostName();

// The same with this machine's host name and the setting "localHostName".
bool hostAllowed(std::optional<std::string_view> hostHeader);

inline constexpr const char* hostNotAllowedText = "Host not allowed";

}  // namespace tavrix
