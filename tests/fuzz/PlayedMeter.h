#pragma once
// The service's request table and one identified meter whose answers are played from a fuzz
// input, for harnesses that send requests to a meter.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "MeterOperations.h"
#include "Measurement/LastValueContainer.h"
#include "PlayedLink.h"
#include "UserInterface/requests/ClientJson.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/TokenManager.h"
#include "foundation/EventManager.h"
#include "links/Disconnected.h"
#include "requestActions/BuiltinActions.h"
#include "sessions/ConnectedDevices.h"
#include "sessions/Device.h"

namespace tavrix::fuzz {

// The service's store, made once per process before anything asks for it, so that it replays
// its (empty) hour at once.
inline void useServiceStore() {
    static const bool made = [] {
        useOwnDataFolder();
        LastValueContainer::Options options;
        options.replayDelay = std::chrono::milliseconds(0);
        LastValueContainer::instance(options);
        return true;
    }();
    (void)made;
}

// The built-in table, its meter actions on the meters registered with the service (the harness
// process makes no device manager).
inline InterpretInterface::TableBuilder registeredMetersTable(std::shared_ptr<EventManager> events) {
    return builtinTable(std::move(events), LiveSources{&ConnectedDevices::instance()});
}

// The service's token table, as "login" and "logout" use it: a token of the input's caller is
// one they issued or withdrew.
struct RequestTable {
    using Table = InterpretInterface::TableBuilder (*)(std::shared_ptr<EventManager>);
    explicit RequestTable(Table table = registeredMetersTable) : interpreter(table(events), tokens) {}

    // A valid token, issued again once an input withdrew it ("logout", a password change).
    const std::string& validToken() {
        if (!tokens.validate_token(token)) token = tokens.generate_token();
        return token;
    }

    TokenManager& tokens = TokenManager::instance();
    std::ostream nowhere{nullptr};
    std::shared_ptr<EventManager> events = std::make_shared<EventManager>(nowhere);
    InterpretInterface interpreter;
    std::string token = tokens.generate_token();
};

// The built-in table, made once per process.
inline RequestTable& requestTable() {
    static RequestTable* the = [] {
        useServiceStore();
        return new RequestTable();
    }();
    return *the;
}

// Reads the chunks of a file answer as the front end reads them, going after the first chunk
// when `leave`; returns once the transfer has ended. A transfer that does not end within 20 s,
// or a chunk over the answer queue's bound, is a finding.
inline void readFileAnswer(Request& request, bool leave) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::size_t index = 0;
    for (;;) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        const Request::FileChunk chunk = request.waitFileChunk(index, 100ms);
        if (chunk.ended) return;
        if (!chunk.bytes) continue;
        FUZZ_CHECK(chunk.bytes->size() <= Request::fileQueueBytes);
        ++index;
        if (leave && !request.fileAbandoned()) {
            request.abandonFile();
            index = static_cast<std::size_t>(-1);  // only the end is waited for now
        }
    }
}

// The answer to `request` once it is complete: a JSON answer is one line of JSON text, a file
// answer is read to its end (the reader leaving after the first chunk when `leave`).
inline void checkAnswer(Request& request, bool leave) {
    if (request.isFile()) {
        readFileAnswer(request, leave);
        return;
    }
    const std::string answer = request.get_response_to_send();
    FUZZ_CHECK(answer.find('\n') == std::string::npos);
    FUZZ_CHECK(answer.empty() || !Json::parse(answer, nullptr, false).is_discarded());
}

// A request's "Params" from the input: the JSON it holds, or the text itself when it holds none.
inline Json paramsOf(std::string_view text) {
    try {
        return parseClientJson(text);
    } catch (const std::exception&) {
        return std::string(text);
    }
}

// What a session of a played meter uses: the service's store and registry, no cloud link, and a
// clock that moves only by the session's own waits, which take no time; its protocol helpers
// wait on the played clock too.
inline DeviceEnvironment playedEnvironment() {
    DeviceEnvironment environment;
    environment.cloudSetting = [] { return false; };
    environment.helperTiming = playedTiming();
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    environment.now = [clock] { return *clock; };
    environment.sleep = [clock](std::chrono::nanoseconds d) {
        *clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    };
    return environment;
}

// A meter of `type` that gives its serial "12345" to both questions of its identification,
// then plays `answers`; it is gone once they are used up. Registered with the service while
// this lives; its session is not started, and its waits take no time.
class PlayedMeter {
public:
    PlayedMeter(std::string_view answers, const std::string& type)
        : answers_(std::string("#1,N12345;\x1e#1,N12345;\x1e") + std::string(answers)),
          played_(reinterpret_cast<const std::uint8_t*>(answers_.data()), answers_.size()),
          link(std::make_shared<PlayedLink>(played_)) {
        link->goneAtEnd = true;
        try {
            meter = std::make_shared<Device>(link, type, "1", false, playedEnvironment());
            ConnectedDevices::instance().add_device(meter);
        } catch (const Disconnected&) {
        }
    }
    ~PlayedMeter() {
        if (meter) ConnectedDevices::instance().remove_device(meter);  // which ends the session
    }
    PlayedMeter(const PlayedMeter&) = delete;
    PlayedMeter& operator=(const PlayedMeter&) = delete;

private:
    std::string answers_;
    FuzzInput played_;

public:
    std::shared_ptr<PlayedLink> link;
    std::shared_ptr<Device> meter;  // null when the meter went before it was identified
};

}  // namespace tavrix::fuzz
