/*
 * Runs one round of copying for a single meter. The start date and file types come from the
 * settings, the meter's folders are read into a fresh listing, and that listing is narrowed by the
 * filter and the finished rows. The remaining files are copied one after another in the calling
 * thread at LOW priority, and a per-meter mark of the last copied creation time moves forward as
 * they succeed. The returned End value tells the scheduler whether to pause, start over at once or
 * drop the task.
 */
#include "autoFileDownload/SyncPass.h"

#include "autoFileDownload/AutoDownloadStore.h"
#include "autoFileDownload/CopyPipeline.h"
#include "autoFileDownload/MeterRegistry.h"
#include "autoFileDownload/PassChoice.h"
#include "autoFileDownload/StoreCatalogue.h"
#include "files/FileFilter.h"
#include "files/FolderParser.h"
#include "foundation/ErrorMessage.h"
#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"

namespace tavrix {

SyncPass::End SyncPass::run(const std::string& deviceSerial, FolderParser& folderParser, TaskEvent& reload,
                            std::stop_token stop) {
    // Settings read from here on are the ones the flag speaks of.
    reload.clear();

    const Json autoDownload = store_.autoDownloadSettings();
    Json configFilter = autoDownload.is_object() && autoDownload.contains("filters") ? autoDownload["filters"]
                                                                                    : Json::object();
    if (!configFilter.is_object()) configFilter = Json::object();
    Json filterTime = configFilter.contains("startDate") ? configFilter["startDate"] : Json();
    // A missing, null or empty start date becomes a very early one, so the filter then has a start
    // that real recordings come after.
    if (filterTime.is_null() || (filterTime.is_string() && filterTime.get<std::string>().empty()))
        filterTime = "1000-1-1 0:0:0";
    const Json filterType = configFilter.contains("fileTypes") ? configFilter["fileTypes"] : Json::array();

    const std::optional<std::string> lastFile = store_.catalogue()->lastCopiedCreated(deviceSerial);
    Json start = filterTime;
    // The later of the two starts wins, compared as text: a last copy beginning "2024" beats
    // "1000-1-1 0:0:0" because '2' sorts after '1'. A start date that is not a string is passed to
    // the filter unchanged.
    if (lastFile && filterTime.is_string() && *lastFile > filterTime.get<std::string>()) start = *lastFile;
    const FileFilter filter(filterType, start);

    std::shared_ptr<const std::vector<DeviceFile>> list;
    try {
        // Removed meanwhile: its listing went with it.
        if (!meters_.setListing(deviceSerial, folderParser.FolderFlat())) return End::End;
        // The shared pointer keeps this listing alive for the whole loop, even if the meter is
        // removed meanwhile. The removal can also fall between the two calls, hence the second
        // check for none.
        list = meters_.listing(deviceSerial);
        if (!list) return End::End;
    } catch (const Disconnected&) {
        logger().error("Device disconnected during auto download folder parse: " + deviceSerial);
        // A lost link while listing ends the task, whereas other listing errors leave it to try
        // again after the pause.
        return End::End;
    } catch (...) {
        logger().error("Error during auto download folder parse for device: " + deviceSerial +
                       " with error: " + errorMessage(std::current_exception()));
        return End::Next;
    }

    pipeline_.finishGoneRecordings(deviceSerial);
    const std::vector<File> alreadyDownloaded = store_.finishedRows(deviceSerial);
    const std::vector<DeviceFile> toDownload = filesToCopy(*list, filter, alreadyDownloaded);
    logger().infoType("afd", "already downloaded " + std::to_string(alreadyDownloaded.size()) + " files and " +
                                 std::to_string(toDownload.size()) + " files to download");

    // After the first failed file the progress stays put, so the next pass tries it again.
    bool advance = true;
    for (const DeviceFile& i : toDownload) {
        // Looked at between files, so a copy already under way finishes before the list is rebuilt
        // with the new filters.
        if (reload.is_set()) {
            logger().infoType("afd", "Auto downloader reload files event set for device: " + deviceSerial +
                                         ", reloading file list");
            reload.clear();
            return End::Reload;
        }
        if (stop.stop_requested()) return End::End;
        // A file the store can never take is recorded once and left until that changes.
        if (const auto why = store_.refusalOf(i, deviceSerial)) {
            pipeline_.recordRefused(i, deviceSerial, *why);
            advance = false;
            continue;
        }
        // Another writer (a queued copy) has it: the next pass sees it again.
        if (store_.beingWritten({deviceSerial, CopyPipeline::meterPathOf(i), CopyPipeline::createdText(i)})) {
            // The other copy may still fail, so the mark must not move past this file. With A
            // copied, B busy and C copied, the mark stays at A while C is kept out of the next
            // pass by its finished row.
            advance = false;
            continue;
        }
        try {
            pipeline_.downloadFile(deviceSerial, i, Priority::LOW);
        } catch (const Disconnected&) {
            logger().error("Device disconnected during auto download: " + deviceSerial + ", " + i.displayText());
            store_.deviceDisconnected(deviceSerial);
            // The files left over are not tried on the broken link; they wait for a later pass.
            return End::Next;
        } catch (...) {
            const std::string error = errorMessage(std::current_exception());
            pipeline_.markFailed(i, deviceSerial);
            logger().error("Auto downloader failed for device: " + deviceSerial + ", " + i.displayText() +
                           " with error: " + error);
            advance = false;
            continue;
        }
        if (advance) {
            // Committed per file, so a pass cut short keeps the progress made so far. The lease
            // and the write end with this block, before the next transfer begins.
            const auto lease = store_.catalogue();
            StoreCatalogue& catalogue = *lease;
            const auto write = catalogue.write();
            catalogue.setLastCopiedCreated(deviceSerial, CopyPipeline::createdText(i));
            write->commit();
        }
    }
    logger().infoType("afd", "Auto downloader finished sync for device: " + deviceSerial);
    // Reached when the loop has gone through its list, even if it was empty or some files failed.
    // Passes ended by a reload, a cancel or a disconnect leave the sync date as it was.
    const auto lease = store_.catalogue();
    StoreCatalogue& catalogue = *lease;
    const auto write = catalogue.write();
    catalogue.setLastSyncDate(deviceSerial, formatDateC(store_.localNow()));
    write->commit();
    return End::Next;
}

}  // namespace tavrix
