#pragma once
// The identity record of one meter and its display name from the subtype map.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace tavrix {

// Meter type text -> (subtype text -> display name).
using SubtypeMap = std::map<std::string, std::map<std::string, std::string>>;

class DeviceInfo {
public:
    // The fields a caller sets by name:
    // DeviceInfo(DeviceInfo::Fields{.serial = s, .type = t, .subtype = st}).
    struct Fields {
        std::string serial{};
        std::string type{};
        std::string firmware{};
        std::string deviceName{};
        std::string memorySize{};
        std::string subtype{};
    };

    // Every field empty; the name is "KX ".
    DeviceInfo() : DeviceInfo(std::string()) {}
    // Positional order as the meters' identity is passed around: the subtype comes last.
    explicit DeviceInfo(std::string serial, std::string type = "", std::string firmware = "",
                        std::string deviceName = "", std::string memorySize = "",
                        std::string subtype = "");
    explicit DeviceInfo(Fields fields);

    std::string serial;
    std::string type;
    std::string subtype;
    std::string firmware;
    std::string deviceName;
    std::string memorySize;
    // Display name, derived once at construction.
    std::string name;

    // The subtype map of the process. On first use without an installed map it is read from
    // getAssetsPath()/"subtypeMap.json"; a missing or unreadable file throws (the program
    // must not start without it). Call at start-up so that failure shows there.
    static std::shared_ptr<const SubtypeMap> subtypeMap();
    // Reads and checks a subtype map file; throws on a missing file, bad JSON or a bad shape.
    static SubtypeMap loadSubtypeMap(const std::filesystem::path& file);
    // Installs the map every later identity is named from (start-up, tests).
    static void installSubtypeMap(SubtypeMap map);
};

}  // namespace tavrix
