/*
 * Builds one ZIP archive from several files of a meter and streams it as the request's answer
 * while it is being written. execute turns the parameters into a list of archive entries, has the
 * meter's folder tree read again through checkOmit, drops what is not available and works out the
 * archive's length where it can. Only then does it set the file answer and hand the writing to
 * prepareZip on a thread of its own. The size forecast and the writing must choose between store
 * copy and meter by the same rule, because prepareZip fails an archive whose length differs from
 * the announced one.
 */
#include "requestActions/downloadMultiple.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "UserInterface/requests/Request.h"
#include "files/DeviceFile.h"
#include "files/FolderParser.h"
#include "files/StreamingZipWriter.h"
#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"
#include "requestActions/MeterFiles.h"
#include "sessions/Device.h"

namespace tavrix {

const char* const downloadMultiple::failedArchiveText = "The archive could not be made whole";

namespace {

// The parsed result is dropped on purpose: the read is done for the cached tree, which the
// availability check, the dates, the size forecast and the writing all look in afterwards.
void refreshTree(Device& meter) {
    auto& connection = *meter.connection();
    FolderParser(meterFiles::workingFolderAddress(connection), connection).parseFolder();
}

// Each file once, in the order first named and in the one spelling of its path ("/A", "//A"
// and "/./A" are one file): a second entry of the same name would be extracted over the first.
std::vector<std::string> eachOnce(const std::vector<std::string>& files) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& path : files) {
        // The normal spelling is what goes on from here, not the client's: {"/A", "//A", "/B"}
        // leaves two entries, and the later lookups and the archive name are made from that
        // spelling.
        std::string normal = DeviceFile::normalPath(path);
        if (seen.insert(normal).second) out.push_back(std::move(normal));
    }
    return out;
}

// The date of an entry: the meter's entry for `path` in its last tree, else the store copy's
// (unless the meter is to be read); none when neither knows the file.
std::optional<MeterTime> entryDate(const FileServices& afd, const std::string& deviceText, const std::string& path,
                                   bool force) {
    if (downloadMultiple::hasUnsafeParts(path)) return std::nullopt;
    try {
        // The meter's listing goes before the store, so a file known to both gets the meter's
        // date. With `force` the store is not asked at all.
        if (const auto tree = FolderParser::cachedTree(deviceText))
            if (auto file = FolderParser::findFile(*tree, path)) return file->creationDate;
        if (!force) return afd.store->downloadedFileCreated(deviceText, path);
    } catch (const std::exception& e) {
        // A failed lookup costs the entry only its date; the file itself can still go into the
        // archive.
        logger().info("download multiple: no date for " + path + ": " + e.what());
    }
    return std::nullopt;
}

// The size the archive of `files` will have, from the store's copies and the meter's last
// tree; none when a size cannot be known beforehand.
std::optional<std::uint64_t> expectedArchiveSize(const FileServices& afd, const std::string& deviceText,
                                                 bool meterConnected,
                                                 const std::vector<downloadMultiple::ArchiveEntry>& files, bool force) {
    // Names are collected along with the sizes because the archive's length depends on both. They
    // must be the same names prepareZip gives to the writer, in the same list.
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    try {
        const auto tree = FolderParser::cachedTree(deviceText);
        for (const auto& [path, name, copy] : files) {
            std::uint64_t size = 0;
            if (copy) {
                size = static_cast<std::uint64_t>(afd.store->downloadedFileSize(deviceText, path, copy));
            } else if (!downloadMultiple::hasUnsafeParts(path)) {
                // The listing counts only while the meter is connected. Its entry is passed to the
                // store so that a copy is judged against the file the meter lists now, not just by
                // its path.
                const auto listed = meterConnected && tree ? FolderParser::findFile(*tree, path) : std::nullopt;
                const auto entry = entryOf(listed);
                // The same order as in prepareZip: a fitting store copy first unless `force` is
                // set, then the meter. Changing it in one place only would announce the size of
                // one source and send the bytes of the other.
                if (!force && afd.store->isFileDownloaded(deviceText, path, entry))
                    size = static_cast<std::uint64_t>(afd.store->downloadedFileSize(deviceText, path, entry));
                else if (listed)
                    size = static_cast<std::uint64_t>(listed->size);
            }
            entries.emplace_back(name, size);
        }
    } catch (const std::exception& e) {
        logger().info("download multiple: the archive's size is not known beforehand: " + std::string(e.what()));
        // No size is not an error: the answer then goes out without an announced length, and both
        // the limit check in execute and the length checks in prepareZip are left out.
        return std::nullopt;
    }
    return StreamingZipWriter::archiveSize(entries);
}

}  // namespace

downloadMultiple::downloadMultiple(FileServices afd, LiveSources sources)
    : LiveAction("downloadMultiple", "downloadFiles", EtokenRequireLevel::requireOnAccessPoint, nullptr, sources),
      afd_(meterFiles::servicesOr(std::move(afd))) {
    deprecatedNames = {"downloadFileList"};
}

