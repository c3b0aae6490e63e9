// The docking station and the tunnelled link of its meters, against a simulated station on a
// fake USB-like link (answers come as chunks of at most 64 bytes).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "links/Disconnected.h"
#include "links/LinkErrors.h"
#include "links/LinkLock.h"
#include "sessions/ConnectedDevices.h"
#include "support/SessionTestPeers.h"
#include "stations/Dock.h"
#include "stations/dockedConnection.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/SimulatedDock.h"

namespace tavrix {
namespace dock_test {

using namespace std::chrono_literals;
using test::LogCapture;
using test::SimulatedDockModel;
using test::SimulatedMeterSettings;

// The station's link: each write goes to the simulated station, each read gives the next
// 64-byte piece of its answers (or scripted chunks put in front of them), empty when none.
class StationLink : public ConnectionInterface {
public:
    // The USB type is set because a tunnel reports the type of the link below it, which the tests
    // check on the meters' connections.
    StationLink() : ConnectionInterface(1000, 64) { setConType(connectionEnum::USB); }

    // The caller must hold the transaction. A lost station throws before the command is recorded,
    // so writes lists just what reached it. The model answers immediately, and the answers wait in
    // chunks_ for later reads.
    void write(const LinkData& command, int, bool = true) override {
        lock_.require("write without begin_transaction");
        std::lock_guard g(m_);
        if (gone) throw Disconnected();
        writes.push_back(command.data);
        // Cuts each answer separately: 100 bytes become pieces of 64 and 36, and an empty answer
        // adds nothing. Two answers never share a piece.
        for (const auto& answer : model.feed(command.data))
            for (std::size_t i = 0; i < answer.size(); i += 64) chunks_.push_back(answer.substr(i, 64));
    }
    // Does not wait: with nothing queued it returns an empty string at once, whatever timeout was
    // passed.
    std::string read(int) override {
        lock_.require("read without begin_transaction");
        std::lock_guard g(m_);
        if (gone) throw Disconnected();
        // Scripted chunks go first and are handed out whole, so they may be longer than 64 bytes
        // or empty. The model's own answers stay queued behind them.
        if (!scripted.empty()) {
            std::string c = scripted.front();
            scripted.pop_front();
            return c;
        }
        if (chunks_.empty()) return {};
        std::string c = chunks_.front();
        chunks_.pop_front();
        return c;
    }
    void begin_transaction() override { lock_.acquire(); }
    void end_transaction() override { lock_.release(); }
    // Drops the model's unread pieces but leaves scripted alone. The counter lets tests see how
    // often a caller discarded input.
    void clear_queue() override {
        std::lock_guard g(m_);
        ++clears;
        chunks_.clear();
    }

    // Runs f while m_ is held, for looking at or changing the link while another thread uses it. f
    // must not call read(), write() or clear_queue(): they take the same non-recursive mutex and
    // would deadlock.
    template <class F>
    auto with(F&& f) {
        std::lock_guard g(m_);
        return f(*this);
    }

    // This and the next four members are open to the tests. While a polling thread is running they
    // have to be reached through with(), as LostStationEndsEverySessionOnce does.
    SimulatedDockModel model;
    std::vector<std::string> writes;
    std::deque<std::string> scripted;
    int clears = 0;
    // Once set, each further read or write throws Disconnected; unread pieces are no longer
    // delivered.
    bool gone = false;

private:
    // Guards the data for the length of one call, whereas lock_ marks who owns the transaction
    // across several calls.
    std::mutex m_;
    LinkLock lock_;
    std::deque<std::string> chunks_;
};

SimulatedMeterSettings meterSettings(const std::string& serial, const std::string& type = "677") {
    SimulatedMeterSettings s;
    s.serial = serial;
    s.type = type;
    return s;
}

// Fixture for the tunnel without a station object. All tunnels opened here share one link and one
// mutex, as the meters of a single station do.
struct Tunnel : ::testing::Test {
    std::shared_ptr<dockedConnection> open(const std::string& serial) {
        dockedConnection::Options o;
        // Pauses are recorded instead of slept through, so a test can check their number and
        // length without waiting.
        o.sleep = [this](std::chrono::nanoseconds d) { pauses.push_back(d); };
        // Keeps the busy-station test short: a tunnel gives up on the shared mutex after this
        // time.
        o.lockWait = 200ms;
        return std::make_shared<dockedConnection>(link, serial, lock, o);
    }
    std::size_t writesStartingWith(const std::string& prefix) {
        return link->with([&](StationLink& l) {
            // rfind with position 0 can match only at the very start, so this is a prefix test
            // that does not search the rest of the command.
            return static_cast<std::size_t>(std::count_if(l.writes.begin(), l.writes.end(), [&](const std::string& w) {
                return w.rfind(prefix, 0) == 0;
            }));
        });
    }

