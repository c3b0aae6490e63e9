// The update server's texts as the update check and the downloader read them: the update list
// ("update.json": version, notes, date and the package entries per platform) and the list of
// critical versions. A list is refused or gives its entry for each kind of installation; a
// version is read into numbers or refused; versions compare as an order.
#include <stdexcept>
#include <string>

#include "FuzzInput.h"
#include "foundation/JsonText.h"
#include "upkeep/updateCheck.h"

namespace {

using namespace tavrix;

std::optional<updateCheck::Version> versionOf(const std::string& text) {
    try {
        return updateCheck::parseVersion(text);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

void entryOf(const Json& list, const std::string& gateway, const std::string& system,
             const std::optional<std::string>& architecture) {
    try {
        const Json& entry = updateCheck::platformEntry(list, gateway, system, architecture);
        if (entry.is_object()) {
            (void)entry.value("url", Json()).is_string();
            (void)entry.value("updaterHash", Json()).is_string();
        }
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    const std::string_view listText = input.piece();
    const std::string critical(input.piece());
    const auto running = versionOf("2.1.0");
    FUZZ_CHECK(running.has_value());

    Json list;
    try {
        list = parseJson(listText);
    } catch (const std::exception&) {
        list = Json();
    }
    if (list.is_object()) {
        entryOf(list, "", "linux", "x64");
        entryOf(list, "", "linux", std::nullopt);
        entryOf(list, "H1", "linux", "arm64");
        const Json version = list.value("version", Json("0.0.0"));
        if (version.is_string()) {
            if (const auto published = versionOf(version.get<std::string>())) {
                const int order = updateCheck::compare_versions(*running, *published);
                FUZZ_CHECK(order == -updateCheck::compare_versions(*published, *running));
                FUZZ_CHECK(updateCheck::compare_versions(*published, *published) == 0);
            }
        }
        (void)toJsonText(list.value("notes", Json("---")));
        (void)toJsonText(list.value("date", Json("2000-01-01")));
    }
    // The critical list: one version a line.
    std::size_t pos = 0;
    while (pos < critical.size()) {
        const std::size_t end = critical.find_first_of("\r\n", pos);
        (void)versionOf(critical.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return 0;
}
