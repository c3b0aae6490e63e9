/*
 * Turns a bare link into a running meter session and ends it again. Construction blocks until the
 * meter names itself, then swaps the generic helper for one made for its type. startLoop() hands
 * the session to a detached thread, where Device_Default_Loop() paces Device_loop_step(), and each
 * parsed cycle goes into the store's queue. Status reads talk to the meter through the same helper
 * and keep what they learn under statusMutex_. disconnected() is the single way out: it sets
 * destroyEvent_ under endMutex_, which both stops the loop and bars late results, and then runs
 * the registered end actions.
 */
#include "sessions/Device.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/ErrorMessage.h"
#include "foundation/JsonTruth.h"
#include "foundation/LogText.h"
#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"
#include "links/LinkErrors.h"
#include "links/connectionEnum.h"
#include "protocol/connectionFactory.h"
#include "sessions/ConnectedDevices.h"

namespace tavrix {

using namespace std::chrono_literals;

namespace {

// A whole number as Python's int() reads a text: blanks around it and a sign allowed. Gives
// the canonical form ("-12", "0"); std::invalid_argument otherwise.
std::string canonicalWholeNumber(std::string_view text) {
    // std::isspace is undefined for negative values, and a plain char may be negative, hence the
    // cast.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::string_view t = text;
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    bool negative = false;
    // Only one sign is taken off, so "+-5" fails the digit test below, as do an empty text and a
    // lone sign.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(text) + "'");
    while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
    // "-0" and "0" must give the same text, because equalsNumber() compares canonical forms as
    // strings. Likewise " -007 " becomes "-7".
    if (t == "0") negative = false;
    return (negative ? "-" : "") + std::string(t);
}

// The canonical form is checked first because std::stoll alone would accept trailing text such as
// "12x". A number too large for long long still ends in std::out_of_range.
long long wholeNumber(std::string_view text) { return std::stoll(canonicalWholeNumber(text)); }

// Python's round(x, 1): the decimal nearest to the exact binary value, ties to even.
double roundOneDecimal(double x) {
    // 64 bytes are ample: a long long count of words divided by 2048 has at most 16 digits before
    // the point.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", x);
    return std::strtod(buf, nullptr);
}

// A memory size in words as the status shows it: KiB to one decimal.
Json reportedMemorySize(long long words) { return roundOneDecimal(static_cast<double>(words) / 2.0 / 1024.0); }

// The spectrum numbers a measurement takes: the bands, then the FFT band separation and the
// FFT flag as 1 or 0; a query that failed leaves NaN in its place.
std::vector<double> spectrumNumbers(const std::optional<SpectrumList>& spectrum) {
    // With no spectrum the list stays empty; the two NaN placeholders are added only behind bands
    // that were read.
    if (!spectrum) return {};
    std::vector<double> out = spectrum->values;
    const double missing = std::numeric_limits<double>::quiet_NaN();
    out.push_back(spectrum->fftSeparation.value_or(missing));
    out.push_back(spectrum->isFFT ? (*spectrum->isFFT ? 1.0 : 0.0) : missing);
    return out;
}

// The rest of the first comma field of `general` that begins with `letter`; the last field
// keeps the answer's closing ";".
std::optional<std::string> fieldAfter(const std::string& general, char letter) {
    std::size_t start = 0;
    while (start <= general.size()) {
        std::size_t end = general.find(',', start);
        if (end == std::string::npos) end = general.size();
        // The length test comes first, so an empty field, or the end of a text with a trailing
        // comma, is never indexed. For "M1,S2;" the letter S gives "2;".
        if (end > start && general[start] == letter) return general.substr(start + 1, end - start - 1);
        start = end + 1;
    }
    return std::nullopt;
}

// A measurement without values, carrying only the meter's identity and whether it is gone. The
// constructor stores one with false and disconnected() one with true.
std::shared_ptr<const Measurement> markerOf(const DeviceInfo& info, bool disconnected) {
    Measurement::Args args;
    args.deviceInfo = info;
    args.disconnected = disconnected;
    return std::make_shared<const Measurement>(std::move(args));
}

std::string oneDecimal(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", seconds);
    return buf;
}

// The integration period a meter gives ("10s", "5m", "1h") in seconds.
long long integrationSeconds(const std::string& period) {
    // back() on an empty string is undefined, so this test has to come first. For "5m" the unit is
    // 'm', the number 5 and the result 300; a unit with no number before it fails in
    // wholeNumber().
    if (period.empty()) throw std::invalid_argument("empty integration period");
    const char unit = period.back();
    const long long number = wholeNumber(std::string_view(period).substr(0, period.size() - 1));
    long long factor = 0;
    if (unit == 's') factor = 1;
    else if (unit == 'm') factor = 60;
    else if (unit == 'h') factor = 3600;
    else throw std::invalid_argument("unknown integration period unit");
    // Dividing the limit by the factor tests the range before the multiplication, since signed
    // overflow would be undefined.
    if (number > std::numeric_limits<long long>::max() / factor ||
        number < std::numeric_limits<long long>::min() / factor)
        throw std::out_of_range("integration period out of range");
    return number * factor;
}

}  // namespace

// The log message in connectKelvora() spells these types out by hand, so a change here needs the
// same change there.
const std::vector<std::string> Device::notConnectable{"621", "683", "637", "684"};

// Works on a copy and fills only what is empty, so a caller may replace a single part. The store
// and the registry are plain pointers the session does not own: they must outlive it. The default
// cloud setting asks config() at each call instead of keeping a value from now.
DeviceEnvironment DeviceEnvironment::resolved() const {
    DeviceEnvironment e = *this;
    if (!e.store) e.store = &LastValueContainer::instance();
    if (!e.registry) e.registry = &ConnectedDevices::instance();
    if (!e.cloudSetting) e.cloudSetting = [] { return jsonTruth(config().get("kelvora")); };
    if (!e.makeCloudLink) e.makeCloudLink = &tavrix::makeCloudLink;
    if (!e.now) e.now = [] { return std::chrono::steady_clock::now(); };
    if (!e.sleep) e.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    // Clock and wait belong together: if either is missing, both are replaced, so a single one
    // supplied by the caller is dropped.
    if (!e.helperTiming.sleep || !e.helperTiming.now) e.helperTiming = HelperTiming::real();
    return e;
}

Device::Device(std::shared_ptr<ConnectionInterface> connectionInterface, std::string type,
               std::string subType, bool connectKelvora, Environment environment)
    : env_(environment.resolved()), type_(std::move(type)), shouldConnectKelvora_(connectKelvora) {
    if (!connectionInterface) throw std::invalid_argument("a meter session needs a link");
    // A plain helper on a link that does not know the meter yet reads its serial.
    connection_ = connectionFactory().getDefaultConnection(std::make_shared<LoggingConnection>(connectionInterface),
                                                              env_.helperTiming);

    // serial_ stays empty when the question fails or the answer is empty, and that alone keeps the
    // loop going. There is no limit on the attempts; only Disconnected breaks out, and the
    // construction then fails with it.
    while (serial_.empty()) {
        try {
            serial_ = connection_->get_serial();
            if (serial_.empty()) env_.sleep(1s);
        } catch (const Disconnected&) {
            throw;
        } catch (...) {
            logger().error("Error initializing device " + serial_ + " of type " + type_ + ": " +
                           errorMessage(std::current_exception()));
            env_.sleep(1s);
        }
    }
    subtype_ = std::move(subType);
    logSwitch_ = std::make_shared<LogEnabler>();
    // DeviceInfo can only be built once the serial is known, hence the optional. The other methods
    // dereference it untested, which holds because no constructed session lacks it.
    info_.emplace(serial_, type_, "", "", "", subtype_);
    // Wraps the link that was passed in, not the first LoggingConnection, so exchanges do not run
    // through two logging layers. The log switch is shared with the helper created below.
    connectionInterface_ = std::make_shared<LoggingConnection>(connectionInterface, serial_, type_, logSwitch_);
    // From here on the session is this meter: a later answer naming another one ends it.
    connectionInterface_->holdIdentity(serial_, type_);
    // The limits are set before the per-model helper exists, so whatever that helper sends is
    // already bound by them.
    connectionInterface_->limitExchanges(exchangeLimit, env_.now);
    // A dial-in meter that answers nothing any more is let go like a lost one, so that its
    // session does not stand for stale values and it can dial in again.
    if (connectionInterface_->con_type() == connectionEnum::TCP)
        connectionInterface_->endWhenSilent(silenceLimit, env_.now);
    // Gives the store a connected marker for this serial before any poll result, in place of one
    // that an earlier session may have left.
    env_.store->set(serial_, markerOf(*info_, false));
    connection_ = connectionFactory().createConnection(type_, connectionInterface_, logSwitch_, env_.helperTiming);
    logger().info("Device " + serial_ + " initialized");
}

std::string Device::text() const { return "type: " + type_ + " serial: " + serial_; }

// Compares canonical texts instead of converted numbers, so a serial too long for long long still
// compares correctly. Serial "00123" equals 123. A JSON value that is no integer returns false
// before the serial is looked at, so it cannot make the serial's parsing throw.
bool Device::equalsNumber(const Json& number) const {
    if (!number.is_number_integer()) return false;
    return canonicalWholeNumber(serial_) == canonicalWholeNumber(number.dump());
}

// A text must match the serial exactly while a number matches by value: for serial "00123" the
// text "123" does not match but the number 123 does.
bool Device::matches(const Json& item) const {
    if (item.is_string()) return equalsSerial(item.get_ref<const std::string&>());
    if (item.is_number_integer()) return equalsNumber(item);
    return false;
}

bool Device::cloudSettingOn() const { return env_.cloudSetting(); }

// Hands out a shared copy, so callers use the link without holding cloudMutex_ and it stays alive
// even if disconnectKelvora() drops it meanwhile.
std::shared_ptr<CloudLink> Device::kelvoraConnection() const {
    std::lock_guard lock(cloudMutex_);
    return kelvoraConnection_;
}

void Device::startLoop() {
    logger().info("Starting loop for device " + serial_);
    // Taken before the flag is set: if no shared_ptr owns the session this throws and the session
    // still counts as not started.
    auto self = shared_from_this();
    // The atomic exchange lets exactly one caller through, even when several arrive together.
    if (loopStarted_.exchange(true)) return;
    if (cloudSettingOn() && shouldConnectKelvora_) connectKelvora();
    connection_->set_measurement_active(true);
    {
        std::lock_guard lock(loopMutex_);
        // Set before the thread exists. Set afterwards, it could overwrite the false of a loop
        // that had already ended, and waitLoopStopped() would then wait for nothing.
        loopRunning_ = true;
    }
    try {
        // The captured pointer keeps the session alive until the loop has returned, even when the
        // registry and others have let it go.
        std::thread([self] { self->runLoopThread(); }).detach();
    } catch (...) {
        std::lock_guard lock(loopMutex_);
        loopRunning_ = false;
        throw;
    }
}

// An exception leaving a thread's function would terminate the process, so whatever escapes the
// loop is logged here. The flag changes under loopMutex_ so that a waiter cannot miss it between
// its test and its sleep.
void Device::runLoopThread() {
    try {
        Device_Default_Loop();
    } catch (...) {
        logger().error("Error device loop " + text() + ": " + errorMessage(std::current_exception()));
    }
    {
        std::lock_guard lock(loopMutex_);
        loopRunning_ = false;
    }
    loopCv_.notify_all();
}

// Returns false on timeout. Called on the poll thread itself, for example from an end action when
// the loop ends the session, it can only run out the timeout, because the flag clears after the
// loop returns.
bool Device::waitLoopStopped(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(loopMutex_);
    return loopCv_.wait_for(lock, timeout, [&] { return !loopRunning_; });
}

void Device::connectKelvora() {
    // Held while the maker runs, so two callers cannot create two links. The maker must therefore
    // not call back into kelvoraConnection() on this thread, as the mutex is not recursive.
    std::lock_guard lock(cloudMutex_);
    if (kelvoraConnection_) return;
    if (std::find(notConnectable.begin(), notConnectable.end(), type_) != notConnectable.end()) {
        logger().error("types ['621', '683', '637', '684'] can not connect to kelvora with tavrix");
        return;
    }
    kelvoraConnection_ = env_.makeCloudLink(connection_, serial_, type_);
}

// Takes the link out under the lock and closes it after releasing the lock, so a slow close does
// not block others asking for the link. A later connectKelvora() can make a new one.
void Device::disconnectKelvora() {
    std::shared_ptr<CloudLink> link;
    {
        std::lock_guard lock(cloudMutex_);
        link = std::move(kelvoraConnection_);
        kelvoraConnection_.reset();
    }
    if (link) link->close();
}

void Device::disconnected() {
    // The first caller claims the ending; later ones return at once, possibly before the first has
    // finished.
    if (!claimDisconnect()) return;
    logger().warning(text(), " Device object is beeing destroyed");
    {
        // Marker and flag change in one step under the mutex that Device_loop_step() holds while
        // queueing. A result is thus queued either before the marker or not at all.
        std::lock_guard lock(endMutex_);
        env_.store->set(serial_, markerOf(*info_, true));
        env_.store->disconnected(serial_);
        destroyEvent_ = true;
    }
    if (auto link = kelvoraConnection()) link->close();
    env_.registry->discard(*this);
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard lock(endMutex_);
        ended_ = true;
        // The actions are swapped out and run without the lock, so an action may itself call
        // whenEnded(); with ended_ set, that one runs immediately.
        actions.swap(endActions_);
    }
    for (auto& action : actions) runEndAction(action);
}

