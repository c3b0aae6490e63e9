/*
 * Derives names, paths and command lines from the arguments alone and keeps no state. updaterName
 * decides which platforms exist: the path methods call it before building anything, so an unknown
 * one throws there. Windows arguments are quoted one by one and then joined.
 */
#include "upkeep/UpdatePlatform.h"

#include <stdexcept>

#include "foundation/AppleScriptText.h"

namespace tavrix {
namespace fs = std::filesystem;

std::string UpdatePlatform::updaterName(std::string_view system) {
    if (system == "windows") return "updater.exe";
    if (system == "linux" || system == "darwin") return "updater";
    throw std::runtime_error("Unsupported OS");
}

fs::path UpdatePlatform::updaterPath(std::string_view system, const fs::path& updateFolder, const fs::path& bundle) {
    const std::string name = updaterName(system);
    if (system == "darwin") return bundle / "Contents" / "MacOS" / name;
    return updateFolder / name;
}

std::string UpdatePlatform::checkedMember(std::string_view system) {
    const std::string name = updaterName(system);
    if (system == "darwin") return std::string(macBundleName) + "/Contents/MacOS/" + name;
    return name;
}

std::vector<std::string> UpdatePlatform::unzipCommand(const fs::path& archive, const fs::path& folder) {
    return {"unzip", "-o", archive.string(), "-d", folder.string()};
}

std::vector<std::string> UpdatePlatform::macInstallCommand(const fs::path& bundle, const fs::path& updateFolder) {
    return {"osascript", "-e",
            adminShellScript({updaterPath("darwin", updateFolder, bundle).string(), bundle.string(),
                              (updateFolder / macBundleName).string()})};
}

std::string UpdatePlatform::windowsArgument(const std::string& argument) {
    // An empty argument must be quoted too, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
    std::string out = "\"";
    std::size_t backslashes = 0;
    // Backslashes are held back until the next character shows their meaning. Before a quote, one
    // becomes 2 * 1 + 1 = 3; before an ordinary character it stays one.
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

std::string UpdatePlatform::windowsParameters(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& argument : arguments) {
        // Even an empty argument yields two quotes, so `out` is empty only before the first.
        if (!out.empty()) out += ' ';
        out += windowsArgument(argument);
    }
    return out;
}

}  // namespace tavrix
