/*
 * Turns the record generated at build time into the parameters the process runs with.
 * buildParams() hands compiledRecord() and the platform name to fromRecord(), which puts each
 * entry through load_param() and so gets either an accepted value or the default.
 */
#include "foundation/BuildParams.h"

#include <sys/utsname.h>

#include <algorithm>
#include <iostream>

#include "foundation/BuildParamsRecord.h"

namespace tavrix {

Json load_param(const std::optional<Json>& record, const std::string& param_name,
                const Json& default_value, const Json& accepted_values) {
    Json value = default_value;
    if (record && record->is_object() && record->contains(param_name)) value = (*record)[param_name];
    // An empty list, or one that is no array, accepts every value.
    if (accepted_values.is_array() && !accepted_values.empty()) {
        // The record's own value is returned, not the equal one from the list, so an alwaysToken
        // of 1 comes back as the number 1 and the caller must handle it.
        bool accepted = std::any_of(accepted_values.begin(), accepted_values.end(),
                                    [&](const Json& a) { return pythonEqual(a, value); });
        if (!accepted) value = default_value;
    }
    return value;
}

BuildParams BuildParams::fromRecord(const std::optional<Json>& record, std::string system,
                                    std::ostream& out) {
    if (!record) out << "INFO: 'buildparams' not found." << std::endl;
    BuildParams params;
    params.system = std::move(system);
    // The default is null, so a missing or unaccepted architecture such as "mips" fails the string
    // test below and leaves the member unset.
    Json arch = load_param(record, "architecture", nullptr, Json::array({"x64", "arm64"}));
    if (arch.is_string()) params.architecture = arch.get<std::string>();
    Json token = load_param(record, "alwaysToken", true, Json::array({true, false}));
    // An accepted value equal to true or false; Python also accepts 1 and 0 here.
    params.alwaysToken = token.is_boolean() ? token.get<bool>() : token != Json(0);
    return params;
}

Json BuildParams::compiledRecord() {
    Json record = Json::object();
    record["alwaysToken"] = static_cast<bool>(TAVRIX_ALWAYS_TOKEN);
    record["architecture"] = TAVRIX_BUILD_ARCHITECTURE;
    return record;
}

std::string platformName() {
    utsname name{};
    std::string sys = ::uname(&name) == 0 ? name.sysname : "Linux";
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(sys.begin(), sys.end(), sys.begin(), [](unsigned char c) { return std::tolower(c); });
    return sys;
}

const BuildParams& buildParams() {
    static const BuildParams params = BuildParams::fromRecord(BuildParams::compiledRecord(), platformName(), std::cout);
    return params;
}

}  // namespace tavrix
