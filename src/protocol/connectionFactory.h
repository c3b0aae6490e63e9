#pragma once
// Builds a meter's protocol helper: the class of its model when the model has one, the base
// helper otherwise. Building a helper asks the meter's serial.
#include <map>
#include <memory>
#include <string>

#include "links/ConnectionInterface.h"
#include "links/LogEnabler.h"
#include "protocol/connectionHelper.h"

namespace tavrix {

class connectionFactory {
public:
    connectionFactory();

    // The helper for the meter type text (compared whole); a type without a class of its own
    // gets the base helper, which keeps the base class's own log switch. `timing` is the
    // helper's waits and clock.
    std::shared_ptr<connectionHelper> createConnection(const std::string& device_type,
                                                       std::shared_ptr<ConnectionInterface> connectionInterface,
                                                       LogEnablerPtr logController = defaultLogEnabler(),
                                                       HelperTiming timing = HelperTiming::real());
    // A base helper from the link alone, whatever meter is on it.
    std::shared_ptr<connectionHelper> getDefaultConnection(std::shared_ptr<ConnectionInterface> connectionInterface,
                                                           HelperTiming timing = HelperTiming::real());

    // The switch of createConnection calls that pass none.
    static const LogEnablerPtr& defaultLogEnabler();

private:
    using Maker = std::shared_ptr<connectionHelper> (*)(std::shared_ptr<ConnectionInterface>, LogEnablerPtr,
                                                        HelperTiming);
    struct HelperClass {
        std::string name;
        Maker make;
    };
    std::map<std::string, HelperClass> helper_map;
};

}  // namespace tavrix
