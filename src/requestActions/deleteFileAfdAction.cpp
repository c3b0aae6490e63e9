/*
 * Removes store copies in two passes over the requested paths. The first gathers the distinct
 * texts and fetches their rows in one catalogue query; the second walks the request in its own
 * order, removes each path that has a row and notes the others. The meter's serial limits the
 * query and goes with each removal. What was not found decides between an error, a warning and a
 * plain success.
 */
#include "requestActions/deleteFileAfdAction.h"

#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "UserInterface/requests/Request.h"
#include "autoFileDownload/StoreCatalogue.h"
#include "autoFileDownload/StorePath.h"
#include "foundation/LoggerClass.h"
#include "requestActions/MeterFiles.h"
#include "requestActions/StoreEngine.h"

namespace tavrix {

namespace {

// The deletable copies of the meter among `paths`, by their store path. A row whose stored
// path may not be used is left out (it counts as not found) with a warning.
std::map<std::string, File> deletable(LocalStore& store, const std::string& serial,
                                      const std::vector<std::string>& paths) {
    std::map<std::string, File> found;
    for (File& row : store.catalogue()->rowsAtCopyPaths(serial, paths)) {
        if (!isUsableAfdPath(row.afdPath)) {
            logger().warning("Unsafe name for the store: " + row.afdPath);
            continue;
        }
        // The arguments are passed as references and the map builds the key before the value, so
        // afdPath is copied before the row is moved from. If two rows share a path, the first one
        // stays.
        found.emplace(row.afdPath, std::move(row));
    }
    return found;
}

}  // namespace

deleteFileAfdAction::deleteFileAfdAction(std::shared_ptr<LocalStore> afd, LiveSources sources)
    : LiveAction("deleteFileAfdAction", "deleteFilesFromTavrix", EtokenRequireLevel::requireOnWifi, nullptr,
                 sources),
      afdReference(std::move(afd)) {
    deprecatedNames = {"deleteFromServer"};
}

void deleteFileAfdAction::execute(Request& request, const ActionExtras&) {
    logger().warning("handling delete from tavrix");
    try {
        const Json device = param(request, "device");
        const Json value = param(request, "value");
        // Only null and the empty text count as missing here; a number such as 0 goes on and is
        // turned into text below.
        if (device.is_null() || (device.is_string() && device.get<std::string>().empty())) {
            request.errors.push_back("The \"device\" parameter is missing");
            return;
        }
        // A single text becomes a list of one, so the code below handles one form only.
        const Json paths = value.is_string() ? Json::array({value}) : value;
        if (!isSet(paths)) {
            request.errors.push_back("The \"value\" parameter is missing");
            return;
        }
        if (!paths.is_array()) throw std::invalid_argument("the store paths must be a list of texts or one text");
        const std::string serial = meterFiles::deviceText(device);
        const auto engine = storeFiles::engineOr(afdReference);

        std::vector<std::string> texts;
        std::set<std::string> seen;
        // Entries that are not texts cannot name a copy and are left out of the query; the loop
        // over the paths below still reports them as missing.
        for (const Json& p : paths)
            if (p.is_string() && seen.insert(p.get<std::string>()).second) texts.push_back(p.get<std::string>());
        const std::map<std::string, File> found = deletable(*engine, serial, texts);

        std::vector<std::string> missing;
        for (const Json& p : paths) {
            const auto it = p.is_string() ? found.find(p.get<std::string>()) : found.end();
            if (it == found.end()) {
                missing.push_back(p.is_string() ? p.get<std::string>() : toJsonText(p));
                continue;
            }
            engine->removeCopy(it->second, serial);
        }
        if (missing.empty()) return;
        // The length of the request decides, not the number of misses: one path not found is an
        // error, while two paths both not found give only the warning "Files not found: a, b".
        if (paths.size() == 1) {
            request.errors.push_back("File not found");
            return;
        }
        std::string list;
        for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
        request.warnings.push_back("Files not found: " + list);
    } catch (...) {
        logger().error("delete file error " + failureText(std::current_exception()));
        throw;
    }
}

}  // namespace tavrix
