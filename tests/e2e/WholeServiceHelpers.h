#pragma once
// Helpers the whole-service tests share. The tests of this folder compile several per unit,
// so these live here once, in a namespace of their own.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/Sqlite3Cli.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"

namespace tavrix::e2e {

// How often `part` stands in `text` (overlapping places counted).
inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// How many events the log's lines starting with `part` (somewhere in the line) stand for: lines
// that peers can make repeat are written once a second, each with "(and N more like it since
// the last such line)" for those left out before it.
inline std::size_t countedLines(const std::string& log, const std::string& part) {
    std::size_t n = 0;
    static const std::string more = " (and ";
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) {
        ++n;
        const auto end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const auto m = line.rfind(more);
        if (m != std::string::npos && line.find(" more like it since the last such line)", m) != std::string::npos)
            n += std::stoul(line.substr(m + more.size()));
    }
    return n;
}

// Settings for a service that takes meters dialling in at `dialInPort`, quiet on its console;
// with a `wsPort` also its WebSocket server there.
inline Json dialInSettings(int dialInPort, int wsPort = 0) {
    Json settings{{"deviceTcpServer", true}, {"deviceTcpPort", dialInPort}};
    if (wsPort != 0) {
        settings["wsEnabled"] = true;
        settings["wsPort"] = wsPort;
    }
    settings["echo"] = false;
    return settings;
}

// The web interface's port, from the service's console line "Starting UI ... on port: N"
// once it has been printed; 0 when it is not within ten seconds.
inline int webInterfacePort(const test::ServiceProcess& service) {
    static const std::regex line("Starting UI (with|without) SSL on port: ([0-9]+)");
    int port = 0;
    test::eventually([&] {
        const std::string out = service.standardOutput();
        std::smatch m;
        if (std::regex_search(out, m, line)) port = std::stoi(m[2]);
        return port != 0;
    }, std::chrono::seconds(10));
    return port;
}

// The request port's JSON answer to `request`.
inline Json askRequestPort(int port, const Json& request, std::chrono::milliseconds timeout) {
    auto raw = test::rawExchange(port, test::postRequest(toJsonText(request)), "", timeout);
    return parseJson(test::answerBody(raw.bytes));
}

// The same, or {"Status": "no answer"} when nothing answers at `port` (a service stopped or
// still starting).
inline Json answerOrNone(int port, const Json& request, std::chrono::milliseconds timeout) {
    try {
        std::string body = test::answerBody(test::rawExchange(port, test::postRequest(toJsonText(request)), "", timeout).bytes);
        return body.empty() ? Json{{"Status", "no answer"}} : parseJson(body);
    } catch (const std::runtime_error&) {
        return Json{{"Status", "no answer"}};
    }
}

// A time on the simulated meters' clocks, in UTC.
inline std::chrono::system_clock::time_point at(int y, int mo, int d, int h) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// File contents that differ from file to file (`seed`) and show a shifted or cut chunk.
inline std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 509) & 0xFF);
    return s;
}

// A file's whole content ("" when it cannot be read).
inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What a shell command writes, followed by "rc=" and its status.
inline std::string shellOutput(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "popen failed";
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = pclose(p);
    return out + "rc=" + std::to_string(rc);
}

// The sqlite3 program's output: rows by "\n", columns by "|". It waits for the service's
// writes (the database is written while the test reads it).
inline std::string sql(const std::filesystem::path& db, const std::string& query) {
    return test::sqlite3Cli(db, query);
}

// The service log's last 6000 characters, for a failure message.
inline std::string logTail(const test::ServiceProcess& service) {
    const std::string log = service.log();
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

// The files meter of these tests, not dialled yet: serial `serial` holding "/A.KXL", "/LOGS/B.WAV"
// and "/C.TXT" made on 1, 2 and 3 May 2024; it pads odd reads as the meters do and dials again
// 200 ms after a hang-up.
inline std::unique_ptr<test::SimulatedMeter> filesMeter(const std::string& serial, const std::string& fileA,
                                                        const std::string& fileB, const std::string& fileC,
                                                        test::SimulatedMeterModel::Clock clock) {
    test::SimulatedMeterSettings s;
    s.serial = serial;
    s.padOddFileReads = true;
    auto meter = std::make_unique<test::SimulatedMeter>(s, std::move(clock));
    meter->withModel([&](test::SimulatedMeterModel& m) {
        m.disk().addFile("/A.KXL", fileA, at(2024, 5, 1, 10));
        m.disk().addFolder("/LOGS", at(2024, 5, 1, 10));
        m.disk().addFile("/LOGS/B.WAV", fileB, at(2024, 5, 2, 12));
        m.disk().addFile("/C.TXT", fileC, at(2024, 5, 3, 0));
        return 0;
    });
    meter->setRedial(std::chrono::milliseconds(200));
    return meter;
}

// Waits until the dialled-in meter's session has switched its measurement on and polls, and the
// automatic download has registered it; false (with the reason in `why`) when it does not.
inline bool sessionRegistered(test::SimulatedMeter& meter, const test::ServiceProcess& service, const std::string& serial,
                              std::string& why) {
    using namespace std::chrono_literals;
    why.clear();
    if (!meter.waitForCommand("#1,S1;", 20s)) why = "the measurement was not switched on";
    else if (!meter.waitForCommand("#2,", 20s)) why = "the meter was not polled";
    else if (!test::eventually([&] { return service.log().find("Auto downloader initialized for device: " + serial) !=
                                            std::string::npos; },
                               20s, 100ms))
        why = "the automatic download did not register the meter";
    if (!why.empty()) why += "\n" + logTail(service);
    return why.empty();
}

// A service that takes 677 meters dialling in, started by each test when it is ready; the
// meters go before the service stops.
class DialInService : public ::testing::Test {
protected:
    void SetUp() override {
        test::ServiceProcess::Options options;
        dialInPort = test::freeTcpPort();
        options.settings = dialInSettings(dialInPort);
        service = std::make_unique<test::ServiceProcess>(TAVRIX_EXECUTABLE, options);
    }
    void TearDown() override {
        meters.clear();
        if (service) service->stop();
    }

    test::SimulatedMeter& meter(const std::string& serial) {
        test::SimulatedMeterSettings s;
        s.type = "677";
        s.serial = serial;
        meters.push_back(std::make_unique<test::SimulatedMeter>(s));
        return *meters.back();
    }
    void dial(test::SimulatedMeter& m) { m.dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort)); }

    Json ask(const Json& request, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return askRequestPort(service->tcpPort(), request, timeout);
    }

    std::unique_ptr<test::ServiceProcess> service;
    int dialInPort = 0;
    std::vector<std::unique_ptr<test::SimulatedMeter>> meters;
};

}  // namespace tavrix::e2e
