// The history file "buffer.db" read back at start. The input's first byte chooses what it holds:
// even, the rest of the input is the file's bytes as they are; odd, the file is made well and
// each further piece of the input is the stored value of one second of one of two meters. The
// store opens it (a damaged file is moved aside), replays the hour and serves every meter's
// window; a value the codec reads encodes back to the same value.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "FuzzInput.h"
#include "HarnessStore.h"
#include "Measurement/HistoryCodec.h"
#include "Measurement/HistoryDatabase.h"
#include "Measurement/LastValueContainer.h"

namespace {

using namespace tavrix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double now = fuzz::harnessNow;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    const bool rows = input.byte() & 1;
    const fs::path folder = fuzz::freshFolder("history");
    const fs::path file = folder / "buffer.db";
    if (rows) {
        HistoryDatabase db(file);
        std::vector<PendingRow> pending;
        for (int i = 0; !input.empty() && i < 200; ++i) {
            std::string value(input.piece());
            try {
                if (auto sample = HistoryCodec::decode(value))
                    FUZZ_CHECK(HistoryCodec::decode(HistoryCodec::encode(*sample)) == sample);
            } catch (const std::runtime_error&) {
            }
            pending.push_back({i % 3 ? "A-1" : "B-2", now - 200 + i, std::move(value)});
        }
        db.queueRows(std::move(pending));
        db._flush_pending_db_rows();
    } else {
        std::ofstream out(file, std::ios::binary);
        out.write(input.rest().data(), static_cast<std::streamsize>(input.rest().size()));
    }

    LastValueContainer store(fuzz::harnessStoreOptions(folder));
    for (const auto& serial : store.known_serials()) {
        auto window = store.get_buffer_window(serial);
        FUZZ_CHECK(window != nullptr);
    }
    store.stop();
    return 0;
}
