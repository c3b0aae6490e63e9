#pragma once
// The automatic-download database "database.db": its tables, its preparation at start-up and
// the connections its users open. Every operation opens its own connection, binds every
// value, commits at its end and closes the connection; none is shared between threads.
// Writes go through AfdWrite, which makes the writers of the process take turns.
#include <string>

namespace SQLite {
class Database;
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

// A connection for one operation on the prepared file: read-write, waiting up to
// AFD_BUSY_TIMEOUT_MS for locks. The file must exist (SQLite::Exception otherwise).
SQLite::Database openAfdDatabase(const std::string& db_path);

}  // namespace tavrix
