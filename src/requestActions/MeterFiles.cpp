/*
 * Turns request values and meter answers into what the file actions need, and carries a file
 * answer from the start of its transfer to its end. An action that has begun a file answer gives
 * runFileAnswer a transfer whose chunks pass through toAnswer. When the client has gone the sink
 * throws, and the handler on the transfer's thread turns that into a failed answer.
 */
#include "requestActions/MeterFiles.h"

#include <stdexcept>
#include <thread>

#include "UserInterface/requests/Request.h"
#include "foundation/LoggerClass.h"
#include "protocol/connectionHelper.h"

namespace tavrix::meterFiles {

long long workingFolderAddress(connectionHelper& connection) {
    auto working = connection.getWorkingDisk();
    // The address is read from the second element, so a shorter answer is refused before the
    // index.
    if (!working || working->size() < 2) throw std::runtime_error("the meter did not name its working folder");
    return CommandNumber((*working)[1]).value();
}

std::string deviceText(const Json& device) {
    if (device.is_string()) return device.get<std::string>();
    if (device.is_null()) return "None";
    return toJsonText(device);
}

std::string lastPart(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileServices servicesOr(FileServices given) {
    FileServices installed = fileServices();
    if (!given.downloader) given.downloader = installed.downloader;
    if (!given.store) given.store = installed.store;
    if (!given.downloader) {
        static const auto ownDownloader = std::make_shared<Downloader>();
        given.downloader = ownDownloader;
    }
    if (!given.store) given.store = std::make_shared<NoStoreCopies>();
    return given;
}

bool refusedInChannel(Request& request) {
    // Channel rounds are the only WebSocket-side requests without a caller's address.
    if (!request.isWebsocket || request.clientIp) return false;
    request.errors.push_back("Files cannot be downloaded through a channel");
    return true;
}

Downloader::Callback toAnswer(const std::shared_ptr<Request>& request) {
    return [request](const std::string& chunk) {
        if (!request->appendFileBytes(chunk)) throw std::runtime_error("the client has gone");
    };
}

void runFileAnswer(const std::shared_ptr<Request>& request, const std::string& what, std::function<void()> transfer) {
    auto fail = [request, what](const std::string& text) {
        logger().error("Error " + what + ": " + text);
        request->setFailed(text);
    };
    try {
        // The thread is detached and nothing joins it, so the lambda holds the request by
        // shared_ptr until the transfer has ended.
        std::thread([request, fail, transfer = std::move(transfer)] {
            try {
                transfer();
                request->setReady();
            } catch (...) {
                fail(failureText(std::current_exception()));
            }
        }).detach();
    } catch (...) {
        // Reached when the thread cannot start: the answer is ended as failed, and the caller
        // still gets the exception.
        fail(failureText(std::current_exception()));
        throw;
    }
}

}  // namespace tavrix::meterFiles
