// Every test of this program names meters from the subtype map shipped in assets/.
#include <gtest/gtest.h>

#include "Measurement/DeviceInfo.h"

namespace {

class ShippedSubtypeMap : public ::testing::Environment {
public:
    void SetUp() override {
        tavrix::DeviceInfo::installSubtypeMap(
            tavrix::DeviceInfo::loadSubtypeMap(std::string(TAVRIX_SOURCE_DIR) + "/assets/subtypeMap.json"));
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ShippedSubtypeMap);

}  // namespace