    std::shared_ptr<StationLink> link = std::make_shared<StationLink>();
    // The tunnels take this mutex for an exchange. Tests lock it themselves to play a busy
    // station, or try it to see that it was released.
    std::shared_ptr<std::timed_mutex> lock = std::make_shared<std::timed_mutex>();
    std::vector<std::chrono::nanoseconds> pauses;
};

TEST_F(Tunnel, CarriesCommandsAndLongAnswersToTheDockedMeter) {
    link->model.dock(meterSettings("111"));
    link->model.dock(meterSettings("222", "683"));
    auto a = open("111");
    auto b = open("222");
    EXPECT_EQ(a->dev(), nullptr) << "a station without a USB device still tunnels";
    EXPECT_EQ(a->con_type(), connectionEnum::USB);
    EXPECT_EQ(a->read_singleStr("#1,N?;"), "#1,N111;");
    EXPECT_EQ(b->read_singleStr("#1,U?;"), "#1,U683;");
    // A setup answer is far longer than one 64-byte piece: the announced count is read whole.
    const std::string expected = link->model.meter("111")->answer("#4,4,?;").bytes;
    EXPECT_EQ(a->read_singleStr("#4,4,?;"), expected);
    const std::string setup = a->read_single("#4,4,0,2050;");
    // The answer is the 9-byte head plus 2050 data bytes, 2059 in all, which takes more than 32
    // pieces of 64 bytes.
    EXPECT_EQ(setup.size(), std::string("#4,4,DAT;").size() + 2050);
    EXPECT_EQ(setup.substr(0, 9), "#4,4,DAT;");
    // Each meter got only its own commands.
    EXPECT_EQ(link->model.meterCommands["222"], std::vector<std::string>{"#1,U?;"});
}

// A docked meter's line answer is taken up to its size bound and refused past it.
TEST_F(Tunnel, ALineAnswerPastItsSizeBoundIsRefused) {
    auto settings = meterSettings("111");
    // Gives the meter more setup data than the largest case asks for, so it is the bound that ends
    // the read and not a lack of data.
    settings.setupLength = 20000;
    link->model.dock(settings);
    const std::size_t limit = ConnectionInterface::lineAnswerLimit;
    const std::size_t head = std::string("#4,4,DAT;").size();
    for (const std::size_t size : {limit, limit + 1, std::size_t{19200}}) {
        SCOPED_TRACE(size);
        auto t = open("111");  // a new tunnel flushes what an earlier case left unread
        // The command asks for data bytes while the bound applies to the whole answer, so the 9
        // bytes of head are subtracted: for a size of 19200 it asks for 19191.
        const std::string command = "#4,4,0," + std::to_string(size - head) + ";";
        if (size <= limit) {
            // The bound itself is still allowed; one byte more is refused.
            EXPECT_EQ(t->read_single(command).size(), size);
            continue;
        }
        try {
            t->read_single(command);
            ADD_FAILURE() << "an answer of " << size << " bytes was taken";
        } catch (const AnswerTooLong& e) {
            EXPECT_EQ(std::string(e.what()), "answer longer than " + std::to_string(limit) + " bytes");
        }
        // The station's link was released.
        EXPECT_TRUE(lock->try_lock());
        // Gives back what try_lock() took on the line before; otherwise the next case would find
        // the link busy.
        lock->unlock();
    }
    // After two refused answers a new tunnel still gets a clean reply, so the unread remains do
    // not block the meter for good.
    EXPECT_EQ(open("111")->read_singleStr("#1,N?;"), "#1,N111;");
}

TEST_F(Tunnel, FlushAtConstructionDropsEverythingTheMeterHadPending) {
    link->model.dock(meterSettings("111"));
    // Output left over from an earlier exchange, longer than one piece.
    link->with([](StationLink& l) {
        l.model.feed("#@0,W,111,6;#4,4,?;#@0,W,111,12;#4,4,0,1000;");
        return 0;
    });
    auto t = open("111");
    // Any leftover setup bytes would come back here in place of the serial answer.
    EXPECT_EQ(t->read_singleStr("#1,N?;"), "#1,N111;");
}

TEST_F(Tunnel, FreeSpaceDecidesWhetherTheCommandIsSent) {
    link->model.dock(meterSettings("111"));
    auto t = open("111");
    link->model.freeSpace = 6;  // "#1,N?;" is six bytes
    // Space exactly equal to the command's length is enough.
    EXPECT_EQ(t->read_singleStr("#1,N?;"), "#1,N111;");
    link->model.freeSpace = 5;
    try {
        t->read_single("#1,N?;");
        FAIL() << "a full station took the command";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "write dock fail");
    }
    // The one announcement belongs to the first exchange. The refused command stopped after the
    // question for free space.
    EXPECT_EQ(writesStartingWith("#@0,W,111,6;"), 1u) << "no announcement when it does not fit";
}

TEST_F(Tunnel, MeterNotInTheStationIsDisconnected) {
    link->model.dock(meterSettings("111"));
    auto t = open("111");
    // Taken out after the tunnel was opened, so the loss has to be noticed by the next exchange
    // and not by the constructor.
    link->model.undock("111");
    EXPECT_THROW(t->read_single("#1,N?;"), Disconnected);
    EXPECT_EQ(writesStartingWith("#@0,W,111,6;"), 0u) << "nothing forwarded";
    // A read that the station refuses for this meter ends the session too.
    t->begin_transaction();
    // read() is called directly to reach the case where the station refuses the read request
    // itself; with read_single() the write would fail first.
    EXPECT_THROW(t->read(1000), Disconnected);
    t->end_transaction();
}

TEST_F(Tunnel, AcknowledgementMustBeExactWithinSixReads) {
    link->model.dock(meterSettings("111"));
    auto t = open("111");
    // The model withholds one acknowledgement. The command then counts as not written, but the
    // meter is not taken for lost, so the error is a plain runtime_error and not Disconnected.
    link->model.missedAcks = 1;
    try {
        t->read_single("#1,N?;");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "write dock fail");
    }
    // Five wrong chunks, then the acknowledgement: still a success.
    link->model.silent = true;
    t->begin_transaction();
    // The first chunk answers the question for free space. Then come five misses: an empty read,
    // trailing text, a shorter serial, a longer serial and another empty read. The exact
    // acknowledgement is the sixth read and still counts.
    link->scripted = {"#W,111,4096;", "", "#W,111;x", "#W,11;", "#W,1111;", "", "#W,111;"};
    EXPECT_NO_THROW(t->write(LinkData("#1,N?;"), 1000));
    // Here six empty reads use up all tries, and the correct acknowledgement in seventh place
    // comes too late.
    link->scripted = {"#W,111,4096;", "", "", "", "", "", "", "#W,111;"};
    EXPECT_THROW(t->write(LinkData("#1,N?;"), 1000), std::runtime_error);
    t->end_transaction();
}

