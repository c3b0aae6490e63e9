#include "Measurement/HistoryDatabase.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cctype>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "foundation/LoggerClass.h"

namespace fs = std::filesystem;

namespace tavrix {

const char* const HistoryDatabase::CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS buffer (\n"
    "                        serial TEXT,\n"
    "                        timestamp REAL,\n"
    "                        value BLOB\n"
    "                        )";

namespace {

// In the order of writing, which is a table's own order: no sort of the hour before the first
// row. The history had each meter's seconds in that order, also where their times do not
// ascend (gap seconds counted to the writer's time, a clock set back).
constexpr const char* SELECT_STARTUP =
    "SELECT serial, timestamp, value FROM buffer WHERE timestamp > ? ORDER BY rowid";
constexpr const char* COUNT_STARTUP =
    "SELECT serial, count(*) FROM buffer WHERE timestamp > ? AND typeof(serial) = 'text' GROUP BY serial";
constexpr const char* INSERT_ROW = "INSERT INTO buffer (serial, timestamp, value) VALUES (?, ?, ?)";
constexpr const char* DELETE_OLD = "DELETE FROM buffer WHERE timestamp < ?";
// The rows are appended as the seconds come, so the old ones are the table's first: the rows
// before the first one that stays are read, not the whole hour (hundreds of megabytes at 50
// meters, every minute, on a board whose memory cannot cache them).
constexpr const char* DELETE_OLD_FIRST_ROWS =
    "DELETE FROM buffer WHERE timestamp < ?1 AND rowid < coalesce("
    "(SELECT rowid FROM buffer WHERE typeof(timestamp) IN ('real', 'integer') AND timestamp >= ?1 "
    "ORDER BY rowid LIMIT 1), "
    "(SELECT max(rowid) + 1 FROM buffer))";
// Rows written out of the order of their times (a clock set back) are found by a look at every
// row, at the first clean-up and then once an hour.
constexpr int CLEANUPS_A_FULL_LOOK = 60;

void preparePragmas(SQLite::Database& conn) {
    conn.exec("PRAGMA journal_mode=WAL");
    conn.exec("PRAGMA synchronous=NORMAL");
}

}  // namespace

// ---- start-up read ----

StartupRows::StartupRows(const fs::path& dbPath, double cutoff)
    : db_(std::make_unique<SQLite::Database>(dbPath, SQLite::OPEN_READONLY)) {
    // Readers wait briefly for a writer that holds the file during WAL recovery.
    db_->setBusyTimeout(5000);
    // The rows are read once, in order: a few pages of cache serve.
    db_->exec("PRAGMA cache_size=-256");
    // One read transaction: the counts and the rows are of the same file.
    db_->exec("BEGIN");
    {
        SQLite::Statement count(*db_, COUNT_STARTUP);
        count.bind(1, cutoff);
        while (count.executeStep())
            counts_[count.getColumn(0).getString()] = static_cast<std::size_t>(count.getColumn(1).getInt64());
    }
    query_ = std::make_unique<SQLite::Statement>(*db_, SELECT_STARTUP);
    query_->bind(1, cutoff);
    hasRow_ = query_->executeStep();
}

StartupRows::~StartupRows() = default;

std::optional<StoredRow> StartupRows::next() {
    StoredRow row;
    if (!next(row)) return std::nullopt;
    return row;
}

bool StartupRows::next(StoredRow& row) {
    if (!hasRow_) return false;
    row.problem.clear();
    row.timestamp = 0.0;
    auto serial = query_->getColumn(0);
    auto timestamp = query_->getColumn(1);
    auto value = query_->getColumn(2);
    if (serial.isText())
        row.serial.assign(serial.getText(), static_cast<std::size_t>(serial.getBytes()));
    else
        row.problem = "serial is not text";
    if (row.problem.empty() && !timestamp.isFloat() && !timestamp.isInteger())
        row.problem = "timestamp is not a number";
    if (row.problem.empty()) row.timestamp = timestamp.getDouble();
    if (row.problem.empty() && !std::isfinite(row.timestamp)) row.problem = "timestamp is not finite";
    if (row.problem.empty() && !value.isBlob()) row.problem = "value is not a blob";
    if (row.problem.empty())
        row.value.assign(static_cast<const char*>(value.getBlob()), static_cast<std::size_t>(value.getBytes()));
    hasRow_ = query_->executeStep();
    return true;
}

// ---- the file ----

HistoryDatabase::HistoryDatabase(fs::path dbPath) : path_(std::move(dbPath)) {
    init_buffer_db(path_.string());
    db_conn_ = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // WAL is kept in the file; the synchronous level is per connection.
    db_conn_->exec("PRAGMA synchronous=NORMAL");
    // The writer appends at the table's end and the clean-up reads its start once a minute:
    // a few pages of cache serve both. SQLite's default of 2 MB fills as the hour's rows grow,
    // and stays, on a board where that is a tenth of the service.
    db_conn_->exec("PRAGMA cache_size=-256");
    // Deleted rows are zeroed only where that costs no writes (the system's SQLite zeroes
    // every freed page): a page freed by the hour's end would be written once more as empty,
    // and then again by the rows that take it.
    db_conn_->exec("PRAGMA secure_delete=FAST");
    // A flush of many meters changes more pages than that cache holds: spilled before the commit,
    // a page half filled with rows went to the log once for each part. Up to 4 MiB of a
    // flush's pages wait for its commit (about 600 meters' five seconds).
    db_conn_->exec("PRAGMA cache_spill=1024");
}

HistoryDatabase::~HistoryDatabase() = default;

void HistoryDatabase::init_buffer_db(const std::string& db_path) {
    std::unique_ptr<SQLite::Database> conn;
    try {
        conn = std::make_unique<SQLite::Database>(db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        std::vector<std::string> answer;
        {
            SQLite::Statement check(*conn, "PRAGMA integrity_check;");
            while (check.executeStep()) answer.push_back(check.getColumn(0).getString());
        }
        if (answer.size() != 1 || answer.front() != "ok") {
            Json rows = Json::array();
            for (const auto& a : answer) rows.push_back(Json::array({a}));
            logger().error("Buffer integrity failed resetting buffer db", toJsonText(rows));
            conn.reset();
            resetDB(db_path);
            return;
        }
        // A table of another layout would fail every write and the start-up read.
        if (auto layout = foreignLayout(*conn)) {
            logger().error("Buffer table has another layout (" + *layout + "), resetting buffer db");
            conn.reset();
            resetDB(db_path);
            return;
        }
        preparePragmas(*conn);
        _create_tables(*conn);
        conn.reset();
    } catch (const SQLite::Exception& e) {
        logger().error("Database error at " + db_path + ": " + e.what() + " \u2014 moving it aside and recreating");
        try {
            conn.reset();
        } catch (...) {
        }
        resetDB(db_path);
    }
}

std::optional<std::string> HistoryDatabase::foreignLayout(SQLite::Database& conn) {
    SQLite::Statement columns(conn, "PRAGMA table_info(buffer)");
    std::vector<std::pair<std::string, std::string>> found;
    while (columns.executeStep()) found.emplace_back(columns.getColumn(1).getString(), columns.getColumn(2).getString());
    if (found.empty()) return std::nullopt;  // no table yet: it is made
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"serial", "TEXT"}, {"timestamp", "REAL"}, {"value", "BLOB"}};
    auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    bool same = found.size() == expected.size();
    for (std::size_t i = 0; same && i < found.size(); ++i)
        same = upper(found[i].first) == upper(expected[i].first) && upper(found[i].second) == expected[i].second;
    if (same) return std::nullopt;
    std::string text;
    for (const auto& [name, type] : found) text += (text.empty() ? "" : ", ") + name + " " + type;
    return text;
}

void HistoryDatabase::resetDB(const std::string& db_path) {
    logger().info("reset buffer db");
    _move_db_files_aside(db_path);
    SQLite::Database conn(db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    preparePragmas(conn);
    _create_tables(conn);
}

void HistoryDatabase::_move_db_files_aside(const std::string& db_path) {
    // The copy is kept for a look by hand: the rows it still holds are not lost. The
    // companions follow under the names SQLite expects beside "<file>.bad".
    const std::string bad = db_path + ".bad";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path old(bad + suffix);
        if (fs::exists(fs::symlink_status(old))) fs::remove_all(old);
    }
    bool moved = false;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path file(db_path + suffix);
        if (!fs::exists(fs::symlink_status(file))) continue;
        fs::rename(file, bad + suffix);
        moved = moved || *suffix == '\0';
    }
    if (moved) logger().warning("Moved the unusable history file aside as " + bad);
}

