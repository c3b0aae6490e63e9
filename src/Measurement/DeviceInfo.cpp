/*
 * Builds a meter's identity record and derives its display name by looking up type, then subtype,
 * in one map shared by the process. The map is either installed beforehand or read from disk on
 * the first lookup, and a mutex guards the shared pointer to it. Readers get a shared pointer to a
 * const map, so a later install leaves the map they hold unchanged.
 */
#include "Measurement/DeviceInfo.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "foundation/JsonText.h"
#include "foundation/PlatformHelpers.h"

namespace tavrix {

namespace {

// A function-local static is built on first call, so the lock also works during the static
// initialisation of other files.
std::mutex& mapMutex() {
    static std::mutex m;
    return m;
}

// Null until a map is installed or loaded; touch the returned reference only while holding
// mapMutex().
std::shared_ptr<const SubtypeMap>& installedMap() {
    static std::shared_ptr<const SubtypeMap> map;
    return map;
}

}  // namespace

SubtypeMap DeviceInfo::loadSubtypeMap(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the subtype map " + file.string());
    std::stringstream content;
    content << in.rdbuf();
    Json j = parseJson(content.str());
    if (!j.is_object()) throw std::runtime_error("The subtype map is not a JSON object");
    SubtypeMap map;
    for (const auto& [type, subtypes] : j.items()) {
        if (!subtypes.is_object())
            throw std::runtime_error("The subtype map entry of type " + type + " is not an object");
        auto& entry = map[type];
        for (const auto& [subtype, name] : subtypes.items()) {
            if (!name.is_string())
                throw std::runtime_error("The subtype map name of " + type + "/" + subtype +
                                         " is not text");
            entry[subtype] = name.get<std::string>();
        }
    }
    return map;
}

void DeviceInfo::installSubtypeMap(SubtypeMap map) {
    // Allocated before the lock is taken, so the critical section is only a pointer swap.
    auto shared = std::make_shared<const SubtypeMap>(std::move(map));
    std::lock_guard lock(mapMutex());
    installedMap() = std::move(shared);
}

std::shared_ptr<const SubtypeMap> DeviceInfo::subtypeMap() {
    std::lock_guard lock(mapMutex());
    auto& map = installedMap();
    // Loading under the lock makes concurrent first callers wait for one read. If the load throws,
    // the pointer stays null and the next call tries again.
    if (!map) map = std::make_shared<const SubtypeMap>(loadSubtypeMap(getAssetsPath() / "subtypeMap.json"));
    return map;
}

DeviceInfo::DeviceInfo(std::string serial_, std::string type_, std::string firmware_,
                       std::string deviceName_, std::string memorySize_, std::string subtype_)
    : serial(std::move(serial_)),
      type(std::move(type_)),
      subtype(std::move(subtype_)),
      firmware(std::move(firmware_)),
      deviceName(std::move(deviceName_)),
      memorySize(std::move(memorySize_)) {
    // The lookups use the members, because the parameters have been moved from. The local pointer
    // keeps the map alive while the iterators are in use.
    auto map = subtypeMap();
    if (auto t = map->find(type); t != map->end()) {
        // An empty display name counts as no entry and falls through to the type-based name.
        if (auto s = t->second.find(subtype); s != t->second.end() && !s->second.empty()) {
            name = s->second;
            return;
        }
    }
    name = "KX " + type;
}

DeviceInfo::DeviceInfo(Fields f)
    : DeviceInfo(std::move(f.serial), std::move(f.type), std::move(f.firmware),
                 std::move(f.deviceName), std::move(f.memorySize), std::move(f.subtype)) {}

}  // namespace tavrix
