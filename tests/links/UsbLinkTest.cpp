// The USB link over scripted endpoints, and the libusb endpoints over a scripted device.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "links/Disconnected.h"
#include "links/LinkErrors.h"
#include "links/UsbConnection.h"
#include "links/platform/UnixEncpoint.h"
#include "support/FakeUsbBackend.h"
#include "support/LogCapture.h"

namespace tavrix {
namespace {

using test::FakeEndPoint;
using test::FakeUsbDevice;

// Checks UsbConnection over endpoints that serve scripted answers and record their traffic, then
// UnixEncpoint over a device that records its transfers. Building the connection already reads the
// IN endpoint until it is empty, so stale data is queued before link() and answers after it, and
// later tests count reads from where the construction left off. A direct write() or read() needs
// begin_transaction() before it and end_transaction() after it, while read_single() and
// read_singleStr() take and release the lock themselves.
struct Usb {
    // The buffer size goes to the OUT endpoint alone. The link takes its chunk size from there and
    // falls back to 64 when there is none.
    explicit Usb(std::optional<int> bufferSize = std::nullopt)
        : device(std::make_shared<FakeUsbDevice>(1, 7)),
          ep(std::make_shared<FakeEndPoint>(bufferSize)),
          ep_in(std::make_shared<FakeEndPoint>()) {}
    // The connection shares the device and the endpoints with this struct, so a test can go on
    // scripting and examining them while the link is in use.
    std::unique_ptr<UsbConnection> link() { return std::make_unique<UsbConnection>(device, ep, ep_in); }

