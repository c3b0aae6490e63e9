#pragma once
// A meter's link to the cloud service, as its meter session holds it. The network layer brings
// the real link and installs its maker at start-up; until it does, sessions get an offline link.
#include <functional>
#include <memory>
#include <string>

namespace tavrix {

class connectionHelper;

class CloudLink {
public:
    virtual ~CloudLink() = default;
    // Stops reconnecting and closes the connection.
    virtual void close() = 0;
    // True while the connection to the cloud service stands.
    virtual bool isConnected() const = 0;
};

// Builds a meter's cloud link, which starts connecting on a thread of its own at once.
using CloudLinkMaker = std::function<std::shared_ptr<CloudLink>(
    std::shared_ptr<connectionHelper> connection, const std::string& deviceSerial, const std::string& devtype)>;

// The maker every later cloud link is built with; an empty maker restores the offline link.
void setCloudLinkMaker(CloudLinkMaker maker);
// A cloud link by the installed maker.
std::shared_ptr<CloudLink> makeCloudLink(std::shared_ptr<connectionHelper> connection,
                                         const std::string& deviceSerial, const std::string& devtype);

}  // namespace tavrix
