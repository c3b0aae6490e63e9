/*
 * Checks how a DeviceInfo gets its display name from an installed subtype map, and how that map is
 * read from JSON. The map is static state shared by the whole process, so the fixture installs a
 * small one before each of its tests and puts the shipped one back afterwards. The loading tests
 * need no fixture, because they look only at the map that is returned to them.
 */
#include "Measurement/DeviceInfo.h"

#include <gtest/gtest.h>

#include "support/TestFolder.h"

namespace tavrix {
namespace {

class DeviceInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Subtype 5 has an empty name on purpose, to show that an empty entry is treated like a
        // missing one.
        DeviceInfo::installSubtypeMap({{"677", {{"2", "Meter Two"}, {"5", ""}}}});
    }
    void TearDown() override {
        DeviceInfo::installSubtypeMap(
            DeviceInfo::loadSubtypeMap(std::string(TAVRIX_SOURCE_DIR) + "/assets/subtypeMap.json"));
    }
};

TEST_F(DeviceInfoTest, DisplayNameComesFromTheMapOrFallsBackToTheModelPrefix) {
    struct Case {
        std::string type, subtype, name;
    };
    const Case cases[] = {
        {"677", "2", "Meter Two"},
        {"677", "3", "KX 677"},  // subtype without entry
        {"612", "2", "KX 612"},  // type without entry
        {"677", "5", "KX 677"},  // empty name in the map
        {"", "", "KX "},
    };
    for (const auto& c : cases) {
        DeviceInfo info(DeviceInfo::Fields{.serial = "S1", .type = c.type, .subtype = c.subtype});
        EXPECT_EQ(info.name, c.name) << c.type << "/" << c.subtype;
    }
}

TEST_F(DeviceInfoTest, DefaultIdentityIsEmptyButForItsName) {
    DeviceInfo info;
    EXPECT_EQ(info.serial, "");
    EXPECT_EQ(info.type, "");
    EXPECT_EQ(info.subtype, "");
    EXPECT_EQ(info.firmware, "");
    EXPECT_EQ(info.deviceName, "");
    EXPECT_EQ(info.memorySize, "");
    EXPECT_EQ(info.name, "KX ");
}

TEST_F(DeviceInfoTest, PositionalArgumentsPutTheSubtypeLast) {
    DeviceInfo six("S", "677", "fw", "dev", "mem", "2");
    EXPECT_EQ(six.subtype, "2");
    EXPECT_EQ(six.firmware, "fw");
    EXPECT_EQ(six.deviceName, "dev");
    EXPECT_EQ(six.memorySize, "mem");
    EXPECT_EQ(six.name, "Meter Two");

    // With three arguments the third lands in the firmware, not the subtype. The name therefore
    // falls back to the prefix although the map has an entry for "2".
    DeviceInfo three("S", "677", "2");
    EXPECT_EQ(three.firmware, "2");
    EXPECT_EQ(three.subtype, "");
    EXPECT_EQ(three.name, "KX 677");
}

// The name is settled at construction; code that changes the type afterwards keeps the old name.
TEST_F(DeviceInfoTest, NameIsNotRecomputedWhenTheTypeChanges) {
    DeviceInfo info(DeviceInfo::Fields{.type = "677", .subtype = "2"});
    info.type = "612";
    EXPECT_EQ(info.name, "Meter Two");
}

TEST(SubtypeMapFile, LoadsTypesSubtypesAndNames) {
    test::TestFolder folder;
    test::writeFile(folder / "subtypeMap.json", R"({"677": {"1": "A", "2": "B"}, "683": {}})");
    SubtypeMap map = DeviceInfo::loadSubtypeMap(folder / "subtypeMap.json");
    // A type without subtypes stays in the map with an empty inner map, so it can be told from an
    // unknown type.
    EXPECT_EQ(map.at("677").at("2"), "B");
    EXPECT_TRUE(map.at("683").empty());
}

TEST(SubtypeMapFile, MissingUnreadableOrMalformedFileFailsTheLoad) {
    test::TestFolder folder;
    EXPECT_ANY_THROW(DeviceInfo::loadSubtypeMap(folder / "missing.json"));
    // In turn: broken syntax, a list at the top, a type whose value is no object, and a name that
    // is no string.
    const char* bad[] = {"{not json", "[1, 2]", R"({"677": "KX"})", R"({"677": {"1": 5}})"};
    for (const char* content : bad) {
        test::writeFile(folder / "bad.json", content);
        EXPECT_ANY_THROW(DeviceInfo::loadSubtypeMap(folder / "bad.json")) << content;
    }
}

TEST(SubtypeMapFile, ShippedMapNamesEveryMeterFamily) {
    SubtypeMap map = DeviceInfo::loadSubtypeMap(std::string(TAVRIX_SOURCE_DIR) + "/assets/subtypeMap.json");
    for (const char* type : {"612", "621", "677", "679", "683", "684"}) {
        // Asserted rather than expected, because at() below would throw for a missing type.
        ASSERT_TRUE(map.count(type)) << type;
        for (const auto& [subtype, name] : map.at(type)) EXPECT_FALSE(name.empty()) << type << "/" << subtype;
    }
}

}  // namespace
}  // namespace tavrix