TEST_F(Tunnel, ReadAnswerCountsOnlyForItsOwnSerial) {
    link->model.dock(meterSettings("123"));
    auto t = open("123");
    // The model answers nothing from here on, so a read sees the scripted chunks alone.
    link->model.silent = true;
    t->begin_transaction();
    // "1234" begins with "123", so the serial has to be compared up to the comma that follows it.
    link->scripted = {"#R,1234,5;hello"};
    EXPECT_EQ(t->read(1000), "") << "1234's answer is not 123's";
    // Data then a zero answer: no pause.
    pauses.clear();
    // The head announces 5 bytes. "hel" brings 3, so reading goes on until "lo" completes them,
    // and the zero answer then ends the read.
    link->scripted = {"#R,123,5;hel", "lo", "#R,123,0;"};
    EXPECT_EQ(t->read(1000), "hello");
    EXPECT_TRUE(pauses.empty());
    // Two answers announcing 60 and 40 bytes, cut into pieces.
    link->scripted = {"#R,123,60;" + std::string(30, 'a'), std::string(30, 'a'), "#R,123,40;" + std::string(40, 'b'),
                      "#R,123,0;"};
    // The first answer is complete after 30 + 30 bytes and the second after 40. The head lines are
    // stripped and the data is joined, 100 bytes in all.
    EXPECT_EQ(t->read(1000), std::string(60, 'a') + std::string(40, 'b'));
    // A count that is no number is a failure, not data.
    link->scripted = {"#R,123,x;"};
    EXPECT_THROW(t->read(1000), std::invalid_argument);
    t->end_transaction();
}

