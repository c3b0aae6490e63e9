#pragma once
// Test peers of the live meter actions: meter sessions on in-process simulated meters, a
// registry and a measurement store of the test's own with a wall clock the test sets, a step
// calculator, and an interpreter that holds the live actions built on them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "files/DownloadStepCalculator.h"
#include "requestActions/LiveAction.h"
#include "requestActions/copySetup.h"
#include "requestActions/getHistoricalResults.h"
#include "requestActions/getHistoricalSpectrum.h"
#include "requestActions/getResults.h"
#include "requestActions/getSetup.h"
#include "requestActions/getSpectrum.h"
#include "requestActions/getStatus.h"
#include "requestActions/sendRawCommand.h"
#include "requestActions/setSetup.h"
#include "requestActions/startMeasurement.h"
#include "requestActions/stopMeasurement.h"
#include "sessions/ConnectedDevices.h"
#include "sessions/Device.h"
#include "sessions/Meteo.h"
#include "support/SessionTestPeers.h"
#include "support/TestFolder.h"

namespace tavrix::test {

using namespace std::chrono_literals;

// A wall clock in seconds since 1970 that moves only when the test sets it.
class SetClock {
public:
    explicit SetClock(double start) : now_(start) {}
    double operator()() const { return now_.load(); }
    void set(double t) { now_ = t; }
    void advance(double seconds) { now_ = now_.load() + seconds; }

private:
    std::atomic<double> now_;
};

class LiveRig {
public:
    // A whole second, so that poll times and window reads fall where a test puts them.
    static constexpr double start = 1'700'000'000.0;

    LiveRig() : store_(storeOptions()) {
        useShippedSubtypeMap();
        dsc = std::make_shared<DownloadStepCalculator>(32768, [this] { return clock(); });
    }
    ~LiveRig() {
        // Sessions must not outlive the store their threads write to.
        for (const auto& d : sessions_) d->disconnected();
        store_.stop();
    }
    LiveRig(const LiveRig&) = delete;
    LiveRig& operator=(const LiveRig&) = delete;

    // A simulated meter behind an in-process link.
    static std::shared_ptr<ModelLink> meter(const std::string& type, const std::string& serial,
                                            std::optional<bool> vibrationMode = std::nullopt) {
        SimulatedMeterSettings s;
        s.type = type;
        s.serial = serial;
        s.vibrationMode = vibrationMode;
        return std::make_shared<ModelLink>(s);
    }

    // Identifies the meter on `link` and registers its session (no poll thread runs: tests poll).
    std::shared_ptr<Device> attach(const std::shared_ptr<ModelLink>& link, const std::string& type) {
        Device::Environment e;
        e.store = &store_;
        e.registry = &registry;
        e.cloudSetting = [] { return false; };
        e.now = [this] { return time.now(); };
        e.sleep = [this](std::chrono::nanoseconds d) { time.sleep(d); };
        auto d = std::make_shared<Device>(link, type, "1", false, e);
        sessions_.push_back(d);
        registry.add_device(d);
        links_.push_back(link);
        return d;
    }
    std::shared_ptr<Device> attach(const std::string& type, const std::string& serial,
                                   std::optional<bool> vibrationMode = std::nullopt) {
        return attach(meter(type, serial, vibrationMode), type);
    }

    // Simulated meters of one type, identified and registered in the order given.
    std::vector<std::shared_ptr<ModelLink>> attachMeters(const std::string& type, const std::vector<std::string>& serials) {
        std::vector<std::shared_ptr<ModelLink>> out;
        for (const auto& serial : serials) {
            out.push_back(meter(type, serial));
            attach(out.back(), type);
        }
        return out;
    }

    // One poll of the meter, stored under the clock's current time; waits until the store and
    // its history have it.
    void poll(const std::shared_ptr<Device>& d) {
        const auto before = latest(d->serial());
        d->Device_loop_step();
        ASSERT_TRUE(eventually([&] { return latest(d->serial()) != before; })) << "poll of " << d->serial() << " not stored";
        // The history item was queued before the latest value was set: this waits for it.
        store_.get_buffer_window(d->serial(), 1);
    }
    // One poll per second for `seconds` seconds, the clock moving on one second after each.
    void pollSeconds(const std::vector<std::shared_ptr<Device>>& meters, int seconds) {
        for (int s = 0; s < seconds; ++s) {
            for (const auto& d : meters) poll(d);
            clock.advance(1.0);
        }
    }

