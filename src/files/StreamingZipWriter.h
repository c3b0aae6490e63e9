#pragma once
// Writes a stored (uncompressed) ZIP archive to a sink that only takes appended blocks: each
// entry's CRC-32 and sizes follow its data in a data descriptor, so nothing is written back.
// Names are UTF-8 and flagged so; each entry carries its file's date in the DOS form.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrix {

// An archive that would pass the 4 GiB the format's offsets can hold (no ZIP64).
class ArchiveTooLarge : public std::length_error {
public:
    ArchiveTooLarge() : std::length_error("The archive would exceed 4 GiB") {}
};

class StreamingZipWriter {
public:
    using Sink = std::function<void(std::string block)>;

    static constexpr std::uint32_t LOCAL_FILE_HEADER_SIG = 0x04034B50;
    static constexpr std::uint32_t DATA_DESCRIPTOR_SIG = 0x08074B50;
    static constexpr std::uint32_t CENTRAL_DIR_SIG = 0x02014B50;
    static constexpr std::uint32_t END_CENTRAL_DIR_SIG = 0x06054B50;

    // General purpose flags: sizes and CRC in a data descriptor; the name is UTF-8.
    static constexpr std::uint16_t FLAGS = 0x0008 | 0x0800;
    // Made on Unix (format version 2.0): tools that take a name from an MS-DOS archive in a DOS
    // code page, whatever the UTF-8 flag says (Info-ZIP's unzip), then read it as UTF-8. Unix
    // archives carry each entry's mode, so an entry is a regular file readable by all.
    static constexpr std::uint16_t MADE_BY_UNIX = (3 << 8) | 20;
    static constexpr std::uint32_t UNIX_FILE_MODE = 0100644;

    struct Entry {
        std::string filename;  // UTF-8
        std::uint16_t dosTime = 0;
        std::uint16_t dosDate = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed_size = 0;
        std::uint64_t uncompressed_size = 0;
        std::uint64_t header_offset = 0;
    };

    static constexpr std::uint64_t maxArchiveBytes = 0xFFFFFFFFull;

    // `limit`: the most bytes the archive may take (less only in tests).
    explicit StreamingZipWriter(Sink fp, std::uint64_t limit = maxArchiveBytes);

    // The archive's exact size for entries of these names and data sizes.
    static std::uint64_t archiveSize(const std::vector<std::pair<std::string, std::uint64_t>>& entries);

    // Values too large for the format (no ZIP64) fail with std::length_error before the record
    // that would hold them is appended; a write that would take the archive past its limit
    // fails with ArchiveTooLarge before any of its bytes.
    // `modified`: the file's date, a wall-clock time without a zone as meters keep it; none
    // gives the format's earliest date (1980-01-01 00:00).
    void start_file(const std::string& filename,
                    std::optional<std::chrono::sys_seconds> modified = std::nullopt);
    void write_chunk(std::string_view data);
    void end_file();
    void close();

    // The DOS time and date fields of a moment: seconds in steps of two (rounded down),
    // moments outside 1980-2107 held at the nearest end.
    static std::pair<std::uint16_t, std::uint16_t> dosTimeAndDate(std::chrono::sys_seconds moment);

    std::uint64_t offset() const { return offset_; }
    const std::vector<Entry>& files() const { return files_; }

private:
    void _write(std::string data);

    Sink fp_;
    std::uint64_t limit_;
    std::uint64_t offset_ = 0;
    std::vector<Entry> files_;
    std::optional<Entry> current_;
};

}  // namespace tavrix
