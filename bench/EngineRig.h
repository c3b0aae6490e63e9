#pragma once
// The automatic-download engine of the copy benchmarks, over the file rig's meter: settings, a
// store and "database.db" of its own in `folder`, and the download off, so the sync thread
// waits at the gate while the copies measured run at the queued priority, which does not wait
// there.
#include <filesystem>
#include <memory>
#include <string>

#include "MeterRig.h"
#include "autoFileDownload/autoDownloader.h"
#include "files/AfdConfigController.h"
#include "files/DownloadStepCalculator.h"
#include "files/FolderParser.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"

namespace tavrix::bench {

struct EngineRig {
    // `fileBytes`: the size /BIG.KXL must have.
    EngineRig(Rig& r, const fs::path& folder, int step, long long fileBytes)
        : made(fs::create_directories(folder)),
          settings(Config::Files{folder / "config.json", folder / "websocketConfig.json", folder / "mqttConfig.json"},
                   makeDefaultConfig(folder), logger()),
          gate([] { return Json{{"enabled", false}}; }, 3600.0),
          engine(Json((folder / "store").string()), (folder / "database.db").string(),
                 std::make_shared<DownloadStep>(step), settings, autoDownloader::Options{{}, &gate, {}, {}}),
          serial(r.meter->serial()) {
        if (!engine.addDevice(serial, "SV 971", r.meter->connection())) {
            problem = "the meter was not registered";
            return;
        }
        for (const DeviceFile& f : FolderParser(r.workingFolder(), *r.meter->connection()).FolderFlat())
            if (f.name == "BIG.KXL") big = f;
        if (big.size != fileBytes) problem = "/BIG.KXL is missing or of another size";
    }

    bool made;
    Config settings;
    AfdConfigController gate;
    autoDownloader engine;
    std::string serial;
    DeviceFile big;                  // /BIG.KXL as listed
    const char* problem = nullptr;  // why the rig cannot be measured; none when it can
};

}  // namespace tavrix::bench
