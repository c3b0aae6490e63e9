// The helper against the simulated meter over a real serial link (a pseudo-terminal): the
// answers come in whatever pieces the line delivers.
#include <gtest/gtest.h>

#include "links/SerialConnection.h"
#include "protocol/FileHeader.h"
#include "protocol/KX677ConnectionHelper.h"
#include "support/ProtocolTestLink.h"
#include "support/SimulatedMeter.h"

namespace tavrix::test {
namespace {

// Runs the helper on a serial connection to the meter's pseudo-terminal. Members are destroyed in
// reverse order, so the helper and the link are gone before the meter that serves the port.
class ProtocolSimulatedMeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        link = std::make_shared<SerialConnection>(meter.servePty());
        helper = std::make_shared<KX677ConnectionHelper>(link, logSwitch, clock.timing());
    }
    // The folder listing is set on the class and not on one helper, so it would stay in place for
    // the tests that follow.
    void TearDown() override { connectionHelper::setFolderListing(nullptr); }

    // A fixed clock: the simulator's readings change every second, and a test compares the
    // answer it got with the model's values afterwards.
    SimulatedMeter meter{SimulatedMeterSettings{}, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); }};
    std::shared_ptr<SerialConnection> link;
    LogEnablerPtr logSwitch = std::make_shared<LogEnabler>();
    FakeTiming clock;
    std::shared_ptr<KX677ConnectionHelper> helper;
};

TEST_F(ProtocolSimulatedMeterTest, IdentityAndLiveQueries) {
    EXPECT_EQ(helper->serial(), "12345");
    EXPECT_EQ(helper->getFirmware(), "1.23");
    EXPECT_EQ(helper->getDeviceName(), "SIM METER");
    EXPECT_EQ(helper->getBattery(), 87);
    EXPECT_EQ(helper->getMemorySize(), 7811072);
    EXPECT_EQ(helper->get_rolling_times(), (std::vector<int>{900, 3600}));
    EXPECT_TRUE(helper->set_measurement_active(true));
    // The start order gets no answer, so the test waits until the meter has recorded it, here
    // twice, before it asks for the status.
    EXPECT_TRUE(meter.waitForCommand("#1,S1;", std::chrono::seconds(2), 2));
    EXPECT_EQ(helper->get_status(), "1");
    auto values = helper->getValues();
    ASSERT_TRUE(values);
    EXPECT_EQ(values->rfind("#2,", 0), 0u);
}

TEST_F(ProtocolSimulatedMeterTest, Spectrum) {
    auto spectrum = helper->read_spectrum();
    ASSERT_TRUE(spectrum);
    const auto expected = meter.withModel([](SimulatedMeterModel& m) { return m.spectrumValues(); });
    ASSERT_EQ(spectrum->values.size(), expected.size());
    // Values travel as whole hundredths, which may be off by 0.005 after rounding; the bound
    // leaves a little room above that. The fixed clock keeps the model's values equal to those
    // sent.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(spectrum->values[i], expected[i], 0.006);
    EXPECT_EQ(spectrum->fftSeparation, 20000.0 / 400);
    EXPECT_EQ(spectrum->isFFT, false);
}

TEST_F(ProtocolSimulatedMeterTest, SetupRoundTrip) {
    auto file = helper->downloadSetup();
    ASSERT_TRUE(file);
    const std::string setup = meter.withModel([](SimulatedMeterModel& m) { return m.setup(); });
    EXPECT_EQ(*file, FileHeader::bytes() + setup);

    meter.clearCommands();
    EXPECT_EQ(helper->writeSetup(*file, true), true);
    const auto commands = meter.commands();
    ASSERT_GE(commands.size(), 5u);
    // The upload goes through a file: the old SETTINGS.KXT is deleted before the new one is
    // written under the same name. The commands before these two are not checked here.
    EXPECT_EQ(commands[3], "#D,e,SETTINGS.KXT;");
    EXPECT_EQ(commands[4].rfind("#D,w,SETTINGS.KXT,", 0), 0u);
    // Deletions act on the working folder, so the upload has to leave the meter back in the
    // measurement folder.
    EXPECT_EQ(meter.withModel([](SimulatedMeterModel& m) { return m.workingFolder(); }), SimulatedDisk::measurementRoot);
}

