// The service's whole request table over one registered meter whose answers are played from the
// input. The input's first byte chooses the caller (this machine, the access point's network or
// another host; with a valid token or none; over the WebSocket or not; whether a file answer's
// reader leaves after the first chunk), the second the request by its place in the table (or,
// past its end, the next piece as the name), the next piece is the "Params" JSON, and the rest
// are the meter's answers, after it gave its serial. Whatever comes, the request is answered with
// one line of JSON text that parses back or with a file answer that ends in time, and the
// meter's link is free afterwards.
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "PlayedMeter.h"
#include "ShippedSubtypes.h"
#include "UserInterface/Request.h"
#include "autoFileDownload/autoDownloader.h"
#include "files/DownloadStepCalculator.h"

namespace {

using namespace tavrix;

const char* const types[] = {"677", "683", "612", "679"};
const char* const callers[] = {"127.0.0.1", "192.168.5.20", "10.1.2.3"};

// The automatic download's engine on a store of the process, as the service builds it: the
// actions on the local store find it, and downloads go through its downloader.
void useStoreEngine() {
    static const auto engine = [] {
        const auto folder = fuzz::freshFolder("afd");
        return makeAutoDownloader(Json((folder / "files").string()), (folder / "database.db").string(),
                                  std::make_shared<DownloadStepCalculator>(32768, [] { return 1.7e9; }));
    }();
    FUZZ_CHECK(engine != nullptr);
}

// A store folder that a settings request names stays inside the harness's own folder: the
// automatic download writes its copies there, and this process writes nowhere else on the
// machine. Other values go as the input has them.
void keepStoreFolderInside(Json& value) {
    if (value.is_array()) {
        for (Json& item : value) keepStoreFolderInside(item);
        return;
    }
    if (!value.is_object()) return;
    for (auto& [key, member] : value.items()) {
        if (key == "path" && member.is_string()) {
            std::string inside = member.get<std::string>();
            for (auto at = inside.find(".."); at != std::string::npos; at = inside.find("..", at)) inside.replace(at, 2, "_");
            member = (basePath() / "store").string() + "/" + inside;
        } else {
            keepStoreFolderInside(member);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::useShippedSubtypeMap();
    useStoreEngine();
    fuzz::RequestTable& t = fuzz::requestTable();
    fuzz::FuzzInput input(data, size);
    const unsigned char caller = input.byte();
    const unsigned char which = input.byte();
    const auto actions = t.interpreter.actions()->actions;
    const std::string name =
        which < actions.size() ? actions[which]->name : std::string(input.piece());
    Json params = fuzz::paramsOf(input.piece());
    if (const auto action = t.interpreter.find(name); action && (action->name == "setAfdConfig" || action->name == "setConfig"))
        keepStoreFolderInside(params);

    // The meter gives its serial to both questions of its identification, then the input speaks.
    fuzz::PlayedMeter played(input.rest(), types[(caller >> 5) % std::size(types)]);

    Json command{{"Request", name}, {"Params", params}};
    if (caller & 0x08) command["token"] = t.token;
    // Shared, as the front ends hold it: a file answer goes on after the action returned.
    auto request = std::make_shared<Request>(command, std::string(callers[caller % std::size(callers)]),
                                             (caller & 0x10) != 0);
    t.interpreter.interpret_Request(*request);
    fuzz::checkAnswer(*request, (caller & 0x04) != 0);
    FUZZ_CHECK(!played.link->held());
    return 0;
}
