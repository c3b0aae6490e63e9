// The service's whole request table over one meter whose answers are played from the input. The
// input's first byte chooses the caller (this machine, the access point's network or another
// host; with a valid token or none; over the WebSocket or not), the second the request by its
// place in the table (or, past its end, the next piece as the name), the next piece is the
// "Params" JSON, and the rest are the meter's answers, after it gave its serial. Whatever comes,
// the request is answered with one line of JSON text that parses back, and the meter's link is
// free afterwards.
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "PlayedMeter.h"
#include "ShippedSubtypes.h"
#include "UserInterface/Request.h"

namespace {

using namespace tavrix;

const char* const types[] = {"677", "683", "612", "679"};
const char* const callers[] = {"127.0.0.1", "192.168.5.20", "10.1.2.3"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::useShippedSubtypeMap();
    fuzz::RequestTable& t = fuzz::requestTable();
    fuzz::FuzzInput input(data, size);
    const unsigned char caller = input.byte();
    const unsigned char which = input.byte();
    const auto actions = t.interpreter.actions()->actions;
    const std::string name =
        which < actions.size() ? actions[which]->name : std::string(input.piece());
    const Json params = fuzz::paramsOf(input.piece());

    // The meter gives its serial to both questions of its identification, then the input speaks.
    fuzz::PlayedMeter played(input.rest(), types[(caller >> 5) % std::size(types)]);

    Json command{{"Request", name}, {"Params", params}};
    if (caller & 0x08) command["token"] = t.token;
    Request request(command, std::string(callers[caller % std::size(callers)]), (caller & 0x10) != 0);
    t.interpreter.interpret_Request(request);
    const std::string answer = request.get_response_to_send();
    FUZZ_CHECK(answer.find('\n') == std::string::npos);
    FUZZ_CHECK(answer.empty() || !Json::parse(answer, nullptr, false).is_discarded());
    FUZZ_CHECK(!played.link->held());
    return 0;
}
