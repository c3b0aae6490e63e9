#pragma once
// Test peers of the meter sessions and the device manager: a meter link answered in-process by
// a simulated meter's model, a monotonic clock whose sleeps cost nothing, a cloud link that
// records its use, and a rig with a measurement store and a registry of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Measurement/DeviceInfo.h"
#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "links/ConnectionInterface.h"
#include "links/Disconnected.h"
#include "links/LinkLock.h"
#include "sessions/AbsentMeteo.h"
#include "sessions/CloudLink.h"
#include "sessions/ConnectedDevices.h"
#include "sessions/Device.h"
#include "support/Eventually.h"
#include "support/SimulatedMeterModel.h"
#include "support/TestFolder.h"

namespace tavrix::test {

using namespace std::chrono_literals;

// Meters are named from the subtype map the program ships.
inline void useShippedSubtypeMap() {
    static const bool installed = [] {
        DeviceInfo::installSubtypeMap(DeviceInfo::loadSubtypeMap(std::string(TAVRIX_SOURCE_DIR) + "/assets/subtypeMap.json"));
        return true;
    }();
    (void)installed;
}

// A weather station that was found.
class FoundMeteo : public AbsentMeteo {
public:
    bool valid() const override { return true; }
};

// A meter link whose answers come from a simulated meter's model, without sockets or waits.
// Answers can be replaced per command prefix, a hook runs at every command (a test moves its
// clock or throws there), and the meter can be pulled out.
class ModelLink : public ConnectionInterface {
public:
    explicit ModelLink(SimulatedMeterSettings settings = {}, connectionEnum kind = connectionEnum::UNDEFINED,
                       std::shared_ptr<UsbDevice> device = nullptr)
        : ConnectionInterface(4000, 64), model_(std::move(settings)), device_(std::move(device)) {
        setConType(kind);
    }

    void write(const LinkData& command, int /*timeout*/, bool /*add_to_Log*/ = true) override {
        if (!lock_.held()) throw std::runtime_error("write without begin_transaction");
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard g(m_);
            if (gone_) throw Disconnected();
            commands_.push_back(command.data);
            hook = onCommand;
        }
        if (hook) hook(command.data);
        std::lock_guard g(m_);
        if (gone_) throw Disconnected();
        for (const auto& [prefix, answer] : answers_) {
            if (command.data.rfind(prefix, 0) == 0) {
                if (answer) pending_ += *answer;
                return;
            }
        }
        SimulatedReply reply = model_.answer(command.data);
        if (!reply.silent) pending_ += reply.bytes;
    }

    std::string read(int /*timeout*/) override {
        if (!lock_.held()) throw std::runtime_error("read without begin_transaction");
        std::lock_guard g(m_);
        if (gone_) throw Disconnected();
        const std::size_t n = std::min<std::size_t>(64, pending_.size());
        std::string out = pending_.substr(0, n);
        pending_.erase(0, n);
        return out;
    }

    void begin_transaction() override { lock_.acquire(); }
    void end_transaction() override { lock_.release(); }
    std::string read_single(const std::string& command, bool /*add_to_Log*/ = true, int timeout = 5000) override {
        return readUntilSemicolon(command, timeout);
    }
    void clear_queue() override {
        std::lock_guard g(m_);
        pending_.clear();
        ++clears_;
    }
    std::shared_ptr<UsbDevice> dev() const override { return device_; }
    void close() override { ++closes; }

    // Commands starting with `prefix` get `answer` instead of the model's (nothing: silence).
    void answerWith(const std::string& prefix, std::optional<std::string> answer) {
        std::lock_guard g(m_);
        answers_[prefix] = std::move(answer);
    }
    void clearAnswers() {
        std::lock_guard g(m_);
        answers_.clear();
    }
    std::atomic<int> closes{0};  // close() calls
    // From now on every operation fails with Disconnected.
    void pullOut() {
        std::lock_guard g(m_);
        gone_ = true;
    }
    std::vector<std::string> commands() const {
        std::lock_guard g(m_);
        return commands_;
    }
    std::size_t count(const std::string& command) const {
        std::lock_guard g(m_);
        return static_cast<std::size_t>(std::count(commands_.begin(), commands_.end(), command));
    }
    void forget() {
        std::lock_guard g(m_);
        commands_.clear();
    }
    int clears() const {
        std::lock_guard g(m_);
        return clears_;
    }
    bool measuring() const {
        std::lock_guard g(m_);
        return model_.measuring();
    }
    template <class F>
    decltype(auto) withModel(F&& f) {
        std::lock_guard g(m_);
        return f(model_);
    }

    // Runs at every command, outside the link's own lock; may throw.
    std::function<void(const std::string& command)> onCommand;

private:
    mutable std::mutex m_;
    LinkLock lock_;
    SimulatedMeterModel model_;
    std::shared_ptr<UsbDevice> device_;
    std::string pending_;
    std::map<std::string, std::optional<std::string>> answers_;
    std::vector<std::string> commands_;
    bool gone_ = false;
    int clears_ = 0;
};

