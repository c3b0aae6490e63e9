/*
 * Records meter files, sync dates and user requests in SQLite, and runs the statements on them.
 * init_database() comes first: it makes or migrates the tables on a connection of its own, which
 * is closed again before a StoreCatalogue opens the prepared file. An operation takes its compiled
 * statement from the catalogue's cache through a Use, binds values by position, steps it, and has
 * it reset when the Use goes out of scope. Rows of `file` are selected as FILE_COLUMNS and turned
 * into File by File::fromRow. The operations begin no transaction themselves, so changes that must
 * hold together belong inside one write().
 */
#include "autoFileDownload/StoreCatalogue.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "foundation/LoggerClass.h"

namespace fs = std::filesystem;

namespace tavrix {

// --- the schema, its preparation and its migrations ---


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

// Shares its column text with CREATE_FILE_MIGRATED, so a new store and a migrated one get the same
// table. AUTOINCREMENT keeps SQLite from giving a removed row's id to a later one.
const char* const CREATE_FILE = "CREATE TABLE IF NOT EXISTS file (" FILE_TABLE_COLUMNS ")";
// Without IF NOT EXISTS, a table already bearing this name makes the migration fail instead of
// mixing its rows in. A migration cut short leaves none behind, as the transaction in
// _create_tables() rolls it back.
const char* const CREATE_FILE_MIGRATED = "CREATE TABLE file_migrated (" FILE_TABLE_COLUMNS ")";
#undef FILE_TABLE_COLUMNS

// UNIQUE on the serial holds a meter to one row. Both dates may be NULL, which is how
// INSERT_SYNC_ROW starts them.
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

// The table itself allows the same serial and path twice; it is queue() that looks for the pair
// before adding it.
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
    // Read before the old table goes, because DROP TABLE also deletes the table's entry in
    // sqlite_sequence.
    std::int64_t sequence = 0;
    {
        // The inner scope ends this statement before the DROP TABLE below, which SQLite refuses
        // while a read on the connection is still open.
        SQLite::Statement seq(conn, "SELECT seq FROM sqlite_sequence WHERE name = 'file'");
        if (seq.executeStep()) sequence = seq.getColumn(0).getInt64();
    }
    conn.exec(CREATE_FILE_MIGRATED);
    // The target columns come from FILE_COLUMNS while the source columns are spelled out, so both
    // lists must keep the same order. The caller compares the table's columns with FILE_COLUMNS
    // before it comes here.
    conn.exec(
        std::string("INSERT INTO file_migrated (") + FILE_COLUMNS +
        ") SELECT id, onDevicePath, "
        "date_created, device_serial, deviceType, NULLIF(afdPath, ''), onDeviceSize, status, dateDownloaded, "
        "fileAddressOnDevice, fileDiskOnDevice FROM file ORDER BY id");
    // The indexes of `file` go with it, which is why _create_tables() creates them after the
    // migration.
    conn.exec("DROP TABLE file");
    conn.exec("ALTER TABLE file_migrated RENAME TO file");
    // The copied rows bring the sequence only up to the highest id still present. If ids had
    // reached 12 and the highest row left is 7, the copy leaves 7, MAX(7, 12) restores 12, and the
    // next row gets 13.
    SQLite::Statement seq(conn, "UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = 'file'");
    seq.bind(1, sequence);
    seq.exec();
    logger().info("Store database: refused files' rows now name no copy");
}

// Steps of one preparation attempt; the connection is closed when it returns or throws.
void prepare(const std::string& db_path) {
    // Opening does not yet read the content, so a file that is no database shows itself at the
    // first statements below, as an exception that init_database() sorts with damaged().
    SQLite::Database conn(db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, AFD_BUSY_TIMEOUT_MS);
    // Both settings come before _create_tables() opens its transaction: SQLite cannot enter
    // write-ahead logging or change the synchronous level inside one.
    conn.exec("PRAGMA journal_mode=WAL");
    conn.exec("PRAGMA synchronous=NORMAL");
    _create_tables(conn);
}

