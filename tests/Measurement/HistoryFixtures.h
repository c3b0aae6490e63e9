#pragma once
// Measurements, clocks and small readers shared by the history tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "Measurement/HistoryColumns.h"
#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "Measurement/Value.h"

namespace tavrix::test {

// One named result as a meter would send it.
struct NamedReading {
    std::string name;
    Reading reading;  // literals or numbers only: a text reading keeps a view of its text
    std::string unit = "dB";
};

struct PollData {
    std::string serial = "1001";
    std::string type = "677";
    MeasurementType kind = MeasurementType::SOUND;
    std::vector<NamedReading> results;
    std::vector<NamedReading> averaged;
    // Band numbers; the step and the FFT flag are appended. Empty: no spectrum.
    std::vector<double> spectrum;
    double step = 0.0;
    bool fft = false;
};

using MeasurementPtr = LastValueContainer::MeasurementPtr;

// A sound poll of every kind of value (numbers, "N/A", a flag, another unit, averaged results,
// a spectrum) and a vibration poll with per-axis values and an FFT spectrum.
PollData soundPoll();
PollData vibrationPoll();
// The JSON library's CBOR of j, as bytes.
std::string cbor(const Json& j);

Measurement buildMeasurement(const PollData& poll);
MeasurementPtr makeMeasurement(const PollData& poll);
// A sound measurement with the given live results only.
MeasurementPtr soundMeasurement(const std::string& serial, std::vector<NamedReading> results);

// A settable clock that a test can also hold (callers wait until released) or make fail.
class TestClock {
public:
    explicit TestClock(double start) : now_(start) {}
    ~TestClock() { release(); }

    double operator()();
    void set(double t) { now_ = t; }
    void hold();
    void release();
    // The next calls throw std::runtime_error(text) until failWith("").
    void failWith(std::string text);
    // Number of callers waiting in a hold.
    int waiting() const { return waiting_; }
    LastValueContainer::Clock fn() {
        return [this] { return (*this)(); };
    }

private:
    std::atomic<double> now_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    std::string failure_;
    std::atomic<int> waiting_{0};
};

// Options for a store of a test: the folder, both clocks, no replay wait, quick loops that
// a test drives itself (long intervals unless given).
LastValueContainer::Options storeOptions(const std::filesystem::path& folder, TestClock& local,
                                         TestClock& trusted);

// Bit-exact comparison of samples (NaN-free), with std::nullopt for a gap.
bool sameSamples(const Samples& a, const Samples& b);

// The rows of "buffer.db" as (serial, timestamp, decoded value is null) ordered by rowid.
struct FileRow {
    std::string serial;
    double timestamp;
    bool isNull;
};
std::vector<FileRow> fileRows(const std::filesystem::path& dbFile);

}  // namespace tavrix::test
