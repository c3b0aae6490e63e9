#pragma once
// GET "/download-logs": the diagnostic bundle. The logs folder gets a copy of the automatic
// download's database, the active setup of every connected meter and a fresh system report;
// then the whole folder goes into "Tavrix_logs_<yymmdd>.zip" in the data folder, which is
// sent as a download. Old bundles are deleted on the way.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "service/web/WebAnswer.h"

namespace tavrix {

class WebContext;
struct WebRequest;

class WebLogBundle {
public:
    static constexpr const char* zip_prefix = "Tavrix_logs_";
    // How long the bundle waits for the meters' setups, read all at once. A setup not read by
    // then is left out (or its last one put in, named "<type>_<serial>_earlier_setup.kxt"); its
    // read goes on for the next bundle.
    static constexpr std::chrono::milliseconds setupDeadline{15000};

    explicit WebLogBundle(const WebContext& context);

    WebAnswer download_zip(const WebRequest& request);
    // Deletes the bundles in the data folder (not below it) last written more than `days`
    // days ago. A bundle that cannot be examined or deleted is logged and skipped; a failure
    // to list the folder reaches the caller.
    void remove_zips_older_than(int days = 3);

    // "<type>_<serial>_setup.kxt", every character outside letters, digits, ".", "_" and "-"
    // replaced by "_".
    static std::string setupFileName(const std::string& type, const std::string& serial);
    // "Tavrix_logs_" and the local date of `now` as yymmdd, then ".zip".
    static std::string bundleName(std::time_t now);
    // Copies the database with SQLite's online backup, or as a plain file when that fails;
    // the copy gets the original's times and permission bits.
    static void copyDatabase(const std::filesystem::path& from, const std::filesystem::path& to);
    // Writes every file below `folder` into a new deflate-compressed archive at `zipPath`.
    static void writeZip(const std::filesystem::path& folder, const std::filesystem::path& zipPath);

private:
    void saveSetups(const std::filesystem::path& setupsFolder);
    void writeReport(const std::filesystem::path& reportPath);

    const WebContext& context_;
};

}  // namespace tavrix
