#pragma once
// What the update installation and the package downloader do differently per platform
// ("windows", "darwin", "linux"), as names, texts and argument vectors. Nothing here calls
// the operating system.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

class UpdatePlatform {
public:
    // "updater.exe" on "windows", "updater" on "linux" and "darwin"; throws
    // std::runtime_error("Unsupported OS") for any other platform.
    static std::string updaterName(std::string_view system);
    // The updater the installation starts: in the update folder on "windows" and "linux",
    // inside the installed application bundle on "darwin". Throws like updaterName.
    static std::filesystem::path updaterPath(std::string_view system, const std::filesystem::path& updateFolder,
                                             const std::filesystem::path& bundle);
    // The file of a downloaded package, relative to where it is unpacked, whose digest the
    // update list gives: the updater, on "darwin" the one inside the new bundle. Throws like
    // updaterName.
    static std::string checkedMember(std::string_view system);

    // The new application bundle a macOS package brings.
    static constexpr const char* macBundleName = "Tavrix.app";
    // unzip, replacing files without asking.
    static std::vector<std::string> unzipCommand(const std::filesystem::path& archive,
                                                 const std::filesystem::path& folder);
    // The osascript arguments that start the bundle's updater with administrator rights,
    // with the bundle and the update folder's new bundle as its arguments.
    static std::vector<std::string> macInstallCommand(const std::filesystem::path& bundle,
                                                      const std::filesystem::path& updateFolder);

    // One argument as the Windows runtime splits a command line back into arguments: bare
    // when it holds no blank, tab, line break or double quote; otherwise in double quotes, with
    // the backslashes before a quote (or before the closing quote) doubled and the quote escaped.
    static std::string windowsArgument(const std::string& argument);
    // The arguments so quoted, joined with single blanks.
    static std::string windowsParameters(const std::vector<std::string>& arguments);
};

}  // namespace tavrix
