/*
 * Builds a ZIP archive front to back, passing records to a sink as they are made. start_file
 * writes a local header and opens current_, write_chunk adds to its CRC and sizes, and end_file
 * writes those and moves the entry to files_, from which close writes the central directory and
 * end record. Entries must follow that order one after another, since only end_file puts an entry
 * into files_. offset_ counts the bytes given out and supplies the positions that the directory
 * records.
 */
#include "files/StreamingZipWriter.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include <zlib.h>

namespace tavrix {

namespace {

constexpr std::uint64_t max32 = 0xFFFFFFFFull;
constexpr std::uint64_t max16 = 0xFFFFull;

// ZIP fields are little-endian, so the low byte goes first: 0x0314 becomes 14 03. A larger value
// throws, since dropping its high bits would corrupt the record.
void put16(std::string& out, std::uint64_t v) {
    if (v > max16) throw std::length_error("a ZIP field of 2 bytes cannot hold " + std::to_string(v));
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint64_t v) {
    if (v > max32) throw std::length_error("a ZIP field of 4 bytes cannot hold " + std::to_string(v));
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

namespace {
// Record sizes without their names: local header, data descriptor, central record, end.
constexpr std::uint64_t localHeaderBytes = 30;
constexpr std::uint64_t descriptorBytes = 16;
constexpr std::uint64_t centralRecordBytes = 46;
constexpr std::uint64_t endRecordBytes = 22;
}  // namespace

StreamingZipWriter::StreamingZipWriter(Sink fp, std::uint64_t limit) : fp_(std::move(fp)), limit_(limit) {}

// A name counts twice, for its local header and its central record: one 5-byte name with 100 data
// bytes gives 22 + 30 + 16 + 46 + 10 + 100 = 224.
std::uint64_t StreamingZipWriter::archiveSize(const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
    std::uint64_t total = endRecordBytes;
    for (const auto& [name, size] : entries)
        total += localHeaderBytes + descriptorBytes + centralRecordBytes + 2 * name.size() + size;
    return total;
}

void StreamingZipWriter::_write(std::string data) {
    // offset_ never passes limit_, so the subtraction cannot wrap, while adding the size to
    // offset_ could.
    if (data.size() > limit_ - offset_) throw ArchiveTooLarge();
    offset_ += data.size();
    fp_(std::move(data));
}

// Packs hours, minutes and half seconds into 5, 6 and 5 bits, and years since 1980, month and day
// into 7, 4 and 5. 2024-03-15 13:45:31 gives time 0x6DAF (seconds stored as 15) and date 0x586F.
std::pair<std::uint16_t, std::uint16_t> StreamingZipWriter::dosTimeAndDate(std::chrono::sys_seconds moment) {
    using namespace std::chrono;
    const sys_seconds first = sys_days{year{1980} / January / 1};
    const sys_seconds last = sys_days{year{2107} / December / 31} + hours{23} + minutes{59} + seconds{58};
    // Seven bits hold years up to 1980 + 127 = 2107; an earlier year would turn negative before
    // the shift.
    moment = std::clamp(moment, first, last);
    const auto day = floor<days>(moment);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{moment - day};
    const auto time = static_cast<std::uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                                 (hms.seconds().count() / 2));
    const auto date = static_cast<std::uint16_t>(((static_cast<int>(ymd.year()) - 1980) << 9) |
                                                 (static_cast<unsigned>(ymd.month()) << 5) |
                                                 static_cast<unsigned>(ymd.day()));
    return {time, date};
}

void StreamingZipWriter::start_file(const std::string& filename, std::optional<std::chrono::sys_seconds> modified) {
    Entry entry;
    entry.filename = filename;
    // Taken before the header is written, so it points at the header's signature, where the
    // central record must lead.
    entry.header_offset = offset_;
    if (modified) std::tie(entry.dosTime, entry.dosDate) = dosTimeAndDate(*modified);
    else entry.dosDate = (1 << 5) | 1;  // 1980-01-01
    std::string header;
    put32(header, LOCAL_FILE_HEADER_SIG);
    put16(header, 20);
    put16(header, FLAGS);
    put16(header, 0);
    put16(header, entry.dosTime);
    put16(header, entry.dosDate);
    // The CRC and both sizes are unknown until the data has passed, so zeros stand here and FLAGS
    // points readers to the descriptor.
    put32(header, 0);
    put32(header, 0);
    put32(header, 0);
    put16(header, filename.size());
    put16(header, 0);
    current_ = std::move(entry);
    _write(std::move(header));
    _write(filename);
}

void StreamingZipWriter::write_chunk(std::string_view data) {
    if (current_) {
        uLong crc = current_->crc;
        std::string_view rest = data;
        while (!rest.empty()) {
            // zlib takes the length as a uInt, so larger data goes in pieces of at most 1 GiB: 2.5
            // GiB takes three calls.
            const auto piece = static_cast<uInt>(std::min<std::size_t>(rest.size(), 1u << 30));
            crc = crc32(crc, reinterpret_cast<const Bytef*>(rest.data()), piece);
            rest.remove_prefix(piece);
        }
        current_->crc = static_cast<std::uint32_t>(crc);
        current_->compressed_size += data.size();
        current_->uncompressed_size += data.size();
    }
    _write(std::string(data));
}

void StreamingZipWriter::end_file() {
    if (!current_) return;
    std::string descriptor;
    put32(descriptor, DATA_DESCRIPTOR_SIG);
    put32(descriptor, current_->crc);
    put32(descriptor, current_->compressed_size);
    put32(descriptor, current_->uncompressed_size);
    _write(std::move(descriptor));
    files_.push_back(std::move(*current_));
    current_.reset();
}

void StreamingZipWriter::close() {
    const std::uint64_t start = offset_;
    for (const Entry& e : files_) {
        std::string header;
        put32(header, CENTRAL_DIR_SIG);
        put16(header, MADE_BY_UNIX);
        put16(header, 20);
        put16(header, FLAGS);
        put16(header, 0);
        put16(header, e.dosTime);
        put16(header, e.dosDate);
        put32(header, e.crc);
        put32(header, e.compressed_size);
        put32(header, e.uncompressed_size);
        put16(header, e.filename.size());
        put16(header, 0);
        put16(header, 0);
        put16(header, 0);
        put16(header, 0);
        // The upper 16 bits of the external attributes hold the Unix mode.
        put32(header, UNIX_FILE_MODE << 16);
        put32(header, e.header_offset);
        _write(std::move(header));
        _write(e.filename);
    }
    std::string end;
    put32(end, END_CENTRAL_DIR_SIG);
    put16(end, 0);
    put16(end, 0);
    // Two bytes limit an archive to 65,535 entries.
    put16(end, files_.size());
    put16(end, files_.size());
    // The end record is not yet written, so the difference is the central directory's size alone.
    put32(end, offset_ - start);
    put32(end, start);
    put16(end, 0);
    _write(std::move(end));
}

}  // namespace tavrix