// A monotonic clock that moves only when told to or when something sleeps on it. While it
// holds, a sleep returns only when released (a poll loop then waits after each pass).
class FakeTime {
public:
    std::chrono::steady_clock::time_point now() const {
        std::lock_guard g(m_);
        return t_;
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard g(m_);
        t_ += d;
    }
    void sleep(std::chrono::nanoseconds d) {
        std::function<void(std::size_t)> hook;
        std::size_t index;
        {
            std::lock_guard g(m_);
            sleeps_.push_back(d);
            t_ += d;
            index = sleeps_.size();
            hook = onSleep;
        }
        if (hook) hook(index);
        std::unique_lock g(m_);
        released_.wait(g, [&] { return !hold_; });
    }
    void hold(bool on) {
        {
            std::lock_guard g(m_);
            hold_ = on;
        }
        released_.notify_all();
    }
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard g(m_);
        return sleeps_;
    }
    // Runs after every sleep with the number of sleeps so far.
    std::function<void(std::size_t)> onSleep;

private:
    mutable std::mutex m_;
    std::condition_variable released_;
    bool hold_ = false;
    std::chrono::steady_clock::time_point t_{};
    std::vector<std::chrono::nanoseconds> sleeps_;
};

// A cloud link that only records what is done with it.
class RecordingCloudLink : public CloudLink {
public:
    RecordingCloudLink(std::string serial, std::string type) : serial(std::move(serial)), type(std::move(type)) {}
    void close() override { ++closes; }
    bool isConnected() const override { return connected; }

    const std::string serial;
    const std::string type;
    std::atomic<int> closes{0};
    std::atomic<bool> connected{false};
};

// A store, a registry, a clock and a cloud switch of the test's own.
class SessionRig {
public:
    SessionRig() : store_(storeOptions(folder.path())) { useShippedSubtypeMap(); }
    ~SessionRig() {
        // Sessions must not outlive the store their threads write to.
        time.hold(false);
        for (const auto& d : sessions) {
            d->disconnected();
            EXPECT_TRUE(d->waitLoopStopped(10s)) << d->text();
        }
        store_.stop();
    }

    static LastValueContainer::Options storeOptions(const std::filesystem::path& folder) {
        LastValueContainer::Options o;
        o.dataFolder = folder;
        // The host's clock: the trusted clock would ask NTP servers, which tests cannot reach.
        o.trustedClock = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
        o.replayDelay = 0ms;
        o.flushInterval = std::chrono::hours(1);
        o.cleanupInterval = std::chrono::hours(1);
        o.windowWaitLimit = 10s;
        return o;
    }

    Device::Environment environment() {
        Device::Environment e;
        e.store = &store_;
        e.registry = &registry;
        e.cloudSetting = [this] { return cloudOn.load(); };
        e.makeCloudLink = [this](std::shared_ptr<connectionHelper>, const std::string& serial, const std::string& type) {
            auto link = std::make_shared<RecordingCloudLink>(serial, type);
            std::lock_guard g(cloudMutex_);
            cloudLinks.push_back(link);
            return link;
        };
        e.now = [this] { return time.now(); };
        e.sleep = [this](std::chrono::nanoseconds d) { time.sleep(d); };
        return e;
    }

    // A session on `link`, kept so that the rig ends it before the store goes.
    std::shared_ptr<Device> session(const std::shared_ptr<ConnectionInterface>& link, const std::string& type,
                                    const std::string& subtype = "1", bool connectKelvora = true) {
        auto d = std::make_shared<Device>(link, type, subtype, connectKelvora, environment());
        sessions.push_back(d);
        return d;
    }
    void keep(const std::shared_ptr<Device>& d) { sessions.push_back(d); }

    std::vector<std::shared_ptr<RecordingCloudLink>> clouds() {
        std::lock_guard g(cloudMutex_);
        return cloudLinks;
    }

    LastValueContainer& store() { return store_; }
    LastValueContainer::MeasurementPtr latest(const std::string& serial) {
        try {
            return store_[serial];
        } catch (const std::out_of_range&) {
            return nullptr;
        }
    }

    // Returns true once the store has taken every measurement queued before the call: one of
    // a serial of its own goes in behind them, and the queue is taken in order.
    bool queueTaken(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::string serial = "taken-" + std::to_string(++barriers_);
        store_.Queue.put(std::make_shared<const Measurement>(Measurement::Args{.deviceInfo = DeviceInfo(serial)}));
        return eventually([&] { return latest(serial) != nullptr; }, timeout);
    }

    // History slots of a serial with a time: {all, holding a measurement}.
    std::pair<int, int> slots(const std::string& serial) {
        auto window = store_.get_buffer_window(serial);
        if (!window) return {0, 0};
        int all = 0, real = 0;
        for (int i = 0; i < window->count; ++i) {
            if (!window->timestamps[static_cast<std::size_t>(i)]) continue;
            ++all;
            bool any = false;
            for (const auto& [name, samples] : window->result_data) any = any || samples[static_cast<std::size_t>(i)];
            real += any;
        }
        return {all, real};
    }

    TestFolder folder;
    ConnectedDevices registry;
    FakeTime time;
    std::atomic<bool> cloudOn{false};
    std::vector<std::shared_ptr<Device>> sessions;

private:
    LastValueContainer store_;
    std::mutex cloudMutex_;
    std::vector<std::shared_ptr<RecordingCloudLink>> cloudLinks;
    int barriers_ = 0;
};

}  // namespace tavrix::test