void Device::whenEnded(std::function<void()> action) {
    {
        std::lock_guard lock(endMutex_);
        // Tests ended_ and not destroyEvent_: an action added while the session is still closing
        // down is queued and so still runs after the registry has been left.
        if (!ended_) {
            endActions_.push_back(std::move(action));
            return;
        }
    }
    runEndAction(action);
}

// Catches every failure so that one action cannot keep the following ones from running.
void Device::runEndAction(const std::function<void()>& action) const {
    try {
        action();
    } catch (...) {
        logger().error("Error ending device " + text() + ": " + errorMessage(std::current_exception()));
    }
}

bool Device::checkSetupCompatibility(std::string_view setupBytes) const {
    if (setupBytes.size() < 66) throw std::out_of_range("setup too short for its type code");
    // The casts keep bytes above 127 from turning negative. Bytes 167 and 2 give 167 + 256 * 2 =
    // 679.
    const unsigned code = static_cast<unsigned char>(setupBytes[64]) + 256u * static_cast<unsigned char>(setupBytes[65]);
    const std::string codeText = std::to_string(code);
    if (codeText == type_) return true;
    // The 679 family's setups carry the code 6797.
    if (codeText == "6797" && type_ == "679") return true;
    logger().warning("The setup file is not compatible with the device", codeText);
    return false;
}

