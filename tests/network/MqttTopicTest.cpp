// Which topics the service lets a client store for publishing: those the broker takes.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <string>

#include "network/Mqtt.h"

namespace tavrix {
namespace {

std::string levels(int n) {
    std::string t = "a";
    for (int i = 1; i < n; ++i) t += "/a";
    return t;
}

std::string printable(const std::string& t) {
    if (t.size() > 40) return std::to_string(t.size()) + " bytes";
    std::string out;
    for (unsigned char c : t) {
        char b[8];
        std::snprintf(b, sizeof b, c < 0x20 || c >= 0x7f ? "\\x%02x" : "%c", c);
        out += b;
    }
    return out;
}

TEST(MqttTopic, OnlyTopicsTheBrokerTakesArePublishable) {
    struct Case {
        std::string topic;
        bool publishable;
    };
    const Case cases[] = {
        {"a", true},
        {"plant/a", true},
        {"/leading/and/trailing/", true},
        {"\xC3\xA9t\xC3\xA9", true},              // é
        {"\xC2\xA0", true},                       // U+00A0, the first after the C1 controls
        {"\xEF\xBF\xBD", true},                   // U+FFFD
        {"\xF0\x9F\x98\x80", true},               // U+1F600
        {"\xF4\x8F\xBF\xBD", true},               // U+10FFFD
        {levels(201), true},                      // 200 "/": the most mosquitto takes
        {std::string(65535, 'x'), true},
        {"", false},
        {"a/#", false},
        {"a/+/b", false},
        {std::string("a\0b", 3), false},
        {"line\nbreak", false},
        {"\x7F", false},
        {"\xC2\x80", false},                      // U+0080
        {"\xC2\x85", false},                      // U+0085
        {"\xC2\x9F", false},                      // U+009F
        {"\xEF\xB7\x90", false},                  // U+FDD0
        {"\xEF\xB7\xAF", false},                  // U+FDEF
        {"\xEF\xBF\xBE", false},                  // U+FFFE
        {"\xEF\xBF\xBF", false},                  // U+FFFF
        {"\xF0\x9F\xBF\xBF", false},              // U+1FFFF
        {"\xF4\x8F\xBF\xBF", false},              // U+10FFFF
        {"\xED\xA0\x80", false},                  // a surrogate
        {"\xC0\xAF", false},                      // overlong "/"
        {"\xE0\x80\xAF", false},                  // overlong "/"
        {"\xF0\x80\x80\xAF", false},              // overlong "/"
        {"\xF4\x90\x80\x80", false},              // beyond U+10FFFF
        {"\xF8\x88\x80\x80\x80", false},
        {"\x80", false},
        {"a\xE2\x82", false},                     // cut short
        {"\xE2\x28\xA1", false},
        {levels(202), false},
        {levels(300), false},
        {std::string(65536, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(printable(c.topic));
        EXPECT_EQ(publishableMqttTopic(c.topic), c.publishable);
        // The client library's own checks agree where it checks at all (it leaves the depth
        // to the broker).
        if (c.topic.size() <= 65535 && c.topic.find('/') == std::string::npos) {
            const bool library = !c.topic.empty() &&
                                 mosquitto_validate_utf8(c.topic.data(), static_cast<int>(c.topic.size())) == MOSQ_ERR_SUCCESS &&
                                 mosquitto_pub_topic_check2(c.topic.data(), c.topic.size()) == MOSQ_ERR_SUCCESS;
            EXPECT_EQ(library, c.publishable) << "the client library differs";
        }
    }
}

}  // namespace
}  // namespace tavrix
