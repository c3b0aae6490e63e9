/*
 * Works out where a meter's file goes in the local store and refuses names that do not fit there.
 * storeCopy() checks the serial, the file name and the folders, joins them below the store, adds
 * the creation time to the name, and finally tests that the result lies below the serial's folder.
 * The other functions number a copy, normalize a folder and check a stored path. They work on text
 * alone and do not look at the disk.
 */
#include "autoFileDownload/StorePath.h"

#include <cstdio>
#include <vector>

namespace fs = std::filesystem;

namespace tavrix {

namespace {

// Returns one piece more than there are separators, so the result is not empty: "/SUB/DEEPER"
// gives "", "SUB" and "DEEPER", and an empty text gives one empty piece. The pieces are views into
// `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(sep, start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

void checkName(std::string_view name) {
    if (!isSafeStoreName(name)) throw UnsafeStoreName("Unsafe name for the store: " + std::string(name));
}

// Whether `inner`, made lexically normal, lies below `outer`.
bool inside(const fs::path& outer, const fs::path& inner) {
    const fs::path o = outer.lexically_normal();
    const fs::path i = inner.lexically_normal();
    auto oi = o.begin();
    auto ii = i.begin();
    // Compares whole components, so "/s/M10" does not count as inside "/s/M1", which a comparison
    // of text prefixes would accept.
    for (; oi != o.end(); ++oi, ++ii) {
        if (oi->empty()) continue;  // the trailing "" of a folder path
        if (ii == i.end() || *oi != *ii) return false;
    }
    return true;
}

}  // namespace

bool isSafeStoreName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 up are negative and would fall under the test for
        // control characters; the cast lets UTF-8 names through.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

// Leaves the serial out of the message, while checkName() includes the refused name.
void checkStoreSerial(std::string_view serial) {
    if (!isSafeStoreName(serial)) throw UnsafeStoreName("Unsafe name for the store");
}

// Splits at the last dot: "A.B.JPG" becomes "A.B_", the date and time, then ".JPG". A name without
// a dot gets an empty extension, so the result ends in a dot.
std::string copyName(std::string_view fileName, std::chrono::local_time<std::chrono::seconds> created) {
    using namespace std::chrono;
    const std::size_t dot = fileName.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? fileName : fileName.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : fileName.substr(dot + 1);
    // floor rounds down even before the epoch, so the time of day left over is not negative.
    const auto day = floor<days>(created);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{created - day};
    char date[32];
    std::snprintf(date, sizeof date, "%04d-%02u-%02u_%02d-%02d-%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    std::string name(stem);
    name += '_';
    name += date;
    name += '.';
    name += extension;
    return name;
}

// Puts the number before the last dot: "A.JPG" with 2 gives "A_2.JPG", and a name without a dot
// just ends in "_2". Pass the unnumbered copy, or the numbers pile up as "A_1_2.JPG".
fs::path numberedCopy(const fs::path& copy, int n) {
    const std::string name = copy.filename().string();
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string rest = dot == std::string::npos ? std::string() : name.substr(dot);
    return copy.parent_path() / (stem + "_" + std::to_string(n) + rest);
}

StoreCopy storeCopy(const fs::path& store, std::string_view serial, std::string_view meterFolder,
                    std::string_view fileName, std::chrono::local_time<std::chrono::seconds> created) {
    checkStoreSerial(serial);
    checkName(fileName);
    const fs::path root = store / std::string(serial);
    fs::path folder = root;
    // "/" is the working folder; "/SUB/DEEPER" names its folders after the leading "/".
    if (meterFolder != "/") {
        const auto pieces = split(meterFolder, '/');
        if (!pieces.front().empty())  // not absolute
            throw UnsafeStoreName("Unsafe name for the store: " + std::string(meterFolder));
        // Piece 0 is the empty text before the leading "/". A doubled or trailing "/" makes
        // another empty piece, which checkName() refuses; an empty meterFolder has piece 0 alone
        // and gives the serial's folder, as "/" does.
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            checkName(pieces[i]);
            folder /= std::string(pieces[i]);
        }
    }
    StoreCopy copy{folder, folder / copyName(fileName, created)};
    // Tests the finished path as a whole, in addition to the checks of its single names.
    if (!inside(root, copy.path)) throw UnsafeStoreName("Unsafe name for the store: " + std::string(fileName));
    return copy;
}

// Resolves the folder by its text: "/a/./b//../c" gives "/a/c". A ".." with nothing left to remove
// is dropped, so "../x" gives "x"; "/" stays "/", and "a/.." gives an empty text.
std::string canonicalStoreFolder(std::string_view folder) {
    const bool absolute = !folder.empty() && folder.front() == '/';
    std::vector<std::string_view> kept;
    for (const std::string_view piece : split(folder, '/')) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(piece);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    return out;
}

// Refuses what canonicalStoreFolder() would tidy up: "/a/b" and "a/b" pass, while "a//b", "a/",
// "/" and the empty text do not.
bool isUsableAfdPath(std::string_view afdPath) {
    const auto pieces = split(afdPath, '/');
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The one empty piece allowed is the root before the leading "/" of an absolute path.
        if (pieces[i].empty() && !(i == 0 && pieces.size() > 1)) return false;
        if (pieces[i] == "." || pieces[i] == "..") return false;
    }
    return true;
}

}  // namespace tavrix
