#pragma once
// SQLite's own account of the work done on the connections a test's code opens.
#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace tavrix::test {

// Counts, while it lives, the connections SQLite opens and the
// statements it compiles on them. SQLite runs an automatic extension for every connection it
// opens; the authorizer installed there is asked once for each SELECT, INSERT, UPDATE, DELETE
// or PRAGMA it compiles (and never when a compiled statement runs again); updates are left out,
// since it is asked about each column they set. The texts of the statements run on those
// connections are kept too.
class SqliteCounts {
public:
    SqliteCounts() {
        opened = 0;
        compiled = 0;
        {
            std::lock_guard lock(mutex);
            ran.clear();
        }
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&onOpen));
    }
    ~SqliteCounts() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&onOpen)); }
    SqliteCounts(const SqliteCounts&) = delete;
    SqliteCounts& operator=(const SqliteCounts&) = delete;

    static inline std::atomic<int> opened{0};
    static inline std::atomic<int> compiled{0};

    // Whether a statement run since then holds `part` in its text.
    static bool anyRan(const std::string& part) {
        std::lock_guard lock(mutex);
        for (const std::string& sql : ran)
            if (sql.find(part) != std::string::npos) return true;
        return false;
    }

private:
    static int onOpen(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
        ++opened;
        sqlite3_set_authorizer(db, &onCompile, nullptr);
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &onRun, nullptr);
        return SQLITE_OK;
    }
    static int onRun(unsigned, void*, void* statement, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        std::lock_guard lock(mutex);
        if (sql && ran.size() < 100000) ran.emplace_back(sql);
        return 0;
    }
    static inline std::mutex mutex;
    static inline std::vector<std::string> ran;
    static int onCompile(void*, int action, const char*, const char*, const char*, const char*) {
        switch (action) {
            case SQLITE_SELECT:
            case SQLITE_INSERT:
            case SQLITE_DELETE:
            case SQLITE_PRAGMA:
                ++compiled;
                break;
            default:
                break;
        }
        return SQLITE_OK;
    }
};

}  // namespace tavrix::test
