#pragma once
// Writes a stored (uncompressed) ZIP archive to a sink that only takes appended blocks: each
// entry's CRC-32 and sizes follow its data in a data descriptor, so nothing is written back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

class StreamingZipWriter {
public:
    using Sink = std::function<void(std::string block)>;

    static constexpr std::uint32_t LOCAL_FILE_HEADER_SIG = 0x04034B50;
    static constexpr std::uint32_t DATA_DESCRIPTOR_SIG = 0x08074B50;
    static constexpr std::uint32_t CENTRAL_DIR_SIG = 0x02014B50;
    static constexpr std::uint32_t END_CENTRAL_DIR_SIG = 0x06054B50;

    struct Entry {
        std::string filename;  // UTF-8
        std::uint32_t crc = 0;
        std::uint64_t compressed_size = 0;
        std::uint64_t uncompressed_size = 0;
        std::uint64_t header_offset = 0;
    };

    explicit StreamingZipWriter(Sink fp);

    // Values too large for the format (no ZIP64) fail with std::length_error before the record
    // that would hold them is appended.
    void start_file(const std::string& filename);
    void write_chunk(std::string_view data);
    void end_file();
    void close();

    std::uint64_t offset() const { return offset_; }
    const std::vector<Entry>& files() const { return files_; }

private:
    void _write(std::string data);

    Sink fp_;
    std::uint64_t offset_ = 0;
    std::vector<Entry> files_;
    std::optional<Entry> current_;
};

}  // namespace tavrix