std::optional<bool> Device::writeSetup(std::string_view setupBytes, bool overWrite) {
    // Checked before anything is sent, so a setup for another type does not interrupt the
    // measurement.
    if (!checkSetupCompatibility(setupBytes)) return false;
    connection_->set_measurement_active(false);
    env_.sleep(2s);
    return connection_->writeSetup(setupBytes, overWrite);
}

// Meter questions are asked without statusMutex_, which is taken only to copy or store facts;
// otherwise knownStatus() would wait on a slow link. Memory size, firmware and name are kept once
// answered, with 0 or an empty text meaning not known yet, so those are asked again next time.
Json Device::get_device_status() {
    long long memorySize;
    {
        std::lock_guard lock(statusMutex_);
        memorySize = memorySize_;
    }
    if (memorySize == 0) {
        if (auto size = connection_->getMemorySize()) {
            memorySize = *size;
            std::lock_guard lock(statusMutex_);
            memorySize_ = memorySize;
        }
    }
    bool needFirmware, needName;
    {
        std::lock_guard lock(statusMutex_);
        needFirmware = firmware_.empty();
        needName = deviceName_.empty();
    }
    if (needFirmware) {
        if (auto firmware = connection_->getFirmware()) {
            std::lock_guard lock(statusMutex_);
            firmware_ = *firmware;
        }
    }
    if (needName) {
        if (auto name = connection_->getDeviceName()) {
            std::lock_guard lock(statusMutex_);
            deviceName_ = *name;
        }
    }

    Json memoryFree = nullptr;
    Json reportedSize = nullptr;
    // Guards the division below: without a known size both memory fields stay null.
    if (memorySize != 0) {
        if (auto freeMemory = connection_->getFreeMemory()) {
            const double share = static_cast<double>(*freeMemory) / static_cast<double>(memorySize) * 100.0;
            // Under the default rounding mode ties go to the even number: 125 free of 1000 is 12.5
            // and shows as 12.
            memoryFree = static_cast<long long>(std::nearbyint(share));
        }
        reportedSize = reportedMemorySize(memorySize);
    }

    const auto status = connection_->get_status();
    // Only the exact answer "1" counts as running; no answer shows as "stopped".
    const std::string measurementStatus = status && *status == "1" ? "start" : "stopped";

    // A value the meter gives that cannot be read is null in this meter's status, so that one
    // meter's answer never fails a status of several; it is logged once per kind, not once per
    // read.
    auto unreadable = [&](const char* kind, const std::string& raw, const std::string& why) {
        bool first;
        {
            std::lock_guard lock(statusMutex_);
            // insert() reports true only for a kind not seen before in this session. The lambda
            // locks statusMutex_ itself, so it must not be called with that mutex held.
            first = unreadableLogged_.insert(kind).second;
        }
        if (first)
            logger().warning("Meter " + bytesRepr(serial_) + " gave an unreadable " + kind + " " + bytesRepr(raw) +
                             " (" + why + "); it is null in its status, and further ones are not logged");
        return Json(nullptr);
    };

    Json measurementType = "unknown type";
    if (auto code = connection_->getSpectrumType()) {
        try {
            const long long number = wholeNumber(*code);
            const auto& names = constants().spectrumtypedict;
            // Without the range test the narrowing to int could land on another type's entry:
            // 4294967297 would typically become 1. A number outside the range or the table stays
            // "unknown type"; null is for text that is no readable number.
            if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()) {
                auto it = names.find(static_cast<int>(number));
                if (it != names.end()) measurementType = it->second;
            }
        } catch (const std::exception& e) {
            measurementType = unreadable("measurement type", *code, e.what());
        }
    }

    Json intPeriod = 0;
    // A bare "0" carries no unit and integrationSeconds() would reject it, so it keeps the 0 set
    // above, as does a missing answer.
    if (auto period = connection_->getIntegrationPeriod(); period && *period != "0") {
        try {
            intPeriod = integrationSeconds(*period);
        } catch (const std::exception& e) {
            intPeriod = unreadable("integration period", *period, e.what());
        }
    }

    const auto battery = connection_->getBattery();
    const auto cloud = kelvoraConnection();

    Json out = Json::object();
    {
        std::lock_guard lock(statusMutex_);
        out["serial"] = info_->serial;
        out["type"] = info_->name;
        out["deviceName"] = deviceName_;
        out["firmware"] = firmware_;
    }
    out["battery"] = battery ? Json(*battery) : Json(nullptr);
    out["memorySize"] = reportedSize;
    out["memoryFree"] = memoryFree;
    out["measurementStatus"] = measurementStatus;
    out["measurementType"] = measurementType;
    out["intPeriod"] = intPeriod;
    out["kelvora"] = cloud ? cloud->isConnected() : false;
    out["connection type"] = connectionTypeValue();
    out["status"] = "ok";
    std::lock_guard lock(statusMutex_);
    // Reached only when the whole read succeeded; a read that throws earlier leaves the previous
    // status for knownStatus().
    lastStatus_ = out;
    return out;
}

