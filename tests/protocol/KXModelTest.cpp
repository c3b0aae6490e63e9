// The per-model helpers: what each model asks differently and how its answers are read.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/FileHeader.h"
#include "protocol/KX612ConnectionHelper.h"
#include "protocol/KX614ConnectionHelper.h"
#include "protocol/KX621ConnectionHelper.h"
#include "protocol/KX633ConnectionHelper.h"
#include "protocol/KX671ConnectionHelper.h"
#include "protocol/KX673ConnectionHelper.h"
#include "protocol/KX677ConnectionHelper.h"
#include "protocol/KX679ConnectionHelper.h"
#include "protocol/KX683ConnectionHelper.h"
#include "protocol/KX684ConnectionHelper.h"
#include "support/ProtocolTestLink.h"
#include "support/LogCapture.h"

namespace tavrix::test {
namespace {

using namespace std::chrono_literals;
using R = ProtocolTestLink;
using Commands = std::vector<std::string>;

// Builds any of the model helpers by name over the fixture's scripted link, so that one table of
// cases can run across several classes. A test calls make first and answerAll next, then asks the
// helper and compares its result and the commands that reached the link.
class KXModelTest : public ProtocolTest {
protected:
    std::shared_ptr<connectionHelper> make(const std::string& model) {
        // The map is static and outlives a single test, while GoogleTest creates a new fixture
        // object for each one. The makers therefore take the fixture as an argument; a captured
        // this would point to a fixture already destroyed.
        static const std::map<std::string, std::function<std::shared_ptr<connectionHelper>(KXModelTest&)>> makers = {
            {"base", [](KXModelTest& t) { return t.makeHelper<connectionHelper>(); }},
            {"612", [](KXModelTest& t) { return t.makeHelper<KX612ConnectionHelper>(); }},
            {"614", [](KXModelTest& t) { return t.makeHelper<KX614ConnectionHelper>(); }},
            {"621", [](KXModelTest& t) { return t.makeHelper<KX621ConnectionHelper>(); }},
            {"633", [](KXModelTest& t) { return t.makeHelper<KX633ConnectionHelper>(); }},
            {"671", [](KXModelTest& t) { return t.makeHelper<KX671ConnectionHelper>(); }},
            {"673", [](KXModelTest& t) { return t.makeHelper<KX673ConnectionHelper>(); }},
            {"677", [](KXModelTest& t) { return t.makeHelper<KX677ConnectionHelper>(); }},
            {"679", [](KXModelTest& t) { return t.makeHelper<KX679ConnectionHelper>(); }},
            {"683", [](KXModelTest& t) { return t.makeHelper<KX683ConnectionHelper>(); }},
            {"684", [](KXModelTest& t) { return t.makeHelper<KX684ConnectionHelper>(); }},
        };
        // A model name that is not in the map throws std::out_of_range here and fails the test,
        // instead of quietly testing some other class.
        return makers.at(model)(*this);
    }
    void answerAll(const std::vector<R::Reply>& replies) {
        // Forgetting first drops what creating the helper and earlier cases left on the link, so
        // commands() afterwards holds just the exchanges of the call under test. This is why
        // answerAll has to come after make.
        link->forget();
        for (const auto& r : replies) link->reply(r);
    }
};

TEST_F(KXModelTest, RollingTimes) {
    struct Case {
        std::string model;
        std::vector<R::Reply> replies;
        Commands sent;
        std::optional<std::vector<int>> times;
    };
    // Two kinds of failure are kept apart: a time-out gives no value, while an answer that cannot
    // be read gives an empty list. The base helper also gives an empty list, but without sending
    // anything. For 671 the first answer decides: 1 and 3 give 900 and 3600 straight away, while 2
    // leads to a second query whose answer supplies the times. For 677 a number ending in m is in
    // minutes, so 15m becomes 15 * 60 = 900, a bare 900 stays as it is, and 1h is refused.
    const std::vector<Case> cases = {
        {"base", {}, {}, std::vector<int>{}},
        {"633", {R::bytes("#S,BT=900,BU=3600;")}, {"#S,BT,BU;"}, std::vector<int>{900, 3600}},
        {"633", {R::bytes("#S,BT=9X0,BU=3600;")}, {"#S,BT,BU;"}, std::vector<int>{}},
        {"633", {R::bytes("#S,BT,BU;")}, {"#S,BT,BU;"}, std::vector<int>{}},
        {"633", {R::timeout()}, {"#S,BT,BU;"}, std::nullopt},
        {"679", {R::bytes("#S,QF=60,QG=900;")}, {"#S,QF,QG;"}, std::vector<int>{60, 900}},
        {"621", {R::bytes("#1,Xu=60,Xt=900;")}, {"#1,Xu?,Xt?;"}, std::vector<int>{60, 900}},
        {"673", {R::bytes("#S,BU=900,BW=3600;")}, {"#S,BU,BW;"}, std::vector<int>{900, 3600}},
        {"671", {R::bytes("#7,US,3;")}, {"#7,US;"}, std::vector<int>{900, 3600}},
        {"671", {R::bytes("#7,US,1;")}, {"#7,US;"}, std::vector<int>{900, 3600}},
        {"671", {R::bytes("#7,US,2;"), R::bytes("#S,BU=300,BW=1800;")}, {"#7,US;", "#S,BU,BW;"}, std::vector<int>{300, 1800}},
        {"671", {R::timeout()}, {"#7,US;"}, std::nullopt},
        {"677", {R::bytes("#7,LR,15m,900;")}, {"#7,LR;"}, std::vector<int>{900, 900}},
        {"677", {R::bytes("#7,LR,1h,900;")}, {"#7,LR;"}, std::vector<int>{}},
        {"677", {R::bytes("#7,LR,,900;")}, {"#7,LR;"}, std::vector<int>{}},
        // Minutes whose product with 60 wraps round to 44 s are refused, not taken.
        {"677", {R::bytes("#7,LR,1,307445734561825861m;")}, {"#7,LR;"}, std::vector<int>{}},
        {"677", {R::bytes("#7,LR,1,-307445734561825861m;")}, {"#7,LR;"}, std::vector<int>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " " + ::testing::PrintToString(c.sent));
        auto h = make(c.model);
        answerAll(c.replies);
        // The optional is compared as a whole, so an empty list where no value is expected fails,
        // and the other way round.
        EXPECT_EQ(h->get_rolling_times(), c.times);
        EXPECT_EQ(link->commands(), c.sent);
    }
}

TEST_F(KXModelTest, LiveResultsQuery) {
    // The models differ in the last two fields: g and G for the base query, g and h for 677 and
    // 679, o and O for 621. A model without a query of its own, such as 633, must send the base
    // text unchanged.
    const std::string base = "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;";
    for (const auto& [model, command] : std::vector<std::pair<std::string, std::string>>{
             {"base", base}, {"633", base}, {"683", base},
             {"677", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;"}, {"679", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;"},
             {"621", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,o?,O?;"}}) {
        SCOPED_TRACE(model);
        auto h = make(model);
        answerAll({R::bytes("#2,M1;")});
        // The answer comes back raw, head and semicolon included; splitting it into values is left
        // to the caller.
        EXPECT_EQ(h->getValues(), "#2,M1;");
        EXPECT_EQ(link->commands(), Commands{command});
    }
}

TEST_F(KXModelTest, FftSeparation) {
    struct Case {
        std::string model;
        std::vector<R::Reply> replies;
        std::optional<double> separation;
        std::string failure;
    };
    // 677 and 679 work the separation out from two answers, r and y: r1 with y0 gives 12.5, r9
    // with y2 gives 78 / 400 = 0.195. An r or y value without a table entry, such as r0 or y5, is
    // an error and not a zero. 683 and 684 get the number directly from FR. For 684 it is the last
    // field, so "FR,0,2.5" here and "FR,2.5" in the spectrum test both give 2.5.
    const std::vector<Case> cases = {
        {"677", {R::bytes("#1,r1;"), R::bytes("#1,y0;")}, 12.5, ""},
        {"679", {R::bytes("#1,r9;"), R::bytes("#1,y2;")}, 78.0 / 400, ""},
        {"677", {R::bytes("#1,r0;")}, std::nullopt, "error reading 67 Separation"},
        {"677", {R::bytes("#1,r1;"), R::bytes("#1,y5;")}, std::nullopt, "error reading 67 Separation"},
        {"677", {R::timeout()}, std::nullopt, "error reading 67 Separation"},
        {"683", {R::bytes("#7,FR,1.5625;")}, 1.5625, ""},
        {"684", {R::bytes("#7,FR,0,2.5;")}, 2.5, ""},
        {"683", {R::bytes("#7,FR,abc;")}, std::nullopt, "error reading 683 Separation"},
        {"683", {R::timeout()}, std::nullopt, "error reading 683 Separation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " " + c.failure);
        auto h = make(c.model);
        LogCapture log;
        answerAll(c.replies);
        // The doubles are compared exactly, so the expected value is written as the quotient 78.0
        // / 400, which rounds the same way as the division it stands for.
        EXPECT_EQ(h->getFFTSeparation(), c.separation);
        // An empty failure text marks a case that should succeed, and for those the log is not
        // looked at.
        if (!c.failure.empty()) {
            EXPECT_TRUE(log.contains("ERROR", "Exception in method 'getFFTSeparation': " + c.failure));
        }
    }
}

TEST_F(KXModelTest, ALostMeterIsNotHiddenBehindASeparationError) {
    for (const std::string model : {"677", "683"}) {
        auto h = make(model);
        answerAll({R::lost()});
        // A time-out at this point would be logged and give no separation. A lost meter has to
        // pass through as Disconnected instead, or the caller would go on talking to a link that
        // is gone.
        EXPECT_THROW(h->getFFTSeparation(), Disconnected);
    }
}

TEST_F(KXModelTest, FftFlagAndVibrationMode) {
    struct Case {
        std::string model;
        std::function<std::optional<bool>(connectionHelper&)> ask;
        std::vector<R::Reply> replies;
        std::optional<bool> answer;
        // The number of exchanges tells a helper that asks the meter from one that answers out of
        // its own knowledge.
        std::size_t exchanges;
    };
    auto fft = [](connectionHelper& h) { return h.isSpectrumFFT(); };
    auto vib = [](connectionHelper& h) { return h.isInVibrationsMode(); };
    // On 677 and 679 an M answer without a number counts as not FFT, whereas on 683 an unknown CC
    // code gives no answer at all: 1 is true, 3 is false, 2 is neither. The vibration mode is read
    // from Z on 677 and 679, where 0 means yes. 612, 683, 684 and 621 give a fixed answer, so
    // their cases script no reply and expect 0 exchanges.
    const std::vector<Case> cases = {
        {"677", fft, {R::bytes("#1,M6;")}, true, 1},
        {"679", fft, {R::bytes("#1,M3;")}, false, 1},
        {"677", fft, {R::bytes("#1,M;")}, false, 1},
        {"683", fft, {R::bytes("#S,CC,1;")}, true, 1},
        {"684", fft, {R::bytes("#S,CC,3;")}, false, 1},
        {"683", fft, {R::bytes("#S,CC,2;")}, std::nullopt, 1},
        {"677", vib, {R::bytes("#1,Z0;")}, true, 1},
        {"679", vib, {R::bytes("#1,Z2;")}, false, 1},
        {"612", vib, {}, true, 0},
        {"683", vib, {}, true, 0},
        {"684", vib, {}, true, 0},
        {"621", vib, {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto h = make(c.model);
        answerAll(c.replies);
        EXPECT_EQ(c.ask(*h), c.answer);
        EXPECT_EQ(link->commands().size(), c.exchanges);
    }
}

TEST_F(KXModelTest, UnknownFftAnswerOf683IsLogged) {
    auto h = make("683");
    LogCapture log;
    answerAll({R::bytes("#S,CC,2;")});
    // The result is ignored here, as the table above already checks that it is empty; this test is
    // about the log text.
    h->isSpectrumFFT();
    EXPECT_TRUE(log.contains("ERROR", "Exception in method 'isSpectrumFFT': Unknown Response 683 CC"));
}

// Builds a spectrum answer with two values. After the marker come 04 00, which fits the four data
// bytes that follow, and then two signed 16-bit values, low byte first, in hundredths: E8 03 is
// 1000 and reads as 10.0, 18 FC is -1000 and reads as -10.0.
std::string spectrum(int marker) {
    std::string s = "#3;";
    for (int b : {marker, 0x04, 0x00, 0xE8, 0x03, 0x18, 0xFC}) s += static_cast<char>(b);
    return s;
}

TEST_F(KXModelTest, SpectrumReadsUseTheModelsQueries) {
    struct Case {
        std::string model;
        std::vector<R::Reply> replies;
        Commands sent;
        std::optional<SpectrumList> result;
    };
    // A spectrum read runs up to three steps in a fixed order: the data, the separation, then the
    // FFT flag, and the replies are scripted in that order. The same marker means different
    // things: 0 gives the base helper an empty list but gives 683 both values. With 684 the answer
    // is cut after the marker, so there are no values, yet the other two queries still go out. An
    // unreadable separation costs just that field; the values and the flag are kept.
    const std::vector<Case> cases = {
        {"614", {R::bytes(spectrum(1))}, {"#3;"}, SpectrumList{{10.0, -10.0}, 0.0, false}},
        {"base", {R::bytes(spectrum(0))}, {"#3,A?;"}, SpectrumList{{}, 0.0, false}},
        {"683", {R::bytes(spectrum(0)), R::bytes("#7,FR,2.5;"), R::bytes("#S,CC,1;")}, {"#3,A?;", "#7,FR;", "#S,CC;"},
         SpectrumList{{10.0, -10.0}, 2.5, true}},
        {"684", {R::bytes(spectrum(0x20).substr(0, 4)), R::bytes("#7,FR,2.5;"), R::bytes("#S,CC,3;")},
         {"#3,A?;", "#7,FR;", "#S,CC;"}, SpectrumList{{}, 2.5, false}},
        {"683", {R::bytes(spectrum(0)), R::bytes("#7,FR,x;"), R::bytes("#S,CC,1;")}, {"#3,A?;", "#7,FR;", "#S,CC;"},
         SpectrumList{{10.0, -10.0}, std::nullopt, true}},
        {"677", {R::bytes(spectrum(1)), R::bytes("#1,r1;"), R::bytes("#1,y0;"), R::bytes("#1,M6;")},
         {"#3,A?;", "#1,r?;", "#1,y?;", "#1,M?;"}, SpectrumList{{10.0, -10.0}, 12.5, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto h = make(c.model);
        answerAll(c.replies);
        EXPECT_EQ(h->read_spectrum(), c.result);
        EXPECT_EQ(link->commands(), c.sent);
    }
}

// A setup file: header, two bytes, the name ending in a zero byte, padding to `size` bytes.
std::string sizedSetupFile(const std::string& name, std::size_t size = 100) {
    // The name must start right after the header and two bytes, at offset 34. For ROOM1 the zero
    // byte ends the used part at 40, and 60 bytes of padding follow. The padding is not zero, so a
    // name read past its end would be noticed. A size below the used part would cut the name off.
    std::string file = FileHeader::bytes() + "xx" + name + std::string(1, '\0');
    file.resize(size, 'p');
    return file;
}

// Scripts the disk exchanges that surround a setup upload, so that a test adds just the replies it
// cares about.
class KX677SetupTest : public KXModelTest {
protected:
    // The exchanges around the upload: working disk, setup disk, change to the setup disk.
    void answerUpTo(const std::string& change = "#D,d;") {
        // The first two numbers of these answers come back later: 1,3 in the change to the setup
        // disk and 0,7 in the way back. The last number of each is not sent on.
        link->answer("#D,d,0,7,1;").answer("#D,s,1,3,0;").answer(change);
    }
};

TEST_F(KX677SetupTest, TheFileIsStoredOnTheSetupDisk) {
    const std::string file = sizedSetupFile("ROOM1");
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        auto h = make("677");
        // Sleeps recorded while the helper was created are dropped, so the check below sees those
        // of writeSetup alone.
        clock.sleeps->clear();
        LogCapture log;
        answerUpTo();
        // The meter refuses the delete, as it may when no such file exists, and the write must go
        // on regardless.
        if (overwrite) link->answer("#D,e,?;");
        link->answer("#D,w;").answer("#D,d;");
        EXPECT_EQ(h->writeSetup(file, overwrite), true);
        Commands expected{"#D,d,?;", "#D,s,?;", "#D,d,1,3;"};
        // With overwrite the old file is deleted before the write and after the change of disk, so
        // the delete acts on the setup disk.
        if (overwrite) expected.push_back("#D,e,ROOM1.KXT;");
        // The file's bytes travel in the same command, directly after its semicolon, and the count
        // in the head is their length.
        expected.push_back("#D,w,ROOM1.KXT,100,2;" + file);
        expected.push_back("#D,d,0,7;");
        EXPECT_EQ(link->commands(), expected);
        EXPECT_EQ(*clock.sleeps, std::vector<std::chrono::milliseconds>{2000ms});
        EXPECT_TRUE(log.contains("INFO", "writing setup with name ROOM1"));
        EXPECT_TRUE(log.contains("INFO", "changing disk to setup ['1', '3']"));
        EXPECT_TRUE(log.contains("INFO", "changing disk to working ['0', '7']"));
    }
}

TEST_F(KX677SetupTest, NameAndByteCountComeFromThePreparedFile) {
    struct Case {
        std::string file;
        std::string writeCommand;
    };
    // The byte count has to be even: 101 bytes are padded and announced as 102. The second file is
    // 34 + 66 = 100 bytes and has no zero byte to end its name, so the name is empty and the file
    // is stored as ".KXT".
    for (const auto& c : {Case{sizedSetupFile("ROOM1", 101), "#D,w,ROOM1.KXT,102,2;"},
                          Case{FileHeader::bytes() + "xx" + std::string(66, 'n'), "#D,w,.KXT,100,2;"}}) {
        SCOPED_TRACE(c.writeCommand);
        auto h = make("679");
        answerUpTo();
        link->answer("#D,w;").answer("#D,d;");
        EXPECT_EQ(h->writeSetup(c.file), true);
        // Index 3 is the write, after the two disk queries and the change of disk.
        const std::string sent = link->commands().at(3);
        EXPECT_EQ(sent.substr(0, c.writeCommand.size()), c.writeCommand);
        // The whole prepared (even) file follows, header included.
        EXPECT_EQ(sent.size(), c.writeCommand.size() + (c.file.size() + 1) / 2 * 2);
    }
}

TEST_F(KX677SetupTest, Outcomes) {
    struct Case {
        const char* what;
        std::string file;
        std::vector<R::Reply> replies;
        std::optional<bool> result;
        std::size_t sent;       // commands sent
        bool written;           // the write command among them
    };
    const std::string file = sizedSetupFile("ROOM1");
    // False means that the data or the name was refused, and no value means that a step around the
    // write failed. Both can come after the file has reached the meter: when the way back is
    // refused or the working disk is unknown, the write was sent and there is still no result. If
    // the setup disk cannot be found or entered, nothing is written and no way back is sent. The
    // last three files are turned down before the first command, which keeps a name such as
    // "A;#D,e" from reaching the meter as a command of its own.
    const std::vector<Case> cases = {
        {"meter refuses the data", file,
         {R::bytes("#D,d,0,7,1;"), R::bytes("#D,s,1,3,0;"), R::bytes("#D,d;"), R::bytes("#D,w,?;"), R::bytes("#D,d;")},
         false, 5, true},
        {"setup disk refused", file, {R::bytes("#D,d,0,7,1;"), R::bytes("#D,s,1,3,0;"), R::bytes("#D,d,?;")},
         std::nullopt, 3, false},
        {"setup disk unknown", file, {R::bytes("#D,d,0,7,1;"), R::timeout()}, std::nullopt, 2, false},
        {"way back refused", file,
         {R::bytes("#D,d,0,7,1;"), R::bytes("#D,s,1,3,0;"), R::bytes("#D,d;"), R::bytes("#D,w;"), R::bytes("#D,d,?;")},
         std::nullopt, 5, true},
        {"working disk unknown", file,
         {R::timeout(), R::bytes("#D,s,1,3,0;"), R::bytes("#D,d;"), R::bytes("#D,w;")}, std::nullopt, 4, true},
        {"name with a command in it", sizedSetupFile("A;#D,e"), {}, false, 0, false},
        {"name that is not UTF-8", sizedSetupFile("\xFF\xFE"), {}, std::nullopt, 0, false},
        {"file too short to make even", "abc", {}, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = make("677");
        answerAll(c.replies);
        EXPECT_EQ(h->writeSetup(c.file), c.result);
        const auto sent = link->commands();
        EXPECT_EQ(sent.size(), c.sent);
        bool written = false;
        // Searching backwards from position 0 can match just at the start, so this is a prefix
        // test; the or keeps an earlier hit.
        for (const auto& s : sent) written |= s.rfind("#D,w,", 0) == 0;
        EXPECT_EQ(written, c.written);
    }
}

TEST_F(KX677SetupTest, FolderChangeFailuresAreReported) {
    auto h = make("677");
    LogCapture log;
    // The change to the setup disk is refused, which ends the call after three exchanges and
    // leaves no reply over for the second half.
    answerUpTo("#D,d,?;");
    EXPECT_EQ(h->writeSetup(sizedSetupFile("ROOM1")), std::nullopt);
    EXPECT_TRUE(log.contains("ERROR", "Exception in method 'writeSetup': error changing working folder to setup disk"));
    answerUpTo();
    link->answer("#D,w;").answer("#D,!;");
    EXPECT_EQ(h->writeSetup(sizedSetupFile("ROOM1")), std::nullopt);
    // The failed way back is logged at DEBUG, not as an ERROR like the change to the setup disk,
    // so a test that looks for an ERROR here would fail.
    EXPECT_TRUE(log.contains("DEBUG", "'writeSetup': error changing working folder to working disk"));
}

TEST_F(KX677SetupTest, ALostMeterEndsTheWrite) {
    auto h = make("677");
    answerUpTo();
    // The three replies before this one are used up by the disk exchanges, so the link is lost on
    // the answer to the write itself.
    link->reply(R::lost());
    EXPECT_THROW(h->writeSetup(sizedSetupFile("ROOM1")), Disconnected);
}

}  // namespace
}  // namespace tavrix::test
