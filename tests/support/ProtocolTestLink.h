#pragma once
// Test peers of the protocol helper: a scripted meter link with a real, non-re-entrant lock
// that reports every misuse (a second take, a write or read outside a transaction, a queue
// emptied inside one, a transaction left open), a clock whose sleeps cost nothing, and a
// folder listing that stands in for the parsed meter directory.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "links/ConnectionInterface.h"
#include "links/Disconnected.h"
#include "links/LinkErrors.h"
#include "links/LogEnabler.h"
#include "protocol/FolderListingInterface.h"
#include "protocol/connectionHelper.h"

namespace tavrix::test {

class ProtocolTestLink : public ConnectionInterface {
public:
    struct Reply {
        enum Kind { Bytes, Timeout, Lost, Error } kind = Bytes;
        std::string bytes;
    };
    static Reply bytes(std::string b) { return {Reply::Bytes, std::move(b)}; }
    static Reply timeout() { return {Reply::Timeout, {}}; }
    static Reply lost() { return {Reply::Lost, {}}; }
    static Reply error(std::string text) { return {Reply::Error, std::move(text)}; }

    struct Event {
        enum Kind { Write, Read, Clear } kind;
        std::string data;     // what was written
        int timeout = 0;      // of the write or read
        bool addToLog = true; // of the write
        bool logOn = true;    // state of the watched log switch at the time
    };

    explicit ProtocolTestLink(int defaultTimeout = 4000) : ConnectionInterface(defaultTimeout, 64) {}

    // Replies, in order, to the link's reads (a single exchange reads once for a short answer).
    ProtocolTestLink& reply(Reply r) {
        std::lock_guard g(m_);
        replies_.push_back(std::move(r));
        return *this;
    }
    ProtocolTestLink& answer(std::string b) { return reply(bytes(std::move(b))); }
    // The next write fails this way instead of being sent.
    ProtocolTestLink& failNextWrite(Reply r) {
        std::lock_guard g(m_);
        writeFailures_.push_back(std::move(r));
        return *this;
    }

    void write(const LinkData& command, int timeout, bool add_to_Log = true) override {
        std::optional<Reply> failure;
        {
            std::lock_guard g(m_);
            if (!held_) misuse("write without begin_transaction: " + command.data);
            if (!writeFailures_.empty()) {
                failure = writeFailures_.front();
                writeFailures_.pop_front();
            } else {
                events_.push_back({Event::Write, command.data, timeout, add_to_Log, logOn()});
            }
        }
        if (failure) raise(*failure);
    }

    std::string read(int timeout) override {
        if (onRead) onRead();
        Reply r;
        {
            std::lock_guard g(m_);
            if (!held_) misuse("read without begin_transaction");
            events_.push_back({Event::Read, {}, timeout, true, logOn()});
            if (replies_.empty()) {
                r = timeout_();
            } else {
                r = replies_.front();
                replies_.pop_front();
            }
        }
        if (r.kind == Reply::Bytes) return r.bytes;
        raise(r);
    }

    void begin_transaction() override {
        if (failBegin) throw std::runtime_error("begin failed");
        {
            std::lock_guard g(m_);
            if (held_ && holder_ == std::this_thread::get_id()) {
                // Taking a plain lock twice on one thread would hang for ever.
                misuse("lock taken twice by one thread");
                throw std::runtime_error("lock taken twice by one thread");
            }
        }
        lock_.acquire();
        std::lock_guard g(m_);
        held_ = true;
        holder_ = std::this_thread::get_id();
        ++begins_;
    }

    void end_transaction() override {
        {
            std::lock_guard g(m_);
            if (!held_) misuse("end_transaction without a transaction");
            held_ = false;
            ++ends_;
        }
        lock_.release();
        if (failEnd) throw std::runtime_error("end failed");
    }

    void clear_queue() override {
        std::lock_guard g(m_);
        if (held_) misuse("clear_queue inside a transaction");
        events_.push_back({Event::Clear, {}, 0, true, logOn()});
    }

