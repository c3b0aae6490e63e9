#pragma once
// Makes the history file of a data folder a full hour: the seconds the service wrote for each
// meter (its own rows, as its writer encoded them) are repeated back from `end`, one a second
// for every meter, and written through the service's own history writer. Only for programs
// that link the Measurement library (tests, benchmarks).
#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "Measurement/HistoryCodec.h"
#include "Measurement/HistoryDatabase.h"

namespace tavrix::test {

// The serials found, in the order their first rows were written.
inline std::vector<std::string> fillHistoryHour(const std::filesystem::path& file, double end, int seconds = 3600) {
    std::vector<std::string> serials;
    std::unordered_map<std::string, std::vector<std::string>> values;
    const std::string none = HistoryCodec::encodeNone();
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
        SQLite::Statement rows(db, "SELECT serial, value FROM buffer ORDER BY rowid");
        while (rows.executeStep()) {
            const std::string serial = rows.getColumn(0).getString();
            auto [at, added] = values.try_emplace(serial);
            if (added) serials.push_back(serial);
            std::string value = rows.getColumn(1).getString();
            if (value != none) at->second.push_back(std::move(value));
        }
    }
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec("DELETE FROM buffer");
    }
    HistoryDatabase history(file);
    for (int s = 0; s < seconds; ++s) {
        const double ts = end - (seconds - 1 - s);
        for (const auto& serial : serials) {
            const auto& kept = values[serial];
            history.queueRow(PendingRow{serial, ts, kept.empty() ? none : kept[static_cast<std::size_t>(s) % kept.size()]});
        }
        // Five seconds a transaction, as the service writes them.
        if (s % 5 == 4) history._flush_pending_db_rows();
    }
    history._flush_pending_db_rows();
    history.cleanup(end - seconds - 1);
    return serials;
}

}  // namespace tavrix::test