Json Device::connectionTypeValue() const {
    try {
        return connectionEnumValue(connectionInterface_->con_type());
    } catch (const std::exception& e) {
        logger().error("Getting connection type", e);
        return "";
    }
}

std::shared_future<Json> Device::askStatus() {
    std::lock_guard lock(askMutex_);
    // valid() must come first, since waiting on a future without a state is undefined. The zero
    // wait only tests readiness, and a finished read is not reused: the next call starts a new
    // one.
    if (statusAsk_.valid() && statusAsk_.wait_for(std::chrono::seconds::zero()) != std::future_status::ready)
        return statusAsk_;
    auto promise = std::make_shared<std::promise<Json>>();
    auto ask = promise->get_future().share();
    // The read keeps the session alive until the link ends it; it writes only into its own
    // shared state, never into an answer.
    std::thread([self = shared_from_this(), promise] {
        try {
            promise->set_value(self->get_device_status());
        } catch (...) {
            // Passes the failure to everyone waiting on the shared future; escaping the thread it
            // would end the process.
            promise->set_exception(std::current_exception());
        }
    }).detach();
    // Stored only after the thread has started, so a failed start throws to the caller and leaves
    // the former read in place.
    statusAsk_ = ask;
    return ask;
}

Json Device::knownStatus() const {
    const auto cloud = kelvoraConnection();
    std::lock_guard lock(statusMutex_);
    // Returned as it was read, including its cloud state, so these values are as old as that read.
    if (lastStatus_) return *lastStatus_;
    Json out = Json::object();
    out["serial"] = info_->serial;
    out["type"] = info_->name;
    out["deviceName"] = deviceName_;
    out["firmware"] = firmware_;
    out["battery"] = nullptr;
    out["memorySize"] = memorySize_ != 0 ? reportedMemorySize(memorySize_) : Json(nullptr);
    out["memoryFree"] = nullptr;
    out["measurementStatus"] = nullptr;
    out["measurementType"] = nullptr;
    out["intPeriod"] = nullptr;
    out["kelvora"] = cloud ? cloud->isConnected() : false;
    out["connection type"] = connectionTypeValue();
    out["status"] = "ok";
    return out;
}

