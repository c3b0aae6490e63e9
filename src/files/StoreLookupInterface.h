#pragma once
// What the file actions ask of the local store of downloaded meter files. The automatic
// download implements it; until a store exists, NoStoreCopies answers that there is no copy.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "files/DeviceFile.h"

namespace tavrix {

class Downloader;

// The meter's own entry of a file, from the listing an action reads: a meter that reuses a name
// after an erase lists a new file under an old path, and only a copy made of this entry may
// stand in for it.
struct MeterEntry {
    long long size = 0;
    MeterTime created;
};
// The entry of a listed file; none when the meter does not list it.
inline std::optional<MeterEntry> entryOf(const std::optional<DeviceFile>& listed) {
    if (!listed) return std::nullopt;
    return MeterEntry{listed->size, listed->creationDate};
}

// Every look-up takes the meter's entry of the file when the meter lists it: then only a copy
// of that entry counts. With none (the meter is gone or lists no such file) the latest complete
// copy of the path counts.
class StoreLookupInterface {
public:
    using Entry = std::optional<MeterEntry>;
    virtual ~StoreLookupInterface() = default;
    // Whether the store holds a complete copy of the meter's file at `path`.
    virtual bool isFileDownloaded(const std::string& deviceSerial, const std::string& path,
                                  const Entry& entry = std::nullopt) = 0;
    // The whole copy; fails when there is none.
    virtual std::string getDownloadedFile(const std::string& serial, const std::string& path,
                                          const Entry& entry = std::nullopt) = 0;

    // For answers of any size, which must not hold a whole copy: the copy's size, and its bytes
    // from `offset` on handed to `piece` in pieces of at most `pieceSize` bytes. Both fail
    // when there is no copy. These defaults go through getDownloadedFile; a store on disk
    // reads the file itself.
    static constexpr std::size_t pieceSize = 64 * 1024;
    virtual long long downloadedFileSize(const std::string& serial, const std::string& path,
                                         const Entry& entry = std::nullopt);
    virtual void readDownloadedFile(const std::string& serial, const std::string& path, long long offset,
                                    const std::function<void(std::string)>& piece, const Entry& entry = std::nullopt);
    // When the meter made the file of the complete copy (its clock, no zone); none when the
    // store does not say.
    virtual std::optional<std::chrono::sys_seconds> downloadedFileCreated(const std::string&, const std::string&) {
        return std::nullopt;
    }
    // The entry that the complete copy at store path `afdPath` was made of, when that copy is
    // of the meter's file at `path`: a client names an older copy of a reused name by it.
    virtual std::optional<MeterEntry> copyEntry(const std::string&, const std::string&, const std::string&) {
        return std::nullopt;
    }
};

class NoStoreCopies : public StoreLookupInterface {
public:
    bool isFileDownloaded(const std::string&, const std::string&, const Entry&) override { return false; }
    std::string getDownloadedFile(const std::string&, const std::string&, const Entry&) override {
        throw std::runtime_error("gettingNonExistingFile");
    }
};

// The service's one downloader and its store, installed at start-up.
struct FileServices {
    std::shared_ptr<Downloader> downloader;
    std::shared_ptr<StoreLookupInterface> store;
};
void installFileServices(FileServices services);
// What was installed; empty members before that.
FileServices fileServices();

}  // namespace tavrix