// Only a file that is not a database, or a damaged one, is worth moving aside: a busy,
// locked, read-only or full one holds rows that a later start can still use.
bool damaged(const SQLite::Exception& e) {
    // An extended result code carries its primary code in the low byte: SQLITE_CORRUPT_INDEX is
    // 779, and 779 & 0xff is 11, SQLITE_CORRUPT. Comparing the whole code would miss such
    // variants.
    const int primary = e.getErrorCode() & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

// Makes two attempts at most. The second runs outside the try block, so its failure goes straight
// to the caller and cannot set off another move, which would replace the set just put aside.
void init_database(const std::string& db_path) {
    try {
        prepare(db_path);
        return;
    } catch (const SQLite::Exception& e) {
        if (!damaged(e)) throw;
        logger().error("Database error at " + db_path + ": " + e.what() + " \u2014 deleting and recreating");
    }
    // prepare() has closed its connection by the time it throws, so no handle of this function is
    // open on the files being renamed.
    _move_db_files_aside(db_path);
    prepare(db_path);
}

// Does the whole preparation in one transaction: an exception before commit() rolls back the new
// tables and a half-done migration alike, and the next start finds the store as it was.
void _create_tables(SQLite::Database& conn) {
    SQLite::Transaction transaction(conn);
    conn.exec(CREATE_FILE);
    // A store made by earlier versions has a store path that may not be NULL: no second refused
    // row could be written. A table of another shape is left as it is.
    bool storePathRequired = false;
    // The comparison must stay on the left of &&, since the call to fileColumns() is what sets
    // storePathRequired. Once migrated, the column may be NULL, the flag stays false, and later
    // starts skip this step.
    if (fileColumns(conn, storePathRequired) == FILE_COLUMNS && storePathRequired) migrateStorePath(conn);
    conn.exec(CREATE_REFUSAL);
    conn.exec(CREATE_SYNCDATE);
    conn.exec(CREATE_USER_REQUESTED);
    // A `file` table of another shape is used as it stands: an index it cannot take is left out.
    conn.tryExec(CREATE_INDEX_DEVICE_PATH);
    // tryExec() reports an error by its return value instead of throwing, so a refused index does
    // not end the transaction's work.
    conn.tryExec(CREATE_INDEX_STATUS_SIZE);
    transaction.commit();
}

// SQLite finds a write-ahead log by the database's name plus "-wal". Renaming "database.db-wal" to
// "database.db.bad-wal" keeps it beside "database.db.bad", and leaves no old log for the new
// "database.db" to pick up.
void _move_db_files_aside(const std::string& db_path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path from(db_path + suffix);
        const fs::path to(db_path + ".bad" + suffix);
        // A companion of an earlier set must not pair with the new file.
        if (fs::exists(fs::symlink_status(to))) fs::remove(to);
        // symlink_status looks at a link itself, so a dangling link is moved too. A companion that
        // does not exist is passed over.
        if (fs::exists(fs::symlink_status(from))) fs::rename(from, to);
    }
}

SQLite::Database openAfdDatabase(const std::string& db_path) {
    // OPEN_CREATE is left out on purpose of the contract: a missing file throws here instead of
    // becoming an empty database without tables.
    SQLite::Database conn(db_path, SQLite::OPEN_READWRITE, AFD_BUSY_TIMEOUT_MS);
    // The setting holds per connection: without it every commit waits for the disk (FULL),
    // which makes a removal of many copies take a disk flush each. With the write-ahead log a
    // commit stays atomic; a power cut may undo the last ones, which the start-up repair
    // notices for copies.
    conn.exec("PRAGMA synchronous=NORMAL");
    return conn;
}


// --- the catalogue ---

