#include "autoFileDownload/AfdWrite.h"

#include <SQLiteCpp/Database.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tavrix {

// Tickets handed out in the order writers ask; the writer whose ticket is served writes.
struct AfdWrite::Turns {
    std::mutex mutex;
    std::condition_variable served;
    std::uint64_t next = 0;
    std::uint64_t serving = 0;
};

namespace {

AfdWrite::Turns& turnsOf(const std::string& db_path) {
    static std::mutex mutex;
    // Never destroyed: a writer may still pass its turn on while the process ends.
    static auto* const turns = new std::map<std::string, std::unique_ptr<AfdWrite::Turns>>();
    std::lock_guard lock(mutex);
    auto& entry = (*turns)[db_path];
    if (!entry) entry = std::make_unique<AfdWrite::Turns>();
    return *entry;
}

}  // namespace

AfdWrite::AfdWrite(SQLite::Database& conn, const std::string& db_path) : turns_(turnsOf(db_path)) {
    {
        std::unique_lock lock(turns_.mutex);
        const std::uint64_t ticket = turns_.next++;
        turns_.served.wait(lock, [&] { return turns_.serving == ticket; });
    }
    holding_ = true;
    try {
        transaction_.emplace(conn, SQLite::TransactionBehavior::IMMEDIATE);
    } catch (...) {
        passOn();
        throw;
    }
}

AfdWrite::~AfdWrite() {
    // The lock is let go before the next writer asks for it.
    transaction_.reset();
    passOn();
}

void AfdWrite::commit() {
    if (!transaction_) return;
    transaction_->commit();
    transaction_.reset();
    passOn();
}

void AfdWrite::passOn() {
    if (!holding_) return;
    holding_ = false;
    std::lock_guard lock(turns_.mutex);
    ++turns_.serving;
    turns_.served.notify_all();
}

}  // namespace tavrix
