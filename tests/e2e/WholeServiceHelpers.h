#pragma once
// Helpers the whole-service tests share. The tests of this folder compile several per unit,
// so these live here once, in a namespace of their own.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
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

// The sqlite3 program's output for `query` on `db`: rows by "\n", columns by "|". It waits up to
// 5 s for the service's writes, as the service's own connections do.
inline std::string sqliteCli(const std::filesystem::path& db, const std::string& query) {
    auto quote = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string out;
    if (FILE* p = popen(("sqlite3 -cmd '.timeout 5000' " + quote(db.string()) + " " + quote(query) + " 2>&1").c_str(),
                        "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace tavrix::e2e
