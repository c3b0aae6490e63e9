// Memory of file answers and the cost of a hostile folder tree.
//
// 1. The built service serves a 200 MiB store copy by path ("downloadCurrentFile") and as a
//    ZIP ("downloadFiles", the copy named 40 times): the service's peak RSS growth over its RSS
//    before the request, sampled every 10 ms from /proc while the client reads.
// 2. The same growth while it serves a 200 MiB file straight from a simulated meter dialled in
//    over loopback (a process of the tests' simulated_meter program), by path and by "current"
//    following a recording that starts at 200 MiB. The meter is paced, one step per 0.1 s, so
//    these take minutes.
// 3. A folder walk over a simulated disk whose every level names its subfolder twice, 20 levels
//    deep: folder reads and wall time of one walk.
//
// Run by hand, inside its own network namespace:
//   unshare -n -- bash -c "ip link set lo up && ./bench/FileAnswerBench"
// FILE_BENCH_MIB (default 200) sets the files' size; FILE_BENCH_PARTS ("store,path,current,walk"
// by default) picks the parts. The meter program is found as the other benchmarks find it
// (TAVRIX_SIMULATED_METER or beside the build's tests).
#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MeterRig.h"
#include "files/FolderParser.h"
#include "foundation/JsonText.h"
#include "protocol/DeviceFileInterface.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedDisk.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace tavrix;

namespace {

long statusKiB(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

// The service's peak RSS growth while `exchange` runs, in MiB.
template <class F>
double peakGrowthMiB(int pid, F exchange) {
    const long before = statusKiB(pid, "VmRSS:");
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), statusKiB(pid, "VmRSS:"));
            std::this_thread::sleep_for(10ms);
        }
    });
    exchange();
    done = true;
    sampler.join();
    return static_cast<double>(peak - before) / 1024.0;
}

void storeCopy(const fs::path& folder, long long bytes) {
    fs::create_directories(folder / "store" / "12345");
    {
        std::ofstream out(folder / "store" / "12345" / "BIG.KXL", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 509);
        for (long long left = bytes; left > 0; left -= static_cast<long long>(block.size()))
            out.write(block.data(), static_cast<std::streamsize>(std::min<long long>(left, block.size())));
    }
    SQLite::Database conn((folder / "database.db").string(), SQLite::OPEN_READWRITE, 5000);
    SQLite::Statement q(conn,
                        "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, "
                        "onDeviceSize, status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) "
                        "VALUES ('/BIG.KXL', '2024-05-01 10:00:00', '12345', 'SIM METER', 'store/12345/BIG.KXL', ?, "
                        "'downloaded', '2025-01-01 00:00:00.000000', 7, 0)");
    q.bind(1, static_cast<std::int64_t>(bytes));
    q.exec();
}

void serveStoreCopy(long long mib) {
    test::ServiceProcess::Options options;
    options.settings = Json{{"echo", false},
                            {"autoDownload", {{"enabled", false}, {"path", "store"}, {"deleteAfterDownload", false}}}};
    test::ServiceProcess service(TAVRIX_EXECUTABLE, options);
    service.start();
    storeCopy(service.folder(), mib << 20);
    const Json byPath = {{"Request", "downloadCurrentFile"},
                         {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", "/BIG.KXL"}}}};
    Json zip = {{"Request", "downloadFiles"}, {"Params", {{"device", "12345"}, {"files", Json::array()}}}};
    for (int i = 0; i < 40; ++i) zip["Params"]["files"].push_back("/BIG.KXL");
    for (const auto& [name, request] : {std::pair{"by path", byPath}, std::pair{"ZIP, named 40 times", zip}}) {
        std::size_t received = 0;
        const auto start = steady_clock::now();
        const double growth = peakGrowthMiB(service.pid(), [&, &request = request] {
            auto answer = test::rawExchange(service.tcpPort(), test::postRequest(toJsonText(request)), "", seconds(600));
            received = test::answerBody(answer.bytes).size();
        });
        std::printf("store copy %lld MiB, %-20s answer %zu bytes in %.1f s, service peak RSS growth %.1f MiB\n", mib,
                    name, received, duration<double>(steady_clock::now() - start).count(), growth);
    }
    service.stop();
}

// Sends `request` on a new loopback connection and reads the whole answer, keeping only the
// head; `onProgress` sees the body's size so far. Gives the body's size.
std::size_t readAnswer(int port, const Json& request, const std::function<void(std::size_t)>& onProgress) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return 0;
    }
    const std::string text = test::postRequest(toJsonText(request));
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string head;
    std::size_t body = 0;
    std::vector<char> buffer(1 << 16);
    for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
        if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            std::size_t i = 0;
            while (i < static_cast<std::size_t>(n) && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0))
                head += buffer[i++];
            body += static_cast<std::size_t>(n) - i;
        } else {
            body += static_cast<std::size_t>(n);
        }
        onProgress(body);
    }
    close(fd);
    return body;
}

