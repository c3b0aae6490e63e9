// The weather station: its report-line parser, its data file, and the reader against a
// simulated station on a pseudo-terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "foundation/JsonText.h"
#include "support/SessionTestPeers.h"
#include "stations/MeteoFileWriter.h"
#include "stations/MeteoParser.h"
#include "stations/MeteoStation.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/SimulatedWeatherStation.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace meteo_test {

using namespace std::chrono_literals;
using test::LogCapture;
using test::SimulatedWeatherStation;

// The worked example: Q, eleven fields 1..8, N, 0, 0, ETX, checksum 17, CR LF.
const std::string example = "Q,1,2,3,4,5,6,7,8,N,0,0,\x03" "17\r\n";

// Takes the eleven fields after the leading Q; reportLine adds the Q, the framing and a matching
// checksum. The parser expects the line to begin at the Q, so the start character is cut off.
std::string withChecksum(const std::vector<std::string>& fields) {
    return SimulatedWeatherStation::reportLine(fields).substr(1);  // without the start character
}

TEST(MeteoParser, ExampleLineGivesItsNineValuesInOrder) {
    LogCapture log;
    const auto values = MeteoParser().parse(example);
    ASSERT_EQ(values.size(), 9u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Wind direction", "\u00b0"}, {"Wind speed", "m/s"}, {"Pressure", "hPa"},
        {"Humidity", "%"},            {"Temperature", "\u00b0C"}, {"Dew point", "\u00b0C"},
        {"Rain accumulation", "mm"},  {"Rain intensity", "mm/h"}, {"Rain flag", ""}};
    // The inputs are 1 to 8 in order, so value i must be i + 1 and a swapped pair of fields would
    // show. The ninth value is a boolean and is checked apart.
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(values[i]->name, expected[i].first);
        EXPECT_EQ(values[i]->unit, expected[i].second);
        EXPECT_EQ(values[i]->value, Json(double(i + 1)));
    }
    EXPECT_EQ(values[8]->name, "Rain flag");
    EXPECT_EQ(values[8]->value, Json(false));
    const auto record = MeteoParser().record(example);
    ASSERT_TRUE(record);
    // The record keeps the whole tail from ETX to LF. The literal is split after \x03 because a
    // hex escape takes in every hex digit that follows, so "\x0317" would be read as one
    // character.
    EXPECT_EQ(record->check, "\x03" "17\r\n");
    EXPECT_TRUE(log.contains("INFO", "Parsing meteo string success: meteoData(windDir=1.0, windSpeed=2.0"));
    // The station's control characters are escaped: one station line is one log line.
    EXPECT_TRUE(log.contains("INFO", "Parsing meteo string: b'Q,1,2,3,4,5,6,7,8,N,0,0,\\x0317\\r\\n'"));
}

TEST(MeteoParser, RejectsLinesOfAnotherLayoutOrChecksum) {
    LogCapture log;
    std::string wrongSum = example;
    // Third from the end is the last checksum digit, before CR LF. Turning 17 into 18 makes the
    // line claim hex 18 = 24, while the sum over the unchanged fields stays hex 17 = 23, the two
    // numbers in the log.
    wrongSum[wrongSum.size() - 3] = '8';
    EXPECT_TRUE(MeteoParser().parse(wrongSum).empty());
    EXPECT_TRUE(log.contains("INFO", "Checksum 23 != 24"));
    EXPECT_TRUE(log.contains("INFO", "checksum failed"));
    // In order: no comma before ETX, an empty field, one field too many, a wrong first letter, an
    // empty line and a bare line end. A wrong layout gives an empty result and does not throw.
    for (const std::string bad : {"Q,1,2,3,4,5,6,7,8,N,0,0\x03" "17\r\n", "Q,1,2,,4,5,6,7,8,N,0,0,\x03" "17\r\n",
                                  "Q,1,2,3,4,5,6,7,8,N,0,0,9,\x03" "17\r\n", "P,1,2,3,4,5,6,7,8,N,0,0,\x03" "17\r\n",
                                  "", "\r\n"}) {
        // Each line of another layout says so itself ("...' failed", not "...' checksum failed").
        log.mark();
        EXPECT_TRUE(MeteoParser().parse(bad).empty()) << bad;
        EXPECT_TRUE(log.contains("INFO", "' failed")) << bad;
    }
}

