/*
 * Reads a ZIP package through libzip, sorts out the entries that must not be unpacked, and writes
 * the others to disk. entries() lists the archive with each raw name, its normalised form and two
 * verdicts; checkNames and extractTo both walk that list, so they judge an entry alike. extractTo
 * runs the name and size checks first and touches the folder only when both pass. One zip handle,
 * opened by the constructor and discarded by the destructor, serves all of this. The file digest
 * at the end is independent of the archive.
 */
#include "upkeep/UpdateArchive.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string_view>
#include <vector>
#include <stdexcept>

namespace tavrix {
namespace {

// Good for one digest: hex() finalises the context, so neither add() nor a second hex() may follow
// it. The context is a member with its own deleter, so it is freed even when the constructor
// throws.
struct Digest {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    Digest() {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 unavailable");
    }
    void add(const char* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx.get(), out, &len);
        static const char* digits = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < len; ++i) {
            // High half first: the byte 0xa3 gives 0xa3 >> 4 = 10, "a", then 0xa3 & 15 = 3, "3".
            // The 32 bytes of a SHA-256 become 64 characters.
            text += digits[out[i] >> 4];
            text += digits[out[i] & 15];
        }
        return text;
    }
};

bool isSymlink(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t os = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &os, &attributes) != 0) return false;
    if (os != ZIP_OPSYS_UNIX) return false;
    // Archives made on Unix keep the file mode in the upper 16 bits: 0xA1FF0000 shifts to 0xA1FF,
    // and the type mask leaves 0xA000, which is S_IFLNK.
    return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

}  // namespace

struct UpdateArchive::Impl {
    zip_t* archive = nullptr;
};

UpdateArchive::UpdateArchive(const std::filesystem::path& file) : impl_(new Impl) {
    int error = 0;
    impl_->archive = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!impl_->archive) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        std::string text = std::string("File is not a zip file: ") + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        // A constructor that throws gets no destructor call, so impl_ has to be freed here. The
        // text is copied out before zip_error_fini, which releases the string it came from.
        delete impl_;
        throw std::runtime_error(text);
    }
}

UpdateArchive::~UpdateArchive() {
    // Discarding closes the archive without writing anything back, and unlike zip_close it has no
    // failure to handle.
    zip_discard(impl_->archive);
    delete impl_;
}

bool UpdateArchive::safeName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;  // a drive
    std::size_t start = 0;
    // Walks the steps between separators of either kind. "a/../b" fails at its second step, while
    // "a..b" passes because only a step of exactly two dots counts. After the last step start is
    // size + 1, which ends the loop.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    // A NUL would cut the name short wherever it is passed on as a C string, so the path used
    // would differ from the one checked.
    return name.find('\0') == std::string::npos;
}

std::string UpdateArchive::printableName(const std::string& name) {
    std::string out;
    // Taken as unsigned, the bytes of a UTF-8 character are 0x80 or more and pass unchanged; as
    // signed values they could count as below 0x20.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// "./a//b\c/" becomes "a/b/c". A ".." step is kept as it is, so the result is fit for a path only
// together with safeName.
std::string UpdateArchive::normalName(const std::string& name) {
    std::string out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        std::string_view step(name.data() + start, end - start);
        if (!step.empty() && step != ".") {
            if (!out.empty()) out += '/';
            out += step;
        }
        start = end + 1;
    }
    return out;
}

// One entry as the checks and the extraction see it.
struct UpdateArchive::Entry {
    // Entries are read by position, not by name, so what is opened is the very entry that was
    // checked.
    zip_uint64_t index;
    std::string name;    // as the archive gives it
    std::string normal;  // normalName(name)
    bool link;
    bool safe;  // safeName(name), and a name that is more than "." steps
};

std::vector<UpdateArchive::Entry> UpdateArchive::entries() const {
    std::vector<Entry> all;
    zip_int64_t count = zip_get_num_entries(impl_->archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(impl_->archive, index, ZIP_FL_ENC_GUESS);
        if (!raw) throw std::runtime_error(zip_strerror(impl_->archive));
        Entry e{index, raw, normalName(raw), isSymlink(impl_->archive, index), false};
        // "." and "./" pass safeName but normalise to nothing and would name the target folder
        // itself, so they count as unsafe.
        e.safe = safeName(e.name) && !e.normal.empty();
        all.push_back(std::move(e));
    }
    return all;
}

