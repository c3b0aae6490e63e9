/*
 * Talks to the simulated meter from the gateway's end of a real link, a loopback TCP connection or
 * a pseudo-terminal, and compares its answers with fixed texts or with the meter's own model. Most
 * tests build a Dialled, which opens a listener, lets a meter dial in and keeps the accepted
 * socket as a Wire. Commands go out through the Wire, and answers collect in its buffer until a
 * read takes them. Meanwhile withModel reaches the state of the running meter, and a ManualClock
 * moves its time. Orders without an answer are followed by a question, because commands are
 * handled in turn.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/SimulatedMeter.h"

using namespace std::chrono_literals;
using tavrix::test::SimulatedDisk;
using tavrix::test::SimulatedFault;
using tavrix::test::SimulatedMeter;
using tavrix::test::SimulatedMeterModel;
using tavrix::test::SimulatedMeterSettings;

// POSIX leaves it to the program to declare this; posix_spawn below hands it on so that the child
// gets the same environment.
extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;

// The gateway's end of one link: raw reads and writes on a socket or a terminal.
class Wire {
public:
    // The Wire owns the descriptor and closes it; -1 stands for no connection, which is what a
    // failed accept or open leaves.
    explicit Wire(int fd = -1) : fd_(fd) {}
    ~Wire() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The source is set to -1 so that the descriptor is closed once, by its new owner.
    Wire(Wire&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Wire& operator=(Wire&& o) noexcept {
        // Swapping leaves the old descriptor with the source, whose destructor closes it.
        std::swap(fd_, o.fd_);
        std::swap(pending_, o.pending_);
        return *this;
    }
    int fd() const { return fd_; }

    void send(const std::string& bytes) const {
        std::size_t done = 0;
        // One write may take just a part of the bytes, so the rest is sent again from where it
        // stopped. A failed write ends the call through ASSERT_GT, which needs a function that
        // returns void.
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<std::size_t>(n);
        }
    }

    // Whatever has arrived, waiting at most `timeout` for the first byte; "" when nothing
    // came. `error` gets errno of a failed read, `eof` is set when the peer has closed.
    std::string readSome(std::chrono::milliseconds timeout, int* error = nullptr, bool* eof = nullptr) const {
        // Bytes left over from an earlier read are given first and without waiting; error and eof
        // are then not touched.
        if (pending_.empty()) fill(timeout, error, eof);
        return std::exchange(pending_, {});
    }

    std::string readUntilEndsWith(const std::string& tail, std::chrono::milliseconds timeout = 2000ms) const {
        // The deadline holds for the whole answer, however many pieces it comes in. On a time-out
        // or a closed link the result is whatever has arrived, so callers compare the text.
        const auto end = Steady::now() + timeout;
        const auto done = [&] {
            // The end of the buffer is tested and not the first match: if two answers arrive
            // together, both are returned in one text.
            return pending_.size() >= tail.size() &&
                   pending_.compare(pending_.size() - tail.size(), tail.size(), tail) == 0;
        };
        bool eof = false;
        while (!done() && !eof && Steady::now() < end) fill(left(end), nullptr, &eof);
        return std::exchange(pending_, {});
    }

    std::string readExactly(std::size_t n, std::chrono::milliseconds timeout = 2000ms) const {
        const auto end = Steady::now() + timeout;
        bool eof = false;
        while (pending_.size() < n && !eof && Steady::now() < end) fill(left(end), nullptr, &eof);
        // May be shorter than asked when time runs out or the link closes. Bytes beyond n stay in
        // the buffer for the next read, which lets a test take a head first and its data
        // afterwards.
        std::string out = pending_.substr(0, n);
        pending_.erase(0, out.size());
        return out;
    }

    // Fits text answers with one closing ";". Binary answers may hold that byte anywhere, so they
    // are read by count.
    std::string ask(const std::string& command) const {
        send(command);
        return readUntilEndsWith(";");
    }

private:
    static std::chrono::milliseconds left(Steady::time_point end) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
    }

    void fill(std::chrono::milliseconds timeout, int* error, bool* eof) const {
        pollfd p{fd_, POLLIN, 0};
        // The time left can be negative once the deadline has passed, and poll would take a
        // negative value as waiting without end.
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, timeout.count()))) <= 0) return;
        char buf[65536];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && error) *error = errno;
        // A closed link and a failed read both set eof, which ends the reading loops; error alone
        // tells the two apart.
        if (n <= 0) {
            if (eof) *eof = true;
            return;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }

    int fd_;
    // Mutable because reading fills and empties it, while the reading methods are const and
    // helpers take the Wire by const reference.
    mutable std::string pending_;
};

// The gateway's dial-in port on loopback.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The number is read back below with getsockname.
        a.sin_port = 0;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    Wire accept(std::chrono::milliseconds timeout = 2000ms) const {
        pollfd p{fd_, POLLIN, 0};
        // Waiting with poll keeps a test from hanging when nobody dials in; it then gets a Wire
        // with descriptor -1.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return Wire();
        return Wire(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A wall clock the test moves by hand.
struct ManualClock {
    // Shared, so that copies of the clock and the functions it has given out see the same time,
    // and atomic because the meter reads it from its own thread.
    std::shared_ptr<std::atomic<long long>> ms = std::make_shared<std::atomic<long long>>(0);
    explicit ManualClock(long long epochSeconds = 1709125509) { *ms = epochSeconds * 1000; }
    void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
    SimulatedMeterModel::Clock clock() const {
        // The function holds the counter itself and not this object, so it stays valid after the
        // ManualClock is gone.
        auto p = ms;
        return [p] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(p->load())); };
    }
};

// A meter dialled into a fresh listener, with the gateway's end of the connection.
struct Dialled {
    // The order counts: the listener must exist before the meter can dial its port, and on
    // destruction the wire and then the meter go before it. It also stays open for a second dial.
    Listener listener;
    std::unique_ptr<SimulatedMeter> meter;
    Wire wire;
    explicit Dialled(SimulatedMeterSettings s = {}, SimulatedMeterModel::Clock clock = {})
        : meter(std::make_unique<SimulatedMeter>(std::move(s), std::move(clock))) {
        // The listening socket queues the connection, so dialling and accepting can follow each
        // other on one thread.
        meter->dialTcp("127.0.0.1", listener.port());
        wire = listener.accept();
    }
};

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t next = s.find(sep, pos);
        // Empty fields are kept, so positions stay fixed: "a,,b" gives three fields, and a text
        // without the separator gives one.
        out.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) return out;
        pos = next + 1;
    }
}

// A results answer as the gateway reads it: profile number -> (letter, value text) in order.
std::map<int, std::vector<std::pair<char, std::string>>> resultProfiles(const std::string& answer) {
    std::map<int, std::vector<std::pair<char, std::string>>> out;
    int profile = 0;
    // Cuts off "#2" and the final ";". "#2,1,M3,R0;" becomes ",1,M3,R0": the empty first field is
    // skipped, 1 selects the profile, and M and R are stored there with the values 3 and 0.
    for (const std::string& f : split(answer.substr(2, answer.size() - 3), ',')) {
        if (f.empty() || f == "a") continue;
        // A field that starts with a digit is a profile number and holds for the fields after it,
        // up to the next number.
        if (std::isdigit(static_cast<unsigned char>(f[0]))) {
            profile = std::stoi(f);
            continue;
        }
        out[profile].push_back({f[0], f.substr(1)});
    }
    return out;
}

unsigned le16(const std::string& b, std::size_t at) {
    // A plain char may be negative, and its sign bits would spill into the high byte. E8 03 has to
    // give 232 + 3 * 256 = 1000.
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8);
}

std::uint32_t le32(const std::string& b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// A directory entry as the gateway reads it: name (with "." and extension when the size is
// not 0, blanks removed), folder flag, address and size.
struct Entry {
    std::string name;
    bool folder;
    std::uint32_t address;
    std::uint32_t size;
    bool deleted;
};

std::vector<Entry> entriesUntilMarker(const std::string& dir, bool* sawMarker = nullptr) {
    std::vector<Entry> out;
    if (sawMarker) *sawMarker = false;
    // Entries fill 32-byte slots, and one that starts with a zero byte ends the list. Without such
    // a slot sawMarker stays false, which tells the caller that the folder goes on beyond this
    // read.
    for (std::size_t at = 0; at + 32 <= dir.size(); at += 32) {
        if (dir[at] == '\0') {
            if (sawMarker) *sawMarker = true;
            break;
        }
        const std::uint32_t size = le32(dir, at + 28);
        std::string name = dir.substr(at, 8);
        // The size decides about the extension, so a folder shows its bare name, and an empty file
        // would too.
        if (size != 0) name += "." + dir.substr(at + 8, 3);
        std::erase(name, ' ');
        // The address is split into two 16-bit halves, the low one at offset 26 and the high one
        // at 20: 66051 is stored as 515 and 1. Deleted entries are listed too, marked by E5 in
        // place of the first letter of the name.
        out.push_back({name, static_cast<unsigned char>(dir[at + 11]) == 0x10,
                       le16(dir, at + 26) | (le16(dir, at + 20) << 16), size,
                       static_cast<unsigned char>(dir[at]) == 0xE5});
    }
    return out;
}

// Sends a bulk read and gives the head (without ";") and the data bytes it announces.
std::pair<std::string, std::string> bulkRead(const Wire& w, const std::string& command) {
    w.send(command);
    std::string got;
    const auto end = Steady::now() + 2000ms;
    while (got.find(';') == std::string::npos && Steady::now() < end) got += w.readSome(200ms);
    const std::size_t semi = got.find(';');
    if (semi == std::string::npos) return {got, {}};
    const std::string head = got.substr(0, semi);
    const auto fields = split(head, ',');
    // These two answers carry one more field behind the count. In "#D,R,0,5,0,0,1" the count is
    // the 0 before the final 1.
    const bool extraField = head.rfind("#D,R", 0) == 0 || head.rfind("#D,Z", 0) == 0;
    const std::string countText = extraField ? fields[fields.size() - 2] : fields.back();
    // A refused read has "?" in this place and no data behind it.
    const std::size_t count = countText == "?" ? 0 : std::stoul(countText);
    std::string data = got.substr(semi + 1);
    // The first bytes of data may have come along with the head, so just the rest is waited for.
    if (data.size() < count) data += w.readExactly(count - data.size());
    return {head, data};
}

const SimulatedDisk::TimePoint someDay = std::chrono::system_clock::time_point(std::chrono::seconds(1704465044));

}  // namespace

TEST(SimulatedMeter, EveryModelTellsItsTypeSubtypeAndSerial) {
    struct Case {
        const char* type;
        const char* subtype;
        const char* serial;
    };
    // The serial is text: "0815" has to come back with its leading zero. The two 614 meters differ
    // in subtype, which has two digits in one of them.
    const Case cases[] = {{"677", "1", "12345"}, {"683", "1", "600123"}, {"679", "3", "9"},
                          {"614", "10", "4711"}, {"614", "1", "4712"},   {"612", "2", "0815"}};
    for (const Case& c : cases) {
        SimulatedMeterSettings s;
        s.type = c.type;
        s.subtype = c.subtype;
        s.serial = c.serial;
        Dialled d(s);
        EXPECT_EQ(d.wire.ask("#1,U?;"), std::string("#1,U") + c.type + ";");
        EXPECT_EQ(d.wire.ask("#7,US;"), std::string("#7,US,") + c.subtype + ";");
        EXPECT_EQ(d.wire.ask("#1,N?;"), std::string("#1,N") + c.serial + ";");
    }
}

TEST(SimulatedMeter, StatusQueriesAndRefusals) {
    const ManualClock clock(1709125509);  // 2024-02-28 13:05:09 UTC
    Dialled d({}, clock.clock());
    d.meter->withModel([](SimulatedMeterModel& m) { m.disk().addFile("/A.KXL", std::string(1000, 'x'), someDay); });
    // The 1000-byte file takes 2 off the free memory, 7811072 to 7811070. The meter answers
    // commands it does not know as well, with "?" where the value would stand.
    const std::pair<const char*, const char*> cases[] = {
        {"#1,W?;", "#1,W1.23;"},           {"#7,NS;", "#7,NS,7811072;"},
        {"#7,NF;", "#7,NF,7811070;"},      {"#7,UN;", "#7,UN,SIM METER;"},
        {"#7,BS;", "#7,BS,87,1;"},         {"#1,D?;", "#1,D1s;"},
        {"#1,M?;", "#1,M3;"},              {"#1,S?;", "#1,S0;"},
        {"#7,RT;", "#7,RT,13,05,09,28,02,2024;"},
        {"#1,Q?;", "#1,Q?;"},              {"#7,XX;", "#7,XX,?;"},
        {"#2;", "#2,?;"},                  {"#D,q;", "#D,q,?;"},
        {"#4,4,?;", "#4,4,2050;"},
    };
    for (const auto& [command, answer] : cases) EXPECT_EQ(d.wire.ask(command), answer) << command;

    // The offset shifts the time the meter tells by an hour, 13:05:09 to 12:05:09, while the clock
    // under it stands still.
    d.meter->withModel([](SimulatedMeterModel& m) { m.settings().clockOffset = std::chrono::seconds(-3600); });
    EXPECT_EQ(d.wire.ask("#7,RT;"), "#7,RT,12,05,09,28,02,2024;");
}

TEST(SimulatedMeter, MeasuringOrdersAreUnansweredAndShowInStatusAndSetupAnswer) {
    Dialled d;
    d.wire.send("#1,S1;");
    d.wire.send("#1,S1;");
    // 200 ms without a byte shows that neither order was answered; an answer would otherwise be
    // taken for the one to the next question.
    EXPECT_EQ(d.wire.readSome(200ms), "");
    EXPECT_EQ(d.wire.ask("#1,S?;"), "#1,S1;");

    // The poll takes the spectrum type and the state from the first "M" and "S" fields.
    const auto fields = split(d.wire.ask("#1;"), ',');
    std::string spectype, status;
    for (const std::string& f : fields) {
        // The first field with the letter wins, and later ones that begin with it are ignored.
        if (spectype.empty() && f[0] == 'M') spectype = f.substr(1);
        if (status.empty() && f[0] == 'S') status = f.substr(1);
    }
    EXPECT_EQ(spectype, "3");
    EXPECT_EQ(status, "1");
    EXPECT_EQ(d.meter->commandCount("#1,S1;"), 2u);

    d.wire.send("#1,S0;");
    // Commands are handled in the order they arrive, so this answer proves that the stop order has
    // taken effect, and the model can be read without a further wait.
    EXPECT_EQ(d.wire.ask("#1,S?;"), "#1,S0;");
    EXPECT_FALSE(d.meter->withModel([](SimulatedMeterModel& m) { return m.measuring(); }));
}

TEST(SimulatedMeter, LiveResultsCarryEveryAskedLetterPerProfileAndChangeEachSecond) {
    struct Case {
        const char* type;
        const char* query;
        const char* head;
        std::string letters;
    };
    // The letters come back in the order of the query, whether they were asked with "?" or
    // without. The single "?" at the end of the 683 query adds no letter, and the "a" of one query
    // returns in the head alone.
    const Case cases[] = {
        {"677", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;", "#2,1,", "MRPNSUYZgh"},
        {"614", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;", "#2,1,", "MRPNSUYZgG"},
        {"621", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,o?,O?;", "#2,1,", "MRPNSUYZoO"},
        {"677", "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#2,a,1,", "MRPNSUYZ"},
        {"683", "#2,R,P,M,Q,O,?;", "#2,1,", "RPMQO"},
    };
    for (const Case& c : cases) {
        SimulatedMeterSettings s;
        s.type = c.type;
        const ManualClock clock;
        Dialled d(s, clock.clock());
        const std::string first = d.wire.ask(c.query);
        ASSERT_EQ(first.rfind(c.head, 0), 0u) << first;
        const auto profiles = resultProfiles(first);
        ASSERT_EQ(profiles.size(), 3u) << first;
        for (const auto& [number, fields] : profiles) {
            std::string letters;
            for (const auto& [letter, value] : fields) {
                letters.push_back(letter);
                EXPECT_NO_THROW((void)std::stod(value)) << value;
            }
            EXPECT_EQ(letters, c.letters) << c.query << " profile " << number;
        }
        // The clock starts on a full second: 400 ms stays within it, and 1000 ms more, 1400 in
        // all, passes into the next.
        clock.advance(400ms);
        EXPECT_EQ(d.wire.ask(c.query), first) << "the same second shows the same values";
        clock.advance(1000ms);
        const auto next = resultProfiles(d.wire.ask(c.query));
        // Every single value has to change, not just the answer as a whole, so a value that stands
        // still is found in any profile.
        for (const auto& [number, fields] : profiles)
            for (std::size_t i = 0; i < fields.size(); ++i)
                EXPECT_NE(next.at(number).at(i).second, fields[i].second) << c.query << " " << fields[i].first;
    }
}

TEST(SimulatedMeter, SpectrumBytesDecodeToTheMetersBands) {
    const ManualClock clock;
    struct Case {
        const char* type;
        const char* spectrumType;
        const char* command;
        std::size_t bands;
    };
    const Case cases[] = {{"677", "3", "#3,A?;", 38}, {"614", "2", "#3;", 12}, {"683", "3", "#3,A?;", 48},
                          {"677", "6", "#3,A?;", 401}, {"679", "15", "#3,A?;", 64}};
    for (const Case& c : cases) {
        SimulatedMeterSettings s;
        s.type = c.type;
        s.spectrumType = c.spectrumType;
        Dialled d(s, clock.clock());
        std::vector<double> previous;
        for (int second = 0; second < 2; ++second) {
            d.wire.send(c.command);
            // The head is "#3;", a marker byte that is neither blank nor zero, and the count of
            // data bytes in 16 bits. With 38 bands the count is 76.
            const std::string head = d.wire.readExactly(6);
            ASSERT_EQ(head.size(), 6u);
            EXPECT_EQ(head.substr(0, 3), "#3;");
            EXPECT_NE(head[3], ' ');
            EXPECT_NE(head[3], '\0');
            const std::size_t n = le16(head, 4);
            ASSERT_EQ(n, 2 * c.bands) << c.type;
            const std::string data = d.wire.readExactly(n);
            ASSERT_EQ(data.size(), n);
            EXPECT_EQ(d.wire.readSome(50ms), "") << "nothing beyond 6 + n bytes";
            std::vector<double> values;
            for (std::size_t i = 0; i < n; i += 2)
                values.push_back(static_cast<std::int16_t>(le16(data, i)) / 100.0);
            // The manual clock has not moved since the question, so the model still gives the
            // values that were sent. Rounding to hundredths explains the 0.005 allowed below.
            const auto expected = d.meter->withModel([](SimulatedMeterModel& m) { return m.spectrumValues(); });
            ASSERT_EQ(values.size(), expected.size());
            for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], expected[i], 0.005);
            // Skipped in the first round, where there is nothing to compare with.
            if (!previous.empty()) {
                EXPECT_NE(values, previous);
            }
            previous = values;
            clock.advance(1000ms);
        }
    }

    SimulatedMeterSettings empty;
    empty.spectrumEmpty = true;
    Dialled d(empty);
    d.wire.send("#3,A?;");
    // An empty spectrum has no count: the answer is four bytes, and a reader that waits for the
    // full head of six would run into its time-out.
    EXPECT_EQ(d.wire.readExactly(4), std::string("#3; "));
    EXPECT_EQ(d.wire.readSome(100ms), "") << "the empty answer ends after its marker";
}

TEST(SimulatedMeter, ModelQueriesOfTheProtocolVariants) {
    struct Case {
        const char* type;
        const char* spectrumType;
        bool vibration;
        const char* command;
        const char* answer;
    };
    // The same two rolling times appear in each variant's own form: 15m and 60m are the 900 and
    // 3600 seconds of the others. Vibration mode changes the "#1,Z?;" answer from 1 to 0.
    const Case cases[] = {
        {"677", "3", false, "#7,LR;", "#7,LR,15m,60m;"},
        {"679", "3", false, "#S,QF,QG;", "#S,QF=900,QG=3600;"},
        {"633", "3", false, "#S,BT,BU;", "#S,BT=900,BU=3600;"},
        {"673", "3", false, "#S,BU,BW;", "#S,BU=900,BW=3600;"},
        {"621", "3", false, "#1,Xu?,Xt?;", "#1,Xu=900,Xt=3600;"},
        {"677", "3", false, "#1,Z?;", "#1,Z1;"},
        {"677", "3", true, "#1,Z?;", "#1,Z0;"},
        {"677", "6", false, "#1,M?;", "#1,M6;"},
        {"677", "6", false, "#1,r?;", "#1,r1;"},
        {"677", "6", false, "#1,y?;", "#1,y2;"},
        {"683", "3", true, "#S,CC;", "#S,CC=3;"},
        {"683", "6", true, "#S,CC;", "#S,CC=1;"},
        {"684", "3", true, "#7,FR;", "#7,FR,0.8;"},
        {"679", "3", false, "#1;", "#1,M3,S0,F2:1,F2:2,F2:3,C1:1,C1:2,C2:3,J3:1,J3:2,J3:3,L0,f2,D1s,Xa1,A0,U679;"},
    };
    for (const Case& c : cases) {
        SimulatedMeterSettings s;
        s.type = c.type;
        s.spectrumType = c.spectrumType;
        s.vibrationMode = c.vibration;
        Dialled d(s);
        EXPECT_EQ(d.wire.ask(c.command), c.answer) << c.type << " " << c.command;
    }
}

TEST(SimulatedDisk, EntriesUseTheMetersDirectoryLayout) {
    const std::string expected("\x4C\x30\x30\x30\x31\x20\x20\x20\x57\x41\x56\x20\x00\x00\xD6\x73"
                               "\x25\x58\x00\x00\x01\x00\x00\x00\x00\x00\x03\x02\x40\xE2\x01\x00",
                               32);
    const std::string entry = SimulatedDisk::encodeEntry("L0001.WAV", false, 66051, 123456, someDay, false);
    EXPECT_EQ(entry, expected);
    std::string deleted = expected;
    // Deleting overwrites the first letter of the name and leaves the rest, so address and size
    // can still be read.
    deleted[0] = '\xE5';
    EXPECT_EQ(SimulatedDisk::encodeEntry("L0001.WAV", false, 66051, 123456, someDay, true), deleted);
    const std::string folder = SimulatedDisk::encodeEntry("DATA", true, 5, 0, someDay, false);
    // Names fill 8 + 3 characters padded with blanks and without a dot, which puts the folder flag
    // at byte 11.
    EXPECT_EQ(folder.substr(0, 11), "DATA       ");
    EXPECT_EQ(folder[11], '\x10');

    // Refused are names over 8 + 3 characters, an empty name or extension, and characters that
    // separate fields, commands or folders. Such a name could not be told apart inside a "#D"
    // command.
    for (const char* bad : {"", ".", "..", "TOOLONGNAME", "A.TOOL", "A B", "A,B", "A;B", "A/B", "A.", ".TXT"})
        EXPECT_FALSE(SimulatedDisk::validName(bad)) << bad;
    for (const char* good : {"A", "A.TXT", "L0001.KXL", "SETTINGS.KXT", "12345678.ABC"})
        EXPECT_TRUE(SimulatedDisk::validName(good)) << good;
}

TEST(SimulatedMeter, FolderReadsListEntriesAndFilePiecesAtAnyOffset) {
    Dialled d;
    std::string cData;
    // Products above 255 wrap around: number 86 gives 258, stored as 2. Since 3 and 256 share no
    // factor, all 100 bytes differ, and a piece from a wrong offset is found.
    for (int i = 0; i < 100; ++i) cData.push_back(static_cast<char>(i * 3));
    const auto [a, sub, c, b] = d.meter->withModel([&](SimulatedMeterModel& m) {
        SimulatedDisk& disk = m.disk();
        const auto fa = disk.addFile("/A.TXT", "0123456789", someDay);
        const auto fs = disk.addFolder("/SUB", someDay);
        const auto fc = disk.addFile("/SUB/C.TXT", cData, someDay);
        const auto fb = disk.addFile("/B.TXT", "b", someDay);
        return std::tuple{fa, fs, fc, fb};
    });

    const auto working = split(d.wire.ask("#D,d,?;"), ',');
    // The address is field 3, and at least one field must follow it, because split leaves the
    // final ";" on the last one.
    ASSERT_GE(working.size(), 5u) << "the working folder's address must not carry the final ';'";
    const std::string root = working[3];

    auto [head, dir] = bulkRead(d.wire, "#D,r,0," + root + ",0,8192;");
    // The head announces the bytes that really follow, not the 8192 asked for.
    EXPECT_EQ(head, "#D,r,0," + root + ",0," + std::to_string(dir.size()));
    EXPECT_EQ(dir.size() % 32, 0u);
    bool marker = false;
    auto entries = entriesUntilMarker(dir, &marker);
    EXPECT_TRUE(marker);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "A.TXT");
    EXPECT_EQ(entries[0].address, a);
    EXPECT_EQ(entries[0].size, 10u);
    EXPECT_EQ(entries[1].name, "SUB");
    EXPECT_TRUE(entries[1].folder);
    EXPECT_EQ(entries[1].address, sub);
    EXPECT_EQ(entries[2].name, "B.TXT");
    EXPECT_EQ(entries[2].address, b);

    std::tie(head, dir) = bulkRead(d.wire, "#D,r,0," + std::to_string(sub) + ",0,8192;");
    entries = entriesUntilMarker(dir);
    ASSERT_EQ(entries.size(), 3u);
    // A subfolder begins with "." and "..", while the root listing above starts with its first
    // file.
    EXPECT_EQ(entries[0].name, ".");
    EXPECT_EQ(entries[1].name, "..");
    EXPECT_EQ(entries[2].name, "C.TXT");
    EXPECT_EQ(entries[2].address, c);

    struct Piece {
        std::size_t offset, length, count;
    };
    // A read past the end is shortened: 64 bytes from offset 90 of 100 give 10. At the end or
    // beyond it the count is 0 and the read is not refused, so a reader can go on until nothing
    // comes.
    for (const Piece p : {Piece{0, 100, 100}, Piece{37, 20, 20}, Piece{90, 64, 10}, Piece{100, 8, 0}, Piece{5000, 8, 0}}) {
        const std::string cmd = "#D,r,0," + std::to_string(c) + "," + std::to_string(p.offset) + "," +
                                std::to_string(p.length) + ";";
        const auto [h, data] = bulkRead(d.wire, cmd);
        EXPECT_EQ(h, "#D,r,0," + std::to_string(c) + "," + std::to_string(p.offset) + "," + std::to_string(p.count));
        EXPECT_EQ(data, p.count ? cData.substr(p.offset, p.count) : std::string()) << cmd;
    }
    // An unknown address and one that is no number are refused, unlike an offset beyond the end.
    EXPECT_EQ(d.wire.ask("#D,r,0,99999,0,10;"), "#D,r,?;");
    EXPECT_EQ(d.wire.ask("#D,r,0,x,0,10;"), "#D,r,?;");
    // The last field is 1 for this finished file; RecordedFileGrowsWhileMeasuring expects 0 while
    // a file is still being written.
    EXPECT_EQ(d.wire.ask("#D,R,0," + std::to_string(a) + ",0,0;"), "#D,R,0," + std::to_string(a) + ",0,0,1;");
}

TEST(SimulatedMeter, LargeFoldersSpanSeveralReads) {
    Dialled d;
    const auto folder = d.meter->withModel([](SimulatedMeterModel& m) {
        const auto f = m.disk().addFolder("/MANY", someDay);
        for (int i = 0; i < 300; ++i) m.disk().addFile("/MANY/F" + std::to_string(i) + ".TXT", "x", someDay);
        return f;
    });
    const std::string prefix = "#D,r,0," + std::to_string(folder) + ",";
    const auto [h1, first] = bulkRead(d.wire, prefix + "0,8192;");
    ASSERT_EQ(first.size(), 8192u);
    // Starts as true so that the false below must come from the call.
    bool marker = true;
    // 8192 bytes hold 8192 / 32 = 256 entries. All slots are used and no end marker fits, which is
    // the reader's sign to ask for the next 8192.
    EXPECT_EQ(entriesUntilMarker(first, &marker).size(), 256u);
    EXPECT_FALSE(marker);
    const auto [h2, second] = bulkRead(d.wire, prefix + "8192,8192;");
    const auto rest = entriesUntilMarker(second, &marker);
    EXPECT_TRUE(marker);
    ASSERT_EQ(rest.size(), 302u - 256u);  // "." and ".." come first
    EXPECT_EQ(rest.back().name, "F299.TXT");
}

TEST(SimulatedMeter, DeletionAndEraseActOnTheWorkingFolder) {
    Dialled d;
    const auto sub = d.meter->withModel([](SimulatedMeterModel& m) {
        m.disk().addFile("/A.KXL", "aaaa", someDay);
        m.disk().addFile("/B.KXL", "bbbb", someDay);
        const auto s = m.disk().addFolder("/SUB", someDay);
        m.disk().addFile("/SUB/C.TXT", "cccc", someDay);
        return s;
    });
    const std::string root = std::to_string(SimulatedDisk::measurementRoot);
    EXPECT_EQ(d.wire.ask("#D,e,A.KXL;"), "#D,e;");
    // The slot of the deleted file is still there, but its name no longer counts as a file, so a
    // second deletion is refused.
    EXPECT_EQ(d.wire.ask("#D,e,A.KXL;"), "#D,e,?;");
    auto entries = entriesUntilMarker(bulkRead(d.wire, "#D,r,0," + root + ",0,8192;").second);
    ASSERT_EQ(entries.size(), 3u) << "a deleted entry keeps its slot";
    EXPECT_TRUE(entries[0].deleted);
    EXPECT_FALSE(entries[1].deleted);

    // Selecting a folder changes which names a deletion can find; the reads by address are not
    // tied to it.
    EXPECT_EQ(d.wire.ask("#D,d,0," + std::to_string(sub) + ";"), "#D,d;");
    EXPECT_EQ(split(d.wire.ask("#D,d,?;"), ',')[3], std::to_string(sub));
    EXPECT_EQ(d.wire.ask("#D,e,B.KXL;"), "#D,e,?;") << "B.KXL is not in the working folder";
    EXPECT_EQ(d.wire.ask("#D,e,C.TXT;"), "#D,e;");
    EXPECT_EQ(d.wire.ask("#D,d,0,99999;"), "#D,d,?;");
    EXPECT_EQ(d.wire.ask("#D,d,1," + std::to_string(sub) + ";"), "#D,d,?;") << "SUB is on disk 0";
    EXPECT_EQ(d.wire.ask("#D,d,0," + root + ";"), "#D,d;");
    // Without a name the command clears the whole working folder, so the root must be selected
    // again first. The listing is then empty, without even the slots of deleted files.
    EXPECT_EQ(d.wire.ask("#D,e;"), "#D,e;");
    EXPECT_TRUE(entriesUntilMarker(bulkRead(d.wire, "#D,r,0," + root + ",0,8192;").second).empty());
}

TEST(SimulatedMeter, RecordedFileGrowsWhileMeasuring) {
    const ManualClock clock;
    SimulatedMeterSettings s;
    s.recordAudio = true;
    Dialled d(s, clock.clock());
    // The two questions differ when nothing is recorded: this one is refused, the next one is
    // answered without a name.
    EXPECT_EQ(d.wire.ask("#D,L;"), "#D,L,?;");
    EXPECT_EQ(d.wire.ask("#7,LB;"), "#7,LB;");
    d.wire.send("#1,S1;");
    // The fields used below are the name, the size so far, the address and, as the last one, the
    // offset of the file's entry in its folder.
    auto fields = split(d.wire.ask("#D,L;"), ',');
    ASSERT_EQ(fields.size(), 7u);
    EXPECT_EQ(fields[2], "L0001.KXL");
    EXPECT_EQ(fields[3], "64");
    const std::string address = fields[4];
    // The last field still carries the ";" that ends the answer.
    const std::string entryOffset = fields[6].substr(0, fields[6].size() - 1);
    EXPECT_EQ(d.wire.ask("#7,LB;"), "#7,LB,L0001;");
    EXPECT_EQ(d.wire.ask("#7,LW;"), "#7,LW,L0001;");
    EXPECT_EQ(split(d.wire.ask("#D,W;"), ',')[2], "L0001.WAV");

    clock.advance(3000ms);
    fields = split(d.wire.ask("#D,L;"), ',');
    // The file starts with 64 bytes and grows by 1000 a second: 64 + 3 * 1000 = 3064.
    EXPECT_EQ(fields[3], "3064");
    // A folder can be read at any offset like a file, so 32 bytes from the entry's offset fetch
    // this one entry without the whole listing.
    const auto [h, entry] = bulkRead(d.wire, "#D,r,0," + std::to_string(SimulatedDisk::measurementRoot) + "," +
                                                 entryOffset + ",32;");
    ASSERT_EQ(entry.size(), 32u);
    EXPECT_EQ(le32(entry, 28), 3064u) << "the directory entry shows the size so far";
    const auto [h2, tail] = bulkRead(d.wire, "#D,r,0," + address + ",3000,100;");
    // 100 bytes were asked from offset 3000, but the file ends at 3064 for now.
    ASSERT_EQ(tail.size(), 64u);
    for (std::size_t i = 0; i < tail.size(); ++i)
        ASSERT_EQ(tail[i], SimulatedMeterModel::recordedByte(static_cast<std::uint32_t>(std::stoul(address)), 3000 + i));
    EXPECT_EQ(d.wire.ask("#D,R,0," + address + ",0,0;"), "#D,R,0," + address + ",0,0,0;");
    EXPECT_EQ(d.wire.ask("#D,e,L0001.KXL;"), "#D,e,?;") << "the file being recorded is not deleted";

    d.wire.send("#1,S0;");
    EXPECT_EQ(d.wire.ask("#D,L;"), "#D,L,?;");
    EXPECT_EQ(d.wire.ask("#7,LB;"), "#7,LB;");
    // After the stop order more time must not add to the file; the entry keeps its 3064 bytes.
    clock.advance(5000ms);
    EXPECT_EQ(le32(bulkRead(d.wire, "#D,r,0," + std::to_string(SimulatedDisk::measurementRoot) + "," + entryOffset +
                                        ",32;")
                       .second,
                   28),
              3064u);
    d.wire.send("#1,S1;");
    // A new measurement opens a file with the next number instead of going on with the old one.
    EXPECT_EQ(split(d.wire.ask("#D,L;"), ',')[2], "L0002.KXL");
}

TEST(SimulatedMeter, SetupTransferReadsAndReplacesTheActiveSetup) {
    struct Case {
        const char* type;
        unsigned code;
    };
    for (const Case c : {Case{"677", 677}, Case{"679", 6797}, Case{"683", 683}}) {
        SimulatedMeterSettings s;
        s.type = c.type;
        Dialled d(s);
        EXPECT_EQ(d.wire.ask("#4,4,?;"), "#4,4,2050;");
        d.wire.send("#4,4,0,2050;");
        // 9 head bytes and 2050 setup bytes. The answer is read by count, since the setup may hold
        // a ";" anywhere.
        const std::string answer = d.wire.readExactly(2059);
        ASSERT_EQ(answer.size(), 2059u);
        EXPECT_EQ(answer.substr(0, 5), "#4,4,");
        EXPECT_EQ(answer[8], ';');
        EXPECT_EQ(answer.substr(9 + 2, 9), std::string("SETTINGS\0", 9));
        EXPECT_EQ(le16(answer, 9 + 32), c.code);
        d.wire.send("#4,4,2040,10;");
        // Ten bytes from offset 2040 are the tail of the setup, so behind the new head they must
        // equal the end of the full read.
        EXPECT_EQ(d.wire.readExactly(19).substr(9), answer.substr(9 + 2040));
    }

    Dialled d;
    // The bytes include zeros, "#" and ";", so the announced 12 alone can tell the meter where the
    // upload ends.
    const std::string upload("\x01\x00;#;X,\x00\xff;;#1", 12);
    d.wire.send("#9,2,12," + upload);
    EXPECT_EQ(d.wire.readUntilEndsWith(";"), "#9;");
    EXPECT_EQ(d.wire.ask("#1,N?;"), "#1,N12345;") << "the upload's bytes are not read as commands";
    const auto received = d.meter->received();
    ASSERT_GE(received.size(), 1u);
    // Command and upload are recorded apart: the text stops after the length field and the payload
    // holds the bytes as sent.
    EXPECT_EQ(received[0].text, "#9,2,12,");
    EXPECT_EQ(received[0].payload, upload);
    EXPECT_EQ(d.wire.ask("#4,4,?;"), "#4,4,12;");
    // The uploaded setup is now the active one with 12 bytes, so an offset of 13 lies outside it
    // and is refused.
    EXPECT_EQ(d.wire.ask("#4,4,13,1;"), "#4,4,?;");

    // The setup writer of the 677 and 679 meters stores the file on the setup disk and then
    // applies it by name.
    const auto setupFolder = split(d.wire.ask("#D,s,?;"), ',');
    ASSERT_GE(setupFolder.size(), 5u);
    // Fields 2 and 3 name the disk and the folder for setups. The file is written to the working
    // folder, so this must be selected first.
    EXPECT_EQ(d.wire.ask("#D,d," + setupFolder[2] + "," + setupFolder[3] + ";"), "#D,d;");
    std::string file(32, 'H');
    // 32 + 8 = 40 bytes, as the write command announces. Applying the file skips the first 32,
    // which leaves the setup of 8 bytes asked for below.
    file += "MYSETUP;";
    d.wire.send("#D,w,MYSET.KXT,40,2;" + file);
    EXPECT_EQ(d.wire.readUntilEndsWith(";"), "#D,w;");
    EXPECT_EQ(d.wire.ask("#D,d,0," + std::to_string(SimulatedDisk::measurementRoot) + ";"), "#D,d;");
    // The working folder is the measurement folder again, and the setup is still found by its name
    // on the setup disk.
    EXPECT_EQ(d.wire.ask("#7,LS,MYSET;"), "#7,LS;");
    EXPECT_EQ(d.wire.ask("#4,4,?;"), "#4,4,8;");
    EXPECT_EQ(d.wire.ask("#7,LS,NONE;"), "#7,LS,?;");
    EXPECT_TRUE(d.meter->withModel([](SimulatedMeterModel& m) {
        return m.disk().addressOf("/MYSET.KXT", 1).has_value();
    }));
}

TEST(SimulatedMeter, FaultKnobsShapeTheAnswers) {
    using Kind = SimulatedFault::Kind;
    struct Case {
        SimulatedFault fault;
        const char* command;
        const char* answer;
    };
    // A fault acts on commands that begin with its text, so the last case leaves "#1,N?;" alone.
    // Stale sends a foreign answer ahead of the right one, and Replace sends its own text instead.
    const Case cases[] = {
        {{Kind::Refuse, "#1,N"}, "#1,N?;", "#1,N?;"},
        {{Kind::Refuse, "#D,"}, "#D,e,A.KXL;", "#D,e,?;"},
        {{Kind::Busy, "#D,"}, "#D,d,?;", "#D,!;"},
        {{Kind::Replace, "#7,UN", "#7,UN,A#B\x01;"}, "#7,UN;", "#7,UN,A#B\x01;"},
        {{Kind::Stale, "#1,N", "#1,S1;"}, "#1,N?;", "#1,S1;#1,N12345;"},
        {{Kind::Refuse, "#1,U"}, "#1,N?;", "#1,N12345;"},
    };
    for (const Case& c : cases) {
        Dialled d;
        d.meter->addFault(c.fault);
        d.wire.send(c.command);
        // Waits for the whole expected text; with ask, a stale answer that arrives by itself would
        // end the read too early.
        EXPECT_EQ(d.wire.readUntilEndsWith(c.answer), c.answer) << c.command;
    }

    // skip and times: the second question is refused, the third answered again.
    Dialled d;
    SimulatedFault once{Kind::Refuse, "#1,N"};
    // The first matching command passes untouched, and the next one uses up the single time the
    // fault acts.
    once.skip = 1;
    once.times = 1;
    d.meter->addFault(once);
    EXPECT_EQ(d.wire.ask("#1,N?;"), "#1,N12345;");
    EXPECT_EQ(d.wire.ask("#1,N?;"), "#1,N?;");
    EXPECT_EQ(d.wire.ask("#1,N?;"), "#1,N12345;");

    // Silence: nothing comes, and the meter still hears the command.
    SimulatedFault silent{Kind::Silent, ""};
    silent.times = 1;
    d.meter->addFault(silent);
    d.wire.send("#1,U?;");
    EXPECT_EQ(d.wire.readSome(300ms), "");
    // The command was heard and recorded although nothing came back. The fault is then used up, so
    // the same question is answered.
    EXPECT_EQ(d.meter->commandCount("#1,U?;"), 1u);
    EXPECT_EQ(d.wire.ask("#1,U?;"), "#1,U677;");
}

TEST(SimulatedMeter, DelayedAndSplitAnswers) {
    using Kind = SimulatedFault::Kind;
    Dialled d;
    SimulatedFault delay{Kind::Delay, "#1,U"};
    delay.delay = 300ms;
    d.meter->addFault(delay);
    auto start = Steady::now();
    EXPECT_EQ(d.wire.ask("#1,U?;"), "#1,U677;");
    EXPECT_GE(Steady::now() - start, 300ms);

    SimulatedFault split{Kind::Split, "#1,N"};
    // "#1,N12345;" has 10 bytes and goes out as "#1,", "N12", "345" and ";".
    split.pieceSize = 3;
    split.delay = 150ms;
    d.meter->addFault(split);
    start = Steady::now();
    d.wire.send("#1,N?;");
    // readSome returns after the first arrival, and the 150 ms gap keeps the second piece out of
    // it.
    EXPECT_EQ(d.wire.readSome(1000ms), "#1,") << "the first piece comes alone";
    EXPECT_EQ(d.wire.readUntilEndsWith(";"), "N12345;");
    EXPECT_GE(Steady::now() - start, 450ms);  // four pieces, three gaps
}

TEST(SimulatedMeter, ClosesOrResetsTheConnectionAfterBytesAndDialsAgain) {
    {
        Dialled d;
        d.meter->closeAfterBytes(5);
        d.wire.send("#1,N?;");
        // The closed link ends this read early, with five of the ten bytes asked for. A closed
        // socket goes on reporting its end, so the next read sees it again.
        EXPECT_EQ(d.wire.readExactly(10, 1000ms), "#1,N1") << "the answer is cut after five bytes";
        bool eof = false;
        d.wire.readSome(1000ms, nullptr, &eof);
        EXPECT_TRUE(eof);
        EXPECT_TRUE(d.meter->waitDisconnected(1000ms));
    }
    {
        Dialled d;
        EXPECT_EQ(d.wire.ask("#1,N?;"), "#1,N12345;");
        d.meter->resetAfterBytes(0);
        // Waiting for the meter to drop the link first makes sure that the read below meets the
        // reset.
        ASSERT_TRUE(d.meter->waitDisconnected(1000ms));
        int error = 0;
        bool eof = false;
        d.wire.readSome(1000ms, &error, &eof);
        // The error tells a reset from an orderly close, which would set eof alone.
        EXPECT_EQ(error, ECONNRESET);
    }
    Dialled d;
    // Set before the close, so that the meter already knows it has to dial again when the link
    // goes. The new call reaches the listener that Dialled keeps open.
    d.meter->setRedial(100ms);
    const auto closed = Steady::now();
    d.meter->closeConnection();
    bool eof = false;
    d.wire.readSome(1000ms, nullptr, &eof);
    EXPECT_TRUE(eof);
    Wire again = d.listener.accept(2000ms);
    ASSERT_GE(again.fd(), 0) << "the meter dials in again";
    EXPECT_GE(Steady::now() - closed, 100ms);
    // The first dial counts as one connection, so the second is waited for and not just any.
    EXPECT_TRUE(d.meter->waitConnected(1000ms, 2));
    EXPECT_EQ(again.ask("#1,N?;"), "#1,N12345;");
    EXPECT_EQ(d.meter->connectionCount(), 2);
}

TEST(SimulatedMeter, OddInputNeverStopsTheMeter) {
    Dialled d;
    // Mixes missing, unknown and oversized fields, an offset of the largest 64-bit number, to
    // which adding 5 would wrap around, and a long command without its ";". The last two pieces
    // join into one proper question.
    const std::vector<std::string> noise = {
        std::string("\x00\xff junk;", 8),
        ";;;",
        "#;",
        "#9,x,y,;",
        "#9,2,9999999999,;",
        "#9,2,0,",
        "#D,r,0,99999999999999999999,0,1;",
        "#D,r,0,2,18446744073709551615,5;",
        "#D,w,BAD NAME,3,2;abc",
        "#D,e,;",
        "#7,LS,;",
        "#2,1,2,3;",
        "#" + std::string(10000, 'A'),
        "#1,N",
        "?;",
    };
    for (const std::string& n : noise) d.wire.send(n);
    // Some of the noise gets answers of its own, so everything up to the serial answer is taken,
    // and the next question starts with an empty buffer.
    EXPECT_NE(d.wire.readUntilEndsWith("#1,N12345;"), "");
    EXPECT_EQ(d.wire.ask("#1,U?;"), "#1,U677;");
    for (const char ch : std::string("#7,US;")) d.wire.send(std::string(1, ch));
    EXPECT_EQ(d.wire.readUntilEndsWith(";"), "#7,US,1;");
    EXPECT_EQ(d.wire.readSome(100ms), "") << "a command sent byte by byte is answered once";
}

TEST(SimulatedMeter, ServesAPseudoTerminal) {
    SimulatedMeter meter;
    const std::string path = meter.servePty();
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    // O_NOCTTY keeps the port from becoming the controlling terminal of the test process.
    Wire w(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(w.fd(), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(w.fd(), &t), 0);
    // Without raw mode the terminal would hold input back until a line end, which these answers do
    // not have, and would echo or change bytes.
    cfmakeraw(&t);
    tcsetattr(w.fd(), TCSANOW, &t);
    EXPECT_EQ(w.ask("#1,U?;"), "#1,U677;");
    w.send("#3,A?;");
    EXPECT_EQ(le16(w.readExactly(6), 4), 76u);
    // The 76 data bytes, two for each of 38 bands, must be taken out first, or they would end up
    // in the answer to the next question.
    w.readExactly(76);
    EXPECT_EQ(w.ask("#1,N?;"), "#1,N12345;");
    EXPECT_TRUE(meter.waitForCommand("#1,N?;", 100ms));

    const auto start = Steady::now();
    meter.stop();
    EXPECT_LT(Steady::now() - start, 1000ms);
    int error = 0;
    bool eof = false;
    // A vanished port may show as an end of file or as a read error. The Wire sets eof for both,
    // and the error number just goes into the message.
    w.readSome(1000ms, &error, &eof);
    EXPECT_TRUE(eof) << "the port is gone once the meter stops (errno " << error << ")";
}

TEST(SimulatedMeter, RecordsCommandsFromItsOwnThreadAndStopsPromptly) {
    auto d = std::make_unique<Dialled>();
    // Asks from a second thread, so that the wait below can run while the commands are still
    // arriving.
    std::thread asker([&] {
        for (int i = 0; i < 3; ++i) d->wire.ask("#1,S?;");
    });
    EXPECT_TRUE(d->meter->waitForCommand("#1,S?;", 2000ms, 3));
    asker.join();
    // After the join all three answers have been asked for and awaited, so the list no longer
    // grows while it is compared.
    EXPECT_EQ(d->meter->commands(), (std::vector<std::string>{"#1,S?;", "#1,S?;", "#1,S?;"}));
    d->meter->clearCommands();
    EXPECT_TRUE(d->meter->commands().empty());
    const auto start = Steady::now();
    // Destroys the meter alone and keeps the wire, which then has to see the link close. The time
    // limit shows that the meter's thread does not sit in a long wait.
    d->meter.reset();
    EXPECT_LT(Steady::now() - start, 1000ms);
    bool eof = false;
    d->wire.readSome(1000ms, nullptr, &eof);
    EXPECT_TRUE(eof);
}

TEST(SimulatedMeterProgram, DialsInOrServesAPtyAndEndsOnSigterm) {
    const std::string program = std::string(TAVRIX_BINARY_DIR) + "/tests/support/simulated_meter";
    // The program is a build target of its own and may not be there when this test runs alone.
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "build the target simulated_meter first";
    const auto run = [&](std::vector<std::string> args, int* stdoutFd) {
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must not change or go before the
        // spawn; the null pointer ends the list.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int pipeFds[2];
        // O_CLOEXEC closes both pipe ends in the child, except for the copy made as its standard
        // output. The parent closes its write end too, so reading ends when the program does.
        EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        *stdoutFd = pipeFds[0];
        return pid;
    };
    const auto endsCleanly = [](pid_t pid) {
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            // Asks without blocking, up to 200 times 10 ms, so about two seconds. The program must
            // exit by itself with status 0; being ended by the signal does not count.
            if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // A program that ignored SIGTERM has been killed and collected by now, so none is left
        // behind for later tests.
        return false;
    };

    Listener listener;
    int out = -1;
    const pid_t tcp = run({"--tcp", "127.0.0.1:" + std::to_string(listener.port()), "--type", "683", "--serial", "777"}, &out);
    // The Wire takes over the read end of the pipe and closes it at the end of the test.
    Wire tcpOut(out);
    Wire w = listener.accept(3000ms);
    ASSERT_GE(w.fd(), 0);
    EXPECT_EQ(w.ask("#1,N?;"), "#1,N777;");
    EXPECT_EQ(w.ask("#1,U?;"), "#1,U683;");
    EXPECT_TRUE(endsCleanly(tcp));

    const pid_t pty = run({"--pty", "--serial", "778"}, &out);
    Wire ptyOut(out);
    // The program prints the path of its terminal as a line, which is also the sign that the port
    // can be opened. The line end is removed before the path is used.
    std::string path = ptyOut.readUntilEndsWith("\n", 3000ms);
    ASSERT_FALSE(path.empty());
    path.pop_back();
    Wire p(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(p.fd(), 0) << path;
    termios t{};
    tcgetattr(p.fd(), &t);
    cfmakeraw(&t);
    tcsetattr(p.fd(), TCSANOW, &t);
    EXPECT_EQ(p.ask("#1,N?;"), "#1,N778;");
    EXPECT_TRUE(endsCleanly(pty));
}
