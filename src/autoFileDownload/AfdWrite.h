#pragma once
// A write transaction on the automatic-download database, taken in turn with the other
// writers of this process.
//
// SQLite's own wait for a lock is a poll with growing pauses that gives up after the busy
// timeout. Among the service's writers on a loaded machine a waiter can find the lock taken at
// every poll while the others go on, and give up: a meter's registration was lost that way.
// So the writers of this process first wait for their turn, in the order they ask and as long
// as it takes, and only then ask SQLite for the write lock (BEGIN IMMEDIATE). Only a writer of
// another process can still make them wait out the busy timeout (SQLite::Exception,
// SQLITE_BUSY).
#include <optional>
#include <string>

#include <SQLiteCpp/Transaction.h>

namespace SQLite {
class Database;
}

namespace tavrix {

class AfdWrite {
public:
    // Waits for the turn of the file `db_path` (as the store names it), then begins an
    // immediate transaction on `conn`, a connection to that file. A thread that holds a turn
    // must not ask for another one of the same file: it would wait for itself.
    AfdWrite(SQLite::Database& conn, const std::string& db_path);
    // Rolls back when not committed, then passes the turn on.
    ~AfdWrite();
    AfdWrite(const AfdWrite&) = delete;
    AfdWrite& operator=(const AfdWrite&) = delete;

    // Commits and passes the turn on. When the commit fails the transaction stays open until
    // the object goes.
    void commit();

    struct Turns;

private:
    void passOn();

    Turns& turns_;
    bool holding_ = false;
    std::optional<SQLite::Transaction> transaction_;
};

}  // namespace tavrix