    std::shared_ptr<FakeUsbDevice> device;
    std::shared_ptr<FakeEndPoint> ep;
    std::shared_ptr<FakeEndPoint> ep_in;
};

TEST(UsbLink, ConstructionDrainsTheDeviceAndSetsTheLinkUp) {
    Usb usb;
    usb.ep_in->serve("old1").serve("old2").serve("old3");
    auto link = usb.link();
    ASSERT_EQ(usb.ep_in->reads.size(), 4u);  // three queued packets and the empty read after them
    for (const auto& r : usb.ep_in->reads) {
        EXPECT_EQ(r.size, 64);
        EXPECT_EQ(r.timeout, 1000);
    }
    EXPECT_EQ(link->bufferSize(), 64);
    EXPECT_EQ(link->defaultTimeout(), 4000);
    EXPECT_EQ(link->con_type(), connectionEnum::USB);
    EXPECT_EQ(link->dev(), usb.device);
    EXPECT_EQ(link->dev()->address, 7);
    // The drain left the lock free.
    link->begin_transaction();
    link->end_transaction();
}

TEST(UsbLink, DrainingSwallowsALostDevice) {
    Usb usb;
    // This loss strikes while the constructor drains the queue, so link() itself must not throw.
    // The second failure, of another type, strikes in a later clear_queue() and is swallowed in
    // the same way.
    usb.ep_in->serve("old").fail(std::make_exception_ptr(Disconnected()));
    auto link = usb.link();
    usb.ep_in->fail(std::make_exception_ptr(std::runtime_error("USB error")));
    EXPECT_NO_THROW(link->clear_queue());
    link->begin_transaction();  // released after the failure
    link->end_transaction();
}

TEST(UsbLink, WritesCommandsInPiecesOfTheChunkSize) {
    // With the chunk size of 64, 130 bytes go out as 64, 64 and 2. An exact multiple gets no empty
    // piece at the end, and an empty command writes nothing at all. A large chunk size sends 5000
    // bytes in one piece.
    struct Case {
        std::optional<int> bufferSize;
        std::size_t length;
        std::vector<std::size_t> pieces;
    } cases[] = {
        {std::nullopt, 0, {}},
        {std::nullopt, 64, {64}},
        {std::nullopt, 65, {64, 1}},
        {std::nullopt, 130, {64, 64, 2}},
        {33554432, 5000, {5000}},
    };
    for (const auto& c : cases) {
        Usb usb(c.bufferSize);
        auto link = usb.link();
        std::string command(c.length, 'c');
        link->begin_transaction();
        link->write(command, 4000);
        link->end_transaction();
        std::vector<std::size_t> pieces;
        std::string joined;
        for (const auto& w : usb.ep->writes) {
            pieces.push_back(w.size());
            joined += w;
        }
        EXPECT_EQ(pieces, c.pieces) << c.length;
        EXPECT_EQ(joined, command);
        for (const auto& t : usb.ep->writeTimeouts) EXPECT_FALSE(t.has_value());  // the endpoint's own
        EXPECT_EQ(link->bufferSize(), c.bufferSize.value_or(64));
    }
}

TEST(UsbLink, RefusesWritesAndReadsOutsideATransaction) {
    Usb usb;
    auto link = usb.link();
    // The construction has already read from the endpoint, so the refused read is judged against
    // this number and not against 0.
    std::size_t readsBefore = usb.ep_in->reads.size();
    test::LogCapture log;
    struct Case {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { link->write("#1,N?;", 4000); }, "write without begin_transaction"},
        {[&] { link->read(1000); }, "read without begin_transaction"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            FAIL() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_TRUE(log.contains("ERROR", c.text));
    }
    EXPECT_TRUE(usb.ep->writes.empty());
    EXPECT_EQ(usb.ep_in->reads.size(), readsBefore);
}

TEST(UsbLink, ReadsAsk64BytesWhateverTheChunkSize) {
    Usb usb(33554432);
    auto link = usb.link();
    usb.ep_in->serve("#1,N5;");
    link->begin_transaction();
    EXPECT_EQ(link->read(250), "#1,N5;");
    link->end_transaction();
    // The large chunk size governs writes only. The read's own timeout is passed to the endpoint,
    // whereas a write leaves the timeout to it.
    EXPECT_EQ(usb.ep_in->reads.back().size, 64);
    EXPECT_EQ(usb.ep_in->reads.back().timeout, 250);
}

TEST(UsbLink, ExchangesUseTheGenericFraming) {
    Usb usb;
    auto link = usb.link();
    std::size_t drained = usb.ep_in->reads.size();
    // 4 + 60 makes 64 bytes, exactly one full piece. As it does not end in ";", the exchange has
    // to read again and join the second piece to it.
    std::string head = "#1,N" + std::string(60, 'd');  // a full chunk not ending in ";"
    usb.ep_in->serve(head).serve("tail;");
    EXPECT_EQ(link->read_singleStr("#1,N?;"), head + "tail;");
    EXPECT_EQ(usb.ep->writes, (std::vector<std::string>{"#1,N?;"}));
    ASSERT_EQ(usb.ep_in->reads.size(), drained + 2);
    EXPECT_EQ(usb.ep_in->reads.back().timeout, 5000);
}

TEST(UsbLink, LostDevicePassesFromTheEndpoints) {
    Usb usb;
    auto link = usb.link();
    usb.ep_in->fail(std::make_exception_ptr(Disconnected()));
    // An exchange passes the loss on to its caller, whereas the drain at construction swallows it.
    EXPECT_THROW(link->read_single("#1,N?;"), Disconnected);
    link->begin_transaction();  // the exchange released the lock
    link->end_transaction();
}

// A line answer is taken up to its size bound and refused past it, however the meter's 64-byte
// pieces go on; the reads stop at the bound, and the wired link stays for the next exchange.
TEST(UsbLink, ALineAnswerPastItsSizeBoundIsRefused) {
    const std::size_t limit = ConnectionInterface::lineAnswerLimit;
    struct Case {
        std::size_t size;
        bool taken;
    };
    for (const auto& c : {Case{limit - 1, true}, Case{limit, true}, Case{limit + 1, false}, Case{19200, false}}) {
        SCOPED_TRACE(c.size);
        Usb usb;
        auto link = usb.link();
        const std::size_t drained = usb.ep_in->reads.size();
        // The head "#1,N" and the final ";" take 5 bytes, so the whole answer is exactly c.size
        // long: 19200 means 19195 times "d" between them.
        const std::string answer = "#1,N" + std::string(c.size - 5, 'd') + ";";
        for (std::size_t i = 0; i < answer.size(); i += 64) usb.ep_in->serve(answer.substr(i, 64));
        if (c.taken) {
            EXPECT_EQ(link->read_single("#1,N?;"), answer);
        } else {
            try {
                link->read_single("#1,N?;");
                ADD_FAILURE() << "an answer of " << c.size << " bytes was taken";
            } catch (const AnswerTooLong& e) {
                EXPECT_EQ(std::string(e.what()), "answer longer than " + std::to_string(limit) + " bytes");
            }
            // This many full pieces already hold more than limit bytes, so one further read would
            // mean that the link went on after the bound was passed. An answer of 19200 bytes is
            // served in 300 pieces.
            EXPECT_LE(usb.ep_in->reads.size() - drained, limit / 64 + 1);
        }
        // The lock was released and the link is still there.
        usb.ep_in->serve("#1,N5;");
        usb.ep_in->reads.clear();
        link->begin_transaction();
        link->end_transaction();
    }
}

// --- libusb endpoints over a scripted device ---

TEST(UnixEndpoint, ReadMovesAtMost64BytesAndRetriesATimeoutOnce) {
    // codes holds the outcome of each transfer in order, and timeouts what each must have asked
    // for. The first attempt uses the caller's 700 ms and the single retry 3000 ms, so a device
    // that times out twice fails after two transfers.
    struct Case {
        const char* name;
        std::vector<int> codes;  // 0: serve bytes
        const char* result;      // nullptr: fails
        bool disconnected;
        std::vector<int> timeouts;
    } cases[] = {
        {"Bytes", {0}, "#1,N5;", false, {700}},
        {"EmptyTransfer", {-100}, "", false, {700}},
        {"TimeoutThenBytes", {UsbError::kTimeout, 0}, "#1,N5;", false, {700, 3000}},
        {"TimeoutTwice", {UsbError::kTimeout, UsbError::kTimeout}, nullptr, false, {700, 3000}},
        {"NoDevice", {UsbError::kNoDevice}, nullptr, true, {700}},
        {"NoDeviceDuringRetry", {UsbError::kTimeout, UsbError::kNoDevice}, nullptr, false, {700, 3000}},
        {"OtherError", {-1}, nullptr, false, {700}},
    };
    for (const auto& c : cases) {
        auto device = std::make_shared<FakeUsbDevice>(1, 7);
        for (int code : c.codes) {
            if (code == 0) device->serve("#1,N5;");
            else if (code == -100) device->serve("");
            else device->failRead(code);
        }
        UnixEncpoint ep(device, 0x02, 0x81, 7);
        if (c.result) {
            EXPECT_EQ(ep.read(4096, 700), c.result) << c.name;
        } else if (c.disconnected) {
            EXPECT_THROW(ep.read(4096, 700), Disconnected) << c.name;
        } else {
            try {
                ep.read(4096, 700);
                ADD_FAILURE() << c.name;
            } catch (const Disconnected&) {
                ADD_FAILURE() << c.name << ": Disconnected";
            } catch (const UsbError& e) {
                // The error of the last attempt is the one that comes out. A lost device becomes
                // Disconnected on the first attempt; during the retry it stays a UsbError with its
                // own code.
                EXPECT_EQ(e.code(), c.codes.back()) << c.name;
            }
        }
        std::vector<int> timeouts;
        for (const auto& t : device->transfers) {
            // 4096 bytes were asked for, yet each transfer, the retry included, is limited to 64.
            EXPECT_EQ(t.size, 64) << c.name;
            EXPECT_EQ(t.endpoint, 0x81) << c.name;
            timeouts.push_back(t.timeoutMs);
        }
        EXPECT_EQ(timeouts, c.timeouts) << c.name;
    }
}

TEST(UnixEndpoint, WriteSendsOneTransferAndTellsALostDevice) {
    auto device = std::make_shared<FakeUsbDevice>(1, 7);
    UnixEncpoint ep(device, 0x02, 0x81, 7);
    ep.write("#1,N?;", 5);
    ASSERT_EQ(device->transfers.size(), 1u);
    EXPECT_EQ(device->transfers[0].endpoint, 0x02);
    EXPECT_EQ(device->transfers[0].data, "#1,N?;");
    // The 5 given to write() does not reach the transfer, which runs with 1000 ms.
    EXPECT_EQ(device->transfers[0].timeoutMs, 1000);
    EXPECT_EQ(ep.address, 7);
    // An endpoint without a buffer size makes the link use 64, as the last test in this file
    // shows.
    EXPECT_FALSE(ep.get_buffer_size().has_value());

    device->writeErrorCode = UsbError::kNoDevice;
    EXPECT_THROW(ep.write("#1,N?;"), Disconnected);
    device->writeErrorCode = UsbError::kTimeout;
    try {
        ep.write("#1,N?;");
        FAIL();
    } catch (const Disconnected&) {
        FAIL() << "a time-out is no lost device";
    } catch (const UsbError& e) {
        EXPECT_EQ(e.code(), UsbError::kTimeout);
    }
}

TEST(UnixEndpoint, UsbErrorsCarryTheirErrorNumbers) {
    EXPECT_EQ(UsbError(UsbError::kNoDevice).errnoValue(), ENODEV);
    EXPECT_EQ(UsbError(UsbError::kTimeout).errnoValue(), ETIMEDOUT);
    EXPECT_EQ(UsbError(UsbError::kBusy).errnoValue(), 16);
    // A code with no errno counterpart gives 0 and not an error of its own.
    EXPECT_EQ(UsbError(-99).errnoValue(), 0);
}

TEST(UnixEndpoint, UsbLinkOverLibusbEndpointsUses64) {
    auto device = std::make_shared<FakeUsbDevice>(1, 7);
    auto ep = std::make_shared<UnixEncpoint>(device, 0x02, 0x81, 7);
    device->serve("");  // the drain ends at an empty transfer
    // One object serves as both endpoints, since it holds the OUT address 0x02 and the IN address
    // 0x81 together.
    UsbConnection link(device, ep, ep);
    EXPECT_EQ(link.bufferSize(), 64);
    device->serve(std::string(64, 'a')).serve("#1;");
    link.begin_transaction();
    link.write(std::string(100, 'w'), 4000);
    // A plain read returns one piece and does not look for the end of an answer, so "#1;" stays
    // queued. Joining pieces is the work of the exchange methods.
    EXPECT_EQ(link.read(1000).size(), 64u);
    link.end_transaction();
}

}  // namespace
}  // namespace tavrix