TEST_F(Tunnel, NothingPendingMakesThreeRequestsWithTwoPauses) {
    link->model.dock(meterSettings("111"));
    auto t = open("111");
    link->with([](StationLink& l) {
        // Forgets the requests sent while the tunnel was opened, so the count below covers this
        // one read. The pauses are cleared for the same reason.
        l.writes.clear();
        return 0;
    });
    pauses.clear();
    t->begin_transaction();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(t->read(20), "");
    t->end_transaction();
    // Two real pauses would add up to a second; the injected sleep returns at once, and the limit
    // checks that the read does not hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(writesStartingWith("#@0,R,111,2048;"), 3u);
    // The pauses lie between the three requests. There is none after the last, where waiting would
    // gain nothing.
    EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{500ms, 500ms}));
}

TEST_F(Tunnel, RefusesWorkOutsideATransactionAndWaitsBoundedForTheStation) {
    link->model.dock(meterSettings("111"));
    auto t = open("111");
    const auto before = link->with([](StationLink& l) { return l.writes.size(); });
    EXPECT_THROW(t->write(LinkData("#1,N?;"), 1000), std::runtime_error);
    EXPECT_THROW(t->read(1000), std::runtime_error);
    // Both calls were refused before anything went to the station, so work outside a transaction
    // cannot disturb another tunnel's exchange.
    EXPECT_EQ(link->with([](StationLink& l) { return l.writes.size(); }), before);

    lock->lock();  // the station's polling holds the link
    try {
        t->read_single("#1,N?;");
        FAIL();
    } catch (const Disconnected&) {
        FAIL() << "a busy station is not a lost meter";
    } catch (const std::runtime_error& e) {
        // The session must be able to tell a busy link from a lost one: only Disconnected ends it,
        // while this error leaves the tunnel usable, as the read after the unlock shows.
        EXPECT_STREQ(e.what(), "dock link busy");
    }
    lock->unlock();
    EXPECT_EQ(t->read_singleStr("#1,N?;"), "#1,N111;");
}

// --- the station ---

struct Station : ::testing::Test {
    // Meter 222 is known to the model but has been taken out again, so a first poll finds 111
    // alone and a test can put 222 back later.
    void SetUp() override {
        link->model.dock(meterSettings("111"));
        link->model.dock(meterSettings("222"));
        link->model.undock("222");
    }
    // Builds a station with all handlers in place but does not poll. Tests call pollOnce() for
    // single steps or startPeriodicDock() for the thread.
    std::shared_ptr<Dock> make(int period = 4) {
        Dock::Options o;
        o.sessions = rig.environment();
        o.lockWait = 1s;
        o.tunnelSleep = [](std::chrono::nanoseconds) {};
        auto dock = std::make_shared<Dock>(link, period, o);
        dock->newDevicehandler = [this](std::shared_ptr<Device> d) {
            // Noted before anything can fail, so handed also counts attempts that end in an
            // exception.
            handed.push_back(d->serial());
            if (failHandOver) {
                // The session is registered first and the exception follows, which leaves the
                // half-finished state that the station has to clean up by itself.
                rig.registry.add_device(d);
                throw std::runtime_error("no room");
            }
            rig.registry.add_device(d);
            rig.keep(d);
        };
        // Takes the session out of the registry before ending it, so that no one can look up a
        // session that is already closing.
        dock->removedDeviceHandler = [this](std::shared_ptr<disConnectable> d) {
            handedBack.push_back(std::dynamic_pointer_cast<Device>(d)->serial());
            rig.registry.discard(*d);
            d->disconnected();
        };
        // Counts endings, to catch a station that reports its end twice.
        dock->endedHandler = [this] { ++ended; };
        return dock;
    }
    std::vector<std::string> registered() {
        std::vector<std::string> out;
        // Entries that are not a Device are passed over. The order is the registry's own, and the
        // tests compare it.
        for (const auto& e : rig.registry.get_devices())
            if (auto d = std::dynamic_pointer_cast<Device>(e)) out.push_back(d->serial());
        return out;
    }

    test::SessionRig rig;
    std::shared_ptr<StationLink> link = std::make_shared<StationLink>();
    std::vector<std::string> handed, handedBack;
    bool failHandOver = false;
    int ended = 0;
};

