#pragma once
// Meters are named from the subtype map the program ships; a session needs it installed.
#include <string>

#include "Measurement/DeviceInfo.h"

namespace tavrix::fuzz {

inline void useShippedSubtypeMap() {
    static const bool installed = [] {
        DeviceInfo::installSubtypeMap(DeviceInfo::loadSubtypeMap(std::string(TAVRIX_SOURCE_DIR) + "/assets/subtypeMap.json"));
        return true;
    }();
    (void)installed;
}

}  // namespace tavrix::fuzz
