#pragma once
// Stands in for the automatic file download until it is built: it takes no meter.
#include "sessions/AutoDownloadInterface.h"

namespace tavrix {

class NoAutoDownload : public AutoDownloadInterface {
public:
    bool addDevice(const std::string&, const std::string&, std::shared_ptr<connectionHelper>) override {
        return false;
    }
    void removeDevice(const std::string&, const connectionHelper*) override {}
};

}  // namespace tavrix
