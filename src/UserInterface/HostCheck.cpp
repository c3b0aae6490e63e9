#include "UserInterface/HostCheck.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "foundation/Config.h"

namespace tavrix {
namespace {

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

std::string withoutFinalDot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

}  // namespace

std::string hostHeaderName(std::string_view hostHeader) {
    while (!hostHeader.empty() && (hostHeader.front() == ' ' || hostHeader.front() == '\t')) hostHeader.remove_prefix(1);
    while (!hostHeader.empty() && (hostHeader.back() == ' ' || hostHeader.back() == '\t')) hostHeader.remove_suffix(1);
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        auto close = hostHeader.find(']');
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
    if (!machine.empty() && (name == machine || name == machine + ".local")) return true;
    const std::string configured = withoutFinalDot(hostHeaderName(configuredName));
    return !configured.empty() && name == configured;
}

std::string machineHostName() {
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
    const std::string machine = machineHostName();
    std::string configured;
    try {
        const Json name = config().get("localHostName", "");
        if (name.is_string()) configured = name.get<std::string>();
    } catch (const std::exception&) {
    }
    return hostAllowed(hostHeader, machine, configured);
}

}  // namespace tavrix
