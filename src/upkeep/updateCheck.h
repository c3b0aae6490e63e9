#pragma once
// Tells whether the update server publishes a newer version than the running one, and
// describes it. Every instance shares one cache of the update list, fresh for 1800 s.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/JsonText.h"

namespace tavrix {

class updateCheck {
public:
    using Version = std::vector<unsigned long long>;

    // Where the checker looks; the process uses the installation's values.
    struct Source {
        std::string baseUrl;         // "update.json" and "criticalVersions.txt" lie below it
        std::string runningVersion;  // tavrixVersion
        std::function<double()> now; // wall clock, seconds since the epoch
    };

    updateCheck() = default;

    // Tests point every checker elsewhere and start with an empty cache.
    static void setSource(Source source);
    static void resetSource();

    // The first blank-separated word, split at "." into decimal integers; throws
    // std::invalid_argument when there is no word or a part is not a decimal integer.
    static Version parseVersion(const std::string& version);
    // 1, 0 or -1; the shorter list counts as extended with zeros.
    static int compare_versions(const Version& v1, const Version& v2);

    // The update list: cached while fresh, else fetched; an empty object when it cannot be had.
    Json getJson();
    // The list's "version" as it is ("0.0.0" when absent), its "notes" ("---"), its "date"
    // ("2000-01-01").
    Json getVersionValue();
    // The list's "version" as text: the value, or its JSON text when it is not a text.
    std::string getVersion();
    Json getChangelog();
    Json getDate();

    // Whether the running version is older than a line of the critical list.
    bool isCritical();
    // Whether an update is available; throws std::runtime_error("Error checking update")
    // when a version cannot be read.
    bool operator()();
    // {"available": false} or the published version's details.
    Json get();
    // The one-line update status of the start-up.
    std::string getStatusMessage();

    // The list's package entry for this installation: "platforms" -> "HB642" on the gateway
    // unit, else "platforms" -> system -> architecture. Throws std::runtime_error naming the
    // missing level.
    static const Json& platformEntry(const Json& list);
    static const Json& platformEntry(const Json& list, const std::string& gatewaySerial,
                                     const std::string& system, const std::optional<std::string>& architecture);

private:
    static Source source();
};

}  // namespace tavrix
