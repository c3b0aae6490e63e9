#pragma once
// The cloud link of a service that has no cloud connection yet: it never connects.
#include "sessions/CloudLink.h"

namespace tavrix {

class OfflineCloudLink : public CloudLink {
public:
    void close() override {}
    bool isConnected() const override { return false; }
};

}  // namespace tavrix
