#pragma once
// The catalogue of the local store: the tables of "database.db", their preparation at start-up
// (and the migration of stores made by earlier versions), and every statement run on the file
// once it is prepared, as typed operations on one connection. Each statement is written once,
// in StoreCatalogue.cpp, and prepared at its first use on the connection; every operation
// leaves its statement reset, so no read stays open between operations.
//
// A catalogue is one connection, used by one thread at a time. The store keeps its catalogues
// on a CatalogueShelf (CatalogueShelf.h): an operation (or a few in a row) takes one and gives it back, with its
// connection open and its statements compiled for the next user. Writes are made inside a
// write(), which takes its turn with the other writers of the process (AfdWrite).
#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "autoFileDownload/AfdWrite.h"
#include "autoFileDownload/File.h"

namespace SQLite {
class Statement;
}

namespace tavrix {

// How long a connection waits for a lock held by another connection.
inline constexpr int AFD_BUSY_TIMEOUT_MS = 5000;

// Opens the file (creating it when absent), switches it to write-ahead logging and creates
// the missing tables. A file that is not a database or is damaged (SQLITE_NOTADB,
// SQLITE_CORRUPT) is logged, moved aside with its companions and made anew; a second failure,
// and every other error (busy, locked, read-only, full, unopenable), reaches the caller as
// SQLite::Exception with the file left as it was.
void init_database(const std::string& db_path);

// Creates the tables `file`, `syncdate` and `userRequestedFile` and the two lookup indexes of
// `file` where missing, and commits.
void _create_tables(SQLite::Database& conn);

// Renames the file to "<db_path>.bad" and its "-wal", "-shm" and "-journal" companions to
// "<db_path>.bad-wal" and so on, replacing the set of an earlier recovery. A rename that fails
// throws std::filesystem::filesystem_error.
void _move_db_files_aside(const std::string& db_path);

// A connection to the prepared file for a catalogue: read-write, waiting up to
// AFD_BUSY_TIMEOUT_MS for locks. The file must exist (SQLite::Exception otherwise).
SQLite::Database openAfdDatabase(const std::string& db_path);

class StoreCatalogue {
public:
    // Store paths bound in one look-up at most: SQLite caps the values of a statement.
    static constexpr std::size_t pathsPerStatement = 500;

    // Opens a connection to the prepared file (openAfdDatabase); SQLite::Exception when the
    // file is missing or cannot be opened.
    explicit StoreCatalogue(std::string dbPath);
    ~StoreCatalogue();
    StoreCatalogue(const StoreCatalogue&) = delete;
    StoreCatalogue& operator=(const StoreCatalogue&) = delete;

    // Whether a transaction is still open on the connection.
    bool inTransaction();

    // A write transaction on this connection, in turn with the process's other writers.
    std::unique_ptr<AfdWrite> write();

    // --- `file` rows ---
    // The row with the id; none without an id or a row.
    std::optional<File> row(std::optional<std::int64_t> id);
    // The latest row of the meter file (path and creation date text); a name reused in the
    // same second may have older ones.
    std::optional<File> latestRow(const std::string& serial, const std::string& meterPath, const std::string& created);
    // The first row the table gives for the meter file, as the by-request copy checks it.
    std::optional<File> firstRow(const std::string& serial, const std::string& meterPath, const std::string& created);
    // The meter's rows in any of `states` (one to three).
    std::vector<File> meterRows(const std::string& serial, std::initializer_list<FileStatus> states);
    // Every row in `state`, of any meter.
    std::vector<File> rowsIn(FileStatus state);
    // The meter's complete copies of the path, latest first.
    std::vector<File> copiesOf(const std::string& serial, const std::string& meterPath);
    // Whether the meter has a complete copy of the path.
    bool holdsCopy(const std::string& serial, const std::string& meterPath);
    // The id of the first "deleted" row of the meter's path.
    std::optional<std::int64_t> deletedRow(const std::string& serial, const std::string& meterPath);
    // The complete copy completed earliest, after passing over `skip` of them.
    std::optional<File> oldestCopy(std::int64_t skip);
    // The meter's complete copies completed before `before` (form B), earliest first.
    std::vector<File> copiesCompletedBefore(const std::string& serial, const std::string& before);
    // The meter's rows in "downloaded" or "disconnected" whose store path is among `paths`.
    std::vector<File> rowsAtCopyPaths(const std::string& serial, const std::vector<std::string>& paths);
    // Whether a row names `afdPath` as its copy.
    bool copyPathTaken(const std::string& afdPath);
    // The sum of the sizes of every complete copy; 0 for an empty store.
    std::int64_t storedSize();
    // The meters with rows in any state but "skipped" (a copy held, removed, under way, being
    // recorded, failed or refused), with their type, in serial order.
    std::vector<std::pair<std::string, std::string>> meters();

    // Adds the row (its id aside).
    void insert(const File& row);
    // Changes of one row; a row without an id changes nothing.
    void setStatus(std::optional<std::int64_t> id, FileStatus status);
    void setStatusAndSize(std::int64_t id, FileStatus status, std::int64_t size);
    void setCopy(std::int64_t id, FileStatus status, std::int64_t size, const std::string& afdPath);
    void setCompleted(std::int64_t id, FileStatus status, const std::string& dateDownloaded);
    // Why the store refused the row's file.
    void setRefusal(std::int64_t id, const std::string& reason);
    // The reasons of the meter's refused ("failed") rows that have one, by row id.
    std::map<std::int64_t, std::string> refusals(const std::string& serial);
    // Ends a row in state `from`; false when the row is in another state by now.
    bool endRecording(std::int64_t id, FileStatus from, FileStatus status, std::int64_t size,
                      const std::string& dateDownloaded);
    void remove(std::optional<std::int64_t> id);
    // Every row of the meter in one of `from` (one or two) takes `to`.
    void setMeterStatus(const std::string& serial, std::initializer_list<FileStatus> from, FileStatus to);
    // Every row in one of `from` (two) takes `to`.
    void setStatusEverywhere(std::initializer_list<FileStatus> from, FileStatus to);

    // --- `syncdate` ---
    // Makes the meter's row when missing; an existing one keeps its dates.
    void ensureSyncRow(const std::string& serial);
    std::optional<std::string> lastCopiedCreated(const std::string& serial);
    std::optional<std::string> lastSyncDate(const std::string& serial);
    void setLastCopiedCreated(const std::string& serial, const std::string& created);
    void setLastSyncDate(const std::string& serial, const std::string& date);

    // --- `userRequestedFile` ---
    // The meter paths a user queued, in the order they were queued.
    std::vector<std::string> queuedPaths(const std::string& serial);
    // Queues the path when it is not queued yet.
    void queue(const std::string& serial, const std::string& meterPath);
    void dropQueued(const std::string& serial, const std::string& meterPath);

private:
    class Use;
    // The statement of `sql` on this connection, prepared at its first use.
    SQLite::Statement& statement(const std::string& sql);
    // Runs `insert` unless `find` gives a row, both with `values`.
    void insertUnlessFound(const std::string& find, const std::string& insert,
                           std::initializer_list<std::string> values);

    std::string path_;
    SQLite::Database db_;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> prepared_;
};

}  // namespace tavrix