std::string downloadMultiple::zipEntryName(const std::string& path) {
    std::string name;
    std::size_t start = 0;
    // The bound is inclusive so that the part after the last "/" is handled too, even when it is
    // empty. An empty path takes one round, adds nothing and ends as "_". Example: "/../a\b//c"
    // gives the parts "", "..", "a\b", "" and "c", of which "a_b/c" is left.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != "." && part != "..") {
            for (char& c : part)
                if (c == '\\') c = '_';
            if (!name.empty()) name += '/';
            name += part;
        }
        start = end + 1;
    }
    return name.empty() ? "_" : name;
}

bool downloadMultiple::hasUnsafeParts(const std::string& path) {
    // One leading "/" is skipped, since it would otherwise count as an empty part. So "/a/b" and
    // "a/b" pass, while "", "/", "//a", "/a/" and "/a/../b" are refused.
    std::size_t start = !path.empty() && path[0] == '/' ? 1 : 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view part(path.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return true;
        start = end + 1;
    }
    return false;
}

void downloadMultiple::execute(Request& request, const ActionExtras&) {
    logger().warning("handling download file");
    if (meterFiles::refusedInChannel(request)) return;
    try {
        const Json device = param(request, "device");
        Json filesParam = param(request, "files");
        const bool omit = isSet(param(request, "omit", false));
        const bool force = isSet(param(request, "force", false));
        // A single path given as plain text is treated as a list of one.
        if (filesParam.is_string()) filesParam = Json::array({filesParam});
        if (!isSet(filesParam)) {
            request.errors.push_back("Missing files to download param");
            return;
        }
        if (!filesParam.is_array()) throw std::invalid_argument("the files to download must be a list of paths");
        std::vector<std::string> named;
        for (const Json& f : filesParam) {
            if (!f.is_string()) throw std::invalid_argument("every file to download must be a path text");
            named.push_back(f.get<std::string>());
        }
        const std::string deviceText = meterFiles::deviceText(device);
        std::vector<ArchiveEntry> files;
        const Json copies = param(request, "afdPaths", nullptr);
        if (copies.is_null()) {
            for (std::string& path : eachOnce(named)) {
                // The name has to be made first, because the next line moves `path` away.
                std::string name = zipEntryName(path);
                files.push_back({std::move(path), std::move(name), std::nullopt});
            }
        } else {
            // Copies named by their store paths, each once; a second copy of a name is called as
            // the store calls it.
            if (!copies.is_array() || copies.size() != named.size())
                throw std::invalid_argument("\"afdPaths\" must name a store copy for each file");
            std::set<std::string> seenCopies, seenNames;
            for (std::size_t i = 0; i < named.size(); ++i) {
                if (!copies[i].is_string()) throw std::invalid_argument("a store path must be a text");
                const std::string afdPath = copies[i].get<std::string>();
                // The store path decides what is a duplicate here, not the meter path: the same
                // meter file may be named several times, once for each of its copies.
                if (!seenCopies.insert(afdPath).second) continue;
                const auto copy = afd_.store->copyEntry(deviceText, named[i], afdPath);
                // Without `omit` the first copy the store does not know ends the request; with it
                // the file is just not added to the list below.
                if (!copy && !omit) {
                    request.errors.push_back("No copy of " + named[i] + " at " + afdPath + " in the store");
                    return;
                }
                std::string name = zipEntryName(named[i]);
                // The folder part is kept and only the last part is replaced. Example: if "A/x.d"
                // is taken and the second copy lies at "s/x_2.d", the slash is at 1, "A/" stays
                // and the entry becomes "A/x_2.d".
                if (!seenNames.insert(name).second) {
                    const auto slash = name.rfind('/');
                    name = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) +
                           zipEntryName(std::filesystem::path(afdPath).filename().string());
                    seenNames.insert(name);
                }
                if (copy) files.push_back({named[i], std::move(name), copy});
            }
        }
        // Must come before anything that looks in the cached tree, as this call renews it. A list
        // without any files is also refused here, even with `omit`, because no available file is
        // found in it.
        if (!checkOmit(device, files, omit, force)) {
            request.errors.push_back(
                "Error preparing download, some files are not available set omit to download available files");
            return;
        }
        std::shared_ptr<Device> meter;
        for (const auto& m : kxDevices())
            if (m->matches(device)) meter = m;
        // With "omit" the files that are not available have no entry (the check above read the
        // meter's tree); an empty entry would pass for the file.
        std::erase_if(files, [&](const ArchiveEntry& f) { return !available(deviceText, meter != nullptr, f, force); });
        // Worked out after the unavailable files are gone, since every entry left in the list adds
        // to the length. An archive known to be too large is refused here, while the request can
        // still carry a plain error.
        const auto expected = expectedArchiveSize(afd_, deviceText, meter != nullptr, files, force);
        if (expected && *expected > StreamingZipWriter::maxArchiveBytes) {
            request.errors.push_back(ArchiveTooLarge().what());
            return;
        }
        // The thread outlives this call, so it holds the request by shared ownership and has its
        // own copies of the list and the services.
        auto shared = request.shared_from_this();
        request.setResponseFile(deviceText + ".zip", expected);
        meterFiles::runFileAnswer(shared, "download multiple",
                                  [afd = afd_, meter, deviceText, shared, files, force, expected] {
                                      prepareZip(afd, meter, deviceText, files, *shared, force, expected);
                                  });
    } catch (...) {
        logger().error("download multiple error " + failureText(std::current_exception()));
        throw;
    }
}

