/*
 * Puts together everything a web server test needs and keeps it alive for as long as the server
 * runs. The constructor fills sources and options with fixed answers and with pointers and
 * callbacks into the rig's own members; a test changes what it needs there, then calls start(),
 * which builds the server from them, runs it and reads back its port. Tests steer the rest through
 * shared state: now is the clock of the tokens, pauses collects requested waits, and out receives
 * the console text. Options changed after start() are not passed on by the rig.
 */
#pragma once
// A web interface server of a test's own: its data folder, settings and token table, the
// shipped assets, a stand-in request port, and the console lines it printed.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "UserInterface/requests/TokenManager.h"
#include "support/WebTestPeers.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "service/web/WebInterfaceServer.h"
#include "support/ServiceProcess.h"
#include "support/TestFolder.h"

namespace tavrix::test {

struct WebRig {
    // Several callbacks capture this, so the rig has to stay where it was built; its unique_ptr
    // member already rules out copying.
    WebRig() {
        options.assetsFolder = std::string(TAVRIX_SOURCE_DIR) + "/assets";
        options.dataFolder = data.path();
        options.certPath = data / "certificates/cert.pem";
        options.keyPath = data / "certificates/key.pem";
        options.startPort = 0;
        options.listenAddress = "127.0.0.1";
        options.gatewaySerial = "";
        options.settings = &settings;
        options.tokens = &tokens;
        options.localAddress = [] { return std::string("127.0.0.1"); };
        // A requested pause is noted and returns at once, so a test can check the waits without
        // spending the time.
        options.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        options.out = &out;
        options.publicAddressTimeout = std::chrono::milliseconds(1500);
        // The what-is-my-IP look-up goes to a closed port unless a test says otherwise.
        setApp("publicIpUrl", "http://127.0.0.1:" + std::to_string(closedPort) + "/");
        sources.requestPort = [this] { return upstream.port(); };
        sources.websocketPort = [] { return std::optional<int>(); };
        sources.meters = [] { return std::vector<std::shared_ptr<Device>>(); };
        sources.validateLogDownload = [](const std::string&, const std::string&) {
            return std::pair<bool, std::string>(true, "");
        };
    }
    // The server ends while the settings, tokens and stream its options point at still exist.
    ~WebRig() { server.reset(); }

    void setApp(const std::string& key, const Json& value) {
        settings.edit([&](Json& tree) { tree["app"][key] = value; });
    }

    // Builds and runs the server; the port it serves.
    int start(bool initialized = true) {
        server = std::make_unique<WebInterfaceServer>(sources, options);
        address = server->run();
        // With false the server stays in the state before its manager is ready, so a test can look
        // at that state and call set_manager_initialized() itself.
        if (initialized) server->set_manager_initialized();
        port = *server->port();
        return port;
    }

    std::string console() const { return out.str(); }

    TestFolder data;
    // Built from paths inside data, so data has to be declared before it.
    Config settings{Config::Files{data / "config.json", data / "websocketConfig.json", data / "mqttConfig.json"},
                    makeDefaultConfig(data.path()), logger()};
    double now = 1'700'000'000.0;
    // The clock is read through the rig at each call, so assigning to now moves the time of tokens
    // already issued.
    TokenManager tokens{[this] { return now; }};
    ScriptedUpstream upstream;
    int closedPort = freeTcpPort();
    WebInterfaceSources sources;
    WebInterfaceOptions options;
    std::ostringstream out;
    std::vector<std::chrono::milliseconds> pauses;
    std::unique_ptr<WebInterfaceServer> server;
    std::string address;
    int port = 0;
};

}  // namespace tavrix::test
