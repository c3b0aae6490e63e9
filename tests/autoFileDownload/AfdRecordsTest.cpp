/*
 * Checks how stored dates are written and read back, how a status compares with its text, and how
 * a database row becomes a record. The date and status tests call the functions directly. The
 * record tests insert rows through the fixture, read them back with row() and check the fields. No
 * store is opened here, so no start-up repair changes the rows between insert and read.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <stdexcept>

#include "support/AfdFixture.h"
#include "autoFileDownload/AfdDate.h"
#include "autoFileDownload/File.h"
#include "autoFileDownload/FileStatus.h"

namespace tavrix {
namespace {

using namespace std::chrono;

// Local wall-clock time with no zone conversion. The parts are simply added, so an hour of 24
// would roll into the next day instead of failing.
LocalTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(AfdDate, FormsAreZeroPaddedAndFormCDropsAWholeSecondsFraction) {
    struct Case {
        LocalTime t;
        const char* a;
        const char* b;
        const char* c;
    } cases[] = {
        {at(2024, 5, 6, 7, 8, 9), "2024-05-06 07:08:09", "2024-05-06 07:08:09.000000", "2024-05-06 07:08:09"},
        {at(2024, 5, 6, 7, 8, 9, 5), "2024-05-06 07:08:09", "2024-05-06 07:08:09.000005",
         "2024-05-06 07:08:09.000005"},
        {at(999, 12, 31, 23, 59, 59, 999999), "0999-12-31 23:59:59", "0999-12-31 23:59:59.999999",
         "0999-12-31 23:59:59.999999"},
    };
    // The three cases are no fraction, a fraction needing leading zeros (5 becomes .000005) and
    // one just below the next second. The last must be cut, not rounded: 23:59:59.999999 in form A
    // stays 23:59:59 on December 31.
    for (const auto& c : cases) {
        EXPECT_EQ(formatDateA(c.t), c.a);
        EXPECT_EQ(formatDateB(c.t), c.b);
        EXPECT_EQ(formatDateC(c.t), c.c);
        // Every form reads back (A without its fraction).
        EXPECT_EQ(parseStoredDate(c.b), c.t);
        EXPECT_EQ(parseStoredDate(c.c), c.t);
        EXPECT_EQ(parseStoredDate(c.a), floor<seconds>(c.t));
    }
    // A short fraction counts from the left, as decimals do: .5 is 500000 microseconds, not 5.
    EXPECT_EQ(parseStoredDate("2024-05-06 07:08:09.5"), at(2024, 5, 6, 7, 8, 9, 500000));
}

TEST(AfdDate, TextsThatAreNoStoredDateFail) {
    // The texts break the format (missing time, one-digit month, wrong separator, empty or
    // seven-digit fraction, trailing blank) or name a moment that does not exist, such as April
    // 31, hour 24 or minute 60.
    for (const char* bad : {"", "2024-05-06", "2024-5-06 07:08:09", "2024-05-06T07:08:09", "2024-05-06 07:08:09.",
                            "2024-05-06 07:08:09.1234567", "2024-05-06 07:08:09 ", "2024-04-31 07:08:09",
                            "2024-05-06 24:00:00", "2024-05-06 07:08:09,5", "2024-05-06 07:60:00"}) {
        EXPECT_THROW(parseStoredDate(bad), std::invalid_argument) << bad;
    }
    // Form A is read strictly: even a fraction of zeros is refused, though parseStoredDate accepts
    // it.
    EXPECT_THROW(parseDateA("2024-05-06 07:08:09.000000"), std::invalid_argument);
    EXPECT_EQ(parseDateA("2024-02-29 00:00:00"), at(2024, 2, 29, 0, 0, 0));
}

TEST(AfdDate, LocalTimeOfTheSystemClockKeepsMicroseconds) {
    const auto t = system_clock::from_time_t(1715000000) + microseconds(123456);
    const std::time_t tt = 1715000000;
    std::tm tm{};
    // The expected text comes from the C library's own conversion, so the test holds in whatever
    // time zone it runs.
    localtime_r(&tt, &tm);
    char expected[40];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S.123456", &tm);
    EXPECT_EQ(formatDateB(toLocalTime(t)), expected);
}

TEST(FileStatus, AMemberEqualsItsTextOnly) {
    const std::pair<FileStatus, const char*> members[] = {
        {FileStatus::Downloaded, "downloaded"}, {FileStatus::Deleted, "deleted"},
        {FileStatus::Downloading, "downloading"}, {FileStatus::Current, "current"},
        {FileStatus::Skipped, "skipped"}, {FileStatus::Failed, "failed"},
        {FileStatus::Disconnected, "disconnected"}};
    for (const auto& [member, text] : members) {
        EXPECT_TRUE(std::string(text) == member);
        // Neither a trailing blank nor a different letter case is forgiven.
        EXPECT_FALSE(std::string(text) + " " == member);
        EXPECT_FALSE(std::string("Downloaded") == member);
    }
}

struct FileRecord : test::AfdFixture, ::testing::Test {
    // The tables have to exist before a row can be inserted.
    void SetUp() override { init_database(dbPath); }
};

TEST_F(FileRecord, ARowBuildsTheRecordColumnByColumn) {
    const auto id = insert({.path = "/SUB/L0001.KXL", .afdPath = "/s/12345/SUB/L0001_2024-05-06_07-08-10.KXL",
                            .size = 4096, .status = "downloaded", .downloaded = "2024-05-07 10:00:00.000000"},
                           false);
    const File f = row(id);
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.onDevicePath, "/SUB/L0001.KXL");
    EXPECT_EQ(f.date_created, "2024-05-06 07:08:10");
    EXPECT_EQ(f.device_serial, "12345");
    EXPECT_EQ(f.deviceType, "SV 971");
    EXPECT_EQ(f.afdPath, "/s/12345/SUB/L0001_2024-05-06_07-08-10.KXL");
    EXPECT_EQ(f.onDeviceSize, 4096);
    EXPECT_EQ(f.status, "downloaded");
    EXPECT_TRUE(f.status == FileStatus::Downloaded);
    ASSERT_TRUE(f.dateDownloaded);
    EXPECT_EQ(formatDateB(*f.dateDownloaded), "2024-05-07 10:00:00.000000");
    EXPECT_EQ(f.fileAddressOnDevice, 7);
    EXPECT_EQ(f.fileDiskOnDevice, 0);
    // Travels with an event and back unchanged.
    const File back = File::fromJson(f.toJson());
    EXPECT_EQ(back.toJson(), f.toJson());
}

TEST_F(FileRecord, CompletionTimesOfEveryFormAndNoneRead) {
    const auto a = insert({.path = "/A", .downloaded = "2024-05-07 10:00:00"}, false);
    const auto c = insert({.path = "/C", .downloaded = "2024-05-07 10:00:00.25"}, false);
    const auto none = insert({.path = "/N", .status = "downloading", .downloaded = std::nullopt}, false);
    const auto empty = insert({.path = "/E", .status = "failed", .downloaded = ""}, false);
    // The insert accepts this text as it is; the exception comes from building the record out of
    // the row.
    const auto bad = insert({.path = "/B", .downloaded = "07.05.2024"}, false);
    EXPECT_EQ(formatDateB(*row(a).dateDownloaded), "2024-05-07 10:00:00.000000");
    EXPECT_EQ(formatDateB(*row(c).dateDownloaded), "2024-05-07 10:00:00.250000");
    EXPECT_FALSE(row(none).dateDownloaded);
    // An empty text means no completion time, the same as NULL, and is not treated as a malformed
    // date.
    EXPECT_FALSE(row(empty).dateDownloaded);
    EXPECT_THROW(row(bad), std::invalid_argument);
}

// The fields left out are what this test is about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
TEST(File, DefaultsOfARecordMadeFromAFewFields) {
    // A record made without a status counts as failed, so it cannot pass for a complete copy by
    // accident.
    const File f{.id = 3, .onDevicePath = "/X", .device_serial = "9"};
    EXPECT_TRUE(f.status == FileStatus::Failed);
    EXPECT_EQ(f.onDeviceSize, 0);
    EXPECT_FALSE(f.dateDownloaded);
    EXPECT_EQ(f.toJson()["dateDownloaded"], nullptr);
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace tavrix