void Device::Device_Default_Loop() {
    const std::chrono::nanoseconds interval = 1s;
    double retry_delay = 1.0;
    // Where the last normal cycle's seconds end: the next cycle's second begins there, not
    // when the sleep happens to return, so that late wake-ups do not add up (a millisecond
    // late each second loses a second of history every quarter of an hour).
    std::optional<std::chrono::steady_clock::time_point> secondsEnd;
    while (!destroyEvent_.load()) {
        try {
            const auto next_run = (secondsEnd ? *secondsEnd : env_.now()) + interval;
            // Cleared before the step so that a failure leaves no old schedule behind: the next
            // cycle starts from the current clock, and the retry wait is not counted as overrun
            // seconds.
            secondsEnd.reset();
            Device_loop_step();
            retry_delay = 1.0;
            // Example: a cycle due at 10.0 has next_run 11.0. If its step ends at 12.3, sleepTime
            // is -1.3, two empty seconds are stored, end becomes 13.0 and the loop sleeps the
            // remaining 0.7.
            auto sleepTime = next_run - env_.now();
            auto end = next_run;
            // One empty history second for every second of overrun that has begun.
            while (sleepTime < std::chrono::nanoseconds::zero()) {
                env_.store->putBuffer(nullptr, serial_);
                sleepTime += interval;
                end += interval;
            }
            secondsEnd = end;
            env_.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(sleepTime));
        } catch (const Disconnected&) {
            logger().error("device loop disconnected");
            // Sets destroyEvent_ when this call is the one that ends the session, so the loop test
            // then stops; the end actions run on this thread.
            disconnected();
        } catch (...) {
            const std::string why = errorMessage(std::current_exception());
            // The first failure in a row is logged as an error, repeats only at debug level. The
            // waits go 1, 2, 4, 8, 16 and then 30 seconds until a step succeeds.
            if (retry_delay <= 1.0)
                logger().error("Error device loop " + text() + ": " + why);
            else
                logger().debug("Error device loop " + text() + " (retry in " + oneDecimal(retry_delay) + "s): " + why);
            // destroyEvent_ is tested again only after this wait, so the end of the loop may lag
            // behind disconnected() by as much.
            env_.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(retry_delay)));
            retry_delay = std::min(retry_delay * 2, 30.0);
        }
    }
    logger().info("Device " + serial_ + " loop stopped");
}

