#pragma once
// The settings store: {"app": {...}, "ui": {...}} in "config.json", laid over the built-in
// defaults, with the two channel stores.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/ChannelStore.h"
#include "foundation/JsonFile.h"
#include "foundation/JsonText.h"

namespace tavrix {

class LoggerClass;

// `a` with `b` laid over it: objects merge recursively, anything else in `b` wins whole.
Json deep_merge(const Json& a, const Json& b);

// The leaves that differ as {"old": ..., "new": ...}; null when equal. Numbers and booleans
// compare by value (true == 1, 1 == 1.0).
Json deep_diff_deepest(const Json& oldValue, const Json& newValue);

class Config {
public:
    struct Files {
        std::filesystem::path config;     // "config.json"
        std::filesystem::path websocket;  // "websocketConfig.json"
        std::filesystem::path mqtt;       // "mqttConfig.json"
    };

    // Loads the three files over `defaults`; writes nothing.
    Config(Files files, Json defaults, LoggerClass& log);

    // A copy of one "app" setting: the stored value (null included), else the built-in
    // default with the warning "using default config for <key> -> <value>", else `fallback`.
    // A stored value the service cannot start with (a port that is no whole number from 1 to
    // 65535, an "mqtt" that is no object) gives the default too, with a warning once; the
    // file keeps it.
    Json get(const std::string& key, const Json& fallback = nullptr) const;
    // A copy of the whole tree.
    Json getAll() const;
    // Runs `change` on a copy of the tree under the store's lock and keeps the result; call
    // save_config() afterwards. A change that throws, or leaves "app" no object
    // (std::invalid_argument), changes nothing.
    void edit(const std::function<void(Json& tree)>& change);
    // Makes `newConfig` the tree and saves it. Throws std::invalid_argument when its "app"
    // is not an object.
    void set_new_config(const Json& newConfig);
    // Writes the tree to "config.json" (atomically); failures reach the caller.
    void save_config();
    // Back to the built-in defaults, saved.
    void set_default();

    // The channel stores.
    Json getWebsocket() const { return websocket_.get(); }
    Json getMqtt() const { return mqtt_.get(); }
    void setWebsocket(const Json& data, const std::string& channel = "main") { websocket_.set(data, channel); }
    void setMqtt(const Json& data, const std::string& channel = "main") { mqtt_.set(data, channel); }
    void saveWebsocket() { websocket_.save(); }
    void saveMqtt() { mqtt_.save(); }
    ChannelStore& websocket() { return websocket_; }
    ChannelStore& mqtt() { return mqtt_; }

    const Files& files() const { return files_; }
    const Json& defaults() const { return defaults_; }

private:
    Json loadTree();
    static bool usable(const std::string& key, const Json& stored, const Json& builtIn);
    void saveLocked();

    Files files_;
    const Json defaults_;
    LoggerClass& log_;
    JsonFile configFile_;
    mutable std::mutex mutex_;
    Json tree_;  // "app" and "ui" are always objects
    mutable std::set<std::string> unusableWarned_;  // guarded by mutex_
    ChannelStore mqtt_;
    ChannelStore websocket_;
};

// The process-wide settings store, loaded from the data folder on first use.
Config& config();

}  // namespace tavrix
