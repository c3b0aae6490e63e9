/*
 * Checks which files of a meter's listing are chosen for copying, and in what order. The tests
 * build the listing with one helper and the store's rows with another, then reduce the result to
 * meter paths, so one comparison covers both choice and order. The last test asks FileIndex
 * directly whether its rows hold a given file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autoFileDownload/PassChoice.h"
#include "files/FileFilter.h"

namespace tavrix {
namespace {

DeviceFile listed(const std::string& folder, const std::string& name, long long size, MeterTime created) {
    DeviceFile f(name, size, created, 7);
    f.path = folder;
    return f;
}

// The creation date is taken as text so that a test can pass one that doesn't parse. All rows
// share id 1, which leaves path, size, date and status to tell them apart.
File finishedRow(const std::string& meterPath, std::int64_t size, const std::string& created,
                 const std::string& status = "downloaded") {
    File row;
    row.id = 1;
    row.onDevicePath = meterPath;
    row.onDeviceSize = size;
    row.date_created = created;
    row.status = status;
    return row;
}

std::vector<std::string> names(const std::vector<DeviceFile>& files) {
    std::vector<std::string> out;
    for (const DeviceFile& f : files) out.push_back(f.meterPath());
    return out;
}

const MeterTime early = makeMeterTime(2024, 3, 1, 10, 0, 0);
const MeterTime late = makeMeterTime(2024, 3, 2, 10, 0, 0);

TEST(PassChoice, OldestFirstThenByNameAndOnlyWhatTheFiltersLetThrough) {
    // The listing is deliberately out of order: c.kxl comes first but is a day younger, while
    // a.kxl and b.kxl share a time, so the name decides. No rows are passed, so x.txt drops out by
    // its extension and old.kxl, of 2023, by the filter's start date.
    const std::vector<DeviceFile> listing = {
        listed("/D", "c.kxl", 10, late), listed("/D", "b.kxl", 10, early), listed("/D", "a.kxl", 10, early),
        listed("/D", "x.txt", 10, early), listed("/D", "old.kxl", 10, makeMeterTime(2023, 1, 1, 0, 0, 0))};
    const FileFilter filter(Json::array({"kxl"}), "2024-1-1 0:0:0");
    EXPECT_EQ(names(filesToCopy(listing, filter, {})),
              (std::vector<std::string>{"/D/a.kxl", "/D/b.kxl", "/D/c.kxl"}));
}

TEST(PassChoice, AFinishedRowLeavesOutOnlyTheFileItCopies) {
    const std::string earlyText = meterTimeText(early);
    const std::vector<DeviceFile> listing = {listed("/D", "same.kxl", 10, early), listed("/D", "grown.kxl", 20, early),
                                             listed("/D", "renewed.kxl", 10, late),
                                             listed("/D", "deleted.kxl", 10, early),
                                             listed("/D", "undated.kxl", 10, early),
                                             listed("\\D", "slashes.kxl", 10, early)};
    // Each row differs from its listed file in at most one respect. grown.kxl is listed with 20
    // bytes against 10 in the row, and renewed.kxl a day later than its row, so neither counts as
    // copied.
    const std::vector<File> rows = {
        finishedRow("/D/same.kxl", 10, earlyText),
        // A file that changed since its copy was made is copied again.
        finishedRow("/D/grown.kxl", 10, earlyText), finishedRow("/D/renewed.kxl", 10, earlyText),
        // A copy removed from the store is not made again while the meter holds the file.
        finishedRow("/D/deleted.kxl", 10, earlyText, "deleted"),
        // A row whose creation date is no date copies nothing.
        finishedRow("/D/undated.kxl", 10, "not a date"),
        // The store records meter paths with forward slashes.
        finishedRow("/D/slashes.kxl", 10, earlyText)};
    // The default filter lets all six through, so the rows alone remove same, deleted and slashes.
    // grown and undated share the early time and sort by name; renewed is a day later and comes
    // last.
    EXPECT_EQ(names(filesToCopy(listing, FileFilter(), rows)),
              (std::vector<std::string>{"/D/grown.kxl", "/D/undated.kxl", "/D/renewed.kxl"}));
}

TEST(PassChoice, ARowOfAnotherPathOrSecondDoesNotHoldTheFile) {
    FileIndex index;
    index.add(finishedRow("/D/a.kxl", 10, meterTimeText(early)));
    // The index answers for a listed file and for a row alike. Path and time must both match, and
    // one second of difference is enough for a miss.
    EXPECT_TRUE(index.holds(listed("/D", "a.kxl", 10, early)));
    EXPECT_FALSE(index.holds(listed("/E", "a.kxl", 10, early)));
    EXPECT_FALSE(index.holds(listed("/D", "a.kxl", 10, early + std::chrono::seconds(1))));
    EXPECT_FALSE(index.holds(finishedRow("/D/a.kxl", 10, "not a date")));
}

}  // namespace
}  // namespace tavrix
