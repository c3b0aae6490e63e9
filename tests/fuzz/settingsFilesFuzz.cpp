// The settings files as the service reads them at start: "config.json", "websocketConfig.json"
// and "mqttConfig.json" hold the input's three pieces and are loaded over the built-in
// defaults. Whatever they hold, the settings are read, a file that cannot be used leaves the
// defaults, and settings that are saved load back the same. The stored MQTT settings are read
// as a connect reads them, with the host left empty so that nothing is dialled: the connect is
// refused with a reason.
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "FuzzInput.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/JsonFile.h"
#include "foundation/LoggerClass.h"
#include "network/MqttPublisher.h"

namespace {

using namespace tavrix;
namespace fs = std::filesystem;

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    const fs::path folder = fuzz::freshFolder("settings");
    const Config::Files files{folder / "config.json", folder / "websocketConfig.json", folder / "mqttConfig.json"};
    writeFile(files.config, input.piece());
    writeFile(files.websocket, input.piece());
    writeFile(files.mqtt, input.piece());
    static const Json defaults = makeDefaultConfig(basePath());

    Config settings(files, defaults, logger());
    const Json tree = settings.getAll();
    FUZZ_CHECK(tree.is_object() && tree.at("app").is_object() && tree.at("ui").is_object());
    for (const auto& [key, value] : defaults.at("app").items()) (void)settings.get(key);
    {
        Json mqtt = settings.get("mqtt");
        if (mqtt.is_object()) mqtt["host"] = "";
        MqttPublisher publisher([&] { return mqtt; }, MqttPublisher::Files{folder / "mqttPassword", folder / "ca.crt",
                                                                          folder / "client.crt", folder / "client.key"});
        try {
            publisher.connect();
            FUZZ_CHECK(!"a connect without a host");
        } catch (const std::exception&) {
        }
    }
    const Json websocket = settings.getWebsocket();
    const Json mqtt = settings.getMqtt();
    FUZZ_CHECK(websocket.is_object() && mqtt.is_object());

    try {
        settings.save_config();
        settings.saveWebsocket();
        settings.saveMqtt();
    } catch (const SettingsTooLarge&) {
        return 0;  // refused before anything is written
    }
    Config again(files, defaults, logger());
    FUZZ_CHECK(again.getAll() == tree);
    FUZZ_CHECK(again.getWebsocket() == websocket);
    FUZZ_CHECK(again.getMqtt() == mqtt);
    return 0;
}
