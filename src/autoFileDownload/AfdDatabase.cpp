#include "autoFileDownload/AfdDatabase.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "autoFileDownload/File.h"
#include "foundation/LoggerClass.h"

namespace fs = std::filesystem;

namespace tavrix {

namespace {

// A refused file's row names no copy: its `afdPath` is NULL, which the UNIQUE constraint lets
// any number of rows share.
#define FILE_TABLE_COLUMNS                      \
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "  \
    "onDevicePath TEXT NOT NULL, "            \
    "date_created TEXT NOT NULL, "            \
    "device_serial TEXT NOT NULL, "           \
    "deviceType TEXT NOT NULL, "              \
    "afdPath TEXT UNIQUE, "                   \
    "onDeviceSize INTEGER NOT NULL, "         \
    "status TEXT NOT NULL, "                  \
    "dateDownloaded TEXT, "                   \
    "fileAddressOnDevice INTEGER NOT NULL, "  \
    "fileDiskOnDevice INTEGER NOT NULL"

const char* const CREATE_FILE = "CREATE TABLE IF NOT EXISTS file (" FILE_TABLE_COLUMNS ")";
const char* const CREATE_FILE_MIGRATED = "CREATE TABLE file_migrated (" FILE_TABLE_COLUMNS ")";
#undef FILE_TABLE_COLUMNS

const char* const CREATE_SYNCDATE =
    "CREATE TABLE IF NOT EXISTS syncdate ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "device_serial TEXT NOT NULL UNIQUE, "
    "lastSyncDate TEXT, "
    "lastAutoFileDownloadedDate TEXT)";

// Why the store refused the file of a "failed" row, by the row's id. A table of its own: a
// wider `file` row turns the planner from the meter-and-path index to the status one.
const char* const CREATE_REFUSAL =
    "CREATE TABLE IF NOT EXISTS refusal ("
    "fileId INTEGER PRIMARY KEY, "
    "reason TEXT NOT NULL)";

const char* const CREATE_USER_REQUESTED =
    "CREATE TABLE IF NOT EXISTS userRequestedFile ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "device_serial TEXT NOT NULL, "
    "path TEXT NOT NULL)";

// At 100000 rows a full scan of `file` costs over 10 ms, and the lookups below run for every
// file a client downloads (by meter and path) and before every copy into the store (the
// store's size, summed from the index alone).
const char* const CREATE_INDEX_DEVICE_PATH =
    "CREATE INDEX IF NOT EXISTS file_device_path ON file (device_serial, onDevicePath)";
const char* const CREATE_INDEX_STATUS_SIZE =
    "CREATE INDEX IF NOT EXISTS file_status_size ON file (status, onDeviceSize)";

// The columns of `file` in their order, joined by ", ".
std::string fileColumns(SQLite::Database& conn, bool& storePathRequired) {
    SQLite::Statement columns(conn, "PRAGMA table_info(file)");
    std::string names;
    storePathRequired = false;
    while (columns.executeStep()) {
        const std::string name = columns.getColumn(1).getString();
        names += (names.empty() ? "" : ", ") + name;
        if (name == "afdPath") storePathRequired = columns.getColumn(3).getInt() != 0;
    }
    return names;
}

// Rebuilds `file` with a store path that may be NULL, every row kept under its id; a row that
// names its copy by the empty text names none. The id sequence goes on where it was, so a
// removed row's id is never given again.
void migrateStorePath(SQLite::Database& conn) {
    std::int64_t sequence = 0;
    {
        SQLite::Statement seq(conn, "SELECT seq FROM sqlite_sequence WHERE name = 'file'");
        if (seq.executeStep()) sequence = seq.getColumn(0).getInt64();
    }
    conn.exec(CREATE_FILE_MIGRATED);
    conn.exec(
        std::string("INSERT INTO file_migrated (") + FILE_COLUMNS +
        ") SELECT id, onDevicePath, "
        "date_created, device_serial, deviceType, NULLIF(afdPath, ''), onDeviceSize, status, dateDownloaded, "
        "fileAddressOnDevice, fileDiskOnDevice FROM file ORDER BY id");
    conn.exec("DROP TABLE file");
    conn.exec("ALTER TABLE file_migrated RENAME TO file");
    SQLite::Statement seq(conn, "UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = 'file'");
    seq.bind(1, sequence);
    seq.exec();
    logger().info("Store database: refused files' rows now name no copy");
}

// Steps of one preparation attempt; the connection is closed when it returns or throws.
void prepare(const std::string& db_path) {
    SQLite::Database conn(db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, AFD_BUSY_TIMEOUT_MS);
    conn.exec("PRAGMA journal_mode=WAL");
    conn.exec("PRAGMA synchronous=NORMAL");
    _create_tables(conn);
}

// Only a file that is not a database, or a damaged one, is worth moving aside: a busy,
// locked, read-only or full one holds rows that a later start can still use.
bool damaged(const SQLite::Exception& e) {
    const int primary = e.getErrorCode() & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

void init_database(const std::string& db_path) {
    try {
        prepare(db_path);
        return;
    } catch (const SQLite::Exception& e) {
        if (!damaged(e)) throw;
        logger().error("Database error at " + db_path + ": " + e.what() + " \u2014 deleting and recreating");
    }
    _move_db_files_aside(db_path);
    prepare(db_path);
}

void _create_tables(SQLite::Database& conn) {
    SQLite::Transaction transaction(conn);
    conn.exec(CREATE_FILE);
    // A store made by earlier versions has a store path that may not be NULL: no second refused
    // row could be written. A table of another shape is left as it is.
    bool storePathRequired = false;
    if (fileColumns(conn, storePathRequired) == FILE_COLUMNS && storePathRequired) migrateStorePath(conn);
    conn.exec(CREATE_REFUSAL);
    conn.exec(CREATE_SYNCDATE);
    conn.exec(CREATE_USER_REQUESTED);
    // A `file` table of another shape is used as it stands: an index it cannot take is left out.
    conn.tryExec(CREATE_INDEX_DEVICE_PATH);
    conn.tryExec(CREATE_INDEX_STATUS_SIZE);
    transaction.commit();
}

void _move_db_files_aside(const std::string& db_path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path from(db_path + suffix);
        const fs::path to(db_path + ".bad" + suffix);
        // A companion of an earlier set must not pair with the new file.
        if (fs::exists(fs::symlink_status(to))) fs::remove(to);
        if (fs::exists(fs::symlink_status(from))) fs::rename(from, to);
    }
}

SQLite::Database openAfdDatabase(const std::string& db_path) {
    SQLite::Database conn(db_path, SQLite::OPEN_READWRITE, AFD_BUSY_TIMEOUT_MS);
    // The setting holds per connection: without it every commit waits for the disk (FULL),
    // which makes a removal of many copies take a disk flush each. With the write-ahead log a
    // commit stays atomic; a power cut may undo the last ones, which the start-up repair
    // notices for copies.
    conn.exec("PRAGMA synchronous=NORMAL");
    return conn;
}

}  // namespace tavrix
