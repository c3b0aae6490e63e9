// The service's whole request table over one meter whose answers are played from the input. The
// input's first byte chooses the caller (this machine, the access point's network or another
// host; with a valid token or none; over the WebSocket or not), the second the request by its
// place in the table (or, past its end, the next piece as the name), the next piece is the
// "Params" JSON, and the rest are the meter's answers, after it gave its serial. Whatever comes,
// the request is answered with one line of JSON text that parses back, and the meter's link is
// free afterwards.
#include <chrono>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "Measurement/LastValueContainer.h"
#include "PlayedLink.h"
#include "ShippedSubtypes.h"
#include "UserInterface/ClientJson.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "UserInterface/TokenManager.h"
#include "foundation/EventManager.h"
#include "links/Disconnected.h"
#include "requestActions/BuiltinActions.h"
#include "sessions/ConnectedDevices.h"
#include "sessions/Device.h"

namespace {

using namespace tavrix;
using namespace std::chrono_literals;

const char* const types[] = {"677", "683", "612", "679"};
const char* const callers[] = {"127.0.0.1", "192.168.5.20", "10.1.2.3"};

struct Table {
    TokenManager tokens{[] { return 1.7e9; }};
    std::ostream nowhere{nullptr};
    std::shared_ptr<EventManager> events = std::make_shared<EventManager>(nowhere);
    InterpretInterface interpreter{builtinTable(events), tokens};
    std::string token = tokens.generate_token();
};

Table& table() {
    static Table* the = [] {
        fuzz::useOwnDataFolder();
        // The service's store, made first so that it replays its (empty) hour at once.
        LastValueContainer::Options options;
        options.replayDelay = 0ms;
        LastValueContainer::instance(options);
        return new Table();
    }();
    return *the;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::useShippedSubtypeMap();
    Table& t = table();
    fuzz::FuzzInput input(data, size);
    const unsigned char caller = input.byte();
    const unsigned char which = input.byte();
    const auto actions = t.interpreter.actions()->actions;
    const std::string name =
        which < actions.size() ? actions[which]->name : std::string(input.piece());
    const std::string_view paramsText = input.piece();
    Json params;
    try {
        params = parseClientJson(paramsText);
    } catch (const std::exception&) {
        params = std::string(paramsText);
    }

    // The meter gives its serial to both questions of its identification, then the input speaks.
    const std::string answers = std::string("#1,N12345;\x1e#1,N12345;\x1e") + std::string(input.rest());
    fuzz::FuzzInput played(reinterpret_cast<const std::uint8_t*>(answers.data()), answers.size());
    auto link = std::make_shared<fuzz::PlayedLink>(played);
    link->goneAtEnd = true;
    std::shared_ptr<Device> meter;
    DeviceEnvironment environment;  // the service's store and registry; waits take no time
    environment.cloudSetting = [] { return false; };
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    environment.now = [clock] { return *clock; };
    environment.sleep = [clock](std::chrono::nanoseconds d) {
        *clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    };
    try {
        meter = std::make_shared<Device>(link, types[(caller >> 5) % std::size(types)], "1", false, environment);
        ConnectedDevices::instance().add_device(meter);
    } catch (const Disconnected&) {
    }

    Json command{{"Request", name}, {"Params", params}};
    if (caller & 0x08) command["token"] = t.token;
    Request request(command, std::string(callers[caller % std::size(callers)]), (caller & 0x10) != 0);
    t.interpreter.interpret_Request(request);
    const std::string answer = request.get_response_to_send();
    FUZZ_CHECK(answer.find('\n') == std::string::npos);
    FUZZ_CHECK(answer.empty() || !Json::parse(answer, nullptr, false).is_discarded());
    FUZZ_CHECK(!link->held());

    if (meter) ConnectedDevices::instance().remove_device(meter);  // which ends the session
    return 0;
}
