/*
 * Reads and changes the Wi-Fi connection by running nmcli through a replaceable runner. Commands
 * pass through runChecked(), which turns a timeout or a non-zero exit into an exception, so each
 * execute() is a straight sequence with its failures handled at the end. The two actions report
 * differently: getWifi answers with empty strings after a failure, while setWifi puts a message
 * into the request's errors.
 */
#include "upkeep/WifiActions.h"

#include <stdexcept>
#include <thread>

#include "UserInterface/requests/Request.h"
#include "foundation/LoggerClass.h"
#include "sessions/requestException.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

constexpr auto listTimeout = 15s;
constexpr auto joinTimeout = 60s;

std::string trim(const std::string& s) {
    const char* blanks = " \t\r\n\v\f";
    auto first = s.find_first_not_of(blanks);
    // Without this return a string of blanks would make substr() start at npos and throw.
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string commandText(const ProcessRunner::Command& cmd) {
    // Four words at most, so a timed-out join reads "nmcli dev wifi connect" and leaves the
    // network name and key out of the message. The command must hold at least one word.
    return cmd.size() >= 4 ? cmd[0] + " " + cmd[1] + " " + cmd[2] + " " + cmd[3] : cmd.front();
}

// A command that exited non-zero: its error output goes to the client as it is.
struct CommandFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

ProcessRunner::Result runChecked(const WifiRunner& runner, const ProcessRunner::Command& cmd,
                                 std::chrono::milliseconds timeout) {
    ProcessRunner::Result r = runner.run(cmd, timeout);
    // A plain runtime_error, unlike the CommandFailed below: setWifi words its message by this
    // difference.
    if (r.timedOut) throw std::runtime_error(commandText(cmd) + " timed out");
    if (r.exitStatus != 0) throw CommandFailed(r.err);
    return r;
}

// A parameter as text; missing, null and "" count as missing.
std::optional<std::string> textParam(const Json& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) {
        if (it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    }
    throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
}

}  // namespace

WifiRunner WifiRunner::process() {
    // run keeps its default, ProcessRunner::run; sleep has none and must be set before setWifi
    // calls it.
    WifiRunner r;
    r.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return r;
}

getWifiAction::getWifiAction(WifiRunner runner) : Action("getWifiAction"), runner_(std::move(runner)) {
    name = "getWifi";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void getWifiAction::execute(Request& request, const ActionExtras&) {
    logger().warning("handling get Wifi");
    std::string ssid, key;
    try {
        // Terse output gives one line per network, such as "no:Cafe" or "yes:Home"; the scan below
        // takes the first "yes:" line and cuts four characters, leaving "Home".
        auto list = runChecked(runner_, {"nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi"}, listTimeout);
        std::string out = trim(list.out);
        std::size_t pos = 0;
        // Empty output still makes one pass, with an empty line that matches nothing. A CR LF pair
        // yields an empty line in between, which is skipped the same way.
        while (pos <= out.size()) {
            std::size_t end = out.find_first_of("\r\n", pos);
            std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (line.rfind("yes:", 0) == 0) {
                ssid = line.substr(4);
                break;
            }
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        // With no active network there is no key to look up, and the reply carries two empty
        // strings.
        if (!ssid.empty()) {
            // "-s" lets nmcli show the secret and "-g" prints the bare value of that one field.
            // The profile is looked up under the network's name.
            auto stored = runChecked(runner_, {"sudo", "nmcli", "-s", "-g", "802-11-wireless-security.psk",
                                               "connection", "show", ssid},
                                     listTimeout);
            key = trim(stored.out);
        }
    } catch (const std::exception& e) {
        logger().error("Get Wifi error", e.what());
        // A failed key lookup also drops the name already found, so the reply never pairs a name
        // with a key that could not be read.
        ssid.clear();
        key.clear();
    }
    request.add_to_Response(Json{{"Response", {{"ssid", ssid}, {"password", key}}}});
}

setWifiAction::setWifiAction(WifiRunner runner) : Action("setWifiAction"), runner_(std::move(runner)) {
    name = "setWifi";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setWifiAction::execute(Request& request, const ActionExtras&) {
    std::optional<std::string> ssid, key;
    try {
        logger().warning("handling set Wifi");
        const Json params = request.command.contains("Params") ? request.command["Params"] : Json::object();
        if (!params.is_object()) throw std::invalid_argument("\"Params\" must be an object");
        auto rawSsid = params.find("ssid");
        // A value of another type, such as 5, is not missing: it passes here and textParam()
        // refuses it below.
        bool ssidMissing = rawSsid == params.end() || rawSsid->is_null() || (rawSsid->is_string() && rawSsid->get_ref<const std::string&>().empty());
        if (ssidMissing) {
            request.errors.push_back("The \"ssid\" parameter is missing");
            return;
        }
        auto rawKey = params.find("password");
        bool keyMissing = rawKey == params.end() || rawKey->is_null() || (rawKey->is_string() && rawKey->get_ref<const std::string&>().empty());
        if (keyMissing) {
            request.errors.push_back("The \"password\" parameter is missing");
            return;
        }
    } catch (const std::exception& e) {
        logger().error("Set Wifi error", e.what());
        request.errors.push_back(e.what());
        return;
    }
    std::string failure;
    try {
        // "Params" exists at this point, since the empty object standing in for it above has no
        // "ssid" and returns early. Both optionals get a value too: missing, null and empty were
        // turned away, and other types throw.
        const Json& params = request.command["Params"];
        ssid = textParam(params, "ssid");
        key = textParam(params, "password");
        logger().info("ssid: " + *ssid);
        logger().info("executing script");
        logger().info("Rescanning WiFi networks...");
        runChecked(runner_, {"nmcli", "dev", "wifi", "rescan"}, listTimeout);
        // Leaves the scan some time to find networks before the join looks for this one.
        runner_.sleep(5s);
        logger().info("Attempting to connect to " + *ssid + "...");
        runChecked(runner_, {"nmcli", "dev", "wifi", "connect", *ssid, "password", *key}, joinTimeout);
        logger().info("WiFi connection successful");
        // Success adds neither a response nor an error to the request.
        return;
    } catch (const CommandFailed& e) {
        // Must precede the std::exception handler, which would otherwise take this derived type as
        // well and give it the other wording.
        logger().error(std::string("WiFi configuration error: ") + e.what());
        failure = std::string("Failed to connect to WiFi network: ") + e.what();
    } catch (const std::exception& e) {
        logger().error(std::string("WiFi configuration error: ") + e.what());
        failure = std::string("Error configuring WiFi: ") + e.what();
    }
    logger().error("Set Wifi error", failure);
    request.errors.push_back(failure);
}

}  // namespace tavrix
