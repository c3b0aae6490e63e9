#pragma once
// The one owner of the running services: its start-up builds and wires them in order, and
// the event callbacks it registers restart or stop them as settings change.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tavrix {

class ClientCommunication;
class DeviceCommunication;
class WebSocketServer;
class ZorvSocket;
class EventManager;
class InterpretInterface;
class LastValueContainer;
class NotifierInterface;
class Request;

class Manager {
public:
    struct Options {
        std::chrono::milliseconds readyWait{1500};  // the pause before "Tavrix is ready!"
    };

    // The one Manager of the process: the first call creates it and runs the start-up
    // sequence, posting its status lines to `notifier`; later calls return it unchanged.
    // A failing start-up reaches the first caller.
    static Manager& instance(NotifierInterface& notifier);
    // The one Manager when it exists (also while it is starting), else null.
    static Manager* existing();

    // A Manager of its own that has not started (tests); `_init` starts it.
    Manager();
    explicit Manager(Options options);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The start-up sequence.
    void _init(NotifierInterface& notifier);

    // Published to other threads as the start-up sets them; none or null until then.
    std::optional<int> tcp_port() const;
    std::optional<std::string> flaskAddress() const;
    LastValueContainer* lastval() const;
    std::shared_ptr<EventManager> em() const;
    std::shared_ptr<InterpretInterface> interpretInterface() const;
    std::shared_ptr<ClientCommunication> client_comp() const;
    DeviceCommunication* devices_manager() const;
    std::shared_ptr<ZorvSocket> wssock() const;
    std::shared_ptr<WebSocketServer> ws() const;

    // Runs the request through the interpreter (for code that holds only the Manager).
    Request& interpret_Request(Request& request);

    // Whether a caller of the web interface may download the log bundle: (true, "") or
    // (false, the refusal text).
    std::pair<bool, std::string> validate_log_download(const std::string& client_ip, const std::string& token);

private:
    // The five WebSocket pushes of settings, password and update events.
    static void register_ws_callbacks(EventManager& em, const std::shared_ptr<ZorvSocket>& wssock);

    template <class T>
    T get(const T& field) const {
        std::lock_guard lock(fieldsMutex_);
        return field;
    }
    template <class T>
    void publish(T& field, T value) {
        std::lock_guard lock(fieldsMutex_);
        field = std::move(value);
    }

    const Options options_;
    mutable std::mutex fieldsMutex_;
    std::optional<int> tcp_port_;
    std::optional<std::string> flaskAddress_;
    LastValueContainer* lastval_ = nullptr;
    std::shared_ptr<EventManager> em_;
    std::shared_ptr<InterpretInterface> interpretInterface_;
    std::shared_ptr<ClientCommunication> client_comp_;
    DeviceCommunication* devices_manager_ = nullptr;
    std::shared_ptr<ZorvSocket> wssock_;
    std::shared_ptr<WebSocketServer> ws_;
};

}  // namespace tavrix