    // Written commands in order.
    std::vector<std::string> commands() const {
        std::lock_guard g(m_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (e.kind == Event::Write) out.push_back(e.data);
        return out;
    }
    std::vector<Event> events() const {
        std::lock_guard g(m_);
        return events_;
    }
    std::vector<Event> reads() const {
        std::lock_guard g(m_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.kind == Event::Read) out.push_back(e);
        return out;
    }
    int clears() const {
        std::lock_guard g(m_);
        int n = 0;
        for (const auto& e : events_) n += e.kind == Event::Clear;
        return n;
    }
    void forget() {
        std::lock_guard g(m_);
        events_.clear();
    }
    // Replies nobody read go (what a real link's clearing would discard).
    void dropReplies() {
        std::lock_guard g(m_);
        replies_.clear();
    }
    std::size_t unreadReplies() const {
        std::lock_guard g(m_);
        return replies_.size();
    }
    int begins() const {
        std::lock_guard g(m_);
        return begins_;
    }
    int ends() const {
        std::lock_guard g(m_);
        return ends_;
    }
    bool held() const {
        std::lock_guard g(m_);
        return held_;
    }
    std::vector<std::string> misuses() const {
        std::lock_guard g(m_);
        return misuses_;
    }

    // Runs before every read (a test moves its clock here).
    std::function<void()> onRead;
    // The switch whose state each event records.
    LogEnablerPtr watched;
    bool failBegin = false;
    bool failEnd = false;

private:
    static Reply timeout_() { return {Reply::Timeout, {}}; }
    bool logOn() const { return !watched || watched->isEnabled(); }
    void misuse(std::string what) { misuses_.push_back(std::move(what)); }
    [[noreturn]] static void raise(const Reply& r) {
        switch (r.kind) {
            case Reply::Timeout: throw TimeoutError("read timeout");
            case Reply::Lost: throw Disconnected();
            case Reply::Error: throw std::runtime_error(r.bytes);
            case Reply::Bytes: break;
        }
        throw std::logic_error("not a failure");
    }

    mutable std::mutex m_;
    std::binary_semaphore lock_{1};
    bool held_ = false;
    std::thread::id holder_;
    int begins_ = 0;
    int ends_ = 0;
    std::deque<Reply> replies_;
    std::deque<Reply> writeFailures_;
    std::vector<Event> events_;
    std::vector<std::string> misuses_;
};

// Sleeps are recorded instead of slept; the clock moves only when a test moves it.
struct FakeTiming {
    std::shared_ptr<std::vector<std::chrono::milliseconds>> sleeps =
        std::make_shared<std::vector<std::chrono::milliseconds>>();
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>();

    HelperTiming timing() const {
        auto s = sleeps;
        auto n = now;
        return {[s](std::chrono::milliseconds pause) { s->push_back(pause); }, [n] { return *n; }};
    }
};

// A parsed directory: which paths are listed before and after a parse, and the folder address
// that holds each path.
class FakeListing : public FolderListingInterface {
public:
    void parseFolder(long long folderAddress, DeviceFileInterface&) override {
        parsedAddresses.push_back(folderAddress);
        listed = listedAfterParse;
    }
    bool isFileListed(const std::string& serial, const std::string& path) override {
        lookedUpSerials.push_back(serial);
        return listed.count(path) > 0;
    }
    std::optional<long long> folderAddressOf(const std::string&, const std::string& path) override {
        auto it = folders.find(path);
        return it == folders.end() ? std::nullopt : std::optional<long long>(it->second);
    }

    std::set<std::string> listed;
    std::set<std::string> listedAfterParse;
    std::map<std::string, long long> folders;
    std::vector<long long> parsedAddresses;
    std::vector<std::string> lookedUpSerials;
};

// Every test gets a link whose lock must be free and unmisused when the test ends.
class ProtocolTest : public ::testing::Test {
protected:
    // Builds a helper of class H whose serial question is answered with "#1,N<serial>;"; the
    // serial exchange is then forgotten.
    template <class H = connectionHelper>
    std::shared_ptr<H> makeHelper(const std::string& serial = "12345") {
        link->answer("#1,N" + serial + ";");
        auto helper = std::make_shared<H>(link, logSwitch, clock.timing());
        link->forget();
        return helper;
    }

    void TearDown() override {
        EXPECT_FALSE(link->held()) << "a transaction was left open";
        EXPECT_EQ(link->begins(), link->ends());
        EXPECT_TRUE(link->misuses().empty()) << ::testing::PrintToString(link->misuses());
    }

    std::shared_ptr<ProtocolTestLink> link = std::make_shared<ProtocolTestLink>();
    LogEnablerPtr logSwitch = std::make_shared<LogEnabler>();
    FakeTiming clock;
};

}  // namespace tavrix::test
