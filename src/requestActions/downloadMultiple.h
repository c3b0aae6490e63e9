#pragma once
// "downloadFiles" (older name "downloadFileList"): several files of one meter as one ZIP
// archive streamed while it is built, each from the store when it holds a copy, otherwise
// from the meter at the highest priority.
#include <cstdint>
#include <optional>

#include "files/StoreLookupInterface.h"
#include "requestActions/LiveAction.h"

namespace tavrix {

class downloadMultiple : public LiveAction {
public:
    explicit downloadMultiple(FileServices afd = {}, LiveSources sources = {});
    void execute(Request& request, const ActionExtras& extras) override;

    // One file of the archive: the meter path, its name in the archive, and the store copy
    // named for it ("afdPaths"), which is then what the entry holds.
    struct ArchiveEntry {
        std::string path;
        std::string name;
        std::optional<MeterEntry> copy;
    };

    // Whether the request can be served: every file on the meter or in the store, or, with
    // `omit`, at least one.
    bool checkOmit(const Json& device, const std::vector<ArchiveEntry>& files, bool omit, bool force) const;
    // Whether the file can go into the archive: its named copy in the store; else a safe path
    // on the connected meter (its last tree) or, unless `force`, in the store.
    bool available(const std::string& deviceText, bool meterConnected, const ArchiveEntry& file, bool force) const;

    // The start of the failure text of an archive that ended broken; the file and the reason follow.
    static const char* const failedArchiveText;
    // Writes the archive of `files` (each available) into the request's file answer and closes
    // it; the caller marks it ready, or failed when this throws: the client has gone, the
    // archive outgrew 4 GiB, or a file could not be written whole (the text names it), which
    // leaves the archive without its closing records. `announced`: the length the answer
    // announced, which the archive must have. Runs on its own thread with everything it
    // needs, so a rebuild of the action table cannot pull anything from under it. `meter`
    // null: the meter is not connected.
    static void prepareZip(const FileServices& afd, const std::shared_ptr<Device>& meter,
                           const std::string& deviceText, const std::vector<ArchiveEntry>& files, Request& request,
                           bool force, std::optional<std::uint64_t> announced = std::nullopt);

    // The archive's name for the meter file at `path`: its "/"-separated parts without empty,
    // "." and ".." ones, joined by "/", each backslash turned into "_"; "_" when nothing is
    // left. No name is absolute or climbs, whatever the client sent.
    static std::string zipEntryName(const std::string& path);
    // Whether `path` holds an empty, "." or ".." part after its leading "/": such a path is
    // never looked up on the meter or in the store.
    static bool hasUnsafeParts(const std::string& path);

private:
    FileServices afd_;
};

}  // namespace tavrix
