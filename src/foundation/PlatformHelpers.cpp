/*
 * Answers questions about the host: where the program and its assets lie, what an environment
 * variable holds, which address the machine uses, where a web client sits and which serial port
 * carries a given USB device. Several functions come in pairs, a short one that supplies the real
 * file, probe, lister or pause and a longer one that takes them as arguments and holds the logic.
 * The only state kept here is the assets override, guarded by assetsMutex.
 */
#include "foundation/PlatformHelpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/BuildParams.h"
#include "foundation/Constants.h"

namespace fs = std::filesystem;

namespace tavrix {
namespace {

std::mutex assetsMutex;
std::optional<fs::path>& assetsOverride() {
    static std::optional<fs::path> p;
    return p;
}

std::string strip(std::string_view s) {
    const char* blanks = " \t\r\n\v\f";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return "";
    auto e = s.find_last_not_of(blanks);
    return std::string(s.substr(b, e - b + 1));
}

// The value of `line` when it assigns exactly `name`, else none.
std::optional<std::string> assignedValue(std::string_view line, std::string_view name) {
    auto skipBlanks = [&](std::size_t i) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        return i;
    };
    std::size_t i = skipBlanks(0);
    // The blank after "export" is required, so a variable whose own name begins with those letters
    // is not cut short.
    if (line.substr(i).starts_with("export") && i + 6 < line.size() &&
        (line[i + 6] == ' ' || line[i + 6] == '\t')) {
        i = skipBlanks(i + 6);
    }
    if (!line.substr(i).starts_with(name)) return std::nullopt;
    i += name.size();
    // The "=" must follow the name directly: for the name PORT, both "PORTS=1" and "PORT =1" are
    // passed over.
    if (i >= line.size() || line[i] != '=') return std::nullopt;
    std::string_view rest = line.substr(i + 1);
    // Up to a second "=", as the unit's own scripts read it.
    auto second = rest.find('=');
    // With no second "=" the whole rest is taken. "A= x=y" gives "x"; quotes around a value stay
    // in it.
    return strip(rest.substr(0, second));
}

}  // namespace

const std::string& systemName() { return buildParams().system; }

bool is_running_as_executable() { return true; }

fs::path realExecutablePath() {
    std::error_code ec;
    auto exe = fs::canonical("/proc/self/exe", ec);
    // When the link can't be resolved, a path in the working directory stands in, so callers get a
    // path in either case.
    if (ec) return fs::current_path() / "tavrix";
    return exe;
}

fs::path getAssetsPath() {
    {
        std::lock_guard lock(assetsMutex);
        if (assetsOverride()) return *assetsOverride();
    }
    return realExecutablePath().parent_path() / "assets";
}

void setAssetsPath(const fs::path& folder) {
    std::lock_guard lock(assetsMutex);
    // Made absolute now, so a later change of the working directory does not move the assets.
    assetsOverride() = fs::absolute(folder);
}

fs::path executedPathFor(std::string_view system, const fs::path& exe) {
    // Three levels up from the binary is the bundle: /Apps/T.app/Contents/MacOS/t gives
    // /Apps/T.app.
    if (system == "darwin") return exe.parent_path().parent_path().parent_path();
    return exe;
}

fs::path getExecutedPath() { return executedPathFor(systemName(), realExecutablePath()); }

std::string get_env_variable(const std::string& var_name) {
    return get_env_variable(var_name, "/etc/environment");
}

std::string get_env_variable(const std::string& var_name, const fs::path& environmentFile) {
    if (!var_name.empty()) {
        std::ifstream in(environmentFile);
        std::string line;
        while (in && std::getline(in, line)) {
            // The first matching line wins over the process environment, even with an empty value:
            // "NAME=" ends the search and gives "". The environment is asked only when the file
            // can't be read or has no such line.
            if (auto value = assignedValue(line, var_name)) return *value;
        }
        const char* env = std::getenv(var_name.c_str());
        if (env && *env) return env;
    }
    return "";
}

std::string get_local_address() { return get_local_address(constants().localAddressProbe); }

std::string get_local_address(const std::string& probeAddress) {
    std::string result = "127.0.0.1";
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return result;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    if (::inet_pton(AF_INET, probeAddress.c_str(), &to.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in own{};
        socklen_t len = sizeof own;
        char text[INET_ADDRSTRLEN];
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 &&
            ::inet_ntop(AF_INET, &own.sin_addr, text, sizeof text)) {
            result = text;
        }
    }
    ::close(fd);
    return result;
}

