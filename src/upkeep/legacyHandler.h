#pragma once
// Repairs two system files of the gateway unit at start-up: the service's unit file gets
// "KillMode=process", and the access point stops offering TKIP.
#include <filesystem>
#include <string>

namespace tavrix {

class legacyHandler {
public:
    static inline const std::filesystem::path service_file = "/etc/systemd/system/tavrix.service";
    static inline const std::filesystem::path hostapd_file = "/etc/hostapd/hostapd.conf";

    // Adds the directive to the first [Service] section unless the file mentions "KillMode="
    // anywhere. A missing file is reported on standard output.
    static void ensure_killmode_process(const std::filesystem::path& path);
    // Replaces each line "wpa_pairwise=TKIP CCMP" by "wpa_pairwise=CCMP".
    static void disable_TKIP(const std::filesystem::path& path = hostapd_file);

    // Both fixes when `gatewaySerial` is non-empty; failures are logged, never thrown.
    static void run(const std::string& gatewaySerial);

    // The new content of a unit file (the same text when nothing is to change).
    static std::string withKillMode(const std::string& content);
    static std::string withoutTkip(const std::string& content);
};

}  // namespace tavrix