// Works in two passes, because an entry may stand in the archive before the link it would go
// through. Without `strict`, links and unsafe entries never reach `landed`, so they cannot cause a
// duplicate; extractTo must go on skipping the same ones.
void UpdateArchive::checkNames(bool strict) {
    std::set<std::string> landed;
    std::vector<std::string> links;
    for (const auto& e : entries()) {
        if (!e.safe || (e.link && !strict)) {
            if (strict) throw UpdatePackageRefused("Update package refused: unsafe entry " + printableName(e.name));
            continue;  // skipped by the extraction
        }
        // "updater" and "./updater" are one file: the second would replace what was checked.
        if (!landed.insert(e.normal).second)
            throw UpdatePackageRefused("Update package refused: duplicate entry " + printableName(e.name));
        // The added "/" limits the match to whole steps: a link "lib" catches "lib/x" but not
        // "library/x".
        if (e.link) links.push_back(e.normal + "/");
    }
    // An unpacker that makes links could write through one into any folder.
    for (const auto& normal : landed)
        for (const auto& link : links)
            if (normal.starts_with(link))
                throw UpdatePackageRefused("Update package refused: entry below a link " + printableName(normal));
}

void UpdateArchive::checkSize(const Bounds& bounds) {
    const auto count = static_cast<std::uint64_t>(zip_get_num_entries(impl_->archive, 0));
    if (count > bounds.maxEntries)
        throw UpdatePackageRefused("Update package refused: more than " + std::to_string(bounds.maxEntries) + " entries");
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(impl_->archive, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            throw std::runtime_error(std::string("cannot read the archive: ") + zip_strerror(impl_->archive));
        // Subtracting cannot wrap, since total never passes maxBytes, whereas total + st.size
        // could overflow. With maxBytes 100 and total 80, a size of 20 passes and 21 is refused.
        if (st.size > bounds.maxBytes - total)
            throw UpdatePackageRefused("Update package refused: unpacks to more than " +
                                       std::to_string(bounds.maxBytes) + " bytes");
        total += st.size;
    }
}

void UpdateArchive::extractTo(const std::filesystem::path& folder,
                              const std::function<void(const std::string&)>& skipped, const Bounds& bounds) {
    namespace fs = std::filesystem;
    // Duplicates must be ruled out first, since opening a target with "wb" empties a file written
    // earlier in the same run.
    checkNames(false);
    checkSize(bounds);
    for (const auto& e : entries()) {
        const std::string& name = e.name;
        const zip_uint64_t index = e.index;
        if (!e.safe || e.link) {
            skipped(name);
            continue;
        }
        // The normalised name has no leading "/"; an absolute right-hand side would make the path
        // operator drop `folder` altogether.
        fs::path target = folder / e.normal;
        // Only the raw name still shows a folder entry, as normalName drops the trailing
        // separator.
        if (name.back() == '/' || name.back() == '\\') {
            fs::create_directories(target);
            continue;
        }
        // An archive need not list its folders, or may list them after their files.
        fs::create_directories(target.parent_path());
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(impl_->archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            throw std::runtime_error("cannot read " + name + ": " + zip_strerror(impl_->archive));
        // Both handles close themselves on every throw below. Files already written stay in the
        // folder; nothing here removes them.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(zip_fopen_index(impl_->archive, index, 0), zip_fclose);
        if (!member) throw std::runtime_error("cannot read " + name + ": " + zip_strerror(impl_->archive));
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(target.c_str(), "wb"), std::fclose);
        const std::string cannotWrite = "cannot write " + target.string();
        if (!out) throw std::runtime_error(cannotWrite);
        char buffer[65536];
        zip_int64_t got;
        std::uint64_t written = 0;
        while ((got = zip_fread(member.get(), buffer, sizeof buffer)) > 0) {
            const auto n = static_cast<std::size_t>(got);
            // The announced sizes were checked against the bounds: more is a lie.
            if (n > st.size - written)
                throw UpdatePackageRefused("Update package refused: " + printableName(name) +
                                           " unpacks to more than it announces");
            if (std::fwrite(buffer, 1, n, out.get()) != n) throw std::runtime_error(cannotWrite);
            written += n;
        }
        if (got < 0) throw std::runtime_error("cannot read " + name);
        if (written != st.size) throw std::runtime_error("cannot read " + name + ": shorter than it announces");
        // The order matters: fflush hands the buffer to the system, fsync sends it to the disk,
        // and fclose reports what is left. release() is reached only when the first two succeed,
        // so the file is closed exactly once either way.
        if (std::fflush(out.get()) != 0 || ::fsync(::fileno(out.get())) != 0 || std::fclose(out.release()) != 0)
            throw std::runtime_error(cannotWrite);
    }
}

std::string fileSha256(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("[Errno 2] No such file or directory: '" + file.string() + "'");
    Digest digest;
    // The last block is usually short: read() then fails, but gcount() still holds its bytes. A
    // file of 70000 bytes is hashed as 65536 and then 4464; an empty one gives the digest of no
    // data.
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) digest.add(buffer, static_cast<std::size_t>(in.gcount()));
    return digest.hex();
}

}  // namespace tavrix
