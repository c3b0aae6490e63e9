#pragma once
// Helpers the whole-service tests share. The tests of this folder compile several per unit,
// so these live here once, in a namespace of their own.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "foundation/JsonText.h"
#include "support/ServiceProcess.h"

namespace tavrix::e2e {

// How often `part` stands in `text` (overlapping places counted).
inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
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

// A UTC time of the simulated meters' files.
inline std::chrono::system_clock::time_point utcTime(int y, int mo, int d, int h) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// File content of `n` bytes that differs from file to file (`seed`) and along the file.
inline std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 509) & 0xFF);
    return s;
}

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What a shell command writes to its standard output, then "rc=<status>".
inline std::string shellOutput(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "popen failed";
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = pclose(p);
    return out + "rc=" + std::to_string(rc);
}

}  // namespace tavrix::e2e
