/*
 * Describes the entries of a meter's directory, with their dates and paths. The path helpers work
 * on text alone and touch no file system; meterPath and addParentFolder both build on joinPath, so
 * an absolute name wins in either. Comparison with a text goes through meterPath, comparison with
 * another entry does not.
 */
#include "files/DeviceFile.h"

#include <cstdio>
#include <stdexcept>

namespace tavrix {

using namespace std::chrono;

std::string meterTimeText(MeterTime t) {
    // Rounding down, not toward zero, keeps the time of day positive before 1970: one second
    // before it reads 1969-12-31 23:59:59.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                  static_cast<long>(hms.seconds().count()));
    return buf;
}

MeterTime makeMeterTime(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    const year_month_day ymd{year{y}, month{mo}, day{d}};
    // Without the range checks the sum below would silently roll over: hour 24 would become
    // midnight of the next day. ok() refuses dates such as 30 February.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) throw std::invalid_argument("invalid date or time");
    return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

MeterTime DeviceFile::defaultDate() { return makeMeterTime(1900, 1, 1, 0, 0, 0); }

DeviceFile::DeviceFile(std::string name_, long long size_, MeterTime creationDate_, long long address,
                       bool isFolder_)
    : name(std::move(name_)), size(size_), creationDate(creationDate_), _address(address), _isFolder(isFolder_) {
    // "A.TXT" gives "TXT", while "A.B.TXT" and "A" give an empty extension. It is worked out only
    // here, so a later change of name does not update it.
    const auto dot = name.find('.');
    if (dot != std::string::npos && name.find('.', dot + 1) == std::string::npos) extension = name.substr(dot + 1);
}

std::string DeviceFile::joinPath(const std::string& folder, const std::string& name) {
    if (!name.empty() && name.front() == '/') return name;
    // "/SUB//" and "X" give "/SUB/X". A lone "/" survives the trimming and is handled apart, or
    // the result would start with two slashes.
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.empty()) return name;
    if (base == "/") return "/" + name;
    return base + "/" + name;
}

std::string DeviceFile::normalPath(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        // "A//./B/" comes out as "/A/B"; a path with no piece left becomes "/".
        if (!piece.empty() && piece != ".") {
            out += '/';
            out += piece;
        }
        start = end + 1;
    }
    return out.empty() ? "/" : out;
}

void DeviceFile::addParentFolder(const std::string& folder) {
    // An empty folder joined to "SUB" gives "SUB/", which the loop below trims back to "SUB".
    path = joinPath(path, folder);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
}

std::string DeviceFile::meterPath() const { return joinPath(path, name); }

bool DeviceFile::operator==(const DeviceFile& other) const {
    // Size and date are left out, so an entry that has grown still equals its earlier self.
    return name == other.name && _address == other._address;
}

// A bare name matches an entry of that name in whatever folder it lies.
bool DeviceFile::operator==(const std::string& text) const { return meterPath() == text || name == text; }

Json DeviceFile::asDict(const std::string& prefix) const {
    Json out = Json::object();
    out["name"] = prefix + name;
    out["size"] = size;
    out["dateCreated"] = meterTimeText(creationDate);
    out["type"] = extension;
    return out;
}

std::string DeviceFile::displayText() const {
    return "File: " + name + " size: " + std::to_string(size) + ", created at: " + meterTimeText(creationDate);
}

// Name and address are fixed, so deleted entries compare equal to one another.
NoneFile::NoneFile() : DeviceFile("None", -1, makeMeterTime(1, 1, 1, 0, 0, 0), -1, false) {}

}  // namespace tavrix
