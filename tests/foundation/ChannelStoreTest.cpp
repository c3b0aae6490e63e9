/*
 * Checks how the per-channel settings of the WebSocket and MQTT stores are loaded, changed, logged
 * and saved. Most tests write a file first, build a ChannelStore over it and then compare the tree
 * in memory, the file's text and the captured log lines. The tree holds the channels beside a
 * reserved "version" key, which getAll() shows and get() leaves out. set() changes the tree and
 * then saves it. The last test reaches both stores through Config.
 */
#include <gtest/gtest.h>

#include "foundation/ChannelStore.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

using tavrix::ChannelStore;
using tavrix::Json;
using tavrix::test::LogCapture;
using tavrix::test::readFile;
using tavrix::test::TestFolder;
using tavrix::test::writeFile;

namespace {

Json j(const char* text) { return tavrix::parseJson(text); }

using Folder = tavrix::test::TestLog;

}  // namespace

TEST(ChannelStore, LoadingTheWebSocketStore) {
    // A null file stands for no file on disk. The version decides the form: a missing or falsy one
    // ("", 0, null, []) marks the older single-channel form, and the whole object moves under
    // "main", its own version included. A truthy one ("0.9", true) marks the channel form, where
    // the version becomes "1.0.0" in its old position.
    struct Case { const char* file; const char* store; };
    const Case cases[] = {
        {nullptr, R"({"version": "1.0.0"})"},
        {R"({"Requests": [{"requestName": "getResults"}]})",
         R"({"main": {"Requests": [{"requestName": "getResults"}]}, "version": "1.0.0"})"},
        {"{}", R"({"main": {}, "version": "1.0.0"})"},
        {R"({"version": "", "Requests": []})", R"({"main": {"version": "", "Requests": []}, "version": "1.0.0"})"},
        {R"({"version": 0})", R"({"main": {"version": 0}, "version": "1.0.0"})"},
        {R"({"version": null, "a": 1})", R"({"main": {"version": null, "a": 1}, "version": "1.0.0"})"},
        {R"({"version": []})", R"({"main": {"version": []}, "version": "1.0.0"})"},
        {R"({"ch1": {"Requests": []}, "version": "0.9", "ch2": {}})",
         R"({"ch1": {"Requests": []}, "version": "1.0.0", "ch2": {}})"},
        {R"({"version": true, "x": {}})", R"({"version": "1.0.0", "x": {}})"},
    };
    for (const auto& c : cases) {
        Folder f;
        if (c.file) writeFile(f.dir / "websocketConfig.json", c.file);
        ChannelStore store(ChannelStore::Kind::WEBSOCKET, f.dir / "websocketConfig.json", f.log);
        // Comparing text instead of trees makes the order of the keys count; parsing the expected
        // text first evens out its spacing.
        EXPECT_EQ(tavrix::toJsonText(store.getAll()), tavrix::toJsonText(j(c.store))) << (c.file ? c.file : "no file");
        Json channels = j(c.store);
        channels.erase("version");
        EXPECT_EQ(tavrix::toJsonText(store.get()), tavrix::toJsonText(channels));
        EXPECT_TRUE(f.capture.lines().empty()) << "loading logged something";
        EXPECT_EQ(std::filesystem::exists(f.dir / "websocketConfig.json"), c.file != nullptr) << "loading wrote a file";
    }
}

TEST(ChannelStore, TheMqttStoreHasNoOlderForm) {
    Folder f;
    // Without a version, the WebSocket store would wrap this object under "main". Here "topic/a"
    // stays a channel and the version is appended behind it.
    writeFile(f.dir / "mqttConfig.json", R"({"topic/a": {"Requests": []}})");
    ChannelStore store(ChannelStore::Kind::MQTT, f.dir / "mqttConfig.json", f.log);
    EXPECT_EQ(tavrix::toJsonText(store.getAll()), R"({"topic/a": {"Requests": []}, "version": "1.0.0"})");
}

TEST(ChannelStore, UnreadableFilesGiveAnEmptyStoreAndOneErrorLine) {
    for (auto kind : {ChannelStore::Kind::MQTT, ChannelStore::Kind::WEBSOCKET}) {
        // One content is broken JSON; the other two parse but are no objects, and they are treated
        // the same way.
        for (const char* content : {"{broken", "[1]", "3"}) {
            Folder f;
            writeFile(f.dir / "store.json", content);
            ChannelStore store(kind, f.dir / "store.json", f.log);
            EXPECT_EQ(store.getAll(), j(R"({"version": "1.0.0"})"));
            auto lines = f.capture.entries();
            ASSERT_EQ(lines.size(), 1u) << content;
            EXPECT_EQ(lines[0].level, "ERROR");
            EXPECT_FALSE(lines[0].message.empty());
            EXPECT_EQ(readFile(f.dir / "store.json"), content) << "the file must stay until the next save";
            // set() saves, and this first save would destroy the unreadable content, so it must
            // turn up under ".bad". The new file starts from the empty store, which is why the
            // version stands before "main".
            store.set(j(R"({"Requests": []})"));
            EXPECT_EQ(readFile(f.dir / "store.json.bad"), content);
            EXPECT_EQ(readFile(f.dir / "store.json"), "{\n    \"version\": \"1.0.0\",\n    \"main\": {\n        \"Requests\": []\n    }\n}");
        }
    }
}

