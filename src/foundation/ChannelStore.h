#pragma once
// One store of channel definitions (WebSocket or MQTT): channel name -> entry, plus the
// marker "version": "1.0.0", kept in its JSON file in the data folder.
#include <filesystem>
#include <mutex>
#include <string>

#include "foundation/JsonFile.h"
#include "foundation/JsonText.h"

namespace tavrix {

class LoggerClass;

class ChannelStore {
public:
    enum class Kind { WEBSOCKET, MQTT };

    // Loads the file (a missing file is an empty store); writes nothing.
    ChannelStore(Kind kind, std::filesystem::path file, LoggerClass& log);

    // Copy of the store without "version".
    Json get() const;
    // The whole store, "version" included (a copy).
    Json getAll() const;
    // Stores `data` as the entry of `channel` (replacing it in place or appending) and saves.
    // Throws std::invalid_argument("Channel name 'version' is reserved").
    void set(const Json& data, const std::string& channel = "main");
    // Throws SettingsTooLarge when storing `data` as `channel` would make the store too large
    // or too deep (set() checks the same before it changes anything).
    void checkFits(const Json& data, const std::string& channel) const;
    // Removes a channel; false when there was none. Saving is the caller's next step.
    bool erase(const std::string& channel);
    // Writes the whole store to its file (atomically); failures reach the caller.
    void save();

    const std::filesystem::path& file() const { return file_.path(); }

private:
    Json load();
    void saveLocked();
    void checkFitsLocked(const Json& data, const std::string& channel) const;

    Kind kind_;
    JsonFile file_;
    LoggerClass& log_;
    mutable std::mutex mutex_;
    Json store_;
};

}  // namespace tavrix
