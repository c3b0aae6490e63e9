// The Windows USB library device and endpoint, over a scripted function table: the one retry,
// -1004 as a lost meter, the failure texts, and the one receive buffer per device.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "links/Disconnected.h"
#include "links/UsbConnection.h"
#include "links/platform/WindowsHexlaneDevice.h"
#include "links/platform/WindowsUSBEndpoint.h"
#include "support/FakeHexlane.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using test::FakeHexlane;
using test::LogCapture;

// The fake's function table stands in for the Windows library, so the 6 returned here is the
// length of "#1,U?;", and the device number given to the constructor must reach the library call
// unchanged.
TEST(WindowsUsbDevice, WriteSendsTheBytesAndCountsThem) {
    FakeHexlane fake;
    WindowsHexlaneDevice device(fake.library(), 3);
    EXPECT_EQ(device.write("#1,U?;"), 6);
    EXPECT_EQ(fake.written, (std::vector<std::string>{"#1,U?;"}));
    EXPECT_EQ(fake.writeDevices, (std::vector<std::int32_t>{3}));
    EXPECT_EQ(device.address, 3);
    EXPECT_EQ(device.device_number, 3);
    EXPECT_EQ(device.bufferSize, 33554432);
}

// One scripted call sequence with its expected end. Each failing status uses up one extended
// error, so the second vector is as long as the number of non-zero statuses: {7, 8} goes with {-2,
// -5}, and {7, 0} with {-5}.
struct RetryCase {
    const char* name;
    std::vector<std::int32_t> statuses;   // of the library call, in order
    std::vector<std::int32_t> extended;   // GetExtendedError answers, in order
    int calls;                            // library calls made
    const char* outcome;                  // "ok", "lost" or the error text
    const char* logLine;                  // nullptr: no error line
    int device;                           // a number of its own: other tests log at the same time
};

class WindowsRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(WindowsRetry, WriteAndReadRetryOnceAndTellALostMeter) {
    const RetryCase& c = GetParam();
    // A fresh fake for each direction keeps the scripted queues and the call counts of the write
    // from leaking into the read.
    for (bool reading : {false, true}) {
        FakeHexlane fake;
        for (auto s : c.statuses) {
            fake.writeStatuses.push_back(s);
            fake.readResults.push_back({s, s == 0 ? "#1,U677;" : ""});
        }
        for (auto e : c.extended) fake.extendedErrors.push_back(e);
        WindowsHexlaneDevice device(fake.library(), c.device);
        LogCapture log;
        const std::string op = reading ? "Read" : "Write";
        // The write's count is turned into text so that both directions give a string; a
        // successful write of "#1,U?;" therefore compares as "6".
        auto call = [&] { return reading ? device.read(64, 700) : std::to_string(device.write("#1,U?;")); };
        if (std::string(c.outcome) == "ok") {
            EXPECT_EQ(call(), reading ? "#1,U677;" : "6") << c.name;
        } else if (std::string(c.outcome) == "lost") {
            EXPECT_THROW(call(), Disconnected) << c.name;
        } else {
            try {
                call();
                ADD_FAILURE() << c.name;
            } catch (const Disconnected&) {
                ADD_FAILURE() << c.name << ": Disconnected";
            } catch (const std::runtime_error& e) {
                // The exception carries the status of the last library call, while the log line
                // carries its extended error. In BothFail the thrown text ends in 8 and the logged
                // one in -5; the 7 and -2 of the first try appear in neither.
                EXPECT_EQ(e.what(), op + c.outcome) << c.name;
            }
        }
        // Proves the retry limit: -1004 after the first failure ends the call with no second try,
        // and another extended error allows exactly one more.
        EXPECT_EQ(reading ? static_cast<int>(fake.reads.size()) : static_cast<int>(fake.written.size()), c.calls)
            << c.name;
        const std::string number = " on dev number " + std::to_string(c.device);
        if (c.logLine) {
            EXPECT_TRUE(log.contains("ERROR", op + c.logLine + number)) << c.name;
        } else {
            // A first failure that the retry repairs must leave no error line, nor may a lost
            // meter, which is told by the exception alone.
            EXPECT_FALSE(log.contains("ERROR", number)) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    WindowsCalls, WindowsRetry,
    ::testing::Values(
        RetryCase{"FirstCallWorks", {0}, {}, 1, "ok", nullptr, 301},
        RetryCase{"SecondCallRepairs", {7, 0}, {-5}, 2, "ok", nullptr, 302},
        RetryCase{"GoneAtOnce", {7}, {-1004}, 1, "lost", nullptr, 303},
        RetryCase{"GoneOnRetry", {7, 8}, {-5, -1004}, 2, "lost", nullptr, 304},
        RetryCase{"BothFail", {7, 8}, {-2, -5}, 2, " failed with error code: 8", " failed with error code: -5", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsUsbDevice, ReadOffersTheWholeBufferAndReturnsTheCountedBytes) {
    FakeHexlane fake;
    fake.readResults.push_back({0, ""});
    fake.readResults.push_back({0, "#1,N5;"});
    // The count reported by the library is not believed: 100 bytes too many are cut to the
    // buffer's size, and the negative count after it is read as no bytes.
    fake.readResults.push_back({0, "abc", 33554432 + 100});  // a count beyond the buffer
    fake.readResults.push_back({0, "abc", -7});
    WindowsHexlaneDevice device(fake.library(), 4);
    EXPECT_EQ(device.read(64, 900), "");
    EXPECT_EQ(device.read(64, 900), "#1,N5;");
    std::string clamped = device.read(64, 900);
    EXPECT_EQ(clamped.size(), 33554432u);
    // The buffer is not cleared between reads. "abc" overwrote the first three bytes of the
    // earlier "#1,N5;", so "N5;" still follows it.
    EXPECT_EQ(clamped.substr(0, 6), "abcN5;");
    EXPECT_EQ(device.read(64, 900), "");
    ASSERT_EQ(fake.reads.size(), 4u);
    for (const auto& r : fake.reads) {
        // The library is offered the full buffer although the caller asked for 64 bytes; the
        // requested size does not limit the transfer.
        EXPECT_EQ(r.size, 33554432);
        EXPECT_EQ(r.countBefore, 0);
        EXPECT_EQ(r.timeout, 900);
        EXPECT_EQ(r.device, 4);
        EXPECT_EQ(r.buffer, fake.reads[0].buffer);  // one buffer for the device's life
    }
}

// The count is zeroed once per read, not once per try: the first call starts from 0, and the retry
// is handed the 2 that the failed call left. The failed call's "zz" must not show in the result.
TEST(WindowsUsbDevice, RetryKeepsTheCountOfTheFailedRead) {
    FakeHexlane fake;
    fake.readResults.push_back({9, "zz", 2});
    fake.readResults.push_back({0, "#1;"});
    fake.extendedErrors.push_back(-3);
    WindowsHexlaneDevice device(fake.library(), 4);
    EXPECT_EQ(device.read(), "#1;");
    ASSERT_EQ(fake.reads.size(), 2u);
    EXPECT_EQ(fake.reads[1].countBefore, 2);
}

TEST(WindowsUsbDevice, EndpointsPassThroughAndSetTheLinksChunkSize) {
    FakeHexlane fake;
    auto device = std::make_shared<WindowsHexlaneDevice>(fake.library(), 5);
    auto out = std::make_shared<WindowsUSBEndpoint>(device, true);
    auto in = std::make_shared<WindowsUSBEndpoint>(device, false);
    EXPECT_EQ(out->get_buffer_size(), 33554432);
    EXPECT_EQ(in->get_buffer_size(), 33554432);
    // An explicit third argument replaces the size otherwise taken from the device.
    EXPECT_EQ(WindowsUSBEndpoint(device, true, 128).get_buffer_size(), 128);

    UsbConnection link(device, out, in);  // drains: one empty read
    EXPECT_EQ(link.bufferSize(), 33554432);
    EXPECT_EQ(link.dev()->address, 5);
    // Queued after the link is built, because the draining read in its constructor would otherwise
    // swallow this answer.
    fake.readResults.push_back({0, std::string(5000, 'r') + ";"});
    std::string command = "#4,4," + std::string(3000, 's') + ";";
    std::string answer = link.read_single(command);
    EXPECT_EQ(answer.size(), 5001u);  // one read brings the whole answer
    // The command is 5 + 3000 + 1 = 3006 bytes, far below the chunk size of 33554432 that the link
    // took from its endpoints, so it is not split.
    ASSERT_EQ(fake.written.size(), 1u);  // one piece
    EXPECT_EQ(fake.written[0], command);

    // Both endpoints reach the same device, whatever is_out says.
    in->write("#1;");
    out->read();
    EXPECT_EQ(fake.written.size(), 2u);
    // The endpoint's read without arguments hands the device a time-out of 2000.
    EXPECT_EQ(fake.reads.back().timeout, 2000);
}

}  // namespace
}  // namespace tavrix
