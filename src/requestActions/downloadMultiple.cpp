#include "requestActions/downloadMultiple.h"

#include <set>
#include <thread>

#include "UserInterface/Request.h"
#include "files/DeviceFile.h"
#include "files/FolderParser.h"
#include "files/StreamingZipWriter.h"
#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"
#include "requestActions/MeterFiles.h"
#include "sessions/Device.h"

namespace tavrix {

namespace {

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
        if (const auto tree = FolderParser::cachedTree(deviceText))
            if (auto file = FolderParser::findFile(*tree, path)) return file->creationDate;
        if (!force) return afd.store->downloadedFileCreated(deviceText, path);
    } catch (const std::exception& e) {
        logger().info("download multiple: no date for " + path + ": " + e.what());
    }
    return std::nullopt;
}

// The size the archive of `files` will have, from the store's copies and the meter's last
// tree; none when a size cannot be known beforehand.
std::optional<std::uint64_t> expectedArchiveSize(const FileServices& afd, const std::string& deviceText,
                                                 bool meterConnected, const std::vector<std::string>& files,
                                                 bool force) {
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    try {
        const auto tree = FolderParser::cachedTree(deviceText);
        for (const std::string& path : files) {
            std::uint64_t size = 0;
            if (downloadMultiple::hasUnsafeParts(path)) {
            } else {
                const auto listed = meterConnected && tree ? FolderParser::findFile(*tree, path) : std::nullopt;
                const auto entry = entryOf(listed);
                if (!force && afd.store->isFileDownloaded(deviceText, path, entry))
                    size = static_cast<std::uint64_t>(afd.store->downloadedFileSize(deviceText, path, entry));
                else if (listed)
                    size = static_cast<std::uint64_t>(listed->size);
            }
            entries.emplace_back(downloadMultiple::zipEntryName(path), size);
        }
    } catch (const std::exception& e) {
        logger().info("download multiple: the archive's size is not known beforehand: " + std::string(e.what()));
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
        const std::vector<std::string> files = eachOnce(named);
        if (!checkOmit(device, files, omit, force)) {
            request.errors.push_back(
                "Error preparing download, some files are not available set omit to download available files");
            return;
        }
        std::shared_ptr<Device> meter;
        for (const auto& m : kxDevices())
            if (m->matches(device)) meter = m;
        const std::string deviceText = meterFiles::deviceText(device);
        const auto expected = expectedArchiveSize(afd_, deviceText, meter != nullptr, files, force);
        if (expected && *expected > StreamingZipWriter::maxArchiveBytes) {
            request.errors.push_back(ArchiveTooLarge().what());
            return;
        }
        auto shared = request.shared_from_this();
        request.setResponseFile(deviceText + ".zip");
        meterFiles::runFileAnswer(shared, "download multiple", [afd = afd_, meter, deviceText, shared, files, force] {
            prepareZip(afd, meter, deviceText, files, *shared, force);
        });
    } catch (...) {
        logger().error("download multiple error " + failureText(std::current_exception()));
        throw;
    }
}

bool downloadMultiple::checkOmit(const Json& device, const std::vector<std::string>& files, bool omit,
                                 bool force) const {
    bool anyFileFound = false;
    bool devFound = false;
    const std::string deviceText = meterFiles::deviceText(device);
    for (const auto& meter : kxDevices()) {
        if (!meter->matches(device)) continue;
        devFound = true;
        refreshTree(*meter);
    }
    for (const std::string& path : files) {
        if (hasUnsafeParts(path)) {
            if (!omit) return false;
            continue;
        }
        if (devFound && FolderParser::isFileAvailable(deviceText, path)) {
            anyFileFound = true;
            continue;
        }
        const bool stored = afd_.store->isFileDownloaded(deviceText, path);
        if (stored && !force) anyFileFound = true;
        if (force && !omit) return false;
        if (!stored && !omit) return false;
    }
    return anyFileFound;
}

void downloadMultiple::prepareZip(const FileServices& afd_, const std::shared_ptr<Device>& meter,
                                  const std::string& deviceText, const std::vector<std::string>& files,
                                  Request& request, bool force) {
    const auto sink = meterFiles::toAnswer(request.shared_from_this());
    StreamingZipWriter writer([&sink](std::string block) { sink(block); });
    std::optional<std::string> refreshFailure;
    if (meter) {
        try {
            refreshTree(*meter);
        } catch (...) {
            refreshFailure = failureText(std::current_exception());
        }
    }
    // The meter's entries decide which store copies are of its files.
    const auto tree = meter && !refreshFailure ? FolderParser::cachedTree(meter->serial()) : nullptr;
    for (const std::string& path : files) {
        logger().info("trying download " + path);
        try {
            writer.start_file(zipEntryName(path), entryDate(afd_, deviceText, path, force));
        } catch (const std::exception& e) {
            logger().error("Error occurred while downloading " + path + ": " + e.what());
            continue;
        }
        try {
            if (hasUnsafeParts(path)) {
                // Left empty, like a file that is missing.
                logger().warning("Unsafe path not downloaded: " + path);
                writer.write_chunk("");
            } else if (const auto entry = entryOf(tree ? FolderParser::findFile(*tree, path) : std::nullopt);
                       !force && afd_.store->isFileDownloaded(deviceText, path, entry)) {
                afd_.store->readDownloadedFile(
                    deviceText, path, 0, [&writer](std::string piece) { writer.write_chunk(piece); }, entry);
            } else if (meter) {
                if (refreshFailure) throw std::runtime_error(*refreshFailure);
                afd_.downloader->downloadByPath(path, meter->serial(), *meter->connection(), 0, {}, nullptr,
                                                [&writer](const std::string& chunk) { writer.write_chunk(chunk); },
                                                Priority::HIGH);
            } else {
                writer.write_chunk("");
            }
        } catch (const ArchiveTooLarge&) {
            throw;
        } catch (...) {
            // Only the client's leaving ends the whole archive; another file's failure leaves
            // its entry short.
            if (request.fileAbandoned()) throw;
            logger().error("Error occurred while downloading " + path + ": " + failureText(std::current_exception()));
        }
        writer.end_file();
    }
    writer.close();
}

}  // namespace tavrix
