#pragma once
// Identifies what answers on a new USB or TCP link by its type and subtype and builds the
// object that serves the link: a docking station or a meter session, neither started nor
// registered.
#include <memory>
#include <string>
#include <variant>

#include "links/ConnectionInterface.h"
#include "sessions/Device.h"
#include "sessions/DockInterface.h"

namespace tavrix {

class deviceFactory {
public:
    using Product = std::variant<std::shared_ptr<Device>, std::shared_ptr<DockInterface>>;

    // Reads the type, then the subtype; fails as the getters fail. The environment's sleep
    // serves the getters' waits, and the whole environment the meter session.
    explicit deviceFactory(std::shared_ptr<ConnectionInterface> interface, Device::Environment environment = {});

    // The docking station polling its slots every 4 s (by the installed maker), or the meter
    // session with its cloud flag on.
    Product create();
    // Type "614" with subtype "3", "4", "10" or "11".
    bool isDock() const;

    const std::shared_ptr<ConnectionInterface>& interface() const { return interface_; }
    const std::string& type() const { return type_; }
    const std::string& subtype() const { return subtype_; }

private:
    std::shared_ptr<ConnectionInterface> interface_;
    Device::Environment environment_;
    std::string type_;
    std::string subtype_;
};

}  // namespace tavrix
