#pragma once
// The TCP dial-in listener: accepts meters that connect to the `deviceTcpPort` setting, wraps
// each socket in a TCPConnection and hands it to the handler. Each connection's drain and
// hand-over run on a thread of their own (a few at once), so one slow or silent peer never
// holds the others up; failures are logged as "TCP monitoring" and accepting goes on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Device/TCPConnection.h"
#include "Device/TcpSocket.h"

namespace tavrix {

class TCPMonitor {
public:
    using Handler = std::function<void(std::shared_ptr<TCPConnection>)>;

    struct Options {
        std::string bindAddress = "0.0.0.0";
        // The port to listen on, read at every restart; default: the setting "deviceTcpPort".
        std::function<int()> portSetting;
        // The links' drain pause.
        std::chrono::milliseconds settle{1000};
        // Hand-overs running at once; further connections wait in the accept queue.
        std::size_t maxHandovers = 4;
    };

    // No handler: connections are accepted, logged and kept open until stop(); no link is built.
    explicit TCPMonitor(Handler connectedHandler = nullptr);
    TCPMonitor(Handler connectedHandler, Options options);
    ~TCPMonitor();
    TCPMonitor(const TCPMonitor&) = delete;
    TCPMonitor& operator=(const TCPMonitor&) = delete;

    // stop(), then listen anew on the port setting read now; returns without waiting for the
    // bind. Not from inside the handler.
    void restart();
    // Ends accepting, closes every accepted socket (their links then raise Disconnected) and
    // waits for the hand-overs in progress. Not from inside the handler.
    void stop();

    // The port setting read by the last restart; none before the first.
    std::optional<int> port() const;
    // The port actually bound (the system's choice for port 0); none while not listening.
    std::optional<int> boundPort() const;
    // Accepted sockets still held: those without a link, and those whose link is still in use.
    std::size_t connectionCount() const;

private:
    struct Entry {
        std::shared_ptr<TcpSocket> kept;  // no handler: held until stop()
        std::weak_ptr<TcpSocket> linked;  // handed over: alive while its link is
    };
    struct Handover {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void acceptLoop(int wakeFd);
    void handOver(std::shared_ptr<TcpSocket> sock);
    void pruneLocked();
    void reapHandovers(bool all);

    Handler connectedHandler_;
    Options options_;
    std::atomic<bool> running_{false};
    std::optional<int> port_;
    std::atomic<int> boundPort_{0};
    int wakeFd_ = -1;
    std::thread monitor_thread_;

    mutable std::mutex mutex_;  // connections, hand-overs
    std::condition_variable slotFree_;
    std::vector<Entry> connections_;
    std::vector<Handover> handovers_;
    std::size_t activeHandovers_ = 0;
};

}  // namespace tavrix
