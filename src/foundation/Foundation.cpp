#include "foundation/Foundation.h"

#include <filesystem>
#include <set>

#include "foundation/AtomicFile.h"
#include "foundation/BuildParams.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/FinishProgramManager.h"
#include "foundation/LoggerClass.h"

namespace fs = std::filesystem;

namespace tavrix {

void removeAtomicWriteLeftovers() {
    const Constants& c = constants();
    std::set<fs::path> folders = {c.basePath, c.basePath / "logs"};
    for (const fs::path& file : {c.websocketPath, c.mqttPath, c.passwordPath, c.mqttpasswordPath})
        if (file.has_parent_path()) folders.insert(file.parent_path());
    for (const fs::path& folder : folders)
        for (const fs::path& file : AtomicFile::removeLeftovers(folder))
            logger().warning("Removed the temporary file of an unfinished write: " + file.string());
}

void loadFoundation() {
    buildParams();             // prints to stdout: no logger yet
    constants();               // before the logger, which needs the data folder
    logger();                  // creates logs/ and writes "Logger initiallized."
    removeAtomicWriteLeftovers();
    config();                  // settings, then the MQTT and WebSocket channel stores
    finishProgramManager();
}

}  // namespace tavrix
