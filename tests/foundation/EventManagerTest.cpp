/*
 * These tests cover the event names and the EventManager that passes events to callbacks. A test
 * registers callbacks for an event, triggers it and checks what ran, in which order and with which
 * arguments. Errors thrown by callbacks go to the stream given to the constructor, so most tests
 * also check that stream's text. The last test calls the manager from several threads and from
 * inside its own callbacks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "foundation/EventManager.h"

using tavrix::EventManager;
using tavrix::EventName;
using tavrix::Json;

// Pins both texts of each event: the member name, which also appears in error messages, and the
// separate value, which can't be derived from it, as RESTART_TCP and "rtcp" show.
TEST(EventName, NamesAndValues) {
    struct Case { EventName e; const char* member; const char* value; };
    const Case cases[] = {
        {EventName::SET_CONFIG, "SET_CONFIG", "set config"},
        {EventName::NEW_PASSWORD, "NEW_PASSWORD", "new password"},
        {EventName::DOWNLOAD_START, "DOWNLOAD_START", "download started"},
        {EventName::DOWNLOAD_FINISH, "DOWNLOAD_FINISH", "download finished"},
        {EventName::UPDATE_START, "UPDATE_START", "update started"},
        {EventName::UPDATE_AVAILABLE, "UPDATE_AVAILABLE", "update available"},
        {EventName::AFD_DOWNLOAD_PROGRESS, "AFD_DOWNLOAD_PROGRESS", "download progress"},
        {EventName::RESTART_TCP, "RESTART_TCP", "rtcp"},
        {EventName::STOP_WS, "STOP_WS", "sws"},
        {EventName::RESTART_WS, "RESTART_WS", "rws"},
        {EventName::FLASK_STOP, "FLASK_STOP", "flaskstop"},
        {EventName::FLASK_START, "FLASK_START", "flaskstart"},
        {EventName::KELVORA_START, "KELVORA_START", "kelvoras start"},
        {EventName::KELVORA_STOP, "KELVORA_STOP", "kelvora stop"},
        {EventName::TCP_CONNECTIONS_START, "TCP_CONNECTIONS_START", "tcp con start"},
        {EventName::TCP_CONNECTIONS_STOP, "TCP_CONNECTIONS_STOP", "tcp con stop"},
        {EventName::MQTT_RESTART, "MQTT_RESTART", "mqtt restart"},
        {EventName::MQTT_STOP, "MQTT_STOP", "mqtt stop"},
        {EventName::EXTERNAL_TOKEN_REQ_CHANGE, "EXTERNAL_TOKEN_REQ_CHANGE", "external token requirement changed"},
    };
    // Fails when an event is added without a row here, so the table stays complete.
    ASSERT_EQ(std::size(cases), static_cast<std::size_t>(tavrix::eventNameCount));
    for (const auto& c : cases) {
        EXPECT_EQ(tavrix::eventMemberName(c.e), c.member);
        EXPECT_EQ(tavrix::eventNameValue(c.e), c.value);
    }
    // The 19 events are numbered from 0 to 18, so 19 is the first value outside the range.
    EXPECT_FALSE(tavrix::isEventName(static_cast<EventName>(19)));
}

TEST(EventManager, CallbacksRunInRegistrationOrderWithTheArguments) {
    std::ostringstream out;
    EventManager bus(out);
    std::vector<std::string> calls;
    // Makes a callback that logs its name followed by the arguments as JSON. The name is captured
    // by copy because it is a parameter of this outer lambda and is gone once that returns.
    auto record = [&](const char* name) {
        return [&calls, name](const Json& args) { calls.push_back(std::string(name) + tavrix::toJsonText(args)); };
    };
    bus.registerCallback(EventName::AFD_DOWNLOAD_PROGRESS, record("a"));
    bus.registerCallback(EventName::AFD_DOWNLOAD_PROGRESS, record("b"));
    auto twice = record("c");
    // Registering the same callback twice is not merged into one: it runs twice, in both places.
    bus.registerCallback(EventName::AFD_DOWNLOAD_PROGRESS, twice);
    bus.registerCallback(EventName::AFD_DOWNLOAD_PROGRESS, twice);
    bus.registerCallback(EventName::SET_CONFIG, record("other"));
    Json args = {{"state", "progress"}, {"file", "x.kxn"}};
    bus.trigger(EventName::AFD_DOWNLOAD_PROGRESS, args);
    std::string a = tavrix::toJsonText(args);
    EXPECT_EQ(calls, (std::vector<std::string>{"a" + a, "b" + a, "c" + a, "c" + a}));
    EXPECT_EQ(out.str(), "");
}

// A callback that throws must not stop the later ones or reach the caller of trigger. A standard
// exception is printed with its own text, and the thrown 42 as "unknown error".
TEST(EventManager, AFailingCallbackIsPrintedAndTheOthersRun) {
    std::ostringstream out;
    EventManager bus(out);
    std::vector<int> ran;
    bus.registerCallback(EventName::RESTART_TCP, [&](const Json&) { ran.push_back(1); });
    bus.registerCallback(EventName::RESTART_TCP, [&](const Json&) { throw std::runtime_error("port taken"); });
    bus.registerCallback(EventName::RESTART_TCP, [&](const Json&) { throw 42; });
    bus.registerCallback(EventName::RESTART_TCP, [&](const Json&) { ran.push_back(3); });
    EXPECT_NO_THROW(bus.trigger(EventName::RESTART_TCP));
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    EXPECT_EQ(out.str(),
              "Error in callback for EventName.RESTART_TCP: port taken\n"
              "Error in callback for EventName.RESTART_TCP: unknown error\n");
}

// For an event nobody has registered for, removing an unknown id is silently ignored. Once the
// event has a callback, an unknown id throws, as the second removal of id1 does while id2 is still
// registered.
TEST(EventManager, NobodyRegisteredAndUnregistering) {
    std::ostringstream out;
    EventManager bus(out);
    EXPECT_NO_THROW(bus.trigger(EventName::MQTT_STOP));
    EXPECT_NO_THROW(bus.unregister(EventName::MQTT_STOP, 12345));
    int count = 0;
    // The steps of 1 and 10 show which callback ran: a count of 10 means only the second did.
    auto id1 = bus.registerCallback(EventName::MQTT_STOP, [&](const Json&) { count += 1; });
    auto id2 = bus.registerCallback(EventName::MQTT_STOP, [&](const Json&) { count += 10; });
    bus.unregister(EventName::MQTT_STOP, id1);
    bus.trigger(EventName::MQTT_STOP);
    EXPECT_EQ(count, 10);
    EXPECT_THROW(bus.unregister(EventName::MQTT_STOP, id1), std::invalid_argument);
    bus.unregister(EventName::MQTT_STOP, id2);
    bus.trigger(EventName::MQTT_STOP);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(out.str(), "");
    try {
        // A value outside the enum is refused at registration, with std::invalid_argument and a
        // fixed text.
        bus.registerCallback(static_cast<EventName>(77), [](const Json&) {});
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Wrong event type");
    }
}

// The callback calls back into the manager, so a non-recursive lock held while callbacks run would
// deadlock here. The callback list also grows while other threads are triggering.
TEST(EventManager, CallbacksMayRegisterAndTriggerWhileOtherThreadsTrigger) {
    std::ostringstream out;
    EventManager bus(out);
    std::atomic<int> inner{0};
    bus.registerCallback(EventName::SET_CONFIG, [&](const Json&) {
        bus.registerCallback(EventName::NEW_PASSWORD, [&](const Json&) { ++inner; });
        bus.trigger(EventName::NEW_PASSWORD);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) bus.trigger(EventName::SET_CONFIG);
        });
    for (auto& th : threads) th.join();
    // SET_CONFIG runs 4 * 25 = 100 times, and each run adds one more NEW_PASSWORD callback before
    // triggering. Later runs call the earlier callbacks too, so the total must exceed 100.
    EXPECT_GT(inner.load(), 100);
    EXPECT_EQ(out.str(), "");
}