namespace {

// Selects the full column list whatever the condition, so that the result fits File::fromRow. The
// id comes first in that list, and deletedRow() relies on it.
std::string rowsWhere(const std::string& condition) {
    return std::string("SELECT ") + FILE_COLUMNS + " FROM file WHERE " + condition;
}

// "?, ?, ..." for `n` values.
std::string marks(std::size_t n) {
    // marks(3) gives "?, ?, ?" and marks(0) an empty text; callers check their count beforehand or
    // pass at least one.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

// The result is a temporary where it is bound. That works because SQLiteCpp's bind() copies a
// std::string into the statement.
std::string text(FileStatus s) { return std::string(statusText(s)); }

// The texts below serve as keys of the statement cache, and their marks are filled by position.
// Some put the serial first, others the status or the path, so a change to a text needs the same
// change in the binds of its operation.
const std::string ROW_BY_ID = rowsWhere("id = ?");
// Ids only grow, so the highest id is the row added last.
const std::string LATEST_ROW =
    rowsWhere("onDevicePath = ? AND device_serial = ? AND date_created = ? ORDER BY id DESC LIMIT 1");
// Has no ORDER BY: when several rows match, SQLite's choice of plan decides which comes first.
const std::string FIRST_ROW = rowsWhere("device_serial = ? AND onDevicePath = ? AND date_created = ?");
const std::string ROWS_IN = rowsWhere("status = ?");
const std::string COPIES_OF = rowsWhere("status = ? AND device_serial = ? AND onDevicePath = ? ORDER BY id DESC");
const std::string HOLDS_COPY = rowsWhere("device_serial = ? AND status = ? AND onDevicePath = ?");
const std::string DELETED_ROW = rowsWhere("status = ? AND device_serial = ? AND onDevicePath = ?");
// dateDownloaded is compared as text, so the stored form must sort in time order. A row with a
// NULL date sorts ahead of the dated ones.
const std::string OLDEST_COPY = rowsWhere("status = ? ORDER BY dateDownloaded LIMIT 1 OFFSET ?");
// A copy dated exactly at the limit stays out, and so does a row with a NULL date, since comparing
// NULL with < is not true.
const std::string COPIES_BEFORE =
    rowsWhere("device_serial = ? AND status = ? AND dateDownloaded < ? ORDER BY dateDownloaded");
const std::string COPY_PATH_TAKEN = "SELECT 1 FROM file WHERE afdPath = ? LIMIT 1";
// SUM over no rows is NULL; COALESCE turns that into 0.
const std::string STORED_SIZE = "SELECT COALESCE(SUM(onDeviceSize), 0) FROM file WHERE status = ?";
// DISTINCT applies to the pair, so a serial stored with two device types gives two entries. The
// six marks must match the six states bound in meters().
const std::string METERS =
    "SELECT DISTINCT device_serial, deviceType FROM file WHERE status IN (?, ?, ?, ?, ?, ?) "
    "ORDER BY device_serial, deviceType";
const std::string INSERT_ROW =
    "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, status, afdPath, "
    "dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const std::string SET_STATUS = "UPDATE file SET status = ? WHERE id = ?";
const std::string SET_STATUS_SIZE = "UPDATE file SET status = ?, onDeviceSize = ? WHERE id = ?";
const std::string SET_COPY = "UPDATE file SET status = ?, onDeviceSize = ?, afdPath = ? WHERE id = ?";
// fileId is the primary key, so a second reason for the same row replaces the first.
const std::string SET_REFUSAL = "INSERT OR REPLACE INTO refusal (fileId, reason) VALUES (?, ?)";
const std::string DROP_REFUSAL = "DELETE FROM refusal WHERE fileId = ?";
// The join leaves out a reason whose `file` row is gone, and the status test one whose row is no
// longer "failed".
const std::string REFUSALS =
    "SELECT refusal.fileId, refusal.reason FROM refusal JOIN file ON file.id = refusal.fileId "
    "WHERE file.device_serial = ? AND file.status = ?";
const std::string SET_COMPLETED = "UPDATE file SET status = ?, dateDownloaded = ? WHERE id = ?";
// The status in the WHERE clause makes the check and the change one step, so no other writer can
// come between them.
const std::string END_RECORDING =
    "UPDATE file SET status = ?, onDeviceSize = ?, dateDownloaded = ? WHERE id = ? AND status = ?";
const std::string REMOVE_ROW = "DELETE FROM file WHERE id = ?";

// The text depends only on the number of states, not on which they are, so the cache holds one
// statement for each count in use.
std::string meterRowsIn(std::size_t states) { return rowsWhere("device_serial = ? AND status IN (" + marks(states) + ")"); }
// Marks 1 to 3 are the serial and the two states; the paths start at mark 4.
std::string rowsAtPaths(std::size_t paths) {
    return rowsWhere("device_serial = ? AND status IN (?, ?) AND afdPath IN (" + marks(paths) + ")");
}
std::string meterStatusFrom(std::size_t states) {
    return "UPDATE file SET status = ? WHERE device_serial = ? AND status IN (" + marks(states) + ")";
}
std::string statusFrom(std::size_t states) { return "UPDATE file SET status = ? WHERE status IN (" + marks(states) + ")"; }

const std::string SYNC_ROW = "SELECT id FROM syncdate WHERE device_serial = ?";
const std::string INSERT_SYNC_ROW =
    "INSERT INTO syncdate (device_serial, lastSyncDate, lastAutoFileDownloadedDate) VALUES (?, NULL, NULL)";
const std::string LAST_COPIED = "SELECT lastAutoFileDownloadedDate FROM syncdate WHERE device_serial = ?";
const std::string LAST_SYNC = "SELECT lastSyncDate FROM syncdate WHERE device_serial = ?";
const std::string SET_LAST_COPIED = "UPDATE syncdate SET lastAutoFileDownloadedDate = ? WHERE device_serial = ?";
const std::string SET_LAST_SYNC = "UPDATE syncdate SET lastSyncDate = ? WHERE device_serial = ?";

const std::string QUEUED = "SELECT path FROM userRequestedFile WHERE device_serial = ?";
const std::string QUEUED_ONE = "SELECT id FROM userRequestedFile WHERE device_serial = ? AND path = ?";
const std::string QUEUE = "INSERT INTO userRequestedFile (device_serial, path) VALUES (?, ?)";
const std::string DROP_QUEUED = "DELETE FROM userRequestedFile WHERE device_serial = ? AND path = ?";

// bind() without a value binds NULL. As `id = NULL` is true for no row, a missing id makes a
// SELECT find nothing and an UPDATE or DELETE change nothing.
void bindId(SQLite::Statement& q, int at, std::optional<std::int64_t> id) {
    if (id)
        q.bind(at, *id);
    else
        q.bind(at);
}

// A missing row and a NULL column give the same answer, so callers cannot tell them apart.
std::optional<std::string> textOrNone(SQLite::Statement& q) {
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getString();
}

}  // namespace

// A statement for one operation: its values cleared when taken, reset when let go, so that it
// holds no read open on the connection.
class StoreCatalogue::Use {
public:
    // SQLite keeps bound values across a reset, so without the clearing a mark left unbound would
    // carry the value of the previous operation. Two live Uses of the same text would share one
    // statement and disturb each other; operations holding two at once use different texts.
    Use(StoreCatalogue& catalogue, const std::string& sql) : q_(catalogue.statement(sql)) { q_.clearBindings(); }
    // Runs during unwinding as well, so it uses the form that returns an error code instead of
    // throwing.
    ~Use() { q_.tryReset(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    SQLite::Statement& operator*() { return q_; }
    SQLite::Statement* operator->() { return &q_; }

    std::vector<File> rows() {
        std::vector<File> out;
        while (q_.executeStep()) out.push_back(File::fromRow(q_));
        return out;
    }
    // Steps once and leaves further matches unread; the reset in the destructor abandons them.
    std::optional<File> first() {
        if (!q_.executeStep()) return std::nullopt;
        return File::fromRow(q_);
    }

private:
    SQLite::Statement& q_;
};

// The order of the members matters: path_ is set before db_ is opened from it, as dbPath has been
// moved from by then. prepared_ comes after db_, so its statements are finalized before the
// connection closes.
StoreCatalogue::StoreCatalogue(std::string dbPath) : path_(std::move(dbPath)), db_(openAfdDatabase(path_)) {}

// Defined here because the header only declares SQLite::Statement, and destroying the cached
// unique_ptrs needs the complete type.
StoreCatalogue::~StoreCatalogue() = default;

// If compiling throws, the slot stays empty and the next call tries again. The returned reference
// stays valid while the map grows, since the statement lives behind a unique_ptr.
SQLite::Statement& StoreCatalogue::statement(const std::string& sql) {
    auto& slot = prepared_[sql];
    if (!slot) slot = std::make_unique<SQLite::Statement>(db_, sql);
    return *slot;
}

// Works on this catalogue's own connection, so operations called on the catalogue while the write
// is open belong to its transaction.
std::unique_ptr<AfdWrite> StoreCatalogue::write() { return std::make_unique<AfdWrite>(db_, path_); }

// --- `file` rows ---

std::optional<File> StoreCatalogue::row(std::optional<std::int64_t> id) {
    Use q(*this, ROW_BY_ID);
    bindId(*q, 1, id);
    return q.first();
}

std::optional<File> StoreCatalogue::latestRow(const std::string& serial, const std::string& meterPath,
                                              const std::string& created) {
    Use q(*this, LATEST_ROW);
    // LATEST_ROW takes the path before the serial, the reverse of FIRST_ROW.
    q->bind(1, meterPath);
    q->bind(2, serial);
    q->bind(3, created);
    return q.first();
}

std::optional<File> StoreCatalogue::firstRow(const std::string& serial, const std::string& meterPath,
                                             const std::string& created) {
    Use q(*this, FIRST_ROW);
    q->bind(1, serial);
    q->bind(2, meterPath);
    q->bind(3, created);
    return q.first();
}

std::vector<File> StoreCatalogue::meterRows(const std::string& serial, std::initializer_list<FileStatus> states) {
    // Checked before the text is built: the limit bounds how many variants the connection keeps
    // compiled. Two states give "status IN (?, ?)", bound at marks 2 and 3.
    if (states.size() == 0 || states.size() > 3) throw std::invalid_argument("one to three states");
    Use q(*this, meterRowsIn(states.size()));
    q->bind(1, serial);
    int at = 2;
    for (FileStatus s : states) q->bind(at++, text(s));
    return q.rows();
}

std::vector<File> StoreCatalogue::rowsIn(FileStatus state) {
    Use q(*this, ROWS_IN);
    q->bind(1, text(state));
    return q.rows();
}

std::vector<File> StoreCatalogue::copiesOf(const std::string& serial, const std::string& meterPath) {
    Use q(*this, COPIES_OF);
    q->bind(1, text(FileStatus::Downloaded));
    q->bind(2, serial);
    q->bind(3, meterPath);
    return q.rows();
}

bool StoreCatalogue::holdsCopy(const std::string& serial, const std::string& meterPath) {
    Use q(*this, HOLDS_COPY);
    q->bind(1, serial);
    q->bind(2, text(FileStatus::Downloaded));
    q->bind(3, meterPath);
    return q->executeStep();
}

std::optional<std::int64_t> StoreCatalogue::deletedRow(const std::string& serial, const std::string& meterPath) {
    Use q(*this, DELETED_ROW);
    q->bind(1, text(FileStatus::Deleted));
    q->bind(2, serial);
    q->bind(3, meterPath);
    if (!q->executeStep()) return std::nullopt;
    return q->getColumn(0).getInt64();
}

// With three copies, skip 0 gives the earliest, skip 2 the latest and skip 3 none.
std::optional<File> StoreCatalogue::oldestCopy(std::int64_t skip) {
    Use q(*this, OLDEST_COPY);
    q->bind(1, text(FileStatus::Downloaded));
    q->bind(2, skip);
    return q.first();
}

std::vector<File> StoreCatalogue::copiesCompletedBefore(const std::string& serial, const std::string& before) {
    Use q(*this, COPIES_BEFORE);
    q->bind(1, serial);
    q->bind(2, text(FileStatus::Downloaded));
    q->bind(3, before);
    return q.rows();
}

// Looks the paths up in runs of up to 500: 1100 paths make runs of 500, 500 and 100. An empty list
// runs no statement. A path that occurs in two different runs brings its row twice, so callers
// wanting distinct rows pass distinct paths.
std::vector<File> StoreCatalogue::rowsAtCopyPaths(const std::string& serial, const std::vector<std::string>& paths) {
    std::vector<File> found;
    for (std::size_t start = 0; start < paths.size(); start += pathsPerStatement) {
        const std::size_t count = std::min(pathsPerStatement, paths.size() - start);
        // The connection keeps what it compiled: a few lengths of the list serve every count,
        // the last path filling the places left.
        std::size_t places = pathsPerStatement;
        // Five paths take 8 places and 100 paths take 500, so at most four variants are compiled
        // per connection.
        for (std::size_t length : {std::size_t{1}, std::size_t{8}, std::size_t{64}})
            if (count <= length) {
                places = length;
                break;
            }
        // Made anew for each run, so the statement is reset before the next run takes the same
        // one.
        Use q(*this, rowsAtPaths(places));
        q->bind(1, serial);
        q->bind(2, text(FileStatus::Downloaded));
        q->bind(3, text(FileStatus::Disconnected));
        // From i = count - 1 on, the last path is bound again: with 5 paths in 8 places, places 5
        // to 7 repeat path 4. A repeated value in an IN list does not repeat the row.
        for (std::size_t i = 0; i < places; ++i)
            q->bind(static_cast<int>(i + 4), paths[start + std::min(i, count - 1)]);
        for (File& row : q.rows()) found.push_back(std::move(row));
    }
    return found;
}

// Looks at rows of every status, as the UNIQUE constraint on afdPath does: a path still named by a
// row in another state counts as taken.
bool StoreCatalogue::copyPathTaken(const std::string& afdPath) {
    Use q(*this, COPY_PATH_TAKEN);
    q->bind(1, afdPath);
    return q->executeStep();
}

// Adds up the sizes recorded in the rows; the files on disk are not measured.
std::int64_t StoreCatalogue::storedSize() {
    Use q(*this, STORED_SIZE);
    q->bind(1, text(FileStatus::Downloaded));
    if (!q->executeStep() || q->getColumn(0).isNull()) return 0;
    return q->getColumn(0).getInt64();
}

std::vector<std::pair<std::string, std::string>> StoreCatalogue::meters() {
    Use q(*this, METERS);
    int at = 1;
    for (FileStatus s : {FileStatus::Downloaded, FileStatus::Deleted, FileStatus::Downloading, FileStatus::Current,
                         FileStatus::Failed, FileStatus::Disconnected})
        q->bind(at++, text(s));
    std::vector<std::pair<std::string, std::string>> out;
    while (q->executeStep()) out.emplace_back(q->getColumn(0).getString(), q->getColumn(1).getString());
    return out;
}

// The id is left to SQLite and not handed back. An afdPath that another row already names breaks
// the UNIQUE constraint, and exec() throws.
void StoreCatalogue::insert(const File& row) {
    Use q(*this, INSERT_ROW);
    q->bind(1, row.onDevicePath);
    q->bind(2, row.date_created);
    q->bind(3, row.device_serial);
    q->bind(4, row.deviceType);
    q->bind(5, row.onDeviceSize);
    q->bind(6, row.status);
    // A row without a copy (a refused file) names none.
    if (row.afdPath.empty())
        q->bind(7);
    else
        q->bind(7, row.afdPath);
    // A row without a completion date gets NULL, which keeps it out of copiesCompletedBefore().
    if (row.dateDownloaded)
        q->bind(8, formatDateB(*row.dateDownloaded));
    else
        q->bind(8);
    q->bind(9, row.fileAddressOnDevice);
    q->bind(10, row.fileDiskOnDevice);
    q->exec();
}

void StoreCatalogue::setStatus(std::optional<std::int64_t> id, FileStatus status) {
    Use q(*this, SET_STATUS);
    q->bind(1, text(status));
    bindId(*q, 2, id);
    q->exec();
}

void StoreCatalogue::setStatusAndSize(std::int64_t id, FileStatus status, std::int64_t size) {
    Use q(*this, SET_STATUS_SIZE);
    q->bind(1, text(status));
    q->bind(2, size);
    q->bind(3, id);
    q->exec();
}

// The path must name a copy: it is bound as text, without the turn to NULL that insert() makes for
// an empty one. If another row holds the path, the update throws before the refusal is touched.
void StoreCatalogue::setCopy(std::int64_t id, FileStatus status, std::int64_t size, const std::string& afdPath) {
    Use q(*this, SET_COPY);
    q->bind(1, text(status));
    q->bind(2, size);
    q->bind(3, afdPath);
    q->bind(4, id);
    q->exec();
    // Taken after all: a refusal no longer stands.
    Use drop(*this, DROP_REFUSAL);
    drop->bind(1, id);
    drop->exec();
}

// Leaves the status of the `file` row alone. refusals() shows the reason only while that row is
// "failed", so the status has to be set separately.
void StoreCatalogue::setRefusal(std::int64_t id, const std::string& reason) {
    Use q(*this, SET_REFUSAL);
    q->bind(1, id);
    q->bind(2, reason);
    q->exec();
}

std::map<std::int64_t, std::string> StoreCatalogue::refusals(const std::string& serial) {
    Use q(*this, REFUSALS);
    q->bind(1, serial);
    q->bind(2, text(FileStatus::Failed));
    std::map<std::int64_t, std::string> out;
    while (q->executeStep()) out.emplace(q->getColumn(0).getInt64(), q->getColumn(1).getString());
    return out;
}

// The date is stored as given and later compared as text, so it must have the same form as the one
// insert() writes.
void StoreCatalogue::setCompleted(std::int64_t id, FileStatus status, const std::string& dateDownloaded) {
    Use q(*this, SET_COMPLETED);
    q->bind(1, text(status));
    q->bind(2, dateDownloaded);
    q->bind(3, id);
    q->exec();
}

bool StoreCatalogue::endRecording(std::int64_t id, FileStatus from, FileStatus status, std::int64_t size,
                                  const std::string& dateDownloaded) {
    Use q(*this, END_RECORDING);
    q->bind(1, text(status));
    q->bind(2, size);
    q->bind(3, dateDownloaded);
    q->bind(4, id);
    q->bind(5, text(from));
    // exec() returns the number of changed rows. The id is the primary key, so that is 1, or 0
    // when the row is gone or has left state `from`.
    return q->exec() > 0;
}

void StoreCatalogue::remove(std::optional<std::int64_t> id) {
    Use q(*this, REMOVE_ROW);
    bindId(*q, 1, id);
    q->exec();
    // No foreign key ties `refusal` to `file`, so the reason is deleted by hand; otherwise it
    // would stay behind without its row.
    Use drop(*this, DROP_REFUSAL);
    bindId(*drop, 1, id);
    drop->exec();
}

// Mark 1 is the new status and mark 2 the serial, so the old states start at mark 3. A meter
// without matching rows is no error.
void StoreCatalogue::setMeterStatus(const std::string& serial, std::initializer_list<FileStatus> from, FileStatus to) {
    if (from.size() == 0 || from.size() > 2) throw std::invalid_argument("one or two states");
    Use q(*this, meterStatusFrom(from.size()));
    q->bind(1, text(to));
    q->bind(2, serial);
    int at = 3;
    for (FileStatus s : from) q->bind(at++, text(s));
    q->exec();
}

void StoreCatalogue::setStatusEverywhere(std::initializer_list<FileStatus> from, FileStatus to) {
    if (from.size() == 0 || from.size() > 2) throw std::invalid_argument("one or two states");
    Use q(*this, statusFrom(from.size()));
    q->bind(1, text(to));
    // There is no serial in this text, so the old states start at mark 2.
    int at = 2;
    for (FileStatus s : from) q->bind(at++, text(s));
    q->exec();
}

// --- `syncdate` ---

void StoreCatalogue::insertUnlessFound(const std::string& find, const std::string& insert,
                                       std::initializer_list<std::string> values) {
    // Binds the values from mark 1 on for both statements, so `find` and `insert` must take the
    // same values in the same order.
    auto bindAll = [&](SQLite::Statement& q) {
        int at = 1;
        for (const std::string& v : values) q.bind(at++, v);
    };
    {
        // The scope resets the look-up before the insert runs. The two are separate statements, so
        // they exclude a duplicate from another connection only within one write transaction.
        Use q(*this, find);
        bindAll(*q);
        if (q->executeStep()) return;
    }
    Use q(*this, insert);
    bindAll(*q);
    q->exec();
}

void StoreCatalogue::ensureSyncRow(const std::string& serial) { insertUnlessFound(SYNC_ROW, INSERT_SYNC_ROW, {serial}); }

std::optional<std::string> StoreCatalogue::lastCopiedCreated(const std::string& serial) {
    Use q(*this, LAST_COPIED);
    q->bind(1, serial);
    return textOrNone(*q);
}

std::optional<std::string> StoreCatalogue::lastSyncDate(const std::string& serial) {
    Use q(*this, LAST_SYNC);
    q->bind(1, serial);
    return textOrNone(*q);
}

// A plain UPDATE: without a row for the meter it changes nothing and reports nothing, so
// ensureSyncRow() has to come first. The same holds for setLastSyncDate().
void StoreCatalogue::setLastCopiedCreated(const std::string& serial, const std::string& created) {
    Use q(*this, SET_LAST_COPIED);
    q->bind(1, created);
    q->bind(2, serial);
    q->exec();
}

void StoreCatalogue::setLastSyncDate(const std::string& serial, const std::string& date) {
    Use q(*this, SET_LAST_SYNC);
    q->bind(1, date);
    q->bind(2, serial);
    q->exec();
}

// --- `userRequestedFile` ---

std::vector<std::string> StoreCatalogue::queuedPaths(const std::string& serial) {
    Use q(*this, QUEUED);
    q->bind(1, serial);
    std::vector<std::string> out;
    while (q->executeStep()) out.push_back(q->getColumn(0).getString());
    return out;
}

void StoreCatalogue::queue(const std::string& serial, const std::string& meterPath) {
    insertUnlessFound(QUEUED_ONE, QUEUE, {serial, meterPath});
}

// Dropping a path that is not queued changes nothing.
void StoreCatalogue::dropQueued(const std::string& serial, const std::string& meterPath) {
    Use q(*this, DROP_QUEUED);
    q->bind(1, serial);
    q->bind(2, meterPath);
    q->exec();
}

// SQLite switches autocommit off from BEGIN until COMMIT or ROLLBACK, so 0 means that a
// transaction is open.
bool StoreCatalogue::inTransaction() { return sqlite3_get_autocommit(db_.getHandle()) == 0; }

}  // namespace tavrix