// There are two kinds of failure: a bad layout or checksum returns no values, but a field of the
// right place that is no number throws, and callers have to handle both.
TEST(MeteoParser, FieldsThatAreNoNumbersThrowBeforeTheChecksumCounts) {
    // The two status fields are checked as numbers although they are not among the nine values.
    // The words nan and inf are refused too, though common C++ conversions accept them.
    const std::vector<std::vector<std::string>> cases{
        {"1", "2", "abc", "4", "5", "6", "7", "8", "N", "0", "0"},   // pressure
        {"1", "2", "3", "4", "5", "6", "7", "8", "N", "0A", "0"},    // wind status
        {"1", "2", "3", "4", "5", "6", "7", "8", "N", "0", "nan"},   // status
        {"1", "2", "3", "4", "inf", "6", "7", "8", "N", "0", "0"},
    };
    for (const auto& fields : cases) {
        std::string line = withChecksum(fields);
        // Flipping the lowest bit changes the digit whatever it is, for example 7 becomes 6, so
        // the checksum is certain to be wrong here.
        line[line.size() - 3] ^= 1;  // a wrong checksum does not hide the bad number
        EXPECT_THROW(MeteoParser().parse(line), std::invalid_argument) << line;
    }
    // A line without its CR reads the framing character as a checksum digit.
    EXPECT_THROW(MeteoParser().parse("Q,1,2,3,4,5,6,7,8,N,0,0,\x03" "17\n"), std::invalid_argument);
}

TEST(MeteoParser, NumbersAndRainFlagForms) {
    // Accepted forms are a leading blank, a plus sign, leading zeros, an exponent (-1e2 is -100)
    // and a point with no digit on one side of it. The checksum is computed over these exact
    // characters.
    const auto values = MeteoParser().parse(withChecksum({" +021.5", "-1e2", "003", "4.", ".5", "6", "7", "8", "n", "0", "0"}));
    ASSERT_EQ(values.size(), 9u);
    EXPECT_EQ(values[0]->value, Json(21.5));
    EXPECT_EQ(values[1]->value, Json(-100.0));
    EXPECT_EQ(values[3]->value, Json(4.0));
    EXPECT_EQ(values[4]->value, Json(0.5));
    EXPECT_EQ(values[8]->value, Json(true)) << "only an upper-case N is no rain";
    EXPECT_EQ(MeteoParser().parse(withChecksum({"1", "2", "3", "4", "5", "6", "7", "8", "Y", "0", "0"}))[8]->value,
              Json(true));
}

// A file that does not exist gives an empty string and no error, so tests can poll the size while
// the reader is still making the file.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MeteoFileWriter, HeaderOfTheDataFile) {
    test::TestFolder folder;
    MeteoFileWriter w(folder.path() / "meteo.kxn");
    // The file is read while the writer is still open, so the constructor must have written the
    // full header out and not left it in a buffer.
    const std::string bytes = readFile(folder.path() / "meteo.kxn");
    ASSERT_EQ(bytes.size(), 645u);
    EXPECT_EQ(bytes.substr(0, 6), "Korlip");
    // The explicit length is needed because the text holds zero bytes; without it the string would
    // end at the first one.
    EXPECT_EQ(bytes.substr(6, 26), std::string("\x1a\0\x20\0\0\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0\0\0\0\0\0\0", 26));
    // Read with the low byte first this is hex 261 = 609, the length of the JSON text: it starts
    // at byte 36, and 36 + 609 = 645, the whole header.
    EXPECT_EQ(bytes.substr(32, 4), std::string("\x61\x02\0\0", 4));
    const Json header = parseJson(bytes.substr(36));
    EXPECT_EQ(header["Filename"], "meteo.kxn");
    EXPECT_EQ(header["FileDateTime"], header["MeasureStart"]);
    EXPECT_EQ(header["FileDateTime"].get<std::string>().size(), 19u);
    // Records lie 34 bytes apart in the file: a four-byte index and then these 30 bytes.
    EXPECT_EQ(header["Meteo"]["MeteoRecord"]["RecSize"], 30);
    EXPECT_EQ(bytes.find(' ', 36), std::string::npos) << "compact text";
}

