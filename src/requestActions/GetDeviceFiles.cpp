#include "requestActions/GetDeviceFiles.h"

#include "UserInterface/Request.h"
#include "files/FileFilter.h"
#include "files/FolderParser.h"
#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"
#include "requestActions/MeterFiles.h"
#include "sessions/Device.h"

namespace tavrix {

GetDeviceFiles::GetDeviceFiles(StepCalculator dsc, LiveSources sources)
    : LiveAction("GetDeviceFiles", "getFileList", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc),
                 sources) {}

void GetDeviceFiles::execute(Request& request, const ActionExtras&) {
    Json result = Json::array();
    const Json mode = param(request, "mode", "flat");
    // Built before any meter is touched: a parameter it cannot read ends the request.
    const FileFilter filter(param(request, "types", Json::array()), param(request, "startDate", "1000-1-1 0:0:0"),
                            param(request, "endDate", "3000-1-1 0:0:0"));
    for (const auto& entry : parse_devices(param(request, "devices"))) {
        auto meter = std::dynamic_pointer_cast<Device>(entry);
        if (!meter) continue;
        const std::string serial = meter->serial();
        try {
            noteUse(serial);
            auto& connection = *meter->connection();
            FolderParser parser(meterFiles::workingFolderAddress(connection), connection);
            Json files;
            if (mode == "flat") {
                files = parser.FolderFlatAsJson(filter);
            } else if (mode == "tree") {
                files = parser.FolderTreeAsJson(filter);
            } else {
                request.errors.push_back("mode invalid");
                continue;
            }
            Json item = Json::object();
            item["serial"] = serial;
            item["type"] = meter->info().name;
            item["files"] = std::move(files);
            // The files the meter records now, as their paths are listed; null when its answers
            // did not tell (a deletion then keeps every file).
            const auto recording = connection.recordingPaths();
            item["recording"] = recording ? Json(*recording) : Json(nullptr);
            result.push_back(std::move(item));
        } catch (const Disconnected&) {
            request.errors.push_back(serial + " failed to get file list");
            logger().warning(serial + " failed to get file list with error the meter was disconnected");
        } catch (const std::exception& e) {
            request.errors.push_back(serial + " failed to get file list");
            logger().warning(serial + " failed to get file list with error " + e.what());
        }
    }
    request.get_response()["Response"] = std::move(result);
}

}  // namespace tavrix
