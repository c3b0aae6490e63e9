/*
 * Holds the settings tree made by laying the config file over the built-in defaults, and serves
 * reads and edits of it under one mutex. A read looks in the tree first, then in the defaults,
 * then takes the caller's fallback. A change is checked before it becomes the tree, so a refused
 * one leaves the settings untouched. edit() changes memory only and needs a later save_config(),
 * while set_new_config() does both.
 */
#include "foundation/Config.h"

#include <cstdint>
#include <set>
#include <stdexcept>

#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"

namespace tavrix {

// Laying {"x": {"q": 3}} over {"x": {"p": 1, "q": 2}} gives {"x": {"p": 1, "q": 3}}. Arrays and
// nulls in `b` replace the old value whole, and a `b` that is no object changes nothing.
Json deep_merge(const Json& a, const Json& b) {
    Json result = a;
    if (!b.is_object()) return result;
    for (auto it = b.begin(); it != b.end(); ++it) {
        auto mine = result.find(it.key());
        if (mine != result.end() && mine->is_object() && it.value().is_object()) {
            *mine = deep_merge(*mine, it.value());
        } else {
            result[it.key()] = it.value();
        }
    }
    return result;
}

Json deep_diff_deepest(const Json& oldValue, const Json& newValue) {
    if (oldValue.is_object() || newValue.is_object()) {
        static const Json emptyObject = Json::object();
        // A member missing on one side counts as null: {"a": 1} against {} gives {"a": {"old": 1,
        // "new": null}}, and adding a member that is null shows no difference.
        static const Json absent = nullptr;
        const Json& o = oldValue.is_object() ? oldValue : emptyObject;
        const Json& n = newValue.is_object() ? newValue : emptyObject;
        Json result = Json::object();
        auto member = [&](const Json& side, const std::string& key) -> const Json& {
            auto it = side.find(key);
            return it == side.end() ? absent : *it;
        };
        auto visit = [&](const std::string& key) {
            Json d = deep_diff_deepest(member(o, key), member(n, key));
            if (!d.is_null()) result[key] = std::move(d);
        };
        for (auto it = o.begin(); it != o.end(); ++it) visit(it.key());
        // The first pass covered the members of the old side, so this one visits just those it
        // lacks.
        for (auto it = n.begin(); it != n.end(); ++it)
            if (!o.contains(it.key())) visit(it.key());
        return result;
    }
    if (oldValue.is_array() && newValue.is_array()) {
        std::size_t count = std::max(oldValue.size(), newValue.size());
        Json result = Json::array();
        bool differs = false;
        for (std::size_t i = 0; i < count; ++i) {
            // Arrays are compared by position, the shorter one padded with null. Equal positions
            // stay in the result as null to keep the indexes: [1, 2] against [1, 3] gives [null,
            // {"old": 2, "new": 3}].
            Json d = deep_diff_deepest(i < oldValue.size() ? oldValue[i] : Json(),
                                       i < newValue.size() ? newValue[i] : Json());
            differs = differs || !d.is_null();
            result.push_back(std::move(d));
        }
        return differs ? result : Json();
    }
    if (pythonEqual(oldValue, newValue)) return Json();
    Json change = Json::object();
    change["old"] = oldValue;
    change["new"] = newValue;
    return change;
}

// Members are initialised in the order the class declares them. loadTree() reads defaults_, log_
// and configFile_, so these must stay declared before tree_.
Config::Config(Files files, Json defaults, LoggerClass& log)
    : files_(std::move(files)),
      defaults_(std::move(defaults)),
      log_(log),
      configFile_(files_.config),
      tree_(loadTree()),
      mqtt_(ChannelStore::Kind::MQTT, files_.mqtt, log),
      websocket_(ChannelStore::Kind::WEBSOCKET, files_.websocket, log) {}

Json Config::loadTree() {
    auto loaded = configFile_.load();
    Json content = defaults_;
    if (loaded.object) {
        content = std::move(*loaded.object);
    } else {
        log_.error("Error loading config " + loaded.error + ". Using defaults.");
    }
    Json tree = deep_merge(defaults_, content);
    // A file with "app": 5 wins over the default object in the merge. Such a section is replaced
    // in memory here, because get() looks up members in "app" without testing its type.
    for (const char* section : {"app", "ui"}) {
        if (!tree[section].is_object()) {
            log_.error("Config member '" + std::string(section) + "' is not an object. Using defaults for it.");
            tree[section] = defaults_.contains(section) ? defaults_[section] : Json::object();
        }
    }
    return tree;
}

namespace {

// {"app": {"key": value}}: a setting's value starts on the third level.
constexpr std::size_t settingsValueLevel = 2;

// Numbers are one kind here because the JSON type tells integers from floats, so 1 and 1.0 would
// differ by type().
bool sameKind(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return true;
    return a.type() == b.type();
}

bool isPortSetting(const std::string& key) {
    return key == "tcpPort" || key == "wsPort" || key == "deviceTcpPort";
}

// 0 binds a port the system picks, which starts the service as well as a fixed one.
bool isPortValue(const Json& value) {
    if (value.is_number_integer()) {
        auto port = value.get<std::int64_t>();
        return port >= 0 && port <= 65535;
    }
    if (value.is_number_float()) {
        // 8080.0 passes and 8080.5 does not, since the cast drops the fraction. The range is
        // tested first, so the cast cannot overflow.
        double port = value.get<double>();
        return port >= 0 && port <= 65535 && port == static_cast<double>(static_cast<std::int64_t>(port));
    }
    return false;
}

}  // namespace

bool Config::usable(const std::string& key, const Json& stored, const Json& builtIn) {
    // Readers bind the ports as whole numbers: anything else would stop their service.
    if (isPortSetting(key)) return isPortValue(stored);
    // The MQTT settings are read as an object (a null keeps its meaning of "not set").
    if (key == "mqtt") return stored.is_null() || sameKind(stored, builtIn);
    // Switches are read by their truth and the other settings checked by their own readers.
    return true;
}

// The built-in value is looked up before the lock is taken, which is fine because defaults_ is
// const. Values are returned as copies, so a reader holds no reference into a tree that another
// thread may replace.
Json Config::get(const std::string& key, const Json& fallback) const {
    const Json* builtInValue = nullptr;
    auto builtIn = defaults_.find("app");
    if (builtIn != defaults_.end() && builtIn->is_object()) {
        auto it = builtIn->find(key);
        if (it != builtIn->end()) builtInValue = &*it;
    }
    {
        std::unique_lock lock(mutex_);
        const Json& app = tree_["app"];
        auto it = app.find(key);
        if (it != app.end()) {
            // A stored key without a built-in value is returned unchecked, as there is nothing to
            // put in its place.
            if (!builtInValue || usable(key, *it, *builtInValue)) return *it;
            // The file stays as it is; this run uses the built-in value, said once per loaded tree.
            if (!unusableWarned_.insert(key).second) return *builtInValue;
            // `it` points into tree_, which may change once the lock is released, so the value is
            // copied before unlocking for the log call.
            Json stored = *it;
            lock.unlock();
            log_.warning("Setting " + key + " has an unusable value " + logText(maskSecrets(stored)) +
                         ", using the built-in default " + logText(maskSecrets(*builtInValue)));
            return *builtInValue;
        }
    }
    // Loading merges the defaults in, so a key with a built-in value is absent from the tree only
    // after edit() or set_new_config() left it out.
    if (builtInValue) {
        log_.warning("using default config for", key, "->", maskSecrets(*builtInValue));
        return *builtInValue;
    }
    return fallback;
}

Json Config::getAll() const {
    std::lock_guard lock(mutex_);
    return tree_;
}

// `change` runs while the mutex is held, and the mutex is not recursive, so it must not call
// get(), getAll() or another locking method of the same Config.
void Config::edit(const std::function<void(Json& tree)>& change) {
    std::lock_guard lock(mutex_);
    Json changed = tree_;
    change(changed);
    if (!changed.is_object() || !changed["app"].is_object())
        throw std::invalid_argument("The settings member 'app' must be an object");
    checkSettingsFit(changed, settingsValueLevel);
    tree_ = std::move(changed);
    // The new tree may hold a different unusable value, so each setting may warn once again.
    unusableWarned_.clear();
}

void Config::set_new_config(const Json& newConfig) {
    if (!newConfig.is_object() || !newConfig.contains("app") || !newConfig["app"].is_object())
        throw std::invalid_argument("The settings member 'app' must be an object");
    checkSettingsFit(newConfig, settingsValueLevel);
    std::lock_guard lock(mutex_);
    // The new tree replaces the old one without a merge: members it lacks are gone from the tree
    // and from the saved file, and get() falls back to the defaults for them.
    tree_ = newConfig;
    unusableWarned_.clear();
    saveLocked();
}

void Config::save_config() {
    std::lock_guard lock(mutex_);
    saveLocked();
}

// Resets the settings tree only; the two channel stores keep their entries.
void Config::set_default() { set_new_config(defaults_); }

// The caller must hold mutex_, so that the tree cannot change while it is being written.
void Config::saveLocked() {
    configFile_.save(tree_, log_);
    log_.info("Saved config to file");
}

Config& config() {
    // Never destroyed: service threads may still read settings while the process exits.
    static Config* const the = [] {
        // constants() and logger() must not call config() while they run here, because re-entering
        // the initialisation of a function's static variable is undefined.
        const Constants& c = constants();
        return new Config(Config::Files{c.basePath / "config.json", c.websocketPath, c.mqttPath},
                          c.default_config, logger());
    }();
    return *the;
}

}  // namespace tavrix