void Device::Device_loop_step() {
    const auto specval = connection_->read_spectrum();
    const auto vib = connection_->isInVibrationsMode();
    // No answer about the mode counts as sound mode; the flag selects both the value query here
    // and the measurement type below.
    const bool vibration = vib.value_or(false);
    const auto val = vibration ? connection_->readVibrations() : connection_->getValues();
    const auto averagedval = connection_->getAveragedValues();
    const auto general = connection_->getGeneralValues();
    // Ends the cycle as a normal one: the loop resets its retry delay and keeps its schedule,
    // while the values already read are dropped.
    if (!general) {
        logger().debug("Device " + serial_ + ": getGeneralValues returned None, skipping cycle");
        return;
    }
    const auto spectype = fieldAfter(*general, 'M');
    // A missing field throws out to the loop and triggers its retry delay, unlike a parse failure
    // below, which is logged here and ends the cycle normally.
    if (!spectype) throw std::runtime_error("the answer to #1; has no M field: " + *general);
    const auto status = fieldAfter(*general, 'S');
    if (!status) throw std::runtime_error("the answer to #1; has no S field: " + *general);
    const auto rt = connection_->get_rolling_times();

    Measurement::Args args;
    args.values = val.value_or("");
    args.deviceInfo = *info_;
    args.general = *general;
    args.averaged = averagedval.value_or("");
    args.spectrumval = spectrumNumbers(specval);
    args.spectrumtype = *spectype;
    args.status = *status;
    args.disconnected = false;
    if (rt) args.rollingtimes.assign(rt->begin(), rt->end());
    args.measurementType = vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND;
    try {
        Measurement m(std::move(args));
        // Parsing happens before the object is shared as const and before endMutex_ is taken, so a
        // long parse does not hold up disconnected().
        m.parse();
        auto measurement = std::make_shared<const Measurement>(std::move(m));
        // A cycle that ends after the session has ended queues nothing: the disconnected
        // marker stays the meter's latest value.
        std::lock_guard lock(endMutex_);
        if (destroyEvent_.load()) return;
        env_.store->Queue.put(std::move(measurement));
    } catch (const std::exception& e) {
        logger().warning("Parse fail");
        logger().error(e.what());
    }
}

}  // namespace tavrix