void HistoryDatabase::_create_tables(SQLite::Database& conn) { conn.exec(CREATE_TABLE); }

std::unique_ptr<StartupRows> HistoryDatabase::startupRows(double cutoff) const {
    return std::make_unique<StartupRows>(path_, cutoff);
}

// ---- queued rows ----

void HistoryDatabase::queueRow(PendingRow row) {
    std::lock_guard lock(pendingLock_);
    pending_.push_back(std::move(row));
}

void HistoryDatabase::queueRows(std::vector<PendingRow> rows) {
    std::lock_guard lock(pendingLock_);
    if (pending_.empty()) {
        pending_ = std::move(rows);
        return;
    }
    pending_.insert(pending_.end(), std::make_move_iterator(rows.begin()),
                    std::make_move_iterator(rows.end()));
}

std::size_t HistoryDatabase::pendingCount() const {
    std::lock_guard lock(pendingLock_);
    return pending_.size();
}

void HistoryDatabase::_flush_pending_db_rows(std::optional<double> deleteBefore) {
    std::lock_guard flushing(flushLock_);
    std::vector<PendingRow> batch;
    {
        std::lock_guard lock(pendingLock_);
        if (pending_.empty()) return;
        batch.swap(pending_);
    }
    bool failed = false;
    std::string failure;
    {
        std::lock_guard lock(dbAccessLock_);
        try {
            SQLite::Transaction transaction(*db_conn_);
            if (deleteBefore) {
                SQLite::Statement remove(*db_conn_, DELETE_OLD_FIRST_ROWS);
                remove.bind(1, *deleteBefore);
                remove.exec();
            }
            SQLite::Statement insert(*db_conn_, INSERT_ROW);
            for (const auto& row : batch) {
                insert.bind(1, row.serial);
                insert.bind(2, row.timestamp);
                insert.bind(3, row.value.data(), static_cast<int>(row.value.size()));
                insert.exec();
                insert.reset();
            }
            transaction.commit();
        } catch (const std::exception& e) {
            // The transaction's destructor has rolled the batch back.
            failed = true;
            failure = e.what();
        }
    }
    if (failed) logger().error("Error batch saving to database: " + failure);
}

void HistoryDatabase::cleanup(double limit) {
    _flush_pending_db_rows(limit);
    std::lock_guard lock(dbAccessLock_);
    const bool fullLook = cleanups_++ % CLEANUPS_A_FULL_LOOK == 0;
    SQLite::Statement remove(*db_conn_, fullLook ? DELETE_OLD : DELETE_OLD_FIRST_ROWS);
    remove.bind(1, limit);
    remove.exec();
    try {
        db_conn_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (...) {
        // A checkpoint that cannot run now runs at the next clean-up.
    }
}

}  // namespace tavrix
