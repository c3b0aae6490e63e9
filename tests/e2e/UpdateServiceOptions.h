#pragma once
// The service as the update tests start it: the loopback mirror as its update server (and the
// mirror's CA as its own), a per-user folder of the test's (the update folder lies inside),
// the test's fake system programs first on PATH, and a WebSocket port.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/ServiceProcess.h"
#include "support/UpdateServer.h"

namespace tavrix::e2e {

inline test::ServiceProcess::Options updateServiceOptions(const test::UpdateServer& server,
                                                          const std::filesystem::path& dataHome,
                                                          const std::filesystem::path& bin, int wsPort,
                                                          const std::string& baseUrl = "") {
    test::ServiceProcess::Options o;
    o.settings = {{"activeUI", false}, {"wsEnabled", true}, {"wsPort", wsPort}, {"echo", false}};
    const char* path = std::getenv("PATH");
    o.environment = {{"TAVRIX_UPDATE_SERVER_URL", baseUrl.empty() ? server.baseUrl() : baseUrl},
                     {"TAVRIX_UPDATE_CA_FILE", server.caFile().string()},
                     {"XDG_DATA_HOME", dataHome.string()},
                     {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
    return o;
}

}  // namespace tavrix::e2e