TEST(MeteoFileWriter, FieldEncoding) {
    // The value is multiplied by res, rounded and stored with the low byte first. Halves go to the
    // even number: 21.25 * 10 = 212.5 gives 212 (hex d4) and 2.5 gives 2. Negative numbers use
    // two's complement, so -15 is hex fff1. Too large a number keeps its low bytes: 70000 - 65536
    // = 4464 = hex 1170.
    const struct {
        double val;
        int res, width;
        std::string bytes;
    } cases[] = {
        {21.25, 10, 2, std::string("\xd4\x00", 2)}, {0.25, 10, 2, std::string("\x02\x00", 2)},
        {-1.5, 10, 2, "\xf1\xff"},                  {1.0, 10, 2, std::string("\x0a\x00", 2)},
        {1013.2, 1, 2, "\xf5\x03"},                 {12.34, 100, 4, std::string("\xd2\x04\x00\x00", 4)},
        {70000, 1, 2, "\x70\x11"},
    };
    for (const auto& c : cases) EXPECT_EQ(MeteoFileWriter::convertFloat(c.val, c.res, c.width), c.bytes) << c.val;
    EXPECT_THROW(MeteoFileWriter::convertFloat(NAN), std::domain_error);
}

TEST(MeteoFileWriter, RecordsUntilTheFileIsFull) {
    test::TestFolder folder;
    const auto path = folder.path() / "meteo.kxn";
    MeteoFileWriter w(path);
    const auto d = MeteoParser().record(withChecksum({"123", "4.5", "1013.2", "45", "21.5", "9.1", "12.34", "0.5", "Y", "0", "0"}));
    ASSERT_TRUE(d);
    meteoData bad = *d;
    bad.temp = INFINITY;
    // The refused record must leave no trace: the size and the indexes checked below count from 0
    // over the good records alone, so a partial write or a used-up index would break them.
    EXPECT_THROW(w.write(bad), std::domain_error);
    // The bounds are inclusive, so this writes 41 records with indexes 0 to 40. The last of them
    // closes the file, and the next write throws.
    for (int i = 0; i <= 40; ++i) w.write(*d);
    EXPECT_THROW(w.write(*d), std::runtime_error) << "closed after the 41st record";
    const std::string bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 645u + 41 * 34);
    for (int k = 0; k <= 40; ++k) {
        const std::string r = bytes.substr(645 + 34 * static_cast<std::size_t>(k), 34);
        EXPECT_EQ(r.substr(0, 4), MeteoFileWriter::convertFloat(k, 1, 4));
        EXPECT_EQ(r.substr(4, 2), std::string("\xd7\x00", 2));  // 21.5 °C
        EXPECT_EQ(r.substr(14, 2), r.substr(10, 2));
        EXPECT_EQ(r.substr(16, 4), std::string(4, '\0'));
        EXPECT_EQ(r.substr(20, 2), std::string("\x0a\x00", 2));
        EXPECT_EQ(r.substr(28, 4), std::string(4, '\0'));
        EXPECT_EQ(r.substr(32, 2), std::string("\x5b\x00", 2));  // dew point last
    }
}

// --- the reader against the simulated station ---

