// The MQTT settings a client sends ("setMqttConfig" parameters), checked and stored as the action
// stores them, in a settings folder of the harness. A refused request writes nothing: neither
// the settings nor the password or TLS files change; an accepted one leaves the "mqtt" setting
// an object that holds what was given.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>

#include "FuzzInput.h"
#include "UserInterface/requests/ClientJson.h"
#include "UserInterface/requests/Request.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/EventManager.h"
#include "foundation/LoggerClass.h"
#include "requestActions/setMqttConfig.h"

namespace {

using namespace tavrix;
namespace fs = std::filesystem;

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "<none>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    Json params;
    try {
        params = parseClientJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    const fs::path folder = fuzz::freshFolder("mqtt");
    const Config::Files files{folder / "config.json", folder / "websocketConfig.json", folder / "mqttConfig.json"};
    const setMqttConfigAction::Files secrets{folder / "password", folder / "ca.crt", folder / "cert.crt",
                                             folder / "key.pem"};
    static const Json defaults = makeDefaultConfig(basePath());
    static std::ostream nowhere(nullptr);
    static auto events = std::make_shared<EventManager>(nowhere);
    Config settings(files, defaults, logger());
    const fs::path watched[] = {files.config, secrets.password, secrets.caCert, secrets.certFile, secrets.keyFile};
    std::vector<std::string> before;
    for (const auto& file : watched) before.push_back(contentOf(file));

    setMqttConfigAction action(events, settings, secrets);
    Request request(Json{{"Request", "setMqttConfig"}, {"Params", params}}, std::string("127.0.0.1"));
    action.execute(request, {});
    if (!request.errors.empty()) {
        for (std::size_t i = 0; i < std::size(watched); ++i) FUZZ_CHECK(contentOf(watched[i]) == before[i]);
        return 0;
    }
    const Json stored = settings.get("mqtt");
    FUZZ_CHECK(stored.is_object());
    if (params.is_object())
        for (const char* key : {"enabled", "username", "port", "host", "ssl"})
            if (params.contains(key) && !params[key].is_null()) FUZZ_CHECK(stored.value(key, Json()) == params[key]);
    (void)toJsonText(settings.getAll());
    return 0;
}
