#include "requestActions/downloadMultiple.h"

#include <thread>

#include "Device/Device.h"
#include "Device/Disconnected.h"
#include "UserInterface/Request.h"
#include "files/FolderParser.h"
#include "files/StreamingZipWriter.h"
#include "foundation/LoggerClass.h"
#include "requestActions/MeterFiles.h"

namespace tavrix {

namespace {

void refreshTree(Device& meter) {
    auto& connection = *meter.connection();
    FolderParser(meterFiles::workingFolderAddress(connection), connection).parseFolder();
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
        std::vector<std::string> files;
        for (const Json& f : filesParam) {
            if (!f.is_string()) throw std::invalid_argument("every file to download must be a path text");
            files.push_back(f.get<std::string>());
        }
        if (!checkOmit(device, files, omit, force)) {
            request.errors.push_back(
                "Error preparing download, some files are not available set omit to download available files");
            return;
        }
        auto shared = request.shared_from_this();
        request.setResponseFile(meterFiles::deviceText(device) + ".zip");
        std::shared_ptr<Device> meter;
        for (const auto& m : kxDevices())
            if (m->matches(device)) meter = m;
        std::thread([afd = afd_, meter, deviceText = meterFiles::deviceText(device), shared, files, force] {
            try {
                prepareZip(afd, meter, deviceText, files, *shared, force);
            } catch (...) {
                logger().error("download multiple error " + failureText(std::current_exception()));
                shared->setFailed();
            }
        }).detach();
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
    StreamingZipWriter writer([&request](std::string block) { request.appendFileBytes(std::move(block)); });
    std::optional<std::string> refreshFailure;
    if (meter) {
        try {
            refreshTree(*meter);
        } catch (...) {
            refreshFailure = failureText(std::current_exception());
        }
    }
    for (const std::string& path : files) {
        logger().info("trying download " + path);
        try {
            writer.start_file(zipEntryName(path));
        } catch (const std::exception& e) {
            logger().error("Error occurred while downloading " + path + ": " + e.what());
            continue;
        }
        try {
            if (hasUnsafeParts(path)) {
                // Left empty, like a file that is missing.
                logger().warning("Unsafe path not downloaded: " + path);
                writer.write_chunk("");
            } else if (!force && afd_.store->isFileDownloaded(deviceText, path)) {
                writer.write_chunk(afd_.store->getDownloadedFile(deviceText, path));
            } else if (meter) {
                if (refreshFailure) throw std::runtime_error(*refreshFailure);
                afd_.downloader->downloadByPath(path, meter->serial(), *meter->connection(), 0, {}, nullptr,
                                                [&writer](const std::string& chunk) { writer.write_chunk(chunk); },
                                                Priority::HIGH);
            } else {
                writer.write_chunk("");
            }
        } catch (...) {
            logger().error("Error occurred while downloading " + path + ": " + failureText(std::current_exception()));
        }
        writer.end_file();
    }
    try {
        writer.close();
    } catch (const std::exception& e) {
        logger().error("download multiple error " + std::string(e.what()));
        request.setFailed();
        return;
    }
    request.setReady();
}

}  // namespace tavrix
