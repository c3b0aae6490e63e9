/*
 * Builds the diagnostic archive on request and streams it back. download_zip() checks permission
 * first, then fills the logs folder with a database copy, the meters' setups and a system report,
 * deletes old archives, packs the folder and returns an answer that reads the archive piece by
 * piece. Trouble with the database, a single meter or old archives is logged or passed over so
 * that a bundle still goes out, while a failure to write the report or the archive ends in an
 * internal error answer.
 */
#include "service/web/WebLogBundle.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zip.h>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

#include "foundation/ContentDisposition.h"
#include "foundation/LoggerClass.h"
#include "foundation/SharedReads.h"
#include "service/web/WebContext.h"
#include "service/web/WebRequest.h"
#include "service/web/WebSystemReport.h"
#include "sessions/Device.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

// Tests plain ASCII ranges, so the result does not depend on the locale; each byte of a multi-byte
// UTF-8 character fails on its own and becomes its own "_".
bool safeNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

void writeWhole(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open " + file.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so the check after it also catches a write that fails only then,
    // as on a full disk.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The original's modification and access times and permission bits on the copy.
void copyAttributes(const fs::path& from, const fs::path& to) {
    struct stat st {};
    // Attributes are a nicety: without them the copy stays valid, with its own times.
    if (::stat(from.c_str(), &st) != 0) return;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
    ::chmod(to.c_str(), st.st_mode & 07777);
}

// The archive's entries in the order of a top-down walk: a folder's files, then its
// sub-folders, each in the order the file system lists them.
void collectFiles(const fs::path& folder, const fs::path& relative, std::vector<std::pair<fs::path, std::string>>& out) {
    std::vector<fs::directory_entry> folders;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Does not follow symbolic links, so links are left out and a link to a parent folder
        // cannot cause endless recursion.
        const auto status = entry.symlink_status();
        const std::string name = entry.path().filename().string();
        const std::string entryName = relative.empty() ? name : (relative / name).generic_string();
        if (fs::is_regular_file(status))
            out.emplace_back(entry.path(), entryName);
        else if (fs::is_directory(status))
            folders.push_back(entry);
    }
    for (const auto& sub : folders) collectFiles(sub.path(), relative / sub.path().filename(), out);
}

}  // namespace

WebLogBundle::WebLogBundle(const WebContext& context) : context_(context) {}

std::string WebLogBundle::setupFileName(const std::string& type, const std::string& serial) {
    // Slashes are replaced too, which keeps the name a single path component: type "A/1" and
    // serial "7" give "A_1_7_setup.kxt".
    std::string name = type + "_" + serial + "_setup.kxt";
    for (char& c : name)
        if (!safeNameChar(c)) c = '_';
    return name;
}

// The name changes only with the day, so a second bundle on the same day replaces the first.
std::string WebLogBundle::bundleName(std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%y%m%d", &tm);
    return std::string(zip_prefix) + date + ".zip";
}

