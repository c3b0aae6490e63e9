#include "service/Manager.h"

#include <thread>

#include "Measurement/LastValueContainer.h"
#include "UserInterface/requestPort/ClientCommunication.h"
#include "UserInterface/requests/FunctionRequirements.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/TokenManager.h"
#include "UserInterface/webSocket/WebSocketServer.h"
#include "UserInterface/webSocket/ZorvSocket.h"
#include "autoFileDownload/AutoDownloadStore.h"
#include "autoFileDownload/LocalStore.h"
#include "autoFileDownload/Sender.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/EventManager.h"
#include "foundation/JsonTruth.h"
#include "foundation/LoggerClass.h"
#include "foundation/NotifierInterface.h"
#include "foundation/PortHelpers.h"
#include "network/Mqtt.h"
#include "requestActions/BuiltinActions.h"
#include "service/web/WebInterfaceServer.h"
#include "sessions/DeviceCommunication.h"
#include "upkeep/UpkeepActions.h"
#include "upkeep/systemMetrics.h"
#include "upkeep/UpdateStatus.h"
#include "upkeep/updateDownloader.h"

namespace tavrix {
namespace {

std::mutex instanceLock;
std::atomic<Manager*> theManager{nullptr};

}  // namespace

Manager& Manager::instance(NotifierInterface& notifier) {
    if (Manager* manager = theManager.load()) return *manager;
    std::lock_guard lock(instanceLock);
    if (Manager* manager = theManager.load()) return *manager;
    // Never destroyed: the services run until the process ends. Published before the
    // start-up so that early services can reach the Manager while later ones come up.
    auto* manager = new Manager();
    theManager = manager;
    manager->_init(notifier);
    return *manager;
}

Manager* Manager::existing() { return theManager.load(); }

Manager::Manager() : Manager(Options{}) {}

Manager::Manager(Options options) : options_(options) {}

void Manager::_init(NotifierInterface& notifier) {
    notifier.addMessage("Tavrix is starting...");
    notifier.addMessage("Tavrix version: " + constants().tavrixVersion);
    // The update check runs while the services start: the status line after the pause waits
    // only for what is left of its fetch (its failure is logged there).
    std::thread([] {
        try {
            UpdateStatus::process().current();
        } catch (const std::exception&) {
        }
    }).detach();
    DeviceCommunication* devices = nullptr;
    try {
        devices = &tavrix::devices_manager();
    } catch (const std::logic_error&) {
        // Tests start a Manager without meters.
    }
    if (devices) {
        if (auto port = devices->tcpmonitor().port())
            notifier.addMessage("Remote connection service on " + std::to_string(*port));
    }
    // Attach point (unit upkeep): start_system_metrics_logger(HB642Serial).
    try {
        start_system_metrics_logger(constants().HB642Serial);
    } catch (const std::exception& e) {
        logger().error(std::string("system_metrics start failed: ") + e.what());
    }

    const bool runFlask = jsonTruth(config().get("activeUI", true));
    int tcpPort = get_available_port(config().get("tcpPort", 8000).get<int>());
    publish(tcp_port_, std::optional<int>(tcpPort));
    // The web user-interface server reads the other services from this Manager as they appear.
    auto flask = std::make_shared<WebInterfaceServer>(WebInterfaceServer::sourcesOf(*this));
    if (runFlask) {
        logger().info("Starting flask app on port", tcpPort);
        std::string address = flask->run();
        publish(flaskAddress_, std::optional<std::string>(address));
        notifier.addMessage("Tavrix's UI is available at address: " + address);
        notifier.addMessage("TCP port: " + std::to_string(tcpPort));
    }

    // The measurement store exists from here on, whoever created it first (a meter session
    // may have done so already).
    publish(lastval_, &LastValueContainer::instance());
    publish(devices_manager_, devices);

    auto em = std::make_shared<EventManager>();
    publish(em_, em);
    // Attach point (automatic download): the engine's event bus becomes `em`.
    auto afdStore = devices ? serviceStore().store : nullptr;
    if (afdStore) afdStore->setEventManager(em.get());

    auto downloader = updateDownloader::create(*em);
    auto interpreter = std::make_shared<InterpretInterface>(upkeepTable(builtinTable(em), em, downloader));
    publish(interpretInterface_, interpreter);

    auto clientComp = std::make_shared<ClientCommunication>(tcpPort, *interpreter);
    publish(client_comp_, clientComp);
    clientComp->initialize();

    Json wsEnabled = config().get("wsEnabled", true);
    logger().info("websocket enabled:", wsEnabled.is_boolean() ? logText(wsEnabled.get<bool>()) : logText(wsEnabled));
    em->registerCallback(EventName::RESTART_TCP, [clientComp](const Json&) { clientComp->restart(); });

    auto wssock = std::make_shared<ZorvSocket>(*interpreter);
    publish(wssock_, wssock);
    // Attach point (automatic download): afdSender bound to wssock.
    if (afdStore) {
        auto afdSender = std::make_shared<Sender>(
            [wssock](std::string message, std::string channel) { wssock->sendToChannel(std::move(message), std::move(channel)); });
        em->registerCallback(EventName::AFD_DOWNLOAD_PROGRESS, [afdSender](const Json& args) { afdSender->onProgressEvent(args); });
    }
    std::shared_ptr<WebSocketServer> ws = start_websocket_server(*wssock);
    publish(ws_, ws);
    register_ws_callbacks(*em, wssock);
    if (wsEnabled == true) ws->restart();

    em->registerCallback(EventName::STOP_WS, [ws](const Json&) { ws->stop(); });
    em->registerCallback(EventName::RESTART_WS, [ws](const Json&) { ws->restart(); });
    em->registerCallback(EventName::FLASK_START, [flask](const Json&) { flask->run(); });
    em->registerCallback(EventName::FLASK_STOP, [flask](const Json&) { flask->stop(); });
    em->registerCallback(EventName::EXTERNAL_TOKEN_REQ_CHANGE,
                         [interpreter](const Json&) { interpreter->initActionArray(); });
    if (devices) {
        em->registerCallback(EventName::KELVORA_START, [devices](const Json&) {
            for (const auto& meter : devices->kxDevices()) meter->connectKelvora();
        });
        em->registerCallback(EventName::KELVORA_STOP, [devices](const Json&) {
            for (const auto& meter : devices->kxDevices()) meter->disconnectKelvora();
        });
        em->registerCallback(EventName::TCP_CONNECTIONS_START, [devices](const Json&) { devices->tcpmonitor().restart(); });
        em->registerCallback(EventName::TCP_CONNECTIONS_STOP, [devices](const Json&) { devices->tcpmonitor().stop(); });
    }
    // Attach point (MQTT): mq, its topic actions, its thread, the connection when enabled, and
    // AFD_DOWNLOAD_PROGRESS, MQTT_STOP, MQTT_RESTART.
    // Never destroyed: its channel thread runs for the life of the process.
    auto* mq = new Mqtt(*interpreter);
    registerMqttActions(*interpreter, *mq);
    std::thread([mq] {
        try {
            start_mqtt_server(*mq);
        } catch (const std::exception& e) {
            logger().error("MQTT channel thread failed:", e.what());
        }
    }).detach();
    Json mqttSetting = config().get("mqtt", Json::object());
    if (!mqttSetting.is_object() || !mqttSetting.contains("enabled") || jsonTruth(mqttSetting["enabled"])) {
        // The start-up waits neither on the broker's name look-up nor on its answer.
        mq->publisher.connectInBackground();
    }
    em->registerCallback(EventName::MQTT_STOP, [mq](const Json&) { mq->publisher.close(); });
    em->registerCallback(EventName::MQTT_RESTART, [mq](const Json&) { mq->publisher.restart(); });

    std::this_thread::sleep_for(options_.readyWait);
    // Attach point (updates): post the update status; from now on it is checked in the
    // background once per period and clients are answered from what it found.
    notifier.addMessage(UpdateStatus::process().statusMessage());
    UpdateStatus::process().startBackground();
    notifier.addMessage("Tavrix is ready!");
    flask->set_manager_initialized();
}

std::optional<int> Manager::tcp_port() const { return get(tcp_port_); }
std::optional<std::string> Manager::flaskAddress() const { return get(flaskAddress_); }
LastValueContainer* Manager::lastval() const { return get(lastval_); }
std::shared_ptr<EventManager> Manager::em() const { return get(em_); }
std::shared_ptr<InterpretInterface> Manager::interpretInterface() const { return get(interpretInterface_); }
std::shared_ptr<ClientCommunication> Manager::client_comp() const { return get(client_comp_); }
DeviceCommunication* Manager::devices_manager() const { return get(devices_manager_); }
std::shared_ptr<ZorvSocket> Manager::wssock() const { return get(wssock_); }
std::shared_ptr<WebSocketServer> Manager::ws() const { return get(ws_); }

void Manager::register_ws_callbacks(EventManager& em, const std::shared_ptr<ZorvSocket>& wssock) {
    em.registerCallback(EventName::SET_CONFIG, [wssock](const Json&) { wssock->reload_ui(); });
    em.registerCallback(EventName::NEW_PASSWORD, [wssock](const Json&) { wssock->send_token_invalid(); });
    // The update downloader and installer hand over one message each.
    auto pushMessage = [wssock](const Json& args) { wssock->sendAll(args.is_object() && args.contains("message") ? args["message"] : args); };
    em.registerCallback(EventName::DOWNLOAD_FINISH, pushMessage);
    em.registerCallback(EventName::DOWNLOAD_START, pushMessage);
    em.registerCallback(EventName::UPDATE_START, pushMessage);
}

Request& Manager::interpret_Request(Request& request) {
    auto interpreter = interpretInterface();
    if (!interpreter) throw std::runtime_error("The service is still starting");
    return interpreter->interpret_Request(request);
}

std::pair<bool, std::string> Manager::validate_log_download(const std::string& client_ip,
                                                            const std::string& token) {
    bool hasValidToken = TokenManager::instance().validate_token(token);
    FunctionRequirements requirements(EtokenRequireLevel::requireOnWifi);
    auto refusal = requirements.refusal(client_ip, hasValidToken, false, false);
    if (!refusal) return {true, ""};
    return {false, std::string(*refusal)};
}

}  // namespace tavrix
