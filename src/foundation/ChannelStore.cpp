/*
 * Keeps the channel entries in memory under a mutex and writes the whole store to its file on each
 * save. The version marker sits in the same object as the channels, so it is refused as a channel
 * name and taken out of what get() returns. set() checks, stores and saves under one lock, while
 * erase() changes only the memory. Methods ending in Locked expect the caller to hold the mutex,
 * which is not recursive.
 */
#include "foundation/ChannelStore.h"

#include <stdexcept>

#include "foundation/JsonTruth.h"
#include "foundation/LoggerClass.h"

namespace tavrix {
namespace {

constexpr const char* versionKey = "version";

void refuseReserved(const std::string& channel) {
    if (channel == versionKey) throw std::invalid_argument("Channel name 'version' is reserved");
}

}  // namespace

ChannelStore::ChannelStore(Kind kind, std::filesystem::path file, LoggerClass& log)
    : kind_(kind), file_(std::move(file)), log_(log) {
    store_ = load();
}

Json ChannelStore::load() {
    auto loaded = file_.load();
    Json store = Json::object();
    if (loaded.object) {
        const Json& read = *loaded.object;
        // Only a WebSocket file is tested for the older form: {"url": "x"} has no version and
        // becomes {"main": {"url": "x"}}.
        bool current = kind_ == Kind::MQTT || (read.contains(versionKey) && jsonTruth(read[versionKey]));
        if (current) {
            store = read;
        } else {
            // The older form held one channel.
            store["main"] = read;
        }
    } else if (!loaded.missing) {
        log_.error(loaded.error);
    }
    store[versionKey] = "1.0.0";
    return store;
}

Json ChannelStore::get() const {
    std::lock_guard lock(mutex_);
    Json copy = store_;
    copy.erase(versionKey);
    return copy;
}

Json ChannelStore::getAll() const {
    std::lock_guard lock(mutex_);
    return store_;
}

void ChannelStore::set(const Json& data, const std::string& channel) {
    refuseReserved(channel);
    std::lock_guard lock(mutex_);
    log_.info(kind_ == Kind::MQTT ? "setting mqtt" : "setting websocket", maskSecrets(data),
              "for channel", channel, "current config", maskSecrets(store_));
    // The check comes before the assignment, so an entry that does not fit throws and leaves the
    // store as it was.
    checkFitsLocked(data, channel);
    store_[channel] = data;
    saveLocked();
}

void ChannelStore::checkFits(const Json& data, const std::string& channel) const {
    std::lock_guard lock(mutex_);
    checkFitsLocked(data, channel);
}

void ChannelStore::checkFitsLocked(const Json& data, const std::string& channel) const {
    // {"channel": entry}: an entry's members start on the second level.
    if (jsonDepth(data) > 1 + maxSettingsValueDepth) throw SettingsTooLarge();
    // The limit applies to the store as it would be afterwards, so an entry being replaced does
    // not count beside its successor.
    Json next = store_;
    next[channel] = data;
    checkSettingsFit(next, 1);
}

bool ChannelStore::erase(const std::string& channel) {
    refuseReserved(channel);
    std::lock_guard lock(mutex_);
    return store_.erase(channel) > 0;
}

void ChannelStore::save() {
    std::lock_guard lock(mutex_);
    saveLocked();
}

void ChannelStore::saveLocked() {
    file_.save(store_, log_);
    log_.info(kind_ == Kind::MQTT ? "save mqtt config" : "save Websocket config");
}

}  // namespace tavrix
