#include <pthread.h>
#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "Measurement/DeviceInfo.h"
#include "UserInterface/webSocket/WebSocketServer.h"
#include "autoFileDownload/autoDownloader.h"
#include "files/DownloadStepCalculator.h"
#include "files/Downloader.h"
#include "files/FolderParser.h"
#include "files/StoreLookupInterface.h"
#include "foundation/Constants.h"
#include "foundation/FinishProgramManager.h"
#include "foundation/Foundation.h"
#include "foundation/LoggerClass.h"
#include "foundation/NotifierList.h"
#include "foundation/Paths.h"
#include "foundation/PlatformHelpers.h"
#include "foundation/UsableProcessors.h"
#include "network/AddressBroadcaster.h"
#include "network/KelvoraConnection.h"
#include "protocol/connectionHelper.h"
#include "service/InstanceLock.h"
#include "service/Manager.h"
#include "sessions/DeviceCommunication.h"
#include "shell/PrintNotifier.h"
#include "shell/StatusWidget.h"
#include "shell/TrayIcon.h"
#include "stations/StationMakers.h"
#include "upkeep/legacyHandler.h"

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

// A reason to stop at start goes to the log as well as to standard error: an unattended
// service's standard error is often read by nobody.
void reportStartFailure(const std::string& text) {
    std::cerr << text << std::endl;
    try {
        tavrix::logger().error("Start-up failed: " + text);
    } catch (...) {
        // No logger (no data folder): standard error is all there is.
    }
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

#ifdef __GLIBC__
    // Each meter runs a poll thread, and shared workers come and go with the copies; the
    // allocator's default of an arena per thread, up to eight per core, keeps megabytes of
    // freed memory in each. One per processor the service may run on: fewer made the request
    // port's threads wait.
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, usableProcessors())));
    // Buffers of 4 MiB and more (request bodies, their parsed texts, large answers) are mapped
    // on their own and given back when freed. Left to itself the allocator raises this bound to
    // the largest buffer freed so far, after which a flood of large bodies stays resident.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    // An arena that grows takes what is asked, not 128 KiB more, and a trim leaves it nothing
    // spare: with an arena per core, threads that come and go with meters otherwise leave every
    // arena that they used holding that much.
    mallopt(M_TOP_PAD, 0);
#endif

    // Taken before anything opens a link to a meter, so a second copy never touches them.
    InstanceLock instanceLock;
    try {
        if (!instanceLock.tryLock(basePath() / "tavrix.lock")) {
            reportStartFailure("Another instance is already running, quitting.");
            endProcess(1);
        }
    } catch (const std::exception& e) {
        reportStartFailure(e.what());
        endProcess(1);
    }

    // Live until the process ends (it ends by _Exit, so nothing here is ever destroyed).
    std::unique_ptr<NotifierList> notifiers;
    std::unique_ptr<TrayIconBase> trayicon;
    try {
        loadFoundation();
        // The display-name map is part of the installation: a missing one stops the start.
        DeviceInfo::subtypeMap();
        // Created before the Manager: it starts the meter monitors and the first USB scan.
        DeviceCommunication::Parts deviceParts;
        auto stepCalculator = std::make_shared<DownloadStepCalculator>();
        deviceParts.makeStepCalculator = [stepCalculator] { return stepCalculator; };
        // Meter file deletion looks files up in the folder cache; the file actions download
        // through the one downloader, which the automatic download's engine replaces.
        connectionHelper::setFolderListing(std::make_shared<FolderListing>());
        installFileServices({std::make_shared<Downloader>(stepCalculator), std::make_shared<NoStoreCopies>()});
        // The automatic download's engine, when it can be built, takes their place.
        deviceParts.makeAutoDownloader = makeAutoDownloader;
        // Meter sessions made from here on link to the cloud for real.
        installCloudLink();
        // The device manager builds docking stations and the weather station by these makers.
        installStations();
        createDevicesManager(std::move(deviceParts));
        // The platform's icon class; a desktop toolkit that cannot be loaded stops the start.
        const TrayIcon trayIconClass = chooseTrayIcon(systemName());
        // Attach point (unit upkeep): the system-file fixes on the gateway unit.
        legacyHandler::run(constants().HB642Serial);
        startStopSignalThread(signals);

        // Every status line is kept for the status window, printed, then logged.
        notifiers = std::make_unique<NotifierList>(
            std::initializer_list<NotifierInterface*>{new StatusWidget(), new PrintNotifier(), &logger()}, logger());
        Manager& managerObj = Manager::instance(*notifiers);

        trayicon = trayIconClass(notifiers.get(), &finishProgramManager(), managerObj.flaskAddress());
        finishProgramManager().addFinishCallback([icon = trayicon.get()] { icon->stop(); });
        // Attach point (network services): "Using HB642 serial for broadcast: <serial>" on
        // the gateway unit, the address broadcaster with the Manager's tcp_port and
        // flaskAddress and the WebSocket port, started; its stop as the next finish callback.
        {
            Manager& manager = *Manager::existing();
            const std::string& unitSerial = constants().HB642Serial;
            if (!unitSerial.empty()) logger().info("Using HB642 serial for broadcast: " + unitSerial);
            auto ws = manager.ws();
            // Never destroyed: its loop thread may still be in a pause when the process ends.
            auto* broadcaster = new AddressBroadcaster(
                manager.tcp_port().value_or(0), 37020, constants().broadcastInterval, manager.flaskAddress(),
                unitSerial.empty() ? std::nullopt : std::optional<std::string>(unitSerial),
                ws ? ws->port() : std::nullopt, constants().tavrixVersion);
            broadcaster->start();
            finishProgramManager().addFinishCallback([broadcaster] { broadcaster->stop(); });
        }
    } catch (const std::exception& e) {
        reportStartFailure(e.what());
        endProcess(1);
    }

    try {
        // The main loop; it also returns at once when an exit came during start-up.
        trayicon->run();
    } catch (const std::exception& e) {
        logger().error("Restart loop error", e.what());
    }
    logger().warning("Exiting Tavrix");
    // Attach point (file actions): wait for the client file transfers still running.
    if (auto downloader = fileServices().downloader) downloader->joinTransfers();
    finishProgramManager().exitProcess(0);
}