struct Reader : ::testing::Test {
    // Set-up runs inside the MeteoStation constructor, so this returns a station that is ready or
    // passes on the constructor's exception. The reader gets a plain pointer to the rig's store,
    // so each test stops it before the fixture goes away.
    std::shared_ptr<MeteoStation> open(const std::string& port) {
        MeteoStation::Options o;
        o.findPort = [port] { return std::optional<std::string>(port); };
        o.store = &rig.store();
        o.dataFolder = rig.folder.path();
        o.exchangeTimeout = 300ms;
        // Every pause the reader asks for becomes 10 ms, whatever its length, so set-up retries do
        // not slow the tests.
        o.sleep = [](std::chrono::nanoseconds) { std::this_thread::sleep_for(10ms); };
        return std::make_shared<MeteoStation>(o);
    }
    test::SessionRig rig;
};

TEST_F(Reader, NoAdapterNoReader) {
    LogCapture log;
    MeteoStation::Options o;
    o.findPort = [] { return std::nullopt; };
    o.store = &rig.store();
    o.dataFolder = rig.folder.path();
    MeteoStation m(o);
    // A missing port is no exception: the object exists but is not valid, and no data file is
    // made.
    EXPECT_FALSE(m.valid());
    EXPECT_TRUE(log.contains("WARNING", "Meteo no port"));
    EXPECT_FALSE(std::filesystem::exists(rig.folder.path() / "meteo.kxn"));
}

TEST_F(Reader, SetsTheStationUpAndStoresEveryLine) {
    LogCapture log;
    test::SimulatedWeatherSettings s;
    s.interval = 100ms;
    SimulatedWeatherStation station(s);
    auto m = open(station.path());
    ASSERT_TRUE(m->valid());
    EXPECT_EQ(m->type(), "MAXIMET GMX600");
    EXPECT_EQ(m->serial(), "12345678");
    // The commands are read with no wait, since the constructor returns only after set-up.
    const auto commands = station.commands();
    ASSERT_GE(commands.size(), 7u);
    EXPECT_EQ(commands[0], "*");
    // rfind with start 0 can match only at the beginning, so this tests the prefix and leaves the
    // rest of the command open.
    EXPECT_EQ(commands[commands.size() - 2].rfind("REPORT NODE DIR SPEED PRESS RH TEMP DEWPOINT", 0), 0u);
    EXPECT_EQ(commands.back(), "Q");
    // The read thread makes the data file as it starts.
    EXPECT_TRUE(test::eventually([&] { return readFile(rig.folder.path() / "meteo.kxn").size() == 645u; }, 5s));

    ASSERT_TRUE(test::eventually(
        [&] {
            // The order of the tests matters: there may be no measurement yet, and at(1) throws
            // when channel 1 is absent.
            auto latest = rig.latest("12345678");
            return latest && latest->values.count(1) && latest->values.at(1).size() == 9;
        },
        10s));
    auto latest = rig.latest("12345678");
    EXPECT_EQ(latest->header()["type"], "MAXIMET GMX600");
    EXPECT_EQ(latest->header()["measurementMode"], "meteo");
    EXPECT_EQ(latest->header()["status"], "ok");
    EXPECT_EQ(latest->values.at(1)[2]->value, Json(1013.2));

    // Bad lines: an empty measurement or none, and the reading goes on.
    station.badChecksum = true;
    ASSERT_TRUE(test::eventually([&] {
        auto l = rig.latest("12345678");
        return l && l->values.at(1).empty();
    }, 10s));
    station.badChecksum = false;
    station.nonUtf8 = true;
    // Counting on from here makes sure that several lines go out while the flag is set; clearing
    // it at once could let the reader miss the bad bytes.
    const int before = station.linesSent();
    ASSERT_TRUE(station.waitForLines(before + 3, 10s));
    station.nonUtf8 = false;
    ASSERT_TRUE(test::eventually([&] {
        auto l = rig.latest("12345678");
        return l && l->values.at(1).size() == 9;
    }, 10s));
    EXPECT_TRUE(log.contains("ERROR", "Meteo readLoop error"));

    // The second call must do nothing more: the log is counted after the reader has stopped and
    // holds a single disconnect line.
    m->disconnected();
    m->disconnected();
    EXPECT_TRUE(m->waitStopped(5s));
    const auto infos = log.messages("INFO");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Meteo disconnected"), 1);
}