// An empty list and no value mean different things: the first says that no meter is docked, the
// second that the answer cannot be used and the known meters must stay.
TEST(DockList, EntriesAreSerialsOrEmptyPlaces) {
    using L = std::vector<std::string>;
    const struct {
        std::string answer;
        std::optional<L> serials;
    } cases[] = {
        {"#7,UL,111,0,222;", L{"111", "222"}},
        {"#7,UL,0,0,0,0;", L{}},
        {"#7,UL;", L{}},
        {"#7,UL,111,111,0;", L{"111"}},
        {"#7,UL,A-1.b;", L{"A-1.b"}},
        {"#7,UL," + std::string(32, '9') + ";", L{std::string(32, '9')}},
        {"#7,UL," + std::string(33, '9') + ";", std::nullopt},
        {"#7,UL,111,,222;", std::nullopt},
        {"#7,UL,11 1;", std::nullopt},
        {"#7,UL,11#1;", std::nullopt},
        {"#7,UL,1\x01;", std::nullopt},
        {"#7,UL,1\xc3\xa9;", std::nullopt},
        {"#7,UL,111", std::nullopt},
        {"#7,ULX;", std::nullopt},
        {"#7,US,10;", std::nullopt},
    };
    // "0" marks an empty place and is skipped, and a repeated serial is listed once. A serial of
    // 32 characters passes and one of 33 does not. One bad entry, such as the gap in "111,,222",
    // rejects the whole answer, not just that entry.
    for (const auto& c : cases) EXPECT_EQ(Dock::serialList(c.answer), c.serials) << c.answer;
}

TEST_F(Station, ReadsItsSerialOrTakesMinusOne) {
    LogCapture log;
    auto dock = make();
    EXPECT_EQ(dock->serial(), "61400");
    auto mute = std::make_shared<StationLink>();
    mute->model.silent = true;
    // The constructor asks for the serial, so a silent station must not make it throw: the failure
    // is logged and "-1" takes the serial's place.
    Dock quiet(mute, 4);
    EXPECT_EQ(quiet.serial(), "-1");
    EXPECT_TRUE(log.contains("ERROR", "getting dock serial"));
}

TEST_F(Station, FollowsTheMetersInItsPlaces) {
    LogCapture log;
    link->model.dock(meterSettings("333"));
    auto dock = make();
    dock->pollOnce();
    // The empty place that 222 left is skipped, and both docked meters are handed over in one
    // poll.
    EXPECT_EQ(handed, (std::vector<std::string>{"111", "333"}));
    EXPECT_EQ(registered(), (std::vector<std::string>{"111", "333"}));
    ASSERT_EQ(dock->dockedDevices().size(), 2u);
    EXPECT_EQ(dock->dockedDevices()[0]->connectionInterface()->con_type(), connectionEnum::USB);

    dock->pollOnce();  // the same list: nothing happens
    EXPECT_EQ(handed.size(), 2u);
    EXPECT_TRUE(handedBack.empty());

    link->model.undock("111");
    link->model.dock(meterSettings("222"));
    // One poll handles both changes: 111 is handed back and 222 handed over, while the session of
    // 333 carries on untouched.
    dock->pollOnce();
    EXPECT_EQ(handedBack, std::vector<std::string>{"111"});
    EXPECT_EQ(handed, (std::vector<std::string>{"111", "333", "222"}));
    EXPECT_EQ(registered(), (std::vector<std::string>{"333", "222"}));

    link->model.dock(meterSettings("111"));  // put back
    dock->pollOnce();
    // A meter put back gets a new session, because its old one ended when it was removed.
    EXPECT_EQ(handed.back(), "111");
    EXPECT_EQ(registered().size(), 3u);
    EXPECT_TRUE(log.contains("INFO", "Docked device remove 111"));
    dock->disconnected();
}

