/*
 * Writes a binary weather file: the constructor puts down the prefix, the header's length and the
 * header, and each write() appends one fixed-size record. Numbers pass through convertFloat, which
 * scales them to integers and lays out their bytes. count_ is both the number stored at the start
 * of each record and the limit that closes the file. Header and records are flushed as they are
 * written, so the data does not wait in the stdio buffer.
 */
#include "stations/MeteoFileWriter.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "foundation/JsonText.h"

namespace tavrix {

namespace {

constexpr int kMaxRecords = 40;

// The string is filled with NUL bytes first, and the text replaces exactly as many as it has, so
// the length stays 32 and the offsets below hold.
std::string prefixBytes() {
    std::string p(32, '\0');
    p.replace(0, 6, "Korlip");
    p[6] = 26;
    p[8] = 32;
    p[18] = 2;
    return p;
}

std::string localDateTime() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

}  // namespace

MeteoFileWriter::MeteoFileWriter(std::filesystem::path filename)
    : filename_(std::move(filename)), f_(nullptr, &std::fclose) {
    std::FILE* f = std::fopen(filename_.c_str(), "wb");
    if (!f) throw std::system_error(errno, std::generic_category(), filename_.string());
    // Owned from here on, so if add_head() throws, the member's destructor still closes the file.
    f_.reset(f);
    add_head();
    count_ = 0;
}

std::string MeteoFileWriter::headText(const std::string& filename, const std::string& dateTime) {
    Json record = Json::object();
    // The 30 is what remains of the 34 bytes that write() builds once its 4-byte counter is taken
    // off.
    record["RecSize"] = 30;
    for (const char* key : {"Temperature", "Pressure", "Humidity", "AvgWindSpeed", "WindDirection", "MaxWindSpeed",
                            "WindDirTotalPuffs", "RainFlag", "Dewpoint", "RainIntensity", "RainAccumulation",
                            "RainDuration"})
        record[key] = true;
    Json header = Json::object();
    header["Filename"] = filename;
    header["FileDateTime"] = dateTime;
    header["UnitType"] = 631;
    header["UnitSubtype"] = 1;
    header["UnitNumber"] = 1;
    header["SoftwareVersion"] = 1;
    header["FilesystemVersion"] = 101;
    header["MeasureStart"] = dateTime;
    header["LoggerStep"] = 1000;
    header["LoggerRecord"] = Json{{"RecSize", 34}, {"TimestampSec", true}};
    header["Meteo"] = Json{{"UnitType", 12345},
                           {"UnitNumber", 5678},
                           {"SoftwareVersion", "1.01a"},
                           {"DistributionN", 32},
                           {"MeteoRecord", record}};
    return header.dump(-1, ' ', true);
}

void MeteoFileWriter::add_head() {
    // The name as it was given: the reader's file is "meteo.kxn", whatever folder holds it.
    const std::string text = headText(filename_.filename().string(), localDateTime());
    const std::string bytes = prefixBytes() + header_length(text) + text;
    // Flushed at once: the header is the whole file while no records come.
    if (std::fwrite(bytes.data(), 1, bytes.size(), f_.get()) != bytes.size() || std::fflush(f_.get()) != 0)
        throw std::system_error(errno, std::generic_category(), filename_.string());
}

std::string MeteoFileWriter::header_length(const std::string& header) {
    // A 500-byte header is 0x1F4 and gives the bytes F4 01 00 00.
    const std::uint32_t n = static_cast<std::uint32_t>(header.size());
    return std::string{static_cast<char>(n & 255), static_cast<char>((n >> 8) & 255),
                       static_cast<char>((n >> 16) & 255), static_cast<char>((n >> 24) & 255)};
}

std::string MeteoFileWriter::convertFloat(double val, int res, int byteNum) {
    // With the default scale of 10, 21.5 becomes 215 and the bytes D7 00, -2.5 becomes -25 and E7
    // FF, and 0.25 becomes 2, since 2.5 rounds to the even neighbour.
    const double scaled = std::nearbyint(val * res);  // the default rounding: half to even
    // Stops NaN, infinities and values outside the range of long long, whose cast would be
    // undefined.
    if (!std::isfinite(scaled) || std::fabs(scaled) > 9.2e18) throw std::domain_error("cannot convert float to integer");
    const long long l = static_cast<long long>(scaled);
    std::string out;
    // Bytes past the eighth repeat the sign, because shifting a 64-bit value by 64 or more is
    // undefined. Only the low byteNum bytes are kept, so the caller must pick a width that holds
    // the scaled value.
    for (int i = 0; i < byteNum; ++i) out += static_cast<char>(i < 8 ? (l >> (8 * i)) & 255 : (l < 0 ? 255 : 0));
    return out;
}

void MeteoFileWriter::write(const meteoData& d) {
    if (!f_) throw std::runtime_error("write to closed file");
    // The record is built in full before the file is touched, so a reading that cannot be
    // converted leaves both file and count_ unchanged.
    std::string r;
    // Starts at 0 for the first record.
    r += convertFloat(count_, 1, 4);
    r += convertFloat(d.temp);
    r += convertFloat(d.pressure, 1);
    r += convertFloat(d.humidity);
    r += convertFloat(d.windSpeed);
    r += convertFloat(d.windDir, 1);
    r += convertFloat(d.windSpeed);
    r += std::string(4, '\0');
    r += convertFloat(d.rainFlag ? 1.0 : 0.0);
    r += convertFloat(d.rainIntensivity, 1000);
    r += convertFloat(d.rainAcc, 100, 4);
    r += convertFloat(0, 1, 4);
    r += convertFloat(d.dewPoint);
    if (std::fwrite(r.data(), 1, r.size(), f_.get()) != r.size() || std::fflush(f_.get()) != 0)
        throw std::system_error(errno, std::generic_category(), filename_.string());
    // Counted only after a successful write and flush. The 41st record raises the count to 41,
    // which closes the file, and the check at the top then refuses the next call.
    if (++count_ > kMaxRecords) f_.reset();
}

}  // namespace tavrix
