#include <gtest/gtest.h>

#include <string>

#include "autoFileDownload/StoreCatalogue.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

using test::TestFolder;

File copyRow(const std::string& meterPath, std::int64_t size, const std::string& afdPath) {
    File row;
    row.onDevicePath = meterPath;
    row.date_created = "2024-03-01 10:00:00";
    row.device_serial = "M1";
    row.deviceType = "meter";
    row.afdPath = afdPath;
    row.onDeviceSize = size;
    row.status = statusText(FileStatus::Downloaded);
    row.dateDownloaded = parseDateA("2024-03-02 10:00:00");
    return row;
}

void add(const std::string& db, const File& row) {
    StoreCatalogue catalogue(db);
    const auto write = catalogue.write();
    catalogue.insert(row);
    write->commit();
}

// A statement kept for the connection must not keep its read open: a catalogue held across
// another writer's commit sees the new rows, in every kind of look-up.
TEST(StoreCatalogue, AHeldCatalogueSeesWhatOtherConnectionsCommitAfterItsLookUps) {
    TestFolder dir;
    const std::string db = (dir / "database.db").string();
    init_database(db);
    add(db, copyRow("/D/a.kxl", 10, (dir / "a").string()));
    add(db, copyRow("/D/b.kxl", 20, (dir / "b").string()));

    StoreCatalogue held(db);
    ASSERT_TRUE(held.oldestCopy(0));  // a look-up that stops at its first row
    ASSERT_TRUE(held.latestRow("M1", "/D/a.kxl", "2024-03-01 10:00:00"));
    EXPECT_TRUE(held.copyPathTaken((dir / "a").string()));
    EXPECT_EQ(held.storedSize(), 30);

    add(db, copyRow("/D/a.kxl", 5, (dir / "a-1").string()));

    EXPECT_EQ(held.storedSize(), 35);
    const auto latest = held.latestRow("M1", "/D/a.kxl", "2024-03-01 10:00:00");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->afdPath, (dir / "a-1").string());
    EXPECT_EQ(held.copiesOf("M1", "/D/a.kxl").size(), 2u);
    // And its own write still takes its turn after the reads it made.
    const auto write = held.write();
    held.setStatus(latest->id, FileStatus::Deleted);
    write->commit();
    EXPECT_EQ(StoreCatalogue(db).storedSize(), 30);
}

TEST(StoreCatalogue, LookUpsByCopyPathCoverMoreThanOneStatementOfPaths) {
    TestFolder dir;
    const std::string db = (dir / "database.db").string();
    init_database(db);
    const std::size_t count = StoreCatalogue::pathsPerStatement + 3;
    std::vector<std::string> paths;
    {
        StoreCatalogue catalogue(db);
        const auto write = catalogue.write();
        for (std::size_t i = 0; i < count; ++i) {
            paths.push_back((dir / ("c" + std::to_string(i))).string());
            catalogue.insert(copyRow("/D/c" + std::to_string(i), 1, paths.back()));
        }
        write->commit();
    }
    EXPECT_EQ(StoreCatalogue(db).rowsAtCopyPaths("M1", paths).size(), count);
    EXPECT_TRUE(StoreCatalogue(db).rowsAtCopyPaths("M2", paths).empty());
}

}  // namespace
}  // namespace tavrix