    LastValueContainer::MeasurementPtr latest(const std::string& serial) {
        try {
            return store_[serial];
        } catch (const std::out_of_range&) {
            return nullptr;
        }
    }

    LastValueContainer& store() { return store_; }
    LiveSources sources() { return LiveSources{&registry, &store_}; }

    // The live actions on this rig's registry, store and step calculator, in table order.
    std::vector<std::shared_ptr<Action>> actions() {
        return {std::make_shared<copySetupAction>(dsc, sources()),
                std::make_shared<GetResultsAction>(dsc, sources()),
                std::make_shared<getSetupAction>(dsc, sources()),
                std::make_shared<getSpectrumAction>(dsc, sources()),
                std::make_shared<getStatusAction>(dsc, sources()),
                std::make_shared<sendRawCommandAction>(dsc, sources()),
                std::make_shared<setSetupAction>(dsc, sources()),
                std::make_shared<startMeasurementAction>(dsc, sources()),
                std::make_shared<stopMeasurementAction>(dsc, sources()),
                std::make_shared<getHistoricalResultsAction>(dsc, sources()),
                std::make_shared<getHistoricalSpectrumAction>(dsc, sources())};
    }

    // Runs one request as a caller on this machine and gives the completed answer (no echo) as
    // the caller reads it: parts of an answer may be text written once for many answers.
    Json run(const Json& command) { return parseJson(runText(command)); }
    // The same answer's text.
    std::string runText(const Json& command) {
        if (!interpreter_) interpreter_ = std::make_unique<InterpretInterface>([this] { return actions(); });
        Request request(command, std::string("127.0.0.1"));
        request.disableEcho();
        interpreter_->interpret_Request(request);
        return toJsonText(request.get_response());
    }

    // Whether the step calculator was told of a client's use of the meter.
    bool noted(const std::string& serial) const { return dsc->getStepSize(serial) == DownloadStepCalculator::busyStep; }

    SetClock clock{start};
    TestFolder folder;
    ConnectedDevices registry;
    FakeTime time;
    std::shared_ptr<DownloadStepCalculator> dsc;

private:
    LastValueContainer::Options storeOptions() {
        LastValueContainer::Options o;
        o.dataFolder = folder.path();
        o.localClock = [this] { return clock(); };
        o.trustedClock = [this] { return clock(); };
        o.replayDelay = 0ms;
        o.flushInterval = std::chrono::hours(1);
        o.cleanupInterval = std::chrono::hours(1);
        o.windowWaitLimit = 10s;
        return o;
    }

    std::vector<std::shared_ptr<Device>> sessions_;
    std::vector<std::shared_ptr<ModelLink>> links_;
    LastValueContainer store_;
    std::unique_ptr<InterpretInterface> interpreter_;
};

// A link that holds every command written on it while it is closed, as a meter that trickles
// its answers holds its link.
class LinkGate {
public:
    void close() {
        std::lock_guard lock(m_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void holdOn(ModelLink& link) {
        link.onCommand = [this](const std::string&) {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return open_; });
        };
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = true;
};

// The threads this process runs now.
inline std::size_t threadsOfThisProcess() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// The interpreter's answer to a failure inside an action.
inline const std::string unhandled = "An unhandled error occurred during execution. Please try again!";

// A request object with its "Params" (none when null).
inline Json request(const std::string& name, Json params = nullptr) {
    Json r{{"Request", name}};
    if (!params.is_null()) r["Params"] = std::move(params);
    return r;
}

// A weather station in the registry: an entry that is no meter session.
class StationEntry : public Meteo {
public:
    bool valid() const override { return true; }
    void disconnected() override { claimDisconnect(); }
};

// The result objects of one answer object by name.
inline std::map<std::string, Json> resultsByName(const Json& object) {
    std::map<std::string, Json> out;
    for (const auto& r : object.at("results")) out[r.at("name").get<std::string>()] = r;
    return out;
}

// The keys of an object, in order.
inline std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// The names of one answer object's results, in answer order.
inline std::vector<std::string> resultNames(const Json& object) {
    std::vector<std::string> out;
    for (const auto& r : object.at("results")) out.push_back(r.at("name").get<std::string>());
    return out;
}

// The objects of the answer's "Response" list by their "serial".
inline std::vector<std::string> serialsOf(const Json& answer) {
    std::vector<std::string> serials;
    for (const auto& entry : answer["Response"]) serials.push_back(entry.value("serial", std::string("?")));
    return serials;
}

}  // namespace tavrix::test
