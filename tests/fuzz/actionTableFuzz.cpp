// The service's whole request table over one registered meter whose answers are played from the
// input. The input's first byte chooses the caller (this machine, the access point's network or
// another host; with a valid token or none; over the WebSocket or not; whether a file answer's
// reader leaves after the first chunk), the second the request by its place in the table (or,
// past its end, the next piece as the name), the next piece is the "Params" JSON ("@STORED@" in
// it names the store's one copy of the meter's file), and the rest are the meter's answers, after
// it gave its serial. Whatever comes, the request is answered with one line of JSON text that
// parses back or with a file answer that ends in time, and the meter's link is free afterwards.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "PlayedMeter.h"
#include "ShippedSubtypes.h"
#include "UserInterface/requests/Request.h"
#include "autoFileDownload/autoDownloader.h"
#include "autoFileDownload/StoreCatalogue.h"
#include "files/DownloadStepCalculator.h"
#include "files/FolderParser.h"
#include "protocol/connectionHelper.h"

namespace {

using namespace tavrix;

const char* const types[] = {"677", "683", "612", "679"};
const char* const callers[] = {"127.0.0.1", "192.168.5.20", "10.1.2.3"};

// The automatic download's engine on a store of the process, as the service builds it: the
// actions on the local store find it, and downloads go through its downloader. Meter file
// deletion looks files up in the service's folder cache.
autoDownloader& storeEngine() {
    static const auto engine = [] {
        connectionHelper::setFolderListing(std::make_shared<FolderListing>());
        const auto folder = fuzz::freshFolder("afd");
        return makeAutoDownloader(Json((folder / "files").string()), (folder / "database.db").string(),
                                  std::make_shared<DownloadStepCalculator>(32768, [] { return 1.7e9; }));
    }();
    auto* made = dynamic_cast<autoDownloader*>(engine.get());
    FUZZ_CHECK(made != nullptr);
    return *made;
}

// One complete copy of the meter's "/MEAS0001.KXL" in the store, made again once an input
// deleted it: the store's own requests find a copy as well as none. Returns its store path.
std::string keepOneStoredCopy(autoDownloader& engine) {
    // Each copy made has a store path of its own: a deleted copy's row keeps its path.
    static int made = 0;
    static std::filesystem::path copy;
    const auto lease = engine.store().catalogue();
    StoreCatalogue& catalogue = *lease;
    if (made > 0 && catalogue.holdsCopy("12345", "/MEAS0001.KXL")) return copy.string();
    copy = basePath() / "afd" / "files" / "12345" / ("MEAS0001.KXL_2026-12-19-15-05-24_" + std::to_string(++made));
    std::filesystem::create_directories(copy.parent_path());
    std::ofstream(copy, std::ios::binary) << std::string(304, 'a');
    File row;
    row.onDevicePath = "/MEAS0001.KXL";
    row.date_created = "2026-12-19 15:05:24";  // as the seeds' meter lists it
    row.device_serial = "12345";
    row.deviceType = "677";
    row.afdPath = copy.string();
    row.onDeviceSize = 304;
    row.status = statusText(FileStatus::Downloaded);
    row.fileAddressOnDevice = 16;
    const auto write = catalogue.write();
    catalogue.insert(row);
    write->commit();
    return copy.string();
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
    autoDownloader& engine = storeEngine();
    const std::string storedCopy = keepOneStoredCopy(engine);
    fuzz::RequestTable& t = fuzz::requestTable();
    fuzz::FuzzInput input(data, size);
    const unsigned char caller = input.byte();
    const unsigned char which = input.byte();
    const auto actions = t.interpreter.actions()->actions;
    const std::string name =
        which < actions.size() ? actions[which]->name : std::string(input.piece());
    // "@STORED@" in the parameters names the stored copy by its store path, which the process
    // chose: a request can name a copy that is there.
    std::string paramsText(input.piece());
    for (auto at = paramsText.find("@STORED@"); at != std::string::npos;
         at = paramsText.find("@STORED@", at + storedCopy.size()))
        paramsText.replace(at, 8, storedCopy);
    Json params = fuzz::paramsOf(paramsText);
    if (const auto action = t.interpreter.find(name); action && (action->name == "setAfdConfig" || action->name == "setConfig"))
        keepStoreFolderInside(params);

    // The meter gives its serial to both questions of its identification, then the input speaks.
    fuzz::PlayedMeter played(input.rest(), types[(caller >> 5) % std::size(types)]);

    Json command{{"Request", name}, {"Params", params}};
    if (caller & 0x08) command["token"] = t.validToken();
    // Shared, as the front ends hold it: a file answer goes on after the action returned.
    auto request = std::make_shared<Request>(command, std::string(callers[caller % std::size(callers)]),
                                             (caller & 0x10) != 0);
    t.interpreter.interpret_Request(*request);
    fuzz::checkAnswer(*request, (caller & 0x04) != 0);
    // A copy queued for the store ("syncToTavrix") runs on in a thread of the engine's: it ends
    // with this input's meter, not with the next input's of the same serial.
    engine.joinTransfers();
    FUZZ_CHECK(!played.link->held());
    return 0;
}
