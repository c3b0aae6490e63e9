/*
 * Turns plain poll descriptions into measurements, supplies clocks a test can steer, and reads
 * stored rows back for checking. A PollData goes through buildMeasurement, and the two
 * shared-pointer helpers only fill or wrap it. The store gets its time through closures over
 * TestClock, whose mutex guards the hold flag and the failure text. Row reading uses a database
 * connection of its own.
 */
#include "HistoryFixtures.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <bit>
#include <stdexcept>
#include <thread>

#include "Measurement/HistoryCodec.h"
#include "Measurement/MeasurementGeneral.h"

namespace tavrix::test {
namespace {

// Puts the readings under key 1 in the order given; with no readings the key still exists and
// holds an empty list.
ProfileMap profileOf(const std::vector<NamedReading>& readings) {
    ProfileMap map;
    auto& list = map[1];
    for (const auto& r : readings) list.push_back(makeValue<SpectrumValue>(r.name, r.reading, r.unit));
    return map;
}

}  // namespace

Measurement buildMeasurement(const PollData& poll) {
    // Display names come from the subtype map; the history needs none.
    static const bool mapInstalled = [] {
        // A function-local static is initialised once even with several threads, so the map is in
        // place before the first DeviceInfo below.
        DeviceInfo::installSubtypeMap({});
        return true;
    }();
    (void)mapInstalled;
    Measurement::Args args;
    args.deviceInfo = DeviceInfo(poll.serial, poll.type);
    args.status = "1";
    args.measurementType = poll.kind;
    if (!poll.spectrum.empty()) {
        args.spectrumval = poll.spectrum;
        // The step and then the flag must follow the bands: the 31 bands of soundPoll become 33
        // numbers ending in 0.0, 0.0.
        args.spectrumval.push_back(poll.step);
        args.spectrumval.push_back(poll.fft ? 1.0 : 0.0);
        args.spectrumtype = std::int64_t{poll.fft ? 6 : 3};
    }
    Measurement m(std::move(args));
    m.general_values = std::make_shared<MeasurementGeneral>();
    m.values = profileOf(poll.results);
    m.avergaedvalues = profileOf(poll.averaged);
    return m;
}

MeasurementPtr makeMeasurement(const PollData& poll) {
    return std::make_shared<const Measurement>(buildMeasurement(poll));
}

MeasurementPtr soundMeasurement(const std::string& serial, std::vector<NamedReading> results) {
    PollData poll;
    poll.serial = serial;
    poll.results = std::move(results);
    return makeMeasurement(poll);
}

// The failure is checked only on entry, so a caller already waiting is not affected by a later
// failWith. The wait gives up the mutex, which lets release get in, and the time is read after
// waking, so a set made during the hold is what the caller sees.
double TestClock::operator()() {
    std::unique_lock lock(mutex_);
    if (!failure_.empty()) throw std::runtime_error(failure_);
    ++waiting_;
    cv_.wait(lock, [&] { return !held_; });
    --waiting_;
    return now_;
}

void TestClock::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void TestClock::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    cv_.notify_all();
}

void TestClock::failWith(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

std::string cbor(const Json& j) {
    auto bytes = Json::to_cbor(j);
    return std::string(bytes.begin(), bytes.end());
}

PollData soundPoll() {
    PollData sound;
    sound.results = {{"LAeq", 49.62}, {"LCpeak", "N/A"}, {"Flag", true}, {"F", 12.5, "Hz"}};
    sound.averaged = {{"LAeq", 48.1}};
    for (int i = 0; i < 31; ++i) sound.spectrum.push_back(20.3 + i);
    return sound;
}

PollData vibrationPoll() {
    PollData vibration;
    vibration.serial = "V-9";
    vibration.type = "683";
    vibration.kind = MeasurementType::VIBRATION;
    vibration.results = {{"RMS X", 101.5}, {"Axes", std::vector<double>{1.0, 2.5, -0.0, 7.0}}};
    vibration.spectrum = {1.0, 2.0, 11.0, 12.0, 21.0, 22.0};
    vibration.step = 1.25;
    vibration.fft = true;
    return vibration;
}

// The clock closures keep a pointer to their TestClock, so both clocks must outlive the store that
// uses these options.
LastValueContainer::Options storeOptions(const std::filesystem::path& folder, TestClock& local,
                                         TestClock& trusted) {
    LastValueContainer::Options o;
    o.dataFolder = folder;
    o.localClock = local.fn();
    o.trustedClock = trusted.fn();
    o.replayDelay = std::chrono::milliseconds(0);
    o.flushInterval = std::chrono::hours(1);
    o.cleanupInterval = std::chrono::hours(1);
    o.windowWaitLimit = std::chrono::seconds(10);
    return o;
}

bool sameSamples(const Samples& a, const Samples& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].has_value() != b[i].has_value()) return false;
        // Comparing bits tells -0.0 from 0.0, which == would not; two gaps match without being
        // dereferenced.
        if (a[i] && std::bit_cast<std::uint64_t>(*a[i]) != std::bit_cast<std::uint64_t>(*b[i])) return false;
    }
    return true;
}

// Opening read-only throws if the file does not exist instead of creating it, and a value the
// codec refuses throws too.
std::vector<FileRow> fileRows(const std::filesystem::path& dbFile) {
    SQLite::Database db(dbFile, SQLite::OPEN_READONLY);
    // The store's own loops may be writing: wait for them as the store itself does.
    db.setBusyTimeout(10000);
    SQLite::Statement q(db, "SELECT serial, timestamp, value FROM buffer ORDER BY rowid");
    std::vector<FileRow> rows;
    while (q.executeStep()) {
        std::string value = q.getColumn(2).getString();
        rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getDouble(),
                        !HistoryCodec::decode(value).has_value()});
    }
    return rows;
}

}  // namespace tavrix::test
