#pragma once
// The history file "buffer.db": its check and reset, the queued rows and their batched
// writes, the age clean-up, and the start-up read of the last hour.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace tavrix {

// One row waiting for the next flush, in the order of the table's columns.
struct PendingRow {
    std::string serial;
    double timestamp = 0.0;
    std::string value;  // the encoded history value
};

// One row of the start-up read, as found in the file.
struct StoredRow {
    std::string serial;
    double timestamp = 0.0;
    std::string value;
    // Why the row cannot be used (a column not of its stored kind); empty for a good row.
    std::string problem;
};

// The rows younger than a cut-off in the order they were written (each meter's seconds in
// the order its history had them), read through a read-only connection of their own. The
// read starts when the object is made, so it sees the file as it was then.
class StartupRows {
public:
    StartupRows(const std::filesystem::path& dbPath, double cutoff);
    ~StartupRows();
    StartupRows(const StartupRows&) = delete;
    StartupRows& operator=(const StartupRows&) = delete;

    // The next row; std::nullopt after the last. Throws SQLite::Exception when the file
    // cannot be read on.
    std::optional<StoredRow> next();
    // The same into row, reusing its storage; false after the last.
    bool next(StoredRow& row);
    // How many of the rows each serial has (serials whose column is no text are not counted).
    const std::unordered_map<std::string, std::size_t>& counts() const { return counts_; }

private:
    std::unique_ptr<SQLite::Database> db_;
    std::unique_ptr<SQLite::Statement> query_;
    std::unordered_map<std::string, std::size_t> counts_;
    bool hasRow_ = false;
};

class HistoryDatabase {
public:
    static const char* const CREATE_TABLE;

    // Checks the file (recreating it when damaged or unreadable) and opens the connection.
    explicit HistoryDatabase(std::filesystem::path dbPath);
    ~HistoryDatabase();
    HistoryDatabase(const HistoryDatabase&) = delete;
    HistoryDatabase& operator=(const HistoryDatabase&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Checks the file; a failed integrity check, a table of another layout or an SQLite
    // error moves it aside and recreates it empty.
    static void init_buffer_db(const std::string& db_path);
    // Moves the file and its companions aside ("<file>.bad", "<file>.bad-wal", ...; an older
    // copy there is replaced) and creates the file anew with the empty table.
    static void resetDB(const std::string& db_path);
    static void _move_db_files_aside(const std::string& db_path);
    // How the table "buffer" differs from ours ("name TYPE, ..."); none when it matches or
    // does not exist.
    static std::optional<std::string> foreignLayout(SQLite::Database& conn);
    static void _create_tables(SQLite::Database& conn);

    // Starts the read of the rows younger than cutoff.
    std::unique_ptr<StartupRows> startupRows(double cutoff) const;

    void queueRow(PendingRow row);
    // Queues the rows in one step, in order.
    void queueRows(std::vector<PendingRow> rows);
    std::size_t pendingCount() const;

    // Writes every queued row in one transaction. With deleteBefore, the first rows older than
    // it (those before the first one that stays) go in the same transaction, before the new
    // rows are written: the pages they free take the new rows at once, and no page is written
    // twice for them. A failed batch is rolled back, logged and dropped; nothing is thrown.
    void _flush_pending_db_rows(std::optional<double> deleteBefore = std::nullopt);
    // Flushes, deletes the rows older than limit and truncates the journal. A failed delete
    // is thrown to the caller; a failed checkpoint is ignored. The first clean-up and every
    // 60th look at every row; the others at the rows before the first that stays (an old row
    // written after a younger one waits for the next full look).
    void cleanup(double limit);

private:
    std::filesystem::path path_;
    std::unique_ptr<SQLite::Database> db_conn_;
    std::mutex dbAccessLock_;
    // One flush at a time: a flush that finds the queue empty must not return while another
    // flush still holds rows that are not yet written (the exit flush relies on it).
    std::mutex flushLock_;
    std::vector<PendingRow> pending_;
    mutable std::mutex pendingLock_;
    unsigned cleanups_ = 0;  // under dbAccessLock_
};

}  // namespace tavrix
