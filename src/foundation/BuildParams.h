#pragma once
// The values fixed per build (alwaysToken, architecture) and the platform name.
#include <iosfwd>
#include <optional>
#include <string>

#include "foundation/JsonText.h"

namespace tavrix {

struct BuildParams {
    std::string system;                       // "linux", "darwin", "windows", ...
    std::optional<std::string> architecture;  // "x64" or "arm64"; none otherwise
    bool alwaysToken = true;

    // Reads the record; nullopt means the build brought none ("INFO: 'buildparams' not found."
    // goes to `out`). Entries outside their accepted values fall back silently.
    static BuildParams fromRecord(const std::optional<Json>& record, std::string system,
                                  std::ostream& out);

    // The record CMake generated for this build, as a JSON object.
    static Json compiledRecord();
};

// One parameter: the record's entry when present and accepted, else the default.
Json load_param(const std::optional<Json>& record, const std::string& param_name,
                const Json& default_value, const Json& accepted_values);

// The lower-case name the operating system reports for itself ("linux" here).
std::string platformName();

// The process's build parameters, read once at first use.
const BuildParams& buildParams();

}  // namespace tavrix