// Works on a ".part" file beside the target and renames it when complete, so a backup that breaks
// off never leaves a half-written file under the final name.
void WebLogBundle::copyDatabase(const fs::path& from, const fs::path& to) {
    const fs::path partial = to.string() + ".part";
    try {
        // The online backup takes a consistent state, also while the automatic download writes.
        {
            // The enclosing block closes both databases before the rename. The last argument lets
            // SQLite wait up to 5000 ms for a lock.
            SQLite::Database source(from.string(), SQLite::OPEN_READONLY, 5000);
            std::error_code ignored;
            fs::remove(partial, ignored);
            SQLite::Database target(partial.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            SQLite::Backup backup(target, source);
            // -1 copies all remaining pages in one step; a result other than done leads to the
            // plain copy below.
            if (backup.executeStep(-1) != SQLITE_DONE) throw std::runtime_error("the database is busy");
        }
        fs::rename(partial, to);
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        logger().warning("Online backup of the database failed, copying the file:", e.what());
        // A failure here is not caught and reaches the caller.
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }
    copyAttributes(from, to);
}

// The shared reads live as long as the process and are deliberately never destroyed, so a read
// that outlasts this call can still finish and serve a later bundle.
void WebLogBundle::saveSetups(const fs::path& setupsFolder) {
    // Every meter's setup is read at once, each over its own link, against one deadline: a
    // meter slow to send it holds up only itself.
    static auto* const reads = new SharedReads<std::optional<std::string>>();
    std::vector<std::pair<std::shared_ptr<Device>, std::shared_future<std::optional<std::string>>>> asks;
    for (const auto& meter : context_.meters()) {
        auto connection = meter->connection();
        if (!connection) continue;
        // The connection is captured by value because the read may still run after this function
        // has returned.
        asks.emplace_back(meter, reads->ask(connection, [connection] { return connection->downloadSetup(); }));
    }
    // One fixed point in time for all: if the first meter uses up the whole 15 s, the second is
    // not given another 15, but its setup is still taken if it has arrived meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + setupDeadline;
    for (auto& [meter, ask] : asks) {
        try {
            std::optional<std::string> setup;
            std::string name = setupFileName(meter->type(), meter->serial());
            if (ask.wait_until(deadline) == std::future_status::ready) {
                // Rethrows an error from the read, which the catch below logs for this meter
                // alone.
                setup = ask.get();
            } else if (auto last = reads->last(meter->connection()); last && *last) {
                // What is known of it: the setup it sent last, named so.
                setup = *last;
                name = setupFileName(meter->type(), meter->serial() + "_earlier");
            }
            if (!setup || setup->empty()) {
                // A zero wait only asks for the state: the warning is for a read still under way,
                // while one that finished with nothing is skipped silently.
                if (ask.wait_for(std::chrono::seconds::zero()) != std::future_status::ready)
                    logger().warning("Setup of device " + meter->serial() + " not read within " +
                                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(setupDeadline).count()) +
                                     " s; the bundle goes without it");
                continue;
            }
            writeWhole(setupsFolder / name, *setup);
            logger().info("Saved setup file for device " + meter->serial());
        } catch (const std::exception& e) {
            logger().error("Error downloading setup for device " + meter->serial() + ": " + e.what());
        }
    }
}

// The setups folder must already exist. An exception that leaves saveSetups(), such as meters()
// throwing without a device manager, replaces the normal report with the fallback text.
void WebLogBundle::writeReport(const fs::path& reportPath) {
    WebSystemReport report(context_.systemFacts());
    std::string text;
    try {
        saveSetups(reportPath.parent_path() / "device_setups");
        text = report.text();
    } catch (const std::exception& e) {
        text = report.fallback(e.what());
    }
    writeWhole(reportPath, text);
}

void WebLogBundle::remove_zips_older_than(int days) {
    // Whole days of 24 hours counted back from this moment, so 3 means 72 hours rather than three
    // calendar dates.
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24) * days;
    for (const auto& entry : fs::directory_iterator(context_.dataFolder())) {
        const std::string name = entry.path().filename().string();
        // Both ends must match, which leaves the database and other files in the data folder
        // alone.
        if (!name.starts_with(zip_prefix) || !name.ends_with(".zip")) continue;
        try {
            if (fs::last_write_time(entry.path()) < cutoff) fs::remove(entry.path());
        } catch (const std::exception& e) {
            logger().error("deleting log zip", e.what());
        }
    }
}