TEST_F(ProtocolSimulatedMeterTest, FileBeingRecordedIsReadInPieces) {
    EXPECT_TRUE(helper->set_measurement_active(true));
    ASSERT_TRUE(meter.waitForCommand("#1,S1;", std::chrono::seconds(2), 2));
    auto current = helper->read_current_file_data();
    ASSERT_TRUE(current);
    // The size is taken once, and the loop reads up to it even if the file grows. With 250 bytes
    // the pieces would be 100, 100 and 50 at offsets 0, 100 and 200.
    const auto size = std::stoull(current->size);
    ASSERT_GT(size, 0u);
    std::string received;
    while (received.size() < size) {
        auto command = helper->construct_load_file_command(current->address, std::min<std::size_t>(100, size - received.size()),
                                                           std::to_string(received.size()));
        ASSERT_TRUE(command);
        auto piece = helper->_download_part(*command);
        ASSERT_TRUE(piece);
        // An empty piece would leave the offset where it is and the loop would not end.
        ASSERT_FALSE(piece->empty());
        received += *piece;
    }
    // The helper shares this switch with the test; the piecewise reads must leave it on.
    EXPECT_TRUE(logSwitch->isEnabled());
    // The expected byte depends on the file's address and on the position, so a piece from the
    // wrong place is noticed.
    for (std::size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i], SimulatedMeterModel::recordedByte(static_cast<std::uint32_t>(std::stoul(current->address)), i));
    auto entrySize = helper->read_fat_size(current->folderOffset);
    ASSERT_TRUE(entrySize);
    // The directory entry is read after the data and may show a later, larger size, but not a
    // smaller one.
    EXPECT_GE(static_cast<unsigned long long>(*entrySize), size);
}

TEST_F(ProtocolSimulatedMeterTest, FolderDataAndDeletion) {
    const auto now = std::chrono::system_clock::now();
    // The lambda returns the address of the new folder and the working folder's, which the reads
    // and checks below need.
    const auto [sub, root] = meter.withModel([&](SimulatedMeterModel& m) {
        m.disk().addFile("/A.KXL", "aaaa", now);
        auto folder = m.disk().addFolder("/SUB", now);
        m.disk().addFile("/SUB/B.KXL", "bbbb", now);
        return std::pair{folder, m.workingFolder()};
    });
    auto directory = helper->readFolderData(root, 0, 8192);
    ASSERT_TRUE(directory);
    EXPECT_EQ(*directory, meter.withModel([&, &root = root](SimulatedMeterModel& m) { return m.disk().directoryBytes(root).substr(0, 8192); }));

    auto listing = std::make_shared<FakeListing>();
    listing->listed = {"/A.KXL", "/SUB/B.KXL"};
    // B.KXL lies outside the working folder, so the helper needs its folder's address to go there
    // before deleting; the model check below expects it back in the root.
    listing->folders = {{"/SUB/B.KXL", sub}};
    connectionHelper::setFolderListing(listing);
    EXPECT_EQ(helper->deleteFile("/A.KXL"), true);
    EXPECT_EQ(helper->deleteFile("/SUB/B.KXL"), true);
    // The ";" would end the delete command and start another one, so the name is refused.
    EXPECT_EQ(helper->deleteFile("/X;#D,e"), false);
    meter.withModel([&, &sub = sub, &root = root](SimulatedMeterModel& m) {
        EXPECT_EQ(m.disk().find(root, "A.KXL"), std::nullopt);
        EXPECT_EQ(m.disk().find(sub, "B.KXL"), std::nullopt);
        EXPECT_EQ(m.workingFolder(), root);
        return 0;
    });
}

}  // namespace
}  // namespace tavrix::test
