#pragma once
// The weather data file in a logger-file layout: a 32-byte prefix, a length-counted compact
// JSON header describing the unit and its record, then 34-byte records.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "stations/MeteoParser.h"

namespace tavrix {

class MeteoFileWriter {
public:
    // Creates (or empties) the file and writes prefix and header; std::system_error when it
    // cannot be created.
    explicit MeteoFileWriter(std::filesystem::path filename);

    // Appends one record. After the 41st record the file is closed and further writes throw;
    // a reading that is not finite throws before anything is written.
    void write(const meteoData& data);

    // The prefix and header of a file named `filename`, as add_head writes them.
    static std::string headText(const std::string& filename, const std::string& dateTime);
    // The length of a header as 4 little-endian bytes.
    static std::string header_length(const std::string& header);
    // val * res rounded half to even, in byteNum little-endian two's-complement bytes.
    static std::string convertFloat(double val, int res = 10, int byteNum = 2);

    int count() const { return count_; }

private:
    void add_head();

    std::filesystem::path filename_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f_;
    int count_ = 0;
};

}  // namespace tavrix
