#pragma once
// One meter session: the identified meter behind one link, its per-model protocol helper, its
// poll thread that reads the live results once a second into the measurement store, and its
// link to the cloud service. It starts once and ends once; a meter that comes back gets a new
// session.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Measurement/DeviceInfo.h"
#include "foundation/JsonText.h"
#include "links/ConnectionInterface.h"
#include "links/LogEnabler.h"
#include "links/LoggingConnection.h"
#include "links/disConnectable.h"
#include "protocol/connectionHelper.h"
#include "sessions/CloudLink.h"

namespace tavrix {

class ConnectedDevices;
class LastValueContainer;

// What a session uses of the process. Each part left empty is the service's own; tests put
// their own store, registry, setting, clock and waits in.
struct DeviceEnvironment {
    LastValueContainer* store = nullptr;  // the measurement store
    ConnectedDevices* registry = nullptr;  // the registry the session leaves when it ends
    std::function<bool()> cloudSetting;    // the setting "kelvora"
    CloudLinkMaker makeCloudLink;          // the maker installed with setCloudLinkMaker
    // The monotonic clock of the poll schedule.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Every wait of the session and of the type getters.
    std::function<void(std::chrono::nanoseconds)> sleep;
    // The waits and clock of the session's protocol helpers (both parts or neither).
    HelperTiming helperTiming;

    // The same with every empty part filled in.
    DeviceEnvironment resolved() const;
};

class Device : public disConnectable, public std::enable_shared_from_this<Device> {
public:
    using Environment = DeviceEnvironment;

    // The models that are refused a cloud link.
    static const std::vector<std::string> notConnectable;
    // A dial-in link on which every exchange failed for this long ends the session.
    static constexpr std::chrono::seconds silenceLimit{30};
    // The longest one exchange with the meter may last (a listing block, a setup, a file piece),
    // however slowly its bytes come; the largest setup takes 74 s at the setup read's own pace.
    static constexpr std::chrono::seconds exchangeLimit{90};

    // Identifies the meter: asks its serial until it gives one (waiting 1 s after every
    // unsuccessful question) and builds its per-model helper. Disconnected when the meter goes
    // meanwhile. The session is neither registered nor started.
    explicit Device(std::shared_ptr<ConnectionInterface> connectionInterface, std::string type = "",
                    std::string subType = "1", bool connectKelvora = false, Environment environment = {});
    ~Device() override = default;

    // Once only: opens the cloud link where the setting and the flag allow it, switches the
    // meter's measuring on and starts the poll thread. The session must be owned by a
    // shared_ptr. Later calls only log.
    void startLoop();
    void connectKelvora();
    void disconnectKelvora();
    // Once only, from any thread: marks the meter's latest value disconnected, ends the poll
    // loop after its current pass, closes the cloud link and leaves the registry.
    void disconnected() override;
    // Runs `action` once when the session ends, after it has left the registry; at once, on
    // this thread, when it has ended already. A failure of the action is logged.
    void whenEnded(std::function<void()> action);

    // Whether the setup's type code (bytes 64 and 65, little-endian) names this meter's type.
    // std::out_of_range for a setup shorter than 66 bytes.
    bool checkSetupCompatibility(std::string_view setupBytes) const;
    // Stops the measurement, waits 2 s and writes the setup; false for an incompatible setup,
    // which sends nothing; no value when the write could not be made.
    std::optional<bool> writeSetup(std::string_view setupBytes, bool overWrite);
    // The status map of the status request. Disconnected when the meter is gone; an answer
    // that cannot be read makes it fail.
    Json get_device_status();
    // The status read on a thread of its own, so that a slow link holds up only those who wait
    // for it. While one read runs, later calls get that same read: a meter never has more
    // than one outstanding.
    std::shared_future<Json> askStatus();
    // What the session knows of the meter without talking to it, in the status map's shape:
    // the last status read in full, or else the facts kept from earlier reads with null for
    // the rest.
    Json knownStatus() const;

    // The poll thread's body and one poll cycle.
    void Device_Default_Loop();
    void Device_loop_step();

    // Sessions are equal when their serials are.
    bool operator==(const Device& other) const { return serial_ == other.serial_; }
    bool equalsSerial(std::string_view serial) const { return serial_ == serial; }
    // The serial read as a decimal whole number (blanks around it and a sign allowed) equals
    // the JSON integer; std::invalid_argument when the serial is no such number.
    bool equalsNumber(const Json& number) const;
    // Equality with an item of a request's device list: a text, a whole number, or never.
    bool matches(const Json& item) const;
    // "type: <type> serial: <serial>".
    std::string text() const;

    const std::shared_ptr<connectionHelper>& connection() const { return connection_; }
    const std::shared_ptr<LoggingConnection>& connectionInterface() const { return connectionInterface_; }
    const std::string& serial() const { return serial_; }
    const std::string& type() const { return type_; }
    const std::string& subtype() const { return subtype_; }
    const DeviceInfo& info() const { return *info_; }
    std::shared_ptr<CloudLink> kelvoraConnection() const;
    bool loopStarted() const { return loopStarted_.load(); }
    // Set by disconnected(); the poll loop ends at its next test.
    bool destroyEvent() const { return destroyEvent_.load(); }
    // Waits until the poll thread has ended; true when it has (or never started).
    bool waitLoopStopped(std::chrono::milliseconds timeout) const;

private:
    bool cloudSettingOn() const;
    // The link's kind as the status shows it; "" when it cannot be told.
    Json connectionTypeValue() const;
    void runEndAction(const std::function<void()>& action) const;
    void runLoopThread();

    Environment env_;
    std::shared_ptr<connectionHelper> connection_;
    std::shared_ptr<LoggingConnection> connectionInterface_;
    std::string serial_;
    std::string type_;
    std::string subtype_;
    std::optional<DeviceInfo> info_;
    LogEnablerPtr logSwitch_;

    mutable std::mutex statusMutex_;  // the facts a status read keeps
    long long memorySize_ = 0;
    std::string firmware_;
    std::string deviceName_;
    std::optional<Json> lastStatus_;
    std::set<std::string> unreadableLogged_;  // kinds of value already logged as unreadable

    std::mutex askMutex_;
    std::shared_future<Json> statusAsk_;  // the latest status read; guarded by askMutex_

    mutable std::mutex cloudMutex_;
    std::shared_ptr<CloudLink> kelvoraConnection_;
    bool shouldConnectKelvora_;

    std::atomic<bool> loopStarted_{false};
    std::atomic<bool> destroyEvent_{false};
    // Orders the poll cycle's queueing against the end of the session, so no measurement
    // lands behind the disconnected marker.
    std::mutex endMutex_;
    // What runs when the session ends; guarded by endMutex_.
    std::vector<std::function<void()>> endActions_;
    bool ended_ = false;

    mutable std::mutex loopMutex_;
    mutable std::condition_variable loopCv_;
    bool loopRunning_ = false;
};

}  // namespace tavrix