std::string classify_client(const std::string& ip, bool session_authenticated,
                            bool disabled_external_login) {
    return classify_client(ip, session_authenticated, disabled_external_login,
                           constants().HB642Serial, [] { return get_local_address(); });
}

std::string classify_client(const std::string& ip, bool session_authenticated,
                            bool disabled_external_login, std::string_view gatewaySerial,
                            const std::function<std::string()>& localAddress) {
    if (session_authenticated) return "local";
    if (ip.empty()) return disabled_external_login ? "hotspot" : "remote";
    // The access point exists only on the gateway unit.
    const bool gateway = !gatewaySerial.empty();
    // Tested before the 192.168.5. prefix below, which would otherwise turn the unit's own address
    // into "hotspot".
    if (ip == "127.0.0.1" || ip == "127.0.1.1" || (gateway && ip == "192.168.5.1")) return "local";
    // Asked only once the fixed addresses have failed, as the default callback opens a socket each
    // time.
    if (ip == localAddress()) return "local";
    if (gateway && ip.starts_with("192.168.5.")) return "hotspot";
    if (disabled_external_login) return "hotspot";
    return "remote";
}

std::optional<SerialPortInfo> sysfsSerialPort(const fs::path& ttyEntry, const std::string& device) {
    std::error_code ec;
    const fs::path deviceLink = ttyEntry / "device";
    // Entries without a device link have no hardware behind them and are left out.
    if (!fs::exists(deviceLink, ec)) return std::nullopt;
    auto readHex = [](const fs::path& file) -> std::optional<int> {
        std::ifstream in(file);
        std::string text;
        if (!(in >> text)) return std::nullopt;
        try {
            // The ids are hex text: "0403" becomes 1027. Text that is no number or is out of range
            // gives no id instead of an exception.
            return std::stoi(text, nullptr, 16);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    SerialPortInfo info;
    info.device = device;
    // The USB device is the nearest parent that carries the ids.
    for (fs::path p = fs::canonical(deviceLink, ec); !ec && p.has_relative_path(); p = p.parent_path()) {
        // The climb ends at the root, which has no relative part, or on a file system error. A
        // port with no ids above it is still returned, with vid and pid unset.
        if (fs::exists(p / "idVendor", ec)) {
            info.vid = readHex(p / "idVendor");
            info.pid = readHex(p / "idProduct");
            break;
        }
    }
    return info;
}

std::vector<SerialPortInfo> listSerialPorts() {
    std::vector<SerialPortInfo> ports;
    std::error_code ec;
    // If the folder can't be opened, the error code form yields an empty range, and so an empty
    // list.
    for (const auto& entry : fs::directory_iterator("/sys/class/tty", ec))
        if (auto info = sysfsSerialPort(entry.path(), "/dev/" + entry.path().filename().string()))
            ports.push_back(std::move(*info));
    // Directory order is unspecified; sorting makes the first match in find_ftdi_port repeatable.
    // The order is by text, so ttyUSB10 comes before ttyUSB2.
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.device < b.device; });
    return ports;
}

std::optional<std::string> find_ftdi_port(const std::string& vid, const std::string& pid,
                                          int retries) {
    return find_ftdi_port(vid, pid, retries, listSerialPorts,
                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
}

std::optional<std::string> find_ftdi_port(const std::string& vid, const std::string& pid,
                                          int retries, const SerialPortLister& lister,
                                          const std::function<void()>& pause) {
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    auto hex4 = [](int v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04x", v);
        return std::string(buf);
    };
    // Ids are compared as four-digit lower-case hex: a port's 1027 becomes "0403", so the caller
    // must pass the leading zero, while the case of the letters doesn't matter.
    const std::string wantVid = lower(vid), wantPid = lower(pid);
    // Here retries is the total number of rounds: 3 means three listings with two pauses, 1 s of
    // waiting at the default 500 ms, and 0 or less gives none without listing at all.
    for (int round = 0; round < retries; ++round) {
        for (const auto& port : lister()) {
            if (port.vid && port.pid && hex4(*port.vid) == wantVid && hex4(*port.pid) == wantPid)
                return port.device;
        }
        if (round + 1 < retries) pause();
    }
    return std::nullopt;
}

}  // namespace tavrix
