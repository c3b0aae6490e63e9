/*
 * Decides on rotation by compressing the whole log and comparing the result with the limit, and
 * rotates by moving numbered backups up one place. shouldRollover() and doRollover() each read and
 * compress the file afresh, so neither relies on a result of the other.
 */
#include "foundation/CompressedRotatingFileHandler.h"

#include <zlib.h>

#include <stdexcept>

#include "foundation/AtomicFile.h"
#include "foundation/FileText.h"

namespace fs = std::filesystem;

namespace tavrix {
std::optional<std::string> CompressedRotatingFileHandler::gzip(std::string_view data) {
    z_stream zs{};
    // 15 + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    std::string out;
    // deflateBound gives the most the output can need, so a single deflate call with Z_FINISH is
    // enough and any result but Z_STREAM_END is a failure.
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    std::size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(produced);
    return out;
}

bool CompressedRotatingFileHandler::shouldRollover(const std::string&) {
    if (maxBytes_ == 0) return false;
    // Lines still in the buffer would be missing from the content measured below.
    flush();
    std::error_code ec;
    if (!fs::exists(file_, ec)) return false;
    auto content = tryReadWholeFile(file_);
    if (!content) return false;
    auto compressed = gzip(*content);
    return compressed && compressed->size() >= maxBytes_;
}

void CompressedRotatingFileHandler::doRollover() {
    close();
    if (backupCount_ > 0) {
        // Goes from the highest number down so that no backup is overwritten before it has moved:
        // with backupCount_ at 3, 2 becomes 3 (the old 3 is dropped), then 1 becomes 2.
        for (int i = backupCount_ - 1; i >= 1; --i) {
            if (fs::exists(backup(i, ".gz"))) {
                fs::remove(backup(i + 1, ".gz"));
                fs::rename(backup(i, ".gz"), backup(i + 1, ".gz"));
            }
        }
        fs::remove(backup(1, ".gz"));
        if (fs::exists(file_)) {
            auto content = tryReadWholeFile(file_);
            auto compressed = content ? gzip(*content) : std::nullopt;
            if (!compressed) throw std::runtime_error("cannot compress " + file_.string());
            AtomicFile::write(backup(1, ".gz"), *compressed);
            // The log is removed only after its backup is in place; a failed compression or write
            // throws before this.
            fs::remove(file_);
        }
    }
    open();
}

}  // namespace tavrix
