#include "foundation/Foundation.h"

#include "foundation/BuildParams.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/FinishProgramManager.h"
#include "foundation/LoggerClass.h"

namespace tavrix {

void loadFoundation() {
    buildParams();             // prints to stdout: no logger yet
    constants();               // before the logger, which needs the data folder
    logger();                  // creates logs/ and writes "Logger initiallized."
    config();                  // settings, then the MQTT and WebSocket channel stores
    finishProgramManager();
}

}  // namespace tavrix
