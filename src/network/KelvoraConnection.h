#pragma once
// One meter's link to the cloud service: a connection manager that keeps the TLS connection,
// and a data loop on its thread that hands each cloud message to the meter's handler.
#include <memory>
#include <string>

#include "network/ConnectionManager.h"
#include "network/KelvoraHandler.h"
#include "sessions/CloudLink.h"

namespace tavrix {

class KelvoraConnection : public CloudLink {
public:
    // Starts linking at once, on a thread of its own.
    KelvoraConnection(std::shared_ptr<connectionHelper> connection, const std::string& deviceSerial,
                      const std::string& devtype);
    ~KelvoraConnection() override;

    void close() override;
    bool isConnected() const override { return conn_manager->isConnected; }

    // The host of a meter type: the second host for "612" and "614".
    static std::string hostFor(const std::string& devtype);

    const std::string devserial;
    const std::string devtype;
    std::shared_ptr<KelvoraHandler> handler;
    std::shared_ptr<ConnectionManager> conn_manager;
};

// Serves the manager's current connection until it ends or the manager closes: each message
// read from the socket goes to the handler. Run on the manager's thread.
void dataLoop(ConnectionManager& manager, KelvoraHandler& handler);

// Makes every later meter cloud link a real one.
void installCloudLink();

}  // namespace tavrix