bool downloadMultiple::available(const std::string& deviceText, bool meterConnected, const ArchiveEntry& file,
                                 bool force) const {
    const std::string& path = file.path;
    // A named copy is looked for in the store alone; neither the meter nor `force` has a say in
    // it.
    if (file.copy) return afd_.store->isFileDownloaded(deviceText, path, file.copy);
    if (hasUnsafeParts(path)) return false;
    if (meterConnected && FolderParser::isFileAvailable(deviceText, path)) return true;
    return !force && afd_.store->isFileDownloaded(deviceText, path);
}

bool downloadMultiple::checkOmit(const Json& device, const std::vector<ArchiveEntry>& files, bool omit,
                                 bool force) const {
    bool anyFileFound = false;
    bool devFound = false;
    const std::string deviceText = meterFiles::deviceText(device);
    // Named store copies need nothing of the meter.
    const bool meterRead = std::any_of(files.begin(), files.end(), [](const ArchiveEntry& f) { return !f.copy; });
    for (const auto& meter : kxDevices()) {
        if (!meter->matches(device)) continue;
        devFound = true;
        if (meterRead) refreshTree(*meter);
    }
    // Without `omit` the first missing file decides. With three files of which one is missing, the
    // answer is false without `omit` and true with it.
    for (const ArchiveEntry& file : files) {
        if (available(deviceText, devFound, file, force))
            anyFileFound = true;
        else if (!omit)
            return false;
    }
    return anyFileFound;
}

void downloadMultiple::prepareZip(const FileServices& afd_, const std::shared_ptr<Device>& meter,
                                  const std::string& deviceText, const std::vector<ArchiveEntry>& files,
                                  Request& request, bool force, std::optional<std::uint64_t> announced) {
    const auto sink = meterFiles::toAnswer(request.shared_from_this());
    // An answer of announced length must be exactly that long: a client takes a shorter one
    // for broken, but a longer one would be cut and taken for whole.
    std::uint64_t sent = 0;
    StreamingZipWriter writer([&](std::string block) {
        // Counted and compared before the block is passed on, so a block that would go past the
        // announced length never reaches the client.
        sent += block.size();
        if (announced && sent > *announced) throw std::runtime_error("the archive came out longer than announced");
        sink(block);
    });
    // The meter's entries (read for this request) decide which store copies are of its files.
    const auto tree = meter ? FolderParser::cachedTree(meter->serial()) : nullptr;
    // Entries are written one after another, each opened, filled piece by piece and ended before
    // the next, so no file is gathered whole here.
    for (const auto& [path, name, copy] : files) {
        logger().info("trying download " + path);
        try {
            writer.start_file(name, copy ? std::optional<MeterTime>(copy->created) : entryDate(afd_, deviceText, path, force));
            if (copy) {
                afd_.store->readDownloadedFile(
                    deviceText, path, 0, [&writer](std::string piece) { writer.write_chunk(piece); }, copy);
            } else if (hasUnsafeParts(path)) {
                // execute has already dropped such paths through available(); this check holds for
                // other callers of this public method.
                throw std::runtime_error("the path is not safe");
            } else if (const auto entry = entryOf(tree ? FolderParser::findFile(*tree, path) : std::nullopt);
                       !force && afd_.store->isFileDownloaded(deviceText, path, entry)) {
                afd_.store->readDownloadedFile(
                    deviceText, path, 0, [&writer](std::string piece) { writer.write_chunk(piece); }, entry);
            } else if (meter) {
                afd_.downloader->downloadByPath(path, meter->serial(), *meter->connection(), 0, {}, nullptr,
                                                [&writer](const std::string& chunk) { writer.write_chunk(chunk); },
                                                Priority::HIGH);
            } else {
                // Reached without a meter when the store copy has gone since the availability
                // check, or when `force` rules the store out.
                throw std::runtime_error("the file is neither on the meter nor in the store");
            }
            writer.end_file();
        } catch (const ArchiveTooLarge&) {
            // Passed on as it is, because the limit concerns the whole archive and not the file
            // that happened to reach it.
            throw;
        } catch (...) {
            // An entry short or missing: the archive ends broken, never as a whole one.
            if (request.fileAbandoned()) throw;
            throw std::runtime_error(failedArchiveText + (": " + path + ": " + failureText(std::current_exception())));
        }
    }
    // Closing sends the last records through the same counting block handler, so the total can be
    // compared only after it. With 1000 bytes announced and 990 sent, the line below fails the
    // answer.
    writer.close();
    if (announced && sent != *announced) throw std::runtime_error("the archive came out shorter than announced");
}

}  // namespace tavrix