TEST(ChannelStore, SetReplacesInPlaceOrAppendsAndSaves) {
    Folder f;
    writeFile(f.dir / "websocketConfig.json", R"({"a": {"n": 1}, "b": {"n": 2}, "version": "1.0.0"})");
    ChannelStore store(ChannelStore::Kind::WEBSOCKET, f.dir / "websocketConfig.json", f.log);
    store.set(j(R"({"n": 3})"), "a");
    // With no channel name the value goes to "main". That key is new, so it lands at the end,
    // behind the version, while "a" above kept its place.
    store.set(j(R"({"n": 4})"));
    EXPECT_EQ(readFile(f.dir / "websocketConfig.json"),
              "{\n    \"a\": {\n        \"n\": 3\n    },\n    \"b\": {\n        \"n\": 2\n    },\n"
              "    \"version\": \"1.0.0\",\n    \"main\": {\n        \"n\": 4\n    }\n}");
    auto messages = f.capture.messages("INFO");
    // Two calls of set() give two lines each: the change, then the save. The first line shows the
    // tree as it was before the change, with "n" still 1 for channel a.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0],
              R"(setting websocket {"n": 3} for channel a current config {"a": {"n": 1}, "b": {"n": 2}, "version": "1.0.0"})");
    EXPECT_EQ(messages[1], "save Websocket config");
    EXPECT_EQ(messages[3], "save Websocket config");

    ChannelStore mqtt(ChannelStore::Kind::MQTT, f.dir / "mqttConfig.json", f.log);
    // Hides the four lines above, so that the count below covers the MQTT store alone.
    f.capture.mark();
    // Values under secret keys are masked in the log at any depth tried here, also inside an
    // array. The file must still hold the real value, or the setting would be lost at the next
    // start.
    mqtt.set(j(R"({"password": "s3cret", "Requests": [{"token": "abc"}]})"), "t");
    messages = f.capture.messages("INFO");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0],
              R"(setting mqtt {"password": "***", "Requests": [{"token": "***"}]} for channel t current config {"version": "1.0.0"})");
    EXPECT_EQ(messages[1], "save mqtt config");
    EXPECT_NE(readFile(f.dir / "mqttConfig.json").find("s3cret"), std::string::npos);
}

TEST(ChannelStore, VersionIsReservedAndCopiesAreDetached) {
    Folder f;
    ChannelStore store(ChannelStore::Kind::WEBSOCKET, f.dir / "websocketConfig.json", f.log);
    // A plain try block is used because the text of the error is checked as well as its type.
    try {
        store.set(j("{}"), "version");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Channel name 'version' is reserved");
    }
    EXPECT_THROW(store.erase("version"), std::invalid_argument);
    // A refused name must be turned down before the save, so no file may exist yet.
    EXPECT_FALSE(std::filesystem::exists(f.dir / "websocketConfig.json"));

    store.set(j(R"({"x": 1})"), "one");
    Json copy = store.get();
    copy.erase("one");
    EXPECT_TRUE(store.get().contains("one"));

    // The result tells whether the channel was there: true the first time, false once it is gone.
    // The file is checked after an explicit save().
    EXPECT_TRUE(store.erase("one"));
    EXPECT_FALSE(store.erase("one"));
    store.save();
    EXPECT_EQ(readFile(f.dir / "websocketConfig.json"), "{\n    \"version\": \"1.0.0\"\n}");
}

TEST(ChannelStore, SaveFailureKeepsTheChangeInMemory) {
    Folder f;
    // The parent folder does not exist, so the save inside set() fails. The change is made in
    // memory before that, so the caller gets the error and the new value stays readable.
    ChannelStore store(ChannelStore::Kind::MQTT, f.dir / "missing" / "mqttConfig.json", f.log);
    EXPECT_ANY_THROW(store.set(j(R"({"n": 1})"), "t"));
    EXPECT_TRUE(store.get().contains("t"));
    EXPECT_FALSE(f.capture.contains("INFO", "save mqtt config"));
}

TEST(ChannelStore, TheSettingsStoreCarriesBothStores) {
    Folder f;
    writeFile(f.dir / "websocketConfig.json", R"({"Requests": []})");
    writeFile(f.dir / "mqttConfig.json", "{oops");
    // There is no config.json, which gives the first of the two errors expected below; the broken
    // MQTT file gives the second. The older WebSocket form is converted without a line.
    tavrix::Config config({f.dir / "config.json", f.dir / "websocketConfig.json", f.dir / "mqttConfig.json"},
                          tavrix::makeDefaultConfig(f.dir.path()), f.log);
    EXPECT_EQ(config.getWebsocket(), j(R"({"main": {"Requests": []}})"));
    EXPECT_EQ(config.getMqtt(), j("{}"));
    // Loading order: settings, then MQTT, then WebSocket.
    auto errors = f.capture.messages("ERROR");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].starts_with("Error loading config"));
    // setMqtt() writes its file by itself, whereas erasing through websocket() is followed by
    // saveWebsocket() before its file is read.
    config.setMqtt(j(R"({"Requests": [1]})"));
    config.websocket().erase("main");
    config.saveWebsocket();
    EXPECT_EQ(tavrix::parseJson(readFile(f.dir / "mqttConfig.json")), j(R"({"version": "1.0.0", "main": {"Requests": [1]}})"));
    EXPECT_EQ(readFile(f.dir / "websocketConfig.json"), "{\n    \"version\": \"1.0.0\"\n}");
}
