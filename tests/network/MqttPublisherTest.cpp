#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestFolder.h"
#include "network/MqttPublisher.h"

namespace tavrix {
namespace {

// A port that config.json holds (edited by hand or left by an older version) is held to the
// range the requests that set it accept: refused with their text before any connection.
TEST(MqttPublisher, StoredPortOutOfRangeIsRefusedOnLoad) {
    test::TestFolder folder;
    const MqttPublisher::Files files{folder / "mqttPassword", folder / "ca.crt", folder / "client.crt",
                                     folder / "client.key"};
    const std::vector<Json> ports{1e20, -1e20, 70000.5, 65536, 0, -1, "99999999999", "1883x", Json::array()};
    for (const auto& port : ports) {
        SCOPED_TRACE(port.dump());
        MqttPublisher publisher([&] { return Json{{"host", "127.0.0.1"}, {"port", port}}; }, files);
        publisher.ackWait = std::chrono::milliseconds(200);
        try {
            publisher.connect();
            ADD_FAILURE() << "connected";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid MQTT broker port: must be an integer between 1 and 65535");
        }
        publisher.close();
    }
}

}  // namespace
}  // namespace tavrix
