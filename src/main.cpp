#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include "Device/DeviceCommunication.h"
#include "Measurement/DeviceInfo.h"
#include "files/DownloadStepCalculator.h"
#include "foundation/FinishProgramManager.h"
#include "foundation/Foundation.h"
#include "foundation/LoggerClass.h"
#include "foundation/NotifierList.h"
#include "foundation/Paths.h"
#include "service/InstanceLock.h"
#include "service/Manager.h"

namespace {

// Ends the process without static destructors: service threads may still be running.
[[noreturn]] void endProcess(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// SIGINT and SIGTERM end the program like any other exit request.
void startStopSignalThread(sigset_t signals) {
    std::thread([signals] {
        for (;;) {
            int received = 0;
            if (sigwait(&signals, &received) != 0) continue;
            try {
                tavrix::finishProgramManager().request_exit();
            } catch (const std::exception& e) {
                tavrix::logger().error("Exit request failed:", e.what());
            }
        }
    }).detach();
}

}  // namespace

int main() {
    using namespace tavrix;
    // A client that goes away makes a write fail; it must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so every thread inherits the mask and only the
    // signal thread takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Every front end connection and meter link takes a descriptor: the soft limit goes up
    // to what the system allows.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // Taken before anything opens a link to a meter, so a second copy never touches them.
    InstanceLock instanceLock;
    try {
        if (!instanceLock.tryLock(basePath() / "tavrix.lock")) {
            std::cerr << "Another instance is already running, quitting." << std::endl;
            endProcess(1);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        endProcess(1);
    }

    try {
        loadFoundation();
        // The display-name map is part of the installation: a missing one stops the start.
        DeviceInfo::subtypeMap();
        // Created before the Manager: it starts the meter monitors and the first USB scan.
        DeviceCommunication::Parts deviceParts;
        deviceParts.makeStepCalculator = [] { return std::make_shared<DownloadStepCalculator>(); };
        createDevicesManager(std::move(deviceParts));
        // Attach point (unit upkeep): the system-file fixes on the gateway unit.
        startStopSignalThread(signals);

        // Attach point (desktop shell): the status window and the console printer go in
        // front of the logger.
        NotifierList notifiers({&logger()}, logger());
        Manager::instance(notifiers);

        // Attach point (desktop shell): the tray icon with `notifiers`, the exit coordinator
        // and the Manager's flaskAddress; its stop as the first finish callback.
        // Attach point (network services): "Using HB642 serial for broadcast: <serial>" on
        // the gateway unit, the address broadcaster with the Manager's tcp_port and
        // flaskAddress and the WebSocket port, started; its stop as the next finish callback.
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        endProcess(1);
    }

    try {
        // Until the tray icon's loop holds the main thread, it waits here for the exit request.
        finishProgramManager().waitFinish();
    } catch (const std::exception& e) {
        logger().error("Restart loop error", e.what());
    }
    logger().warning("Exiting Tavrix");
    // Attach point (file actions): wait for the client file transfers still running.
    finishProgramManager().exitProcess(0);
}