// `parts` names what is served: "path" (by path) and "current" (the follow).
void serveFromMeter(long long mib, const std::string& parts) {
    const int dialInPort = test::freeTcpPort();
    test::ServiceProcess::Options options;
    options.settings = Json{{"echo", false}, {"deviceTcpServer", true}, {"deviceTcpPort", dialInPort}};
    test::ServiceProcess service(TAVRIX_EXECUTABLE, options);
    service.start();
    const long long bytes = mib << 20;
    const pid_t meter = bench::spawnProgram({bench::simulatorPath().string(), "--tcp",
                                             "127.0.0.1:" + std::to_string(dialInPort), "--type", "677", "--serial",
                                             "12345", "--file", "/BIG.KXL:" + std::to_string(bytes), "--record-bytes",
                                             std::to_string(bytes)});
    const auto ask = [&](const Json& request) {
        return test::answerBody(
            test::rawExchange(service.tcpPort(), test::postRequest(toJsonText(request)), "", seconds(60)).bytes);
    };
    const auto until = steady_clock::now() + seconds(60);
    while (ask(Json{{"Request", "getFileList"}, {"Params", {{"device", "12345"}, {"mode", "flat"}}}}).find("BIG.KXL") ==
           std::string::npos) {
        if (steady_clock::now() > until) {
            std::printf("the simulated meter did not register\n");
            kill(meter, SIGTERM);
            waitpid(meter, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(200ms);
    }
    const auto report = [&](const char* name, auto exchange) {
        std::size_t received = 0;
        const auto start = steady_clock::now();
        const double growth = peakGrowthMiB(service.pid(), [&] { received = exchange(); });
        std::printf("meter file %lld MiB, %-20s answer %zu bytes in %.1f s, service peak RSS growth %.1f MiB\n", mib,
                    name, received, duration<double>(steady_clock::now() - start).count(), growth);
        std::fflush(stdout);
    };
    if (parts.find("path") != std::string::npos) report("by path", [&] {
        return readAnswer(service.tcpPort(),
                          Json{{"Request", "downloadCurrentFile"},
                               {"Params", {{"device", "12345"}, {"mode", "byPath"}, {"value", "/BIG.KXL"}}}},
                          [](std::size_t) {});
    });
    if (parts.find("current") != std::string::npos) {
        ask(Json{{"Request", "startMeasurement"}, {"Params", {{"devices", {"12345"}}}}});
        report("by \"current\"", [&] {
        bool stopped = false;
        // The follow ends when the measurement stops: stopped once the recording's first size is read.
        return readAnswer(service.tcpPort(),
                          Json{{"Request", "downloadCurrentFile"},
                               {"Params", {{"device", "12345"}, {"mode", "current"}, {"value", "KXL"}}}},
                          [&](std::size_t body) {
                              if (stopped || body < static_cast<std::size_t>(bytes)) return;
                              stopped = true;
                              ask(Json{{"Request", "stopMeasurement"}, {"Params", {{"devices", {"12345"}}}}});
                          });
        });
    }
    kill(meter, SIGTERM);
    waitpid(meter, nullptr, 0);
    service.stop();
}

// Folder reads straight from a simulated disk, counted.
class DiskReader : public DeviceFileInterface {
public:
    explicit DiskReader(test::SimulatedDisk& disk) : disk_(disk) {}
    std::optional<std::string> readFolderData(long long folderAddress, long long offset, long long length) override {
        ++reads;
        const std::string all = disk_.directoryBytes(static_cast<std::uint32_t>(folderAddress));
        if (offset >= static_cast<long long>(all.size())) return std::string();
        return all.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    std::string get_serial() override { return "12345"; }
    long long reads = 0;

private:
    test::SimulatedDisk& disk_;
};

void doubledWalk() {
    const auto t0 = system_clock::time_point(seconds(1'700'000'000));
    test::SimulatedDisk disk;
    std::string path;
    for (int i = 0; i < 20; ++i) {
        const std::string parent = path.empty() ? "/" : path;
        path += "/D" + std::to_string(i);
        const auto address = disk.addFolder(path, t0);
        disk.addRawEntry(parent, test::SimulatedDisk::encodeEntry("TWICE", true, address, 0, t0, false));
    }
    DiskReader reader(disk);
    const auto start = steady_clock::now();
    FolderParser(test::SimulatedDisk::measurementRoot, reader).parseFolder();
    std::printf("20-level doubled folder walk: %lld folder reads in %.2f ms\n", reader.reads,
                duration<double>(steady_clock::now() - start).count() * 1e3);
}

}  // namespace

int main() {
    const char* mibText = std::getenv("FILE_BENCH_MIB");
    const long long mib = mibText ? std::max(1, std::atoi(mibText)) : 200;
    const char* partsText = std::getenv("FILE_BENCH_PARTS");
    const std::string parts = partsText ? partsText : "store,path,current,walk";
    if (parts.find("walk") != std::string::npos) doubledWalk();
    if (parts.find("store") != std::string::npos) serveStoreCopy(mib);
    if (parts.find("path") != std::string::npos || parts.find("current") != std::string::npos)
        serveFromMeter(mib, parts);
    return 0;
}
