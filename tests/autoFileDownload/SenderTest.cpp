/*
 * Checks how Sender turns a file record into a JSON message for the "UI" channel, and when it
 * holds one back. Progress of a copy is limited to one message per interval, while closing states
 * go out at once. The fixture replaces the clock with a value the tests move by hand and collects
 * the messages in a list. The last test drives a Sender from a real store through the event bus
 * instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/AfdFixture.h"
#include "autoFileDownload/Sender.h"
#include "foundation/EventManager.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

using namespace std::chrono;
using test::LogCapture;
using test::TestFolder;
using test::writeFile;

struct Push {
    std::string message;
    std::string channel;
};

// sender's two callbacks read now and pushes through this on each call, so a test changes the time
// simply by assigning now.
struct SenderTest : ::testing::Test {
    TestFolder dir;
    steady_clock::time_point now{};
    std::vector<Push> pushes;
    Sender sender{[this](std::string m, std::string c) { pushes.push_back({std::move(m), std::move(c)}); },
                  [this] { return now; }};

    // afdPath points into the temporary folder, but no file is created there. Until a test writes
    // one, the copy's size on disk is reported as 0.
    File copy(const std::string& status) {
        File f;
        f.id = 1;
        f.onDevicePath = "/SUB/L0001.KXL";
        f.date_created = "2024-05-06 07:08:10";
        f.device_serial = "12345";
        f.afdPath = (dir / "L0001_2024-05-06_07-08-10.KXL").string();
        f.onDeviceSize = 4096;
        f.status = status;
        return f;
    }
    // The start shared by all messages, left without closing braces so that each test can append
    // the field its status calls for.
    std::string head(const File& f) {
        return "{\"Request\": \"downloadFileStatus\", \"Response\": {\"serial\": \"12345\", \"path\": \"/SUB/L0001.KXL\", "
               "\"size\": 4096, \"dateCreated\": \"2024-05-06 07:08:10\", \"afdPath\": \"" +
               f.afdPath + "\", \"status\": \"" + f.status + "\"";
    }
};

TEST_F(SenderTest, ProgressOfOneCopyGoesOutAtMostEveryFourSeconds) {
    const File f = copy("downloading");
    std::vector<int> sentAt;  // in half seconds
    // 21 calls half a second apart cover 0 to 10 seconds. Messages leave at steps 0, 8 and 16,
    // that is at 0, 4 and 8 seconds, so exactly four seconds is already enough.
    for (int half = 0; half <= 20; ++half) {
        now = steady_clock::time_point{} + milliseconds(500 * half);
        const auto before = pushes.size();
        sender.send_status(nullptr, f);
        if (pushes.size() > before) sentAt.push_back(half);
    }
    EXPECT_EQ(sentAt, (std::vector<int>{0, 8, 16}));
    // Another copy has its own interval.
    File other = f;
    // Only afdPath changes and the clock stays at 10 seconds, two after the last push. The fourth
    // message therefore shows that the interval is kept per copy path, not per id or meter path.
    other.afdPath += "2";
    sender.send_status(nullptr, other);
    EXPECT_EQ(pushes.size(), 4u);
}

TEST_F(SenderTest, TheProgressMessageReportsTheCopysSizeOnDisk) {
    File f = copy("downloading");
    sender.send_status(nullptr, f);
    EXPECT_EQ(pushes.at(0).channel, "UI");
    EXPECT_EQ(pushes.at(0).message, head(f) + ", \"downloadedSize\": 0}}");
    // The clock hasn't moved since the first push, so this one also shows that "disconnected"
    // isn't held back. The size comes from the 1234 bytes on disk, not from the 4096 of the
    // record.
    writeFile(f.afdPath, std::string(1234, 'x'));
    f.status = "disconnected";
    sender.send_status(nullptr, f);
    EXPECT_EQ(pushes.at(1).message, head(f) + ", \"downloadedSize\": 1234}}");
}

TEST_F(SenderTest, ClosingMessagesAndTheRecordedFileAreNeverHeldBack) {
    File f = copy("downloading");
    sender.send_status(nullptr, f);
    now += milliseconds(200);
    File done = f;
    done.status = "downloaded";
    // The fraction of a second is there to be cut: the message ends its time at 09:10:11.
    done.dateDownloaded = local_days{2024y / 5 / 6} + 9h + 10min + 11s + microseconds(654321);
    LogCapture log;
    sender.send_status(nullptr, done);
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[1].message, head(done) + ", \"dateDownloaded\": \"2024-05-06 09:10:11\"}}");
    EXPECT_TRUE(log.contains("INFO", pushes[1].message));
    // The closing push restarted the interval of the copy.
    now += milliseconds(3900);
    // This is 4.1 seconds after the first progress message but only 3.9 after the closing one. It
    // is held back only because the interval counts from the latter.
    sender.send_status(nullptr, f);
    EXPECT_EQ(pushes.size(), 2u);

    // Three calls without moving the clock all go out, taking the count from 2 to 5, although the
    // path is the one just held back.
    File current = copy("current");
    for (int i = 0; i < 3; ++i) sender.send_status(nullptr, current);
    EXPECT_EQ(pushes.size(), 5u);
    EXPECT_EQ(pushes[4].message, head(current) + ", \"downloadedSize\": 0}}");

    // A deleted copy has neither a size on disk nor a completion time in its message.
    File deleted = copy("deleted");
    sender.send_status(nullptr, deleted);
    EXPECT_EQ(pushes.back().message, head(deleted) + "}}");
}

// The exception comes before the callback is reached, so no partial message goes out.
TEST_F(SenderTest, ADownloadedRecordWithoutCompletionTimeSendsNothing) {
    EXPECT_THROW(sender.send_status(nullptr, copy("downloaded")), std::invalid_argument);
    EXPECT_TRUE(pushes.empty());
}

TEST_F(SenderTest, NonAsciiTextIsEscaped) {
    File f = copy("deleted");
    // The two UTF-8 bytes c3 a9 are one character, U+00E9, and must come out as a single escape.
    f.device_serial = "S\xc3\xa9rie";
    sender.send_status(nullptr, f);
    EXPECT_NE(pushes.at(0).message.find("\"serial\": \"S\\u00e9rie\""), std::string::npos);
}

struct StorePushes : test::AfdFixture, ::testing::Test {};

TEST_F(StorePushes, ARemovalReachesTheUiChannelThroughTheEventBus) {
    auto store = makeStore();
    std::vector<Push> pushes;
    Sender sender([&](std::string m, std::string c) { pushes.push_back({std::move(m), std::move(c)}); });
    EventManager bus;
    // Links the two halves: deleteFile raises the event on the bus, and this callback hands its
    // arguments to the Sender.
    bus.registerCallback(EventName::AFD_DOWNLOAD_PROGRESS, [&](const Json& args) { sender.onProgressEvent(args); });
    store->setEventManager(&bus);
    const auto kept = insert({.path = "/SUB/A.KXL"});
    const auto gone = insert({.path = "/SUB/B.KXL", .downloaded = "2024-05-07 10:00:00.5"});
    // Only A.KXL is in the meter's listing. Its removal is reported as "deleted", while B.KXL,
    // which the meter no longer lists, is reported with its "downloaded" status and its time cut
    // to whole seconds.
    store->devFiles["12345"] = {test::listedOf(row(kept))};
    store->deleteFile(row(kept), "12345");
    store->deleteFile(row(gone), "12345");
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_NE(pushes[0].message.find("\"path\": \"/SUB/A.KXL\""), std::string::npos);
    EXPECT_NE(pushes[0].message.find("\"status\": \"deleted\"}}"), std::string::npos);
    EXPECT_NE(pushes[1].message.find("\"status\": \"downloaded\", \"dateDownloaded\": \"2024-05-07 10:00:00\"}}"),
              std::string::npos);
}

}  // namespace
}  // namespace tavrix
