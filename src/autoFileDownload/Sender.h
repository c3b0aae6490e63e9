#pragma once
// The progress push of the automatic download: every change of a store copy becomes a
// "downloadFileStatus" message to the WebSocket channel "UI". Progress of a copy being
// downloaded is thinned to one message per copy every 4 s; every other status goes out.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "autoFileDownload/File.h"
#include "foundation/JsonText.h"

namespace tavrix {

class Sender {
public:
    // Hands a text to the WebSocket front end for the channel's subscribers and returns at
    // once (the front end sends on its own loop).
    using SendToChannel = std::function<void(std::string message, std::string channel)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` measures the thinning interval; the monotonic clock when empty.
    explicit Sender(SendToChannel ws, Clock clock = {});

    const std::chrono::seconds minDelay{4};

    // Pushes the record's status (downloadProcess is not used). Throws when the record cannot
    // be described: a "downloaded" one without completion time, a copy whose size cannot be
    // read.
    void send_status(const Json& downloadProcess, const File& file);
    // The callback for AFD_DOWNLOAD_PROGRESS: {"downloadProcess": ..., "file": <record>}.
    void onProgressEvent(const Json& args);

private:
    SendToChannel ws_;
    Clock clock_;
    std::mutex mutex_;
    // Per copy path, the time of its last push.
    std::map<std::string, std::chrono::steady_clock::time_point> lastSendTimeMap_;
};

}  // namespace tavrix
