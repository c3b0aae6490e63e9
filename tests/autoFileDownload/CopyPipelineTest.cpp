// The copy pipeline's completion alone: a store on a temporary folder with a real
// "database.db", a meter registered without a link, and the record a transfer read.
#include "autoFileDownload/CopyPipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "autoFileDownload/MeterRegistry.h"
#include "autoFileDownload/StoreCatalogue.h"
#include "files/Downloader.h"
#include "support/AfdFixture.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

class CopyPipelineTest : public ::testing::Test, protected test::AfdFixture {
protected:
    CopyPipelineTest() : store_(makeStore()), pushes(*store_), pipeline(*store_, downloader, meters) {}

    // /L0001.KXL of 2024-05-06 07:08:10, as the transfer read it.
    DeviceFile record(long long size) const {
        DeviceFile file("L0001.KXL", size, makeMeterTime(2024, 5, 6, 7, 8, 10), 7);
        file.path = "/";
        return file;
    }
    std::vector<std::string> queued() { return StoreCatalogue(dbPath).queuedPaths("12345"); }
    void queue() {
        StoreCatalogue catalogue(dbPath);
        const auto write = catalogue.write();
        catalogue.queue("12345", "/L0001.KXL");
        write->commit();
    }

    std::unique_ptr<test::TestStore> store_;
    test::Pushes pushes;
    Downloader downloader;
    MeterRegistry meters;
    CopyPipeline pipeline;
};

TEST_F(CopyPipelineTest, ACompleteCopyEndsItsRowByTheTransfersProbeAndDropsItsRequest) {
    struct Case {
        const char* what;
        FileStatus probed;     // what the transfer's probe found
        const char* final;     // the row's state after
        bool registered = true;  // the meter still registered when the copy ends
    };
    const Case cases[] = {
        {"a finished file", FileStatus::Downloading, "downloaded"},
        {"the file being recorded", FileStatus::Current, "current"},
        // The row may have been rewritten meanwhile: the transfer's own probe decides.
        {"a row rewritten as current meanwhile", FileStatus::Downloading, "downloaded"},
        // Its leaving marked the row already; the copy keeps that mark.
        {"the file being recorded, its meter gone", FileStatus::Current, "disconnected", false},
        {"a finished file, its meter gone", FileStatus::Downloading, "downloaded", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.registered)
            meters.add("12345", std::make_shared<const afdDevice>());
        else
            meters.remove("12345", nullptr);
        const std::string created = "2024-05-06 07:08:10";
        const std::int64_t id = insert({.created = created, .size = 100, .status = n == 2 ? "current" : "downloading",
                                        .downloaded = std::nullopt});
        queue();
        const std::size_t pushed = pushes.files.size();
        pipeline.onFileDownloaded(record(100), c.probed, "12345", 100);
        const File row = this->row(id);
        EXPECT_EQ(row.status, c.final);
        ASSERT_TRUE(row.dateDownloaded.has_value());
        EXPECT_EQ(*row.dateDownloaded, toLocalTime(now));
        EXPECT_TRUE(queued().empty());
        ASSERT_EQ(pushes.files.size(), pushed + 1);
        EXPECT_EQ(pushes.files.back().at("file").at("status"), c.final);
        EXPECT_EQ(pushes.files.back().at("file").at("id"), id);
        // The next case stands alone: its row is the latest of the file.
        SQLite::Database(dbPath, SQLite::OPEN_READWRITE).exec("DELETE FROM file");
        ++n;
    }
}

TEST_F(CopyPipelineTest, AnEmptyFileGetsAnEmptyCopy) {
    const std::int64_t id = insert({.size = 0, .status = "downloading", .downloaded = std::nullopt}, false);
    const fs::path copy = row(id).afdPath;
    fs::create_directories(copy.parent_path());
    ASSERT_FALSE(fs::exists(copy));
    pipeline.onFileDownloaded(record(0), FileStatus::Downloading, "12345", 0);
    EXPECT_TRUE(fs::is_regular_file(copy));
    EXPECT_EQ(fs::file_size(copy), 0u);
    EXPECT_EQ(row(id).status, "downloaded");
}

TEST_F(CopyPipelineTest, ACopyThatIsNotTheWholeFileOrHasNoRowIsNoCompletion) {
    // 100 bytes on the disk, the file 150: the row stays as it was and the request stays queued.
    const std::int64_t id = insert({.size = 100, .status = "downloading", .downloaded = std::nullopt});
    queue();
    try {
        pipeline.onFileDownloaded(record(150), FileStatus::Downloading, "12345", 100);
        ADD_FAILURE() << "completed a short copy";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Copy " + row(id).afdPath + " holds 100 bytes, the file 150");
    }
    EXPECT_EQ(row(id).status, "downloading");
    EXPECT_FALSE(row(id).dateDownloaded.has_value());
    EXPECT_EQ(queued(), std::vector<std::string>{"/L0001.KXL"});

    SQLite::Database(dbPath, SQLite::OPEN_READWRITE).exec("DELETE FROM file");
    try {
        pipeline.onFileDownloaded(record(100), FileStatus::Downloading, "12345", 100);
        ADD_FAILURE() << "completed a copy without a row";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Downloaded file dbEntry not found");
    }
}

TEST_F(CopyPipelineTest, DeletionAfterCopyOfAMeterThatIsGoneDoesNotUndoTheCompletion) {
    setAutoDownload("/deleteAfterDownload", true);
    const std::int64_t id = insert({.size = 100, .status = "downloading", .downloaded = std::nullopt});
    pipeline.onFileDownloaded(record(100), FileStatus::Downloading, "12345", 100);
    EXPECT_EQ(row(id).status, "downloaded");
}

}  // namespace
}  // namespace tavrix