TEST_F(Station, MalformedOrForeignListChangesNothing) {
    LogCapture log;
    auto dock = make();
    dock->pollOnce();
    ASSERT_EQ(registered(), std::vector<std::string>{"111"});
    // Taken after the good poll, so the difference below comes from the three bad answers alone.
    const int clears = link->clears;
    for (const std::string bad : {"#7,UL,0,22 2;", "#7,UL,111,;", "#1,UL,0;"}) {
        // The first answer shows why a bad list is dropped whole: its "0" alone would read as 111
        // having left, and a session would be ended on damaged data.
        link->model.rawList = bad;
        dock->pollOnce();
        EXPECT_EQ(registered(), std::vector<std::string>{"111"}) << bad;
        EXPECT_TRUE(handedBack.empty()) << bad;
    }
    // Each unusable answer empties the link's queue once, so leftover pieces cannot be taken for
    // the answer of the next poll.
    EXPECT_EQ(link->clears, clears + 3);
    EXPECT_TRUE(log.contains("WARNING", "dock list malformed: b'#7,UL,0,22 2;'"));
    // An answer that belongs to another command is discarded as well, but it is not reported as a
    // malformed list.
    EXPECT_FALSE(log.contains("WARNING", "dock list malformed: b'#1,UL"));
    dock->disconnected();
}

TEST_F(Station, FailedHandOverEndsTheSessionAndIsTriedAgain) {
    LogCapture log;
    failHandOver = true;
    auto dock = make();
    dock->pollOnce();
    // The attempt was made once and is not repeated within the same poll.
    EXPECT_EQ(handed, std::vector<std::string>{"111"});
    EXPECT_TRUE(registered().empty()) << "the half-registered session left the registry";
    EXPECT_TRUE(dock->dockedDevices().empty());
    EXPECT_TRUE(log.contains("ERROR", "Creating docked device with serial 111 failed no room"));
    failHandOver = false;
    // The failed meter was not kept among the docked devices, so this poll sees it as new and
    // tries again.
    dock->pollOnce();
    EXPECT_EQ(registered(), std::vector<std::string>{"111"});
    dock->disconnected();
}

TEST_F(Station, DirectlyConnectedMeterIsNeitherDuplicatedNorTouched) {
    // A session on a link of its own with the same serial as the docked meter. The station has to
    // find it by serial in the shared registry.
    auto direct = rig.session(std::make_shared<test::ModelLink>(meterSettings("111")), "677");
    rig.registry.add_device(direct);
    auto dock = make();
    dock->pollOnce();
    EXPECT_TRUE(handed.empty());
    link->model.undock("111");
    dock->pollOnce();
    EXPECT_TRUE(handedBack.empty());
    EXPECT_TRUE(direct->isConnected);

    // A docked session that ended by itself only leaves the station's list when its meter
    // goes, even when a direct meter with its serial is registered meanwhile.
    rig.registry.remove_device(direct);
    link->model.dock(meterSettings("111"));
    dock->pollOnce();
    ASSERT_EQ(dock->dockedDevices().size(), 1u);
    auto docked = dock->dockedDevices()[0];
    // The session ends without the station being told, so its entry stays in the list until the
    // meter leaves its place.
    docked->disconnected();
    auto again = rig.session(std::make_shared<test::ModelLink>(meterSettings("111")), "677");
    rig.registry.add_device(again);
    link->model.undock("111");
    dock->pollOnce();
    EXPECT_TRUE(dock->dockedDevices().empty());
    // Handing the ended session back would also act on the registry, where the serial now belongs
    // to the direct meter.
    EXPECT_TRUE(handedBack.empty());
    EXPECT_TRUE(again->isConnected);
    dock->disconnected();
}

TEST_F(Station, LostStationEndsEverySessionOnce) {
    LogCapture log;
    link->model.dock(meterSettings("222"));
    // The shortest period used here. Polling runs on its own thread from the next line on, so
    // shared state is awaited or reached through with().
    auto dock = make(1);
    dock->startPeriodicDock();
    ASSERT_TRUE(test::eventually([&] { return dock->dockedDevices().size() == 2; }, 10s));
    link->with([](StationLink& l) {
        // The next poll or tunnel exchange meets Disconnected, and the station has to shut down
        // from its own polling thread.
        l.gone = true;
        return 0;
    });
    ASSERT_TRUE(dock->waitStopped(10s)) << "the pause ends when the station is lost";
    // A second ending on top of the one the loss caused. The checks below require that it changes
    // nothing: one callback and one "Dock disconnected" message.
    dock->disconnected();
    for (const auto& d : dock->dockedDevices()) EXPECT_FALSE(d->isConnected);
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(ended, 1);
    const auto infos = log.messages("INFO");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Dock disconnected"), 1);
    EXPECT_TRUE(log.contains("WARNING", "periodic dock check stopped"));
    EXPECT_EQ(std::count(handedBack.begin(), handedBack.end(), "111"), 0) << "no handler after the loss";
}

}  // namespace dock_test
}  // namespace tavrix
