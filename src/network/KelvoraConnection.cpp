/*
 * Joins a connection manager to a meter's command handler. The constructor picks host, port,
 * delays and CA file, then starts the manager, which calls dataLoop on its worker for each new
 * connection. The loop reads a message, lets the handler run it and send the replies, and goes on
 * until the link fails or the manager closes. Its return gives control back to the manager, which
 * decides on the retry.
 */
#include "network/KelvoraConnection.h"

#include "UserInterface/requests/Utf8Text.h"
#include "foundation/Constants.h"
#include "foundation/LogText.h"
#include "foundation/LoggerClass.h"
#include "foundation/PlatformHelpers.h"

namespace tavrix {
namespace {

// Shortens long answers for the log: 1000 bytes become the first 40 in printable form followed by
// "....1000".
std::string answerText(const std::string& answer) {
    if (answer.size() < 300) return bytesRepr(answer);
    return bytesRepr(std::string_view(answer).substr(0, 40)) + "...." + std::to_string(answer.size());
}

}  // namespace

void dataLoop(ConnectionManager& manager, KelvoraHandler& handler) {
    logger().info("Starting data processing loop for Kelvora connection");
    // A reference of its own keeps the socket valid for the whole loop.
    std::shared_ptr<TlsCloudSocket> sock = manager.sock;
    while (manager.running) {
        try {
            logger().infoType("Kelvora", "Waiting for data from Kelvora server...");
            // What one read returns is taken as a whole message; only announced payloads are read
            // separately, by the handler.
            std::string data = sock->recvSome(65536);
            if (data.empty()) {
                if (manager.running) logger().info("No incoming data, connection may be broken");
                break;
            }
            logger().infoType("Kelvora", "Received command from Kelvora:", BytesText{data});
            // Thrown before the handler sees the data; the general catch below then ends the link.
            if (!decodeUtf8(data)) throw std::runtime_error("the request is not valid UTF-8");
            // The handler sends the replies through the socket itself; the returned text serves
            // only the log line.
            std::string answer = handler.handleRequest(data, sock.get());
            logger().infoType("Kelvora", handler.devserial + " Kelvora asked: " + bytesRepr(data) +
                                             " resp: " + answerText(answer));
        } catch (const CloudReadError& e) {
            // close_connection wakes the read by shutting the socket down, so an error after a
            // stop is expected and not logged.
            if (!manager.running) break;
            switch (e.kind) {
                case CloudReadError::Kind::TIMEOUT:
                    logger().info(std::string("Kelvora socket timeout: ") + e.what());
                    // Continues the while loop: a quiet link is normal and stays open. The other
                    // kinds leave the switch and reach the break below it, which ends the loop.
                    continue;
                case CloudReadError::Kind::REFUSED:
                    logger().error(std::string("Connection refused: ") + e.what());
                    break;
                case CloudReadError::Kind::TLS:
                    logger().error(std::string("SSL Error: ") + e.what());
                    break;
                case CloudReadError::Kind::RESET:
                    logger().error(std::string("Connection reset by server: ") + e.what());
                    break;
                default:
                    logger().error(std::string("Unexpected error in data loop: ") + e.what());
            }
            break;
        } catch (const std::exception& e) {
            // Errors of the handler land here too, so a message it rejects drops the connection
            // and later bytes are not read as commands.
            if (manager.running) logger().error(std::string("Unexpected error in data loop: ") + e.what());
            break;
        }
    }
    if (manager.running) {
        logger().warning("Connection lost, will attempt to reconnect...");
        manager.isConnected = false;
    }
}

std::string KelvoraConnection::hostFor(const std::string& devtype) {
    // The type is compared as text, and any type other than these two gets the general host.
    if (devtype == "612" || devtype == "614") return constants().KelvoraHOST612;
    return constants().KelvoraHOST;
}

KelvoraConnection::KelvoraConnection(std::shared_ptr<connectionHelper> connection, const std::string& deviceSerial,
                                     const std::string& devtype)
    : devserial(deviceSerial), devtype(devtype) {
    handler = std::make_shared<KelvoraHandler>(std::move(connection), deviceSerial, devtype);
    logger().info("creating kelvora connection for device serial: " + deviceSerial);
    const std::string host = hostFor(devtype);
    const int port = constants().KelvoraPORT;
    // The loop holds the handler, never this object: a closed link may be dropped at once.
    auto loopHandler = handler;
    // The callback receives the manager as an argument and does not capture it; a captured
    // shared_ptr would make the manager own itself and never be freed.
    conn_manager = std::make_shared<ConnectionManager>(
        [loopHandler](ConnectionManager& manager) {
            logger().info("Attempting to read initial data from server...");
            dataLoop(manager, *loopHandler);
        },
        host, port, constants().kelvoraRetryFirst, constants().kelvoraRetryLargest);
    conn_manager->firstDelay = constants().kelvoraRetryFirst;
    conn_manager->ioTimeout = std::chrono::seconds(constants().kelvoraTimeout);
    // A configured CA file takes precedence over the shipped one. If neither is there, caFile
    // stays empty and only the default roots count.
    if (constants().kelvoraCaFile) {
        conn_manager->caFile = constants().kelvoraCaFile;
    } else {
        std::error_code ec;
        auto shipped = getAssetsPath() / "stationsCA.crt";
        if (std::filesystem::exists(shipped, ec)) conn_manager->caFile = shipped;
    }
    logger().info("Attempting to connect to " + host + ":" + std::to_string(port) + "...");
    // Last, because the task may run on another worker at once and reads the settings made above.
    conn_manager->start_connection();
}

// Does not end the link: the running task holds the manager, so the owner has to call close()
// first.
KelvoraConnection::~KelvoraConnection() = default;

void KelvoraConnection::close() { conn_manager->close_connection(); }

void installCloudLink() {
    setCloudLinkMaker([](std::shared_ptr<connectionHelper> connection, const std::string& serial,
                         const std::string& type) -> std::shared_ptr<CloudLink> {
        return std::make_shared<KelvoraConnection>(std::move(connection), serial, type);
    });
}

}  // namespace tavrix
