/*
 * Finds a TCP port to listen on by reading the kernel's socket tables, without binding a test
 * socket. get_available_port walks the candidates upwards from the wanted port, asks about those
 * not excluded, and logs a warning when it settles on a substitute. The answer is a snapshot that
 * reserves nothing, so the caller should bind the port soon and still expect that the bind can
 * fail.
 */
#include "foundation/PortHelpers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace tavrix {
namespace {

constexpr int highestPort = 65535;
constexpr int firstSubstitute = 3000;

// True when the socket table holds an entry in LISTEN state on `port`.
bool listensIn(const std::filesystem::path& table, int port, bool required) {
    std::ifstream in(table);
    if (!in) {
        // An optional table that cannot be opened counts as holding no listener; a required one
        // must not make a port look free.
        if (!required) return false;
        throw std::runtime_error("cannot read the socket table " + table.string());
    }
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        auto colon = local.rfind(':');
        if (colon == std::string::npos || colon + 1 >= local.size()) continue;
        // The table writes the port in hexadecimal: a local field ending in ":1F90" is port 8080.
        int localPort = std::stoi(local.substr(colon + 1), nullptr, 16);
        if (localPort == port && state == "0A") return true;  // 0A: LISTEN
    }
    return false;
}

}  // namespace

bool is_port_free(int port) {
    // UDP sockets never listen, so only the TCP tables matter.
    return !listensIn("/proc/net/tcp", port, true) && !listensIn("/proc/net/tcp6", port, false);
}

int get_available_port(int start_port, const std::vector<int>& excluded) {
    return get_available_port(start_port, excluded, is_port_free, std::cout);
}

int get_available_port(int start_port, const std::vector<int>& excluded,
                       const std::function<bool(int)>& isFree, std::ostream& out) {
    // From 80 the candidates are 80, 3000, 3001 and so on; from 8080 they are 8080, 8081. A start
    // above 65535 goes straight to the exception.
    for (int candidate = start_port; candidate <= highestPort;
         candidate = candidate < firstSubstitute ? firstSubstitute : candidate + 1) {
        bool skip = std::find(excluded.begin(), excluded.end(), candidate) != excluded.end();
        // An excluded port is passed over without calling isFree.
        if (!skip && isFree(candidate)) {
            if (candidate != start_port) logDefaultPortUnavailable(start_port, candidate, out);
            return candidate;
        }
    }
    throw std::runtime_error("No available ports found");
}

void logDefaultPortUnavailable(const std::string& defaultPort, const std::string& substitutePort,
                               std::ostream& out) {
    out << "Warning. " << defaultPort << " is unavailable using " << substitutePort << " instead." << std::endl;
}

void logDefaultPortUnavailable(const std::string& defaultPort, const std::string& substitutePort) {
    logDefaultPortUnavailable(defaultPort, substitutePort, std::cout);
}

void logDefaultPortUnavailable(int defaultPort, int substitutePort) {
    logDefaultPortUnavailable(defaultPort, substitutePort, std::cout);
}

void logDefaultPortUnavailable(int defaultPort, int substitutePort, std::ostream& out) {
    logDefaultPortUnavailable(std::to_string(defaultPort), std::to_string(substitutePort), out);
}

}  // namespace tavrix
