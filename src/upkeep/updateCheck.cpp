#include "upkeep/updateCheck.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "foundation/BuildParams.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "upkeep/UpdateHttp.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;

constexpr double freshFor = 1800.0;
constexpr auto fetchTimeout = 4s;

std::mutex stateMutex;  // guards the fields below; never held across a fetch
std::optional<updateCheck::Source> testSource;
std::shared_ptr<const Json> updateValObject;  // the list last fetched successfully
std::optional<double> lastUpdateCheck;

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Json member(const Json& list, const char* key, const char* fallback) {
    auto it = list.find(key);
    return it == list.end() ? Json(fallback) : *it;
}

}  // namespace

void updateCheck::setSource(Source s) {
    std::lock_guard lock(stateMutex);
    testSource = std::move(s);
    updateValObject.reset();
    lastUpdateCheck.reset();
}

void updateCheck::resetSource() {
    std::lock_guard lock(stateMutex);
    testSource.reset();
    updateValObject.reset();
    lastUpdateCheck.reset();
}

updateCheck::Source updateCheck::source() {
    {
        std::lock_guard lock(stateMutex);
        if (testSource) return *testSource;
    }
    return Source{constants().updateServerURL, constants().tavrixVersion, wallNow};
}

updateCheck::Version updateCheck::parseVersion(const std::string& version) {
    std::size_t start = 0;
    while (start < version.size() && isBlank(version[start])) ++start;
    if (start == version.size()) throw std::invalid_argument("no version in '" + version + "'");
    std::size_t end = start;
    while (end < version.size() && !isBlank(version[end])) ++end;
    const std::string word = version.substr(start, end - start);
    Version parts;
    std::size_t from = 0;
    for (;;) {
        std::size_t dot = word.find('.', from);
        std::string piece = word.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        unsigned long long value = 0;
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || ec != std::errc() || ptr != piece.data() + piece.size())
            throw std::invalid_argument("invalid literal for int() with base 10: '" + piece + "'");
        parts.push_back(value);
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    return parts;
}

int updateCheck::compare_versions(const Version& v1, const Version& v2) {
    const std::size_t n = std::max(v1.size(), v2.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned long long a = i < v1.size() ? v1[i] : 0, b = i < v2.size() ? v2[i] : 0;
        if (a > b) return 1;
        if (a < b) return -1;
    }
    return 0;
}

Json updateCheck::getJson() {
    const Source s = source();
    {
        std::lock_guard lock(stateMutex);
        if (updateValObject && s.now() - lastUpdateCheck.value_or(0.0) < freshFor) return *updateValObject;
    }
    try {
        Json list = parseJson(UpdateHttp::get(s.baseUrl + "/update.json", fetchTimeout));
        if (!list.is_object()) {
            logger().error("Update JSON is not a dictionary");
            return Json::object();
        }
        auto stored = std::make_shared<const Json>(list);
        double at = s.now();
        std::lock_guard lock(stateMutex);
        updateValObject = stored;
        lastUpdateCheck = at;
        return list;
    } catch (const std::exception& e) {
        logger().error(std::string("Unexpected error: ") + e.what());
        return Json::object();
    }
}

Json updateCheck::getVersionValue() { return member(getJson(), "version", "0.0.0"); }

std::string updateCheck::getVersion() {
    Json v = getVersionValue();
    return v.is_string() ? v.get<std::string>() : v.dump();
}

Json updateCheck::getChangelog() { return member(getJson(), "notes", "---"); }

Json updateCheck::getDate() { return member(getJson(), "date", "2000-01-01"); }

bool updateCheck::isCritical() {
    try {
        const Source s = source();
        std::string body = UpdateHttp::get(s.baseUrl + "/criticalVersions.txt", fetchTimeout);
        const Version running = parseVersion(s.runningVersion);
        // Lines end with LF, CR LF or CR; a final line break makes no empty last line.
        std::size_t pos = 0;
        while (pos < body.size()) {
            std::size_t end = body.find_first_of("\r\n", pos);
            std::string line = body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (compare_versions(running, parseVersion(line)) == -1) return true;
            if (end == std::string::npos) break;
            pos = end + ((body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n') ? 2 : 1);
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool updateCheck::operator()() {
    try {
        const Version running = parseVersion(source().runningVersion);
        Json published = getVersionValue();
        if (!published.is_string()) throw std::invalid_argument(std::string("version is ") + published.type_name());
        return compare_versions(running, parseVersion(published.get<std::string>())) == -1;
    } catch (const std::exception& e) {
        logger().error("update check call", e.what());
        throw std::runtime_error("Error checking update");
    }
}

Json updateCheck::get() {
    if (!(*this)()) return Json{{"available", false}};
    Json result{{"available", true}};
    result["date"] = getDate();
    result["changelog"] = getChangelog();
    result["version"] = getVersionValue();
    result["critical"] = isCritical();
    return result;
}

std::string updateCheck::getStatusMessage() {
    try {
        if (!(*this)()) return "You have the latest app version";
        return isCritical() ? "Important update available" : "Update available";
    } catch (const std::exception& e) {
        logger().error(std::string("Error in getStatusMessage: ") + e.what());
        return "Unable to check for updates";
    }
}

const Json& updateCheck::platformEntry(const Json& list) {
    return platformEntry(list, constants().HB642Serial, buildParams().system, buildParams().architecture);
}

const Json& updateCheck::platformEntry(const Json& list, const std::string& gatewaySerial,
                                       const std::string& system, const std::optional<std::string>& architecture) {
    auto level = [](const Json& parent, const std::string& key) -> const Json& {
        if (!parent.is_object()) throw std::runtime_error("'" + key + "': not an object");
        auto it = parent.find(key);
        if (it == parent.end()) throw std::runtime_error("'" + key + "'");
        return *it;
    };
    const Json& platforms = level(list, "platforms");
    if (!gatewaySerial.empty()) return level(platforms, "HB642");
    // Without a known processor there is no package of ours: never another processor's.
    if (!architecture) throw std::runtime_error("no architecture in this build");
    return level(level(platforms, system), *architecture);
}

}  // namespace tavrix
