#pragma once
// The sqlite3 program on a database file that the service may be writing at the same time.
#include <cstdio>
#include <filesystem>
#include <string>

namespace tavrix::test {

// Runs `sql` with the sqlite3 program on `db`; its output lines joined by "\n", columns by
// "|", error text included. It waits up to 5 s for a lock the service holds, as the service's
// own connections do, instead of failing with "database is locked".
inline std::string sqlite3Cli(const std::filesystem::path& db, const std::string& sql) {
    auto quote = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    const std::string command = "sqlite3 -cmd '.timeout 5000' " + quote(db.string()) + " " + quote(sql) + " 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace tavrix::test
