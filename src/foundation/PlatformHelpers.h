#pragma once
// Small host helpers: platform name, shipped-files folder, executable path, environment
// variables, the outgoing LAN address, client classes, the weather station's serial port.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

// The lower-case platform name, taken once at start ("linux").
const std::string& systemName();

// Always true: every program of this project is built. Tests and development runs set
// their folders explicitly (setBasePath, setAssetsPath) instead.
bool is_running_as_executable();

// The folder of the shipped files: "assets" beside the real executable, unless set.
std::filesystem::path getAssetsPath();
void setAssetsPath(const std::filesystem::path& folder);

// The running program's path from /proc/self/exe (symbolic links resolved); on macOS the
// application bundle folder three levels up.
std::filesystem::path getExecutedPath();
// The same rule for a given platform and resolved executable path.
std::filesystem::path executedPathFor(std::string_view system, const std::filesystem::path& exe);

// The real executable (/proc/self/exe), symbolic links resolved.
std::filesystem::path realExecutablePath();

// A variable as the gateway unit defines it: an assignment line in the environment file
// ("NAME=value", optional leading blanks, optional "export "), then the process environment.
std::string get_env_variable(const std::string& var_name);
std::string get_env_variable(const std::string& var_name,
                             const std::filesystem::path& environmentFile);

// The IPv4 address of the interface that leads to the internet; "127.0.0.1" when none.
std::string get_local_address();
std::string get_local_address(const std::string& probeAddress);

// "local", "hotspot" or "remote" for a caller's address.
std::string classify_client(const std::string& ip, bool session_authenticated,
                            bool disabled_external_login);
// The same rules with the gateway serial and the outgoing address given (tests).
std::string classify_client(const std::string& ip, bool session_authenticated,
                            bool disabled_external_login, std::string_view gatewaySerial,
                            const std::function<std::string()>& localAddress);

// A serial port as the port lister reports it.
struct SerialPortInfo {
    std::string device;               // e.g. "/dev/ttyUSB0"
    std::optional<int> vid;
    std::optional<int> pid;
};
using SerialPortLister = std::function<std::vector<SerialPortInfo>()>;

// The serial ports of this machine with their USB ids (Linux: /sys/class/tty).
std::vector<SerialPortInfo> listSerialPorts();
// One entry of a tty class folder as the port `device`, with the ids of the USB device it
// hangs on; none when the entry has no device behind it.
std::optional<SerialPortInfo> sysfsSerialPort(const std::filesystem::path& ttyEntry, const std::string& device);

// The device name of the first FTDI adapter found in up to `retries` listings.
std::optional<std::string> find_ftdi_port(const std::string& vid = "0403",
                                          const std::string& pid = "6001", int retries = 3);
std::optional<std::string> find_ftdi_port(const std::string& vid, const std::string& pid,
                                          int retries, const SerialPortLister& lister,
                                          const std::function<void()>& pause);

}  // namespace tavrix
