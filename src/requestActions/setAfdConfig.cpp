/*
 * Changes the settings of the automatic download in three stages. The parameters are first checked
 * as a whole, and the first problem found is answered as the request's error. Accepted values are
 * then merged into the "autoDownload" section and the configuration is saved. Last, the free disk
 * space is compared with what the store may still grow by, which can add a warning to the answer
 * but no longer undoes the change.
 */
#include "requestActions/setAfdConfig.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "UserInterface/requests/Request.h"
#include "autoFileDownload/AutoDownloadStore.h"
#include "autoFileDownload/StorePath.h"
#include "files/AfdConfigController.h"
#include "foundation/Config.h"
#include "foundation/JsonTruth.h"
#include "foundation/LoggerClass.h"
#include "sessions/Device.h"

namespace tavrix {
namespace {

enum class Kind { Boolean, Text, Object, Number };

struct Param {
    const char* name;
    Kind kind;
};

// Every parameter with the JSON type it must have when it is given (null counts as not given).
constexpr Param params[] = {
    {"enabled", Kind::Boolean},           {"path", Kind::Text},
    {"deleteAfterDownload", Kind::Boolean}, {"filters", Kind::Object},
    {"enableStorageClearing", Kind::Boolean}, {"enableDateClearing", Kind::Boolean},
    {"storageLimit", Kind::Number},       {"storageLimitUnit", Kind::Text},
    {"storageTimeLimit", Kind::Number},   {"storageTimeUnit", Kind::Text},
};

// Number takes whole and fractional values alike; a boolean does not count as a number.
bool hasKind(const Json& value, Kind kind) {
    switch (kind) {
        case Kind::Boolean: return value.is_boolean();
        case Kind::Text: return value.is_string();
        case Kind::Object: return value.is_object();
        case Kind::Number: return value.is_number();
    }
    return false;
}

std::string lowerCase(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Bytes in one unit, in steps of 1024. Any text other than "mb" or "kb" counts as gigabytes, so
// execute refuses unknown units before it calls this.
double sizeFactor(const std::string& unit) {
    const std::string u = lowerCase(unit);
    if (u == "mb") return 1048576.0;
    if (u == "kb") return 1024.0;
    return 1073741824.0;
}

// The object under `key`, made an empty one where it is missing or not an object.
Json& objectAt(Json& parent, const char* key) {
    // Indexing adds a null entry for a missing key, which the next line turns into an object.
    Json& child = parent[key];
    if (!child.is_object()) child = Json::object();
    return child;
}

}  // namespace

setAfdConfigAction::setAfdConfigAction(std::shared_ptr<AutoDownloadStore> afd)
    : setAfdConfigAction(std::move(afd), config()) {}

setAfdConfigAction::setAfdConfigAction(std::shared_ptr<AutoDownloadStore> afd, Config& settings)
    : Action("setAfdConfigAction"), afd(std::move(afd)), settings_(settings) {
    name = "setAfdConfig";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

std::int64_t setAfdConfigAction::currentSize() const {
    // Fails instead of reporting zero, which would let any new size limit pass the comparison in
    // execute.
    if (!afd) throw std::runtime_error("The automatic download is not running: the store's size is unknown");
    return afd->getCurrentSize();
}

void setAfdConfigAction::execute(Request& request, const ActionExtras&) {
    auto paramsAt = request.command.find("Params");
    if (paramsAt == request.command.end() || !paramsAt->is_object())
        throw std::runtime_error("setAfdConfig needs \"Params\"");
    const Json& given = *paramsAt;
    // A missing key reads as null, so leaving a parameter out and sending null have the same
    // effect.
    auto param = [&](const char* key) { return given.value(key, Json()); };

    // Every check runs before anything changes: a refused request leaves the settings alone.
    const Json storageLimit = param("storageLimit");
    const Json storageLimitUnit = param("storageLimitUnit");
    const Json storageTimeLimit = param("storageTimeLimit");
    const Json storageTimeUnit = param("storageTimeUnit");
    // A size limit changes only when number and unit are both given; one without the other leaves
    // the stored limit as it is.
    const bool newSizeLimit = jsonTruth(storageLimit) && jsonTruth(storageLimitUnit);
    // Called on the spot: the text of the first failed check, or nothing when the request is
    // accepted. The type check comes first because the later checks convert values with get, which
    // throws on a wrong type.
    auto refusal = [&]() -> std::optional<std::string> {
        for (const Param& p : params) {
            const Json value = param(p.name);
            if (!value.is_null() && !hasKind(value, p.kind))
                return std::string("The \"") + p.name + "\" parameter has the wrong type";
        }
        if (const Json path = param("path"); jsonTruth(path) && !AfdConfigController::namesStoreFolder(path.get<std::string>()))
            return std::string(AfdConfigController::storeFolderRefusal);
        // A negative age would date the cut-off in the future and clear the whole store.
        for (const char* name : {"storageLimit", "storageTimeLimit"})
            if (const Json value = param(name); value.is_number() && value.get<double>() < 0)
                return std::string("The \"") + name + "\" parameter is not valid";
        // Compared in lower case, so "GB" is accepted as well as "gb".
        if (jsonTruth(storageLimitUnit)) {
            const std::string unit = lowerCase(storageLimitUnit.get<std::string>());
            if (unit != "gb" && unit != "mb" && unit != "kb")
                return "The \"storageLimitUnit\" parameter must be \"gb\", \"mb\" or \"kb\"";
        }
        if (jsonTruth(storageTimeUnit) && lowerCase(storageTimeUnit.get<std::string>()) != "days")
            return "The \"storageTimeUnit\" parameter must be \"days\"";
        if (newSizeLimit) {
            // For example, 2 with "mb" is 2097152 bytes: a store that already holds 3000000 bytes
            // refuses it, while one holding exactly 2097152 accepts it.
            const double limitBytes = storageLimit.get<double>() * sizeFactor(storageLimitUnit.get<std::string>());
            const std::int64_t size = currentSize();
            if (limitBytes < static_cast<double>(size))
                return "The selected size limit " + toJsonText(storageLimit) + " " +
                       storageLimitUnit.get<std::string>() + " is smaller than the size of the downloaded files " +
                       std::to_string(size) + " bytes. Please remove files first to change the limit.";
        }
        return std::nullopt;
    }();
    if (refusal) {
        request.errors.push_back(std::move(*refusal));
        return;
    }

    // Values are stored exactly as sent, in one step under the settings' lock, so a concurrent
    // writer of other settings loses nothing and the engine's readers see the old or the new.
    Json stored;
    settings_.edit([&](Json& tree) {
        Json& app = tree["app"];
        // A missing or malformed section starts from the built-in defaults, so a request that sets
        // one value does not leave the others undefined where defaults exist.
        if (!app.contains("autoDownload") || !app["autoDownload"].is_object()) {
            const Json& builtIn = settings_.defaults()["app"];
            app["autoDownload"] = builtIn.is_object() && builtIn.contains("autoDownload") && builtIn["autoDownload"].is_object()
                                      ? builtIn["autoDownload"]
                                      : Json::object();
        }
        Json& afdSettings = app["autoDownload"];
        // Edited as a copy and moved back at the end; entries that this request does not name are
        // kept.
        Json clearing = afdSettings.contains("storageClearing") && afdSettings["storageClearing"].is_object()
                            ? afdSettings["storageClearing"]
                            : Json::object();
        Json& storage = objectAt(clearing, "storage");
        if (newSizeLimit) {
            storage["value"] = storageLimit;
            storage["unit"] = storageLimitUnit;
        }
        // Tested for null and not for truth, so an explicit false is stored and switches the
        // setting off.
        if (const Json v = param("enabled"); !v.is_null()) afdSettings["enabled"] = v;
        // Unlike the other values, the path is put through canonicalStoreFolder before it is
        // stored.
        if (const Json v = param("path"); jsonTruth(v)) afdSettings["path"] = canonicalStoreFolder(v.get<std::string>());
        if (const Json v = param("deleteAfterDownload"); !v.is_null()) afdSettings["deleteAfterDownload"] = v;
        if (const Json v = param("filters"); !v.is_null()) afdSettings["filters"] = v;
        if (const Json v = param("enableStorageClearing"); !v.is_null()) storage["enabled"] = v;
        Json& date = objectAt(clearing, "date");
        if (const Json v = param("enableDateClearing"); !v.is_null()) date["enabled"] = v;
        // As with the size limit, the age and its unit are replaced only as a pair.
        if (jsonTruth(storageTimeLimit) && jsonTruth(storageTimeUnit)) {
            date["value"] = storageTimeLimit;
            date["unit"] = storageTimeUnit;
        }
        afdSettings["storageClearing"] = std::move(clearing);
        // Copied inside the edit, so the space check below uses exactly what this request stored
        // without reading the shared tree again.
        stored = afdSettings;
    });
    settings_.save_config();

    checkFreeSpace(request, stored);
}

// Runs after the settings are saved, so a failure here, such as a folder that does not exist, is
// only logged and the request still succeeds.
void setAfdConfigAction::checkFreeSpace(Request& request, const Json& autoDownload) const {
    try {
        // The limit the engine enforces, whether or not this request changed it or clearing is on.
        const double limit = AutoDownloadStore::storageLimitBytes(autoDownload);
        const Json path = autoDownload.value("path", Json(""));
        if (!path.is_string()) throw std::invalid_argument("the store folder is not a text");
        // "available" is the space an ordinary process may use, which can be less than the total
        // free space.
        const auto free = std::filesystem::space(path.get<std::string>()).available;
        // With a limit of 10 GB and 4 GB stored, the store may grow by 6 GB: 5 GB free gives the
        // warning, 7 GB does not. A store already above its limit makes the right side negative,
        // so no warning follows.
        if (static_cast<double>(free) < limit - static_cast<double>(currentSize()))
            request.add_to_Response(
                Json{{"Warnings", Json::array({"Storage clearing may be required to free up space for downloads."})}});
    } catch (const std::exception& e) {
        logger().error("Error checking storage space: ", e.what());
    }
}

}  // namespace tavrix
