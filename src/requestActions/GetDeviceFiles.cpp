#include "requestActions/GetDeviceFiles.h"

#include <future>
#include <utility>
#include <vector>

#include "UserInterface/requests/Request.h"
#include "files/FileFilter.h"
#include "files/FolderParser.h"
#include "files/FolderReads.h"
#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"
#include "requestActions/MeterFiles.h"
#include "sessions/Device.h"

namespace tavrix {

GetDeviceFiles::GetDeviceFiles(StepCalculator dsc, LiveSources sources, std::chrono::milliseconds deadline)
    : LiveAction("GetDeviceFiles", "getFileList", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc),
                 sources),
      deadline_(deadline) {}

void GetDeviceFiles::execute(Request& request, const ActionExtras&) {
    Json result = Json::array();
    const Json mode = param(request, "mode", "flat");
    // Built before any meter is touched: a parameter it cannot read ends the request.
    const FileFilter filter(param(request, "types", Json::array()), param(request, "startDate", "1000-1-1 0:0:0"),
                            param(request, "endDate", "3000-1-1 0:0:0"));
    if (mode != "flat" && mode != "tree") {
        for (const auto& entry : parse_devices(param(request, "devices")))
            if (std::dynamic_pointer_cast<Device>(entry)) request.errors.push_back("mode invalid");
        request.get_response()["Response"] = std::move(result);
        return;
    }
    auto render = [&](const FolderTree& tree) {
        return mode == "flat" ? FolderParser::_parseFolderFlat("/", tree, filter)
                              : FolderParser::_FolderTreeAsJson(tree, filter);
    };
    std::vector<std::pair<std::shared_ptr<Device>, std::shared_future<FolderReads::Listing>>> reads;
    for (const auto& entry : parse_devices(param(request, "devices"))) {
        auto meter = std::dynamic_pointer_cast<Device>(entry);
        if (!meter) continue;
        noteUse(meter->serial());
        reads.emplace_back(meter, FolderReads::instance().ask(meter->connection(), [](connectionHelper& c) {
            return meterFiles::workingFolderAddress(c);
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + deadline_;
    for (auto& [meter, read] : reads) {
        const std::string serial = meter->serial();
        Json item = Json::object();
        item["serial"] = serial;
        item["type"] = meter->info().name;
        auto lastKnown = [&](const std::string& why) {
            // What is known of it: its last complete listing, if any; which files it records
            // now is not known.
            const auto last = FolderParser::cachedTree(serial);
            item["files"] = last ? render(*last) : render(FolderTree{});
            item["recording"] = nullptr;
            item["stale"] = true;
            logger().warning(serial + " file list " + why + ", answered with its last complete listing");
        };
        try {
            if (read.wait_until(deadline) == std::future_status::ready) {
                const FolderReads::Listing& listing = read.get();
                item["files"] = render(*listing.tree);
                // The files the meter records now, as their paths are listed; null when its
                // answers did not tell (a deletion then keeps every file).
                item["recording"] = listing.recording ? Json(*listing.recording) : Json(nullptr);
            } else {
                lastKnown("not read within " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline_).count()) + " s");
            }
        } catch (const Disconnected&) {
            // The meter is gone: there is nothing to list.
            request.errors.push_back(serial + " failed to get file list");
            logger().warning(serial + " failed to get file list with error the meter was disconnected");
            continue;
        } catch (const std::exception& e) {
            // One meter's failed read fails no answer about the others.
            lastKnown(std::string("read failed with error ") + e.what());
        }
        result.push_back(std::move(item));
    }
    request.get_response()["Response"] = std::move(result);
}

}  // namespace tavrix
