/*
 * Checks the settings tree: how a file is laid over the built-in defaults, how single settings are
 * read, and how changes are committed and saved. The two tree functions, deep_merge and
 * deep_diff_deepest, are checked first with tables of JSON texts. The ConfigStore tests then write
 * a config.json if they need one, call Store::load() and look at the tree, the file and the log.
 * Changes go through edit() or set_new_config() into memory, and save_config() carries them to
 * disk, so the tests can check the two steps apart.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "support/LogCapture.h"
#include "support/TestFolder.h"

using tavrix::Config;
using tavrix::Json;
using tavrix::test::LogCapture;
using tavrix::test::readFile;
using tavrix::test::TestFolder;
using tavrix::test::writeFile;

namespace {

Json jsonOf(const char* text) { return tavrix::parseJson(text); }

// A store over its own data folder and logger.
struct Store : tavrix::test::TestLog {
    // Empty until load() is called, so a test can put its files into the folder before they are
    // read.
    std::unique_ptr<Config> config;

    // A second call builds a new Config and destroys the old one, so a reference from an earlier
    // call must not be used after it.
    Config& load() {
        config = std::make_unique<Config>(
            Config::Files{dir / "config.json", dir / "websocketConfig.json", dir / "mqttConfig.json"},
            tavrix::makeDefaultConfig(dir.path()), log);
        return *config;
    }
    // Built from the same folder as in load(), because the defaults contain paths below it, such
    // as "afd" for the downloads.
    Json defaults() const { return tavrix::makeDefaultConfig(dir.path()); }
};

}  // namespace

TEST(DeepMerge, LaysTheSecondTreeOverTheFirst) {
    // Two objects are merged key by key at any depth. In every other pairing the second value wins
    // whole: an array is not joined, and a null replaces an object. Keys of the first tree keep
    // their places and new ones follow: {"b": 1, "a": 2} with {"c": 0, "b": 5} gives b, a, c.
    struct Case { const char* a; const char* b; const char* merged; };
    const Case cases[] = {
        {R"({"x": 1, "y": 2})", R"({"y": 3, "z": 4})", R"({"x": 1, "y": 3, "z": 4})"},
        {R"({"o": {"p": 1, "q": 2}})", R"({"o": {"q": 5}})", R"({"o": {"p": 1, "q": 5}})"},
        {R"({"o": {"p": 1}})", R"({"o": 7})", R"({"o": 7})"},
        {R"({"o": 7})", R"({"o": {"p": 1}})", R"({"o": {"p": 1}})"},
        {R"({"o": {"p": 1}})", R"({"o": null})", R"({"o": null})"},
        {R"({"l": [1, 2, 3]})", R"({"l": [9]})", R"({"l": [9]})"},
        {R"({"b": 1, "a": 2})", R"({"c": 0, "b": 5})", R"({"b": 5, "a": 2, "c": 0})"},
        {R"({"o": {"p": {"q": 1, "r": 2}}})", R"({"o": {"p": {"r": 3}, "s": 4}})",
         R"({"o": {"p": {"q": 1, "r": 3}, "s": 4}})"},
    };
    for (const auto& c : cases) {
        // Both inputs are kept in variables so that the checks below can show that merging left
        // them as they were.
        Json a = jsonOf(c.a), b = jsonOf(c.b);
        Json merged = tavrix::deep_merge(a, b);
        // Key order matters: compare the text.
        EXPECT_EQ(tavrix::toJsonText(merged), tavrix::toJsonText(jsonOf(c.merged))) << c.a << " + " << c.b;
        EXPECT_EQ(a, jsonOf(c.a)) << "first argument changed";
        EXPECT_EQ(b, jsonOf(c.b)) << "second argument changed";
    }
}

TEST(DeepDiffDeepest, ListsTheLeavesThatDiffer) {
    // A missing key counts as null, so {"k": null} against {} is no difference. Equal nested
    // objects still leave an empty object under their key, while equal arrays and scalars leave
    // nothing. Arrays are compared by position: [1, 2] to [1, 3, 4] gives null for the equal first
    // place, then 2 to 3, then null to 4. true equals 1 and 1 equals 1.0, but "1" does not equal
    // 1. An object replaced by a scalar is listed by its leaves, each with a null as the new
    // value.
    struct Case { const char* oldValue; const char* newValue; const char* diff; };
    const Case cases[] = {
        {R"({"a": 1, "l": [1, 2]})", R"({"a": 1, "l": [1, 2]})", "{}"},
        {R"({"a": 1, "m": {"p": [1, 2]}})", R"({"a": 1, "m": {"p": [1, 2]}})", R"({"m": {}})"},
        {R"({"tcpPort": 8000})", R"({"tcpPort": 9000})", R"({"tcpPort": {"old": 8000, "new": 9000}})"},
        {"{}", R"({"wsPort": 8001})", R"({"wsPort": {"old": null, "new": 8001}})"},
        {R"({"wsPort": 8001})", "{}", R"({"wsPort": {"old": 8001, "new": null}})"},
        {R"({"k": null})", "{}", "{}"},
        {R"({"mqtt": {"port": 1883}})", R"({"mqtt": {"port": 1883}})", R"({"mqtt": {}})"},
        {R"({"devices": [1, 2]})", R"({"devices": [1, 3, 4]})",
         R"({"devices": [null, {"old": 2, "new": 3}, {"old": null, "new": 4}]})"},
        {R"({"devices": [1, 2]})", R"({"devices": [1, 2]})", "{}"},
        {R"({"mqtt": {"port": 1883}})", R"({"mqtt": 5})", R"({"mqtt": {"port": {"old": 1883, "new": null}}})"},
        {R"({"wsEnabled": true})", R"({"wsEnabled": 1})", "{}"},
        {R"({"wsEnabled": false})", R"({"wsEnabled": 0})", "{}"},
        {R"({"n": 1})", R"({"n": 1.0})", "{}"},
        {R"({"n": true})", R"({"n": 2})", R"({"n": {"old": true, "new": 2}})"},
        {R"({"s": "1"})", R"({"s": 1})", R"({"s": {"old": "1", "new": 1}})"},
        {R"({"l": [1]})", R"({"l": 1})", R"({"l": {"old": [1], "new": 1}})"},
        {R"({"l": []})", R"({"l": null})", R"({"l": {"old": [], "new": null}})"},
    };
    for (const auto& c : cases) {
        Json d = tavrix::deep_diff_deepest(jsonOf(c.oldValue), jsonOf(c.newValue));
        EXPECT_EQ(tavrix::toJsonText(d), tavrix::toJsonText(jsonOf(c.diff))) << c.oldValue << " -> " << c.newValue;
    }
    // Scalars and arrays on their own.
    EXPECT_TRUE(tavrix::deep_diff_deepest(Json(3), Json(3.0)).is_null());
    // Two equal arrays give null as a whole, not an array of nulls.
    EXPECT_TRUE(tavrix::deep_diff_deepest(jsonOf("[1, [2]]"), jsonOf("[1, [2]]")).is_null());
    EXPECT_EQ(tavrix::deep_diff_deepest(Json("a"), Json("b")), jsonOf(R"({"old": "a", "new": "b"})"));
}

TEST(ConfigStore, NoFileGivesTheDefaultsAndWritesNothingUntilTheFirstSave) {
    Store s;
    Config& c = s.load();
    EXPECT_EQ(c.getAll(), s.defaults());
    auto errors = s.capture.messages("ERROR");
    // A missing config.json is reported, but the two missing channel files are not, so exactly one
    // line is expected.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error loading config ")) << errors[0];
    EXPECT_TRUE(errors[0].ends_with(". Using defaults.")) << errors[0];
    EXPECT_FALSE(std::filesystem::exists(s.dir / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(s.dir / "websocketConfig.json"));
    EXPECT_FALSE(std::filesystem::exists(s.dir / "mqttConfig.json"));

    c.save_config();
    EXPECT_EQ(readFile(s.dir / "config.json"), tavrix::toJsonFileText(s.defaults()));
    EXPECT_TRUE(s.capture.contains("INFO", "Saved config to file"));
}

TEST(ConfigStore, FileValuesOverTheDefaults) {
    Store s;
    // The object nests three levels deep to show that the merge reaches the innermost one:
    // "fileTypes" comes from the file, while "devices", "startDate" and "path" are filled in from
    // the defaults.
    const std::string text =
        R"({"app": {"tcpPort": 9000, "mqtt": null, "extra": "x",
                    "autoDownload": {"filters": {"fileTypes": ["KXN"]}}},
            "top": 1})";
    writeFile(s.dir / "config.json", text);
    Config& c = s.load();
    EXPECT_TRUE(s.capture.messages("ERROR").empty());
    EXPECT_EQ(c.get("tcpPort"), 9000);
    EXPECT_EQ(c.get("wsPort"), 8001);
    EXPECT_TRUE(c.get("mqtt", "fallback").is_null());  // the file's null wins
    EXPECT_EQ(c.get("extra"), "x");
    Json filters = c.get("autoDownload")["filters"];
    EXPECT_EQ(filters, jsonOf(R"({"fileTypes": ["KXN"], "devices": [], "startDate": ""})"));
    EXPECT_EQ(c.get("autoDownload")["path"], (s.dir / "afd").string());
    Json all = c.getAll();
    EXPECT_EQ(all["ui"], s.defaults()["ui"]);
    // Default keys first, unknown keys after them, at both levels.
    std::vector<std::string> top;
    for (auto it = all.begin(); it != all.end(); ++it) top.push_back(it.key());
    EXPECT_EQ(top, (std::vector<std::string>{"app", "ui", "top"}));
    EXPECT_EQ(std::prev(all["app"].end()).key(), "extra");
    EXPECT_EQ(readFile(s.dir / "config.json"), text);  // not rewritten at start-up
    // No warning for keys the file holds.
    EXPECT_TRUE(s.capture.messages("WARNING").empty());
}

TEST(ConfigStore, GetFallsBackToTheBuiltInDefaultWithAWarningEachTime) {
    Store s;
    writeFile(s.dir / "config.json", R"({"app": {"tcpPort": 8000}})");
    Config& c = s.load();
    // Loading has merged the defaults in, so "wsPort" is present up to here. set_new_config()
    // takes the tree as it is, without merging, and only then does get() have to fall back.
    c.set_new_config(jsonOf(R"({"app": {"tcpPort": 8000}, "ui": {}})"));
    s.capture.mark();
    EXPECT_EQ(c.get("wsPort"), 8001);
    EXPECT_EQ(c.get("wsPort"), 8001);
    // This key has no built-in default either. The caller's fallback is returned, or null without
    // one, and no warning is logged: the two below both belong to "wsPort".
    EXPECT_EQ(c.get("nothing", 42), 42);
    EXPECT_TRUE(c.get("nothing").is_null());
    auto warnings = s.capture.messages("WARNING");
    EXPECT_EQ(warnings, (std::vector<std::string>{"using default config for wsPort -> 8001",
                                                  "using default config for wsPort -> 8001"}));
}

TEST(ConfigStore, UnusableValuesGiveTheDefaultForThisRunAndKeepTheFile) {
    struct Case {
        const char* key;
        const char* stored;  // JSON text of the file's value
        bool usable;
    };
    // A port must be a whole number in range: 0 passes and 65536 does not, 9000.0 passes and 80.5
    // does not, and text, true, null or an array are refused. "mqtt" must be an object or null.
    const Case cases[] = {
        {"tcpPort", R"("8000")", false}, {"tcpPort", "0", true},       {"tcpPort", "65536", false},
        {"tcpPort", "80.5", false},      {"tcpPort", "null", false},   {"wsPort", "true", false},
        {"deviceTcpPort", "[8888]", false}, {"tcpPort", "9000.0", true}, {"deviceTcpPort", "1", true},
        {"mqtt", "[]", false},           {"mqtt", "5", false},         {"mqtt", "null", true},
        // Switches are read by their truth; other settings are checked by their readers.
        {"echo", R"("yes")", true},      {"wsEnabled", "0", true},     {"autoDownload", "5", true},
        {"extra", R"("x")", true},
    };
    for (const auto& k : cases) {
        Store s;
        // Builds, for example, {"app": {"tcpPort": 80.5}}; the stored part is raw JSON, so text
        // values bring their own quotes.
        const std::string text = std::string(R"({"app": {")") + k.key + "\": " + k.stored + "}}";
        writeFile(s.dir / "config.json", text);
        Config& c = s.load();
        // "extra" has no default and gives null here, which does no harm because its case is
        // marked usable and the value is not looked at.
        Json builtIn = s.defaults()["app"].value(k.key, Json());
        Json expected = k.usable ? jsonOf(k.stored) : builtIn;
        EXPECT_EQ(c.get(k.key), expected) << k.key << " " << k.stored;
        // The second read is deliberate: it lets the count of warnings below show that repeated
        // reads add no further line.
        EXPECT_EQ(c.get(k.key), expected) << k.key << " " << k.stored;
        auto warnings = s.capture.messages("WARNING");
        if (k.usable) {
            EXPECT_TRUE(warnings.empty()) << k.key << " " << k.stored;
        } else {
            // One warning, naming the key, however often it is read.
            ASSERT_EQ(warnings.size(), 1u) << k.key << " " << k.stored;
            EXPECT_TRUE(warnings[0].starts_with(std::string("Setting ") + k.key + " has an unusable value"))
                << warnings[0];
        }
        EXPECT_EQ(readFile(s.dir / "config.json"), text);
        // The default replaces the value on reading through get() alone. The tree and the file
        // keep the bad value, so a later save does not silently overwrite what the user wrote.
        EXPECT_EQ(c.getAll()["app"][k.key], jsonOf(k.stored)) << "the tree keeps what the file holds";
    }
    // A port setting read as a whole number never throws on a bad file.
    Store s;
    writeFile(s.dir / "config.json", R"({"app": {"tcpPort": "8000"}})");
    EXPECT_EQ(s.load().get("tcpPort", 8000).get<int>(), 8000);
    // A new tree with a usable value is used again at once.
    s.config->set_new_config(jsonOf(R"({"app": {"tcpPort": 9100}, "ui": {}})"));
    EXPECT_EQ(s.config->get("tcpPort"), 9100);
}

TEST(ConfigStore, BrokenFilesFallBackToTheDefaults) {
    struct Case { const char* content; };
    // Broken syntax, an array, a text and an empty file: the second and third are valid JSON but
    // no objects, and must end in the same way.
    const Case cases[] = {{"{not json"}, {"[1, 2]"}, {"\"text\""}, {""}};
    for (const auto& k : cases) {
        Store s;
        writeFile(s.dir / "config.json", k.content);
        Config& c = s.load();
        EXPECT_EQ(c.getAll(), s.defaults()) << k.content;
        auto errors = s.capture.messages("ERROR");
        ASSERT_EQ(errors.size(), 1u) << k.content;
        EXPECT_TRUE(errors[0].starts_with("Error loading config ")) << errors[0];
        // The unreadable file is kept once as ".bad" before the first save replaces it.
        c.save_config();
        EXPECT_EQ(readFile(s.dir / "config.json.bad"), k.content);
        EXPECT_EQ(readFile(s.dir / "config.json"), tavrix::toJsonFileText(s.defaults()));
        // The marker shows whether the second save touches the copy. By then config.json holds
        // good settings, and copying it again would destroy the kept original.
        writeFile(s.dir / "config.json.bad", "kept");
        c.save_config();
        EXPECT_EQ(readFile(s.dir / "config.json.bad"), "kept");
    }
}

TEST(ConfigStore, SectionsThatAreNoObjectsAreReplacedByTheirDefaults) {
    Store s;
    // Each section is judged by itself: "app" and "ui" fall back to their defaults with one error
    // line each. "more" has no default to be compared with, so its plain value stays.
    writeFile(s.dir / "config.json", R"({"app": 5, "ui": [1], "more": true})");
    Config& c = s.load();
    Json all = c.getAll();
    EXPECT_EQ(all["app"], s.defaults()["app"]);
    EXPECT_EQ(all["ui"], s.defaults()["ui"]);
    EXPECT_EQ(all["more"], true);
    EXPECT_EQ(c.get("tcpPort"), 8000);
    auto errors = s.capture.messages("ERROR");
    EXPECT_EQ(errors.size(), 2u);
    EXPECT_TRUE(s.capture.contains("ERROR", "'app'"));
    EXPECT_TRUE(s.capture.contains("ERROR", "'ui'"));
}

TEST(ConfigStore, SetNewConfigRefusesATreeWithoutAnAppObject) {
    Store s;
    Config& c = s.load();
    // Wrong type, missing key, no object at the top, and null: in each case the tree must be
    // refused before it replaces the current one, as the comparison with the defaults below shows.
    for (const char* bad : {R"({"app": 1})", R"({"ui": {}})", R"([1])", R"({"app": null})"}) {
        EXPECT_THROW(c.set_new_config(jsonOf(bad)), std::invalid_argument) << bad;
    }
    EXPECT_EQ(c.getAll(), s.defaults());
    EXPECT_FALSE(std::filesystem::exists(s.dir / "config.json"));
}

TEST(ConfigStore, EditsAreCopiesUntilCommittedAndDefaultsStayBuiltIn) {
    Store s;
    Config& c = s.load();
    Json autoDownload = c.get("autoDownload");
    autoDownload["path"] = "/elsewhere";
    EXPECT_EQ(c.get("autoDownload")["path"], (s.dir / "afd").string()) << "get handed out a live reference";

    // The function works on a copy of the tree, which becomes the current one after the function
    // has returned and the result has been accepted.
    c.edit([](Json& tree) { tree["app"]["autoDownload"]["path"] = "/new/path"; });
    c.save_config();
    EXPECT_EQ(tavrix::parseJson(readFile(s.dir / "config.json"))["app"]["autoDownload"]["path"], "/new/path");

    // A failing or breaking edit changes nothing.
    EXPECT_THROW(c.edit([](Json& tree) {
        // This assignment succeeds before the throw, so a port of 1 read afterwards would mean
        // that a half-done edit had leaked into the live tree.
        tree["app"]["tcpPort"] = 1;
        throw std::runtime_error("half done");
    }),
                 std::runtime_error);
    // Here the function ends normally and the refusal comes from the check of its result, the same
    // rule as in set_new_config().
    EXPECT_THROW(c.edit([](Json& tree) { tree["app"] = 3; }), std::invalid_argument);
    EXPECT_EQ(c.get("tcpPort"), 8000);

    // Restores the defaults and also writes them: the file is compared below without another call
    // of save_config(). The earlier edit of the path must not have reached the built-in defaults.
    c.set_default();
    EXPECT_EQ(c.get("autoDownload")["path"], (s.dir / "afd").string());
    EXPECT_EQ(c.defaults(), s.defaults());
    EXPECT_EQ(readFile(s.dir / "config.json"), tavrix::toJsonFileText(s.defaults()));
}

TEST(ConfigStore, SavedFileIsIndentedAsciiInTreeOrder) {
    Store s;
    Config& c = s.load();
    c.edit([](Json& tree) {
        tree["app"]["name"] = "Gr\u00fcn \u6e2c";
        // "b" is put in before "a" so that a file with sorted keys would fail the comparison
        // below.
        tree["zz"] = Json::object({{"b", 1.5}, {"a", Json::array()}});
    });
    c.save_config();
    std::string text = readFile(s.dir / "config.json");
    // The file must contain the escape sequences themselves, hence the doubled backslashes, and
    // not the encoded characters.
    EXPECT_NE(text.find("\"name\": \"Gr\\u00fcn \\u6e2c\""), std::string::npos);
    EXPECT_TRUE(text.ends_with("    \"zz\": {\n        \"b\": 1.5,\n        \"a\": []\n    }\n}"));
    EXPECT_TRUE(text.starts_with("{\n    \"app\": {\n        \"tcpPort\": 8000,\n        \"echo\": true,"));
    // The file reloads into the same tree.
    Store again;
    // The second store has another folder and so other default paths. The saved text holds the
    // first store's values for all its keys, and these win over the defaults, so the two trees
    // still match.
    writeFile(again.dir / "config.json", text);
    EXPECT_EQ(tavrix::toJsonText(again.load().getAll()), tavrix::toJsonText(c.getAll()));
}

TEST(ConfigStore, SaveFailureReachesTheCallerAndKeepsTheTree) {
    Store s;
    Config& c = s.load();
    // Made after loading, so that the load itself runs as with a missing file and the save alone
    // meets the folder.
    std::filesystem::create_directory(s.dir / "config.json");  // a folder where the file belongs
    c.edit([](Json& tree) { tree["app"]["tcpPort"] = 9100; });
    s.capture.mark();
    EXPECT_ANY_THROW(c.save_config());
    // The edit was committed in memory before the save was tried, and a failed save does not take
    // it back.
    EXPECT_EQ(c.get("tcpPort"), 9100);
    EXPECT_FALSE(s.capture.contains("INFO", "Saved config to file"));
}

TEST(ConfigStore, ConcurrentReadersAndWritersSeeWholeTrees) {
    Store s;
    Config& c = s.load();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            c.edit([i](Json& tree) {
                // Both elements carry the same number, so a reader that finds two different ones
                // has seen a tree in the middle of a change.
                tree["app"]["autoDownload"]["filters"]["devices"] = Json::array({i, i});
            });
        }
        stop = true;
    });
    while (!stop) {
        // get() is called once and both elements are compared within that copy; two separate calls
        // could rightly return two different trees.
        Json devices = c.get("autoDownload")["filters"]["devices"];
        // The list is empty by default, so there is nothing to compare until the first edit is
        // committed.
        if (!devices.empty()) {
            ASSERT_EQ(devices[0], devices[1]);
        }
    }
    writer.join();
}

TEST(ConfigStore, SettingsTooDeepOrTooLargeAreRefusedBeforeAnythingChanges) {
    Store s;
    Config& config = s.load();
    config.edit([](Json& tree) { tree["app"]["kept"] = 1; });
    config.save_config();
    // The file's text with one accepted change in it, kept to show at the end that nothing below
    // was written.
    const std::string saved = readFile(s.dir / "config.json");
    // Wraps the number 1 in the given count of objects: nested(2) is {"a": {"a": 1}}.
    auto nested = [](int levels) {
        Json value = 1;
        for (int i = 0; i < levels; ++i) value = Json{{"a", std::move(value)}};
        return value;
    };
    struct Case {
        const char* name;
        Json value;
        bool taken;
    };
    // The limit for depth lies between the first two cases: 32 objects inside one another are
    // taken and 33 are not. The text has 1048576 characters even before its quotes and the rest of
    // the tree are counted.
    const Case cases[] = {
        {"32 levels", nested(32), true},
        {"33 levels", nested(33), false},
        {"a text of 1 MiB", Json(std::string(1024 * 1024, 'x')), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = [&] { config.edit([&](Json& tree) { tree["app"]["probe"] = c.value; }); };
        if (c.taken) {
            EXPECT_NO_THROW(set());
            // Removes the accepted value, since the later cases check that "probe" is absent after
            // their refusal.
            config.edit([](Json& tree) { tree["app"].erase("probe"); });
        } else {
            EXPECT_THROW(set(), tavrix::SettingsTooLarge);
            // Replacing the whole tree must apply the same bounds as editing it, or a large value
            // could come in that way.
            EXPECT_THROW(config.set_new_config(Json{{"app", {{"probe", c.value}}}}), tavrix::SettingsTooLarge);
            EXPECT_FALSE(config.getAll()["app"].contains("probe"));
        }
    }
    // Holds for the accepted case too, because edit() changes memory and does not write the file.
    EXPECT_EQ(readFile(s.dir / "config.json"), saved);
    // A channel entry is held to the same bounds.
    EXPECT_THROW(config.setWebsocket(Json{{"Requests", nested(33)}}, "deep"), tavrix::SettingsTooLarge);
    // A refused entry must not stay in memory either, unlike one whose save fails.
    EXPECT_FALSE(config.getWebsocket().contains("deep"));
    // The "Requests" object adds a level of its own, so nested(31) makes an entry of 32 levels,
    // and the refused one above had 34.
    EXPECT_NO_THROW(config.setWebsocket(Json{{"Requests", nested(31)}}, "fine"));
}
