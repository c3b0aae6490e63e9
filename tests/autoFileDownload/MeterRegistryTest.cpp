// The registry's listings follow the registration that read them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "autoFileDownload/MeterRegistry.h"
#include "files/FolderParser.h"

namespace tavrix {
namespace {

class NoDisk : public DeviceFileInterface {
public:
    std::optional<std::string> readFolderData(long long, long long, long long) override { return std::nullopt; }
    std::string get_serial() override { return "12345"; }
};

// The members must stay in this order: reader is built from disk, and record from reader.
struct Registration {
    NoDisk disk;
    std::shared_ptr<FolderParser> reader = std::make_shared<FolderParser>(0, disk);
    std::shared_ptr<const afdDevice> record = std::make_shared<const afdDevice>(afdDevice{nullptr, reader, "SV 971"});
};

std::vector<DeviceFile> oneFile(const std::string& name) { return {DeviceFile(name, 10)}; }

// A pass that read the meter's folder while the meter left must not put its listing back.
TEST(MeterRegistry, AListingIsKeptOnlyWhileTheMeterIsRegistered) {
    MeterRegistry meters;
    Registration first;
    // Before the first add, a listing is refused with false and nothing is stored, so listing
    // gives null.
    EXPECT_FALSE(meters.setListing("12345", oneFile("A.TXT")));
    EXPECT_EQ(meters.listing("12345"), nullptr);

    meters.add("12345", first.record);
    ASSERT_TRUE(meters.setListing("12345", oneFile("A.TXT")));
    ASSERT_NE(meters.listing("12345"), nullptr);
    EXPECT_EQ(meters.listing("12345")->front().name, "A.TXT");

    // The null listing afterwards proves two things: the late A.TXT was refused, and the one
    // stored before the removal went with the registration.
    ASSERT_TRUE(meters.remove("12345", nullptr));
    EXPECT_FALSE(meters.setListing("12345", oneFile("A.TXT")));
    EXPECT_EQ(meters.listing("12345"), nullptr);

    // The same serial registered again with a new record takes listings as before.
    Registration second;
    meters.add("12345", second.record);
    ASSERT_TRUE(meters.setListing("12345", oneFile("B.TXT")));
    EXPECT_EQ(meters.listing("12345")->front().name, "B.TXT");
}

}  // namespace
}  // namespace tavrix
