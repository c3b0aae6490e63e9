#pragma once
// Picks the listening port of the client-facing servers.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tavrix {

// True when the port counts as free: nothing in LISTEN state on it (Linux socket table).
bool is_port_free(int port);

// The first free candidate from start_port: start_port, then 3000 for a port below 3000,
// else the next port, up to 65535. A substitute prints the warning line on stdout.
// Throws std::runtime_error("No available ports found").
int get_available_port(int start_port, const std::vector<int>& excluded = {});
int get_available_port(int start_port, const std::vector<int>& excluded,
                       const std::function<bool(int)>& isFree, std::ostream& out);

// "Warning. <default> is unavailable using <substitute> instead." on stdout.
void logDefaultPortUnavailable(const std::string& defaultPort, const std::string& substitutePort);
void logDefaultPortUnavailable(int defaultPort, int substitutePort);
void logDefaultPortUnavailable(int defaultPort, int substitutePort, std::ostream& out);
void logDefaultPortUnavailable(const std::string& defaultPort, const std::string& substitutePort,
                               std::ostream& out);

}  // namespace tavrix
