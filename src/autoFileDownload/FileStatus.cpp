/*
 * Holds the one table of status texts; since operator== compares through it, rewording an entry
 * would stop rows already stored from matching.
 */
#include "autoFileDownload/FileStatus.h"

namespace tavrix {

std::string_view statusText(FileStatus status) {
    switch (status) {
        case FileStatus::Downloaded: return "downloaded";
        case FileStatus::Deleted: return "deleted";
        case FileStatus::Downloading: return "downloading";
        case FileStatus::Current: return "current";
        case FileStatus::Skipped: return "skipped";
        case FileStatus::Failed: return "failed";
        case FileStatus::Disconnected: return "disconnected";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

}  // namespace tavrix