// The archive must lie outside `folder`, or an earlier one would be packed into the new one.
// Ownership moves in steps, from file to source to archive, and each error path releases only what
// has not been handed on.
void WebLogBundle::writeZip(const fs::path& folder, const fs::path& zipPath) {
    std::vector<std::pair<fs::path, std::string>> files;
    collectFiles(folder, {}, files);
    int error = 0;
    zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_error_t e;
        zip_error_init_with_code(&e, error);
        std::string text = zip_error_strerror(&e);
        zip_error_fini(&e);
        throw std::runtime_error("cannot create " + zipPath.filename().string() + ": " + text);
    }
    try {
        for (const auto& [path, entryName] : files) {
            // The file is held open and read up to its present length: log files grow and
            // rotate while the archive is written.
            FILE* file = std::fopen(path.c_str(), "rb");
            if (!file) throw std::runtime_error("cannot open " + entryName);
            struct stat st {};
            if (::fstat(fileno(file), &st) != 0) {
                std::fclose(file);
                throw std::runtime_error("cannot read " + entryName);
            }
            // From here the source owns `file` and closes it.
            zip_source_t* source = zip_source_filep(archive, file, 0, st.st_size);
            if (!source) {
                std::fclose(file);
                throw std::runtime_error(zip_strerror(archive));
            }
            // On success the archive owns the source; on failure it is still ours to free.
            const zip_int64_t index = zip_file_add(archive, entryName.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) {
                zip_source_free(source);
                throw std::runtime_error(zip_strerror(archive));
            }
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
            zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), st.st_mtime, 0);
        }
    } catch (...) {
        // Drops the archive and the sources added so far without writing anything.
        zip_discard(archive);
        throw;
    }
    // The entries are read and compressed only here, so every file stays open until this call. A
    // failed close does not free the archive, hence the discard.
    if (zip_close(archive) != 0) {
        std::string text = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("cannot write " + zipPath.filename().string() + ": " + text);
    }
}

WebAnswer WebLogBundle::download_zip(const WebRequest& request) {
    try {
        const std::string token = request.cookie("token");
        auto [allowed, message] = context_.validateLogDownload(request.peer, token);
        if (!allowed) return WebAnswer::text(403, message);

        const fs::path folder_to_zip = context_.dataFolder() / "logs";
        logger().drain();  // every line logged before the request is in the bundle
        fs::create_directories(folder_to_zip);
        fs::create_directories(folder_to_zip / "device_setups");

        const fs::path database = context_.dataFolder() / "database.db";
        if (fs::exists(database)) {
            try {
                copyDatabase(database, folder_to_zip / "database.db");
            } catch (const std::exception& e) {
                logger().error(std::string("Error copying database file: ") + e.what());
            }
        }

        writeReport(folder_to_zip / "system_info.txt");

        const std::string name = bundleName(std::time(nullptr));
        const fs::path zip_filepath = context_.dataFolder() / name;
        try {
            // A folder that cannot be listed must not cost the caller the new bundle, so that
            // failure is swallowed.
            remove_zips_older_than(3);
        } catch (const std::exception&) {
        }
        writeZip(folder_to_zip, zip_filepath);

        if (!fs::exists(zip_filepath)) return WebAnswer::text(500, "ZIP file creation failed");
        context_.pause(std::chrono::seconds(1));

        // Shared because the stream function runs after this method has returned and has to be
        // copyable; its copies keep the file open.
        auto file = std::make_shared<std::ifstream>(zip_filepath, std::ios::binary);
        if (!*file) throw std::runtime_error("cannot open " + name);
        WebAnswer answer;
        answer.headers = {{"Content-Type", "application/zip"},
                          {"Content-Disposition", attachmentDisposition(name)},
                          {"Content-Length", std::to_string(fs::file_size(zip_filepath))}};
        answer.stream = [file](const WebAnswer::Writer& write) {
            std::vector<char> buffer(64 * 1024);
            while (*file) {
                file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                // The last read usually falls short and ends the loop, yet its bytes still count:
                // 100000 bytes go out as 65536 and then 34464.
                if (file->gcount() > 0) write(std::string_view(buffer.data(), static_cast<std::size_t>(file->gcount())));
            }
            // The loop also ends on a read error; throwing keeps a truncated download from passing
            // as complete.
            if (!file->eof()) throw std::runtime_error("the bundle could not be read to its end");
        };
        return answer;
    } catch (const std::exception& e) {
        logger().error("downloading logs error:", e.what());
        return WebAnswer::internalError();
    }
}

}  // namespace tavrix