TEST_F(Reader, EndlessLineIsCappedAndPulledAdapterIsSurvived) {
    LogCapture log;
    test::SimulatedWeatherSettings s;
    s.interval = 20ms;
    SimulatedWeatherStation station(s);
    auto m = open(station.path());
    ASSERT_TRUE(m->valid());
    // Without line feeds no line ever ends, so the reader's buffer would keep growing; the warning
    // shows that it is cut off at a limit.
    station.noLineFeeds = true;
    ASSERT_TRUE(test::eventually([&] { return log.contains("WARNING", "Meteo line too long"); }, 20s));
    station.unplug();
    ASSERT_TRUE(test::eventually([&] { return log.contains("ERROR", "Meteo read error"); }, 10s));
    m->disconnected();
    EXPECT_TRUE(m->waitStopped(5s));
}

TEST_F(Reader, LinesOfAnotherLayoutOrWithoutCarriageReturn) {
    LogCapture log;
    test::SimulatedWeatherSettings s;
    s.interval = 50ms;
    SimulatedWeatherStation station(s);
    auto m = open(station.path());
    ASSERT_TRUE(m->valid());
    // One field short: the line is stored as a measurement without values.
    station.wrongFieldCount = true;
    // The empty value list proves that the short line was stored: the reading goes on with an
    // entry for channel 1, not with a gap.
    ASSERT_TRUE(test::eventually([&] {
        auto l = rig.latest("12345678");
        return l && l->values.count(1) && l->values.at(1).empty();
    }, 10s));
    EXPECT_TRUE(log.contains("INFO", " failed"));
    // No carriage return: the parser cannot read the checksum; the loop logs it and goes on.
    station.wrongFieldCount = false;
    station.noCR = true;
    ASSERT_TRUE(test::eventually([&] { return log.contains("ERROR", "Meteo readLoop error"); }, 10s));
    station.noCR = false;
    ASSERT_TRUE(test::eventually([&] {
        auto l = rig.latest("12345678");
        return l && l->values.at(1).size() == 9;
    }, 10s));
    m->disconnected();
    EXPECT_TRUE(m->waitStopped(5s));
}

TEST_F(Reader, SilentStationFailsSetUpAndFreesThePort) {
    LogCapture log;
    SimulatedWeatherStation station;
    station.silent = true;
    // The try block is used because the message is compared as well as the type. FAIL leaves the
    // test if the constructor returns.
    try {
        open(station.path());
        FAIL() << "a silent station was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Meteo enter setup mode");
    }
    const auto commands = station.commands();
    // Set-up sends the command exactly ten times before it gives up, and still sends Q last, so
    // the station is not left in set-up mode.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "*"), 10);
    EXPECT_EQ(commands.back(), "Q");
    // The port is free again: a new reader can open it.
    station.silent = false;
    auto m = open(station.path());
    EXPECT_TRUE(m->valid());
    m->disconnected();
    EXPECT_TRUE(m->waitStopped(5s));
}

TEST_F(Reader, DataFileThatCannotBeMadeIsLoggedAndReadingGoesOn) {
    LogCapture log;
    test::SimulatedWeatherSettings s;
    s.interval = 100ms;
    SimulatedWeatherStation station(s);
    // The folder has to be there before the reader starts, because the read thread makes the file
    // at its start. Opening a path that is a folder for writing fails.
    std::filesystem::create_directory(rig.folder.path() / "meteo.kxn");  // a folder in the way
    auto m = open(station.path());
    ASSERT_TRUE(test::eventually([&] {
        auto l = rig.latest("12345678");
        return l && l->values.count(1) && l->values.at(1).size() == 9;
    }, 10s));
    // Nine values have already been stored at this point, so the history does not depend on the
    // data file.
    EXPECT_TRUE(log.contains("ERROR", "Meteo data file"));
    m->disconnected();
    EXPECT_TRUE(m->waitStopped(5s));
}

}  // namespace meteo_test
}  // namespace tavrix
