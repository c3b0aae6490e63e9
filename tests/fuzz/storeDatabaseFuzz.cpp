// The automatic download's database "database.db" opened at start as the service opens it, and
// read as the store's requests and checks read it. The input's first byte chooses what the file
// holds: even, the rest of the input is the file's bytes as they are; odd, the tables the store
// makes, with each further piece of the input one row put into one of them (its first byte the
// table, then its fields separated by 0x1f, each a value of any of SQLite's types: a field
// beginning "i" is an integer, "r" a real, "b" a blob, "n" NULL, anything else a text, and the
// text "@COPY@" names a copy in the store's folder; a row that breaks a rule of its table is
// left out). Whatever the file holds, the store starts or
// the start fails with its reason logged, and every read gives an answer or an error, never a
// crash. The store reads a copy's bytes only where it lies inside the store's own folder.
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "FuzzInput.h"
#include "PlayedMeter.h"
#include "UserInterface/requests/Request.h"
#include "autoFileDownload/AutoDownloadStore.h"
#include "autoFileDownload/LocalStore.h"
#include "autoFileDownload/StoreCatalogue.h"
#include "autoFileDownload/autoDownloader.h"
#include "files/DownloadStepCalculator.h"
#include "files/StoreLookupInterface.h"

namespace {

using namespace tavrix;
namespace fs = std::filesystem;

constexpr char fieldSeparator = '\x1f';

struct Table {
    const char* name;
    std::vector<const char*> columns;
};

// The tables the store makes, with the columns a row may fill (the ids come from SQLite).
const Table tables[] = {
    {"file",
     {"onDevicePath", "date_created", "device_serial", "deviceType", "afdPath", "onDeviceSize", "status",
      "dateDownloaded", "fileAddressOnDevice", "fileDiskOnDevice"}},
    {"syncdate", {"device_serial", "lastSyncDate", "lastAutoFileDownloadedDate"}},
    {"userRequestedFile", {"device_serial", "path"}},
};

void bindField(SQLite::Statement& insert, int index, std::string_view field, const std::string& copy) {
    const std::string rest(field.empty() ? std::string_view() : field.substr(1));
    const char tag = field.empty() ? 't' : field.front();
    try {
        switch (tag) {
            case 'i':
                insert.bind(index, static_cast<std::int64_t>(std::stoll(rest)));
                return;
            case 'r':
                insert.bind(index, std::stod(rest));
                return;
            case 'b':
                insert.bind(index, rest.data(), static_cast<int>(rest.size()));
                return;
            case 'n':
                insert.bind(index);
                return;
            default:
                break;
        }
    } catch (const std::exception&) {
        // A number that does not parse goes in as the text it is.
    }
    insert.bind(index, field == "@COPY@" ? copy : std::string(field));
}

// The tables as the store makes them, made once per process by the service's own start on an
// empty file, copied for each input.
const fs::path& emptyStore() {
    static const fs::path file = [] {
        const fs::path folder = fuzz::freshFolder("empty-store");
        const fs::path db = folder / "database.db";
        FUZZ_CHECK(makeAutoDownloader(Json((folder / "files").string()), db.string(),
                                      std::make_shared<DownloadStepCalculator>(32768, [] { return 1.7e9; })) !=
                   nullptr);
        installFileServices({});
        installServiceStore(nullptr);
        return db;
    }();
    return file;
}

// Puts the input's rows into a copy of the empty store's tables.
void writeRows(fuzz::FuzzInput& input, const fs::path& db, const std::string& copy) {
    fs::copy_file(emptyStore(), db, fs::copy_options::overwrite_existing);
    SQLite::Database database(db.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(database);
    for (int row = 0; !input.empty() && row < 64; ++row) {
        const std::string_view piece = input.piece();
        if (piece.empty()) continue;
        const Table& table = tables[static_cast<unsigned char>(piece.front()) % std::size(tables)];
        std::vector<std::string_view> fields;
        for (std::string_view rest = piece.substr(1);;) {
            const auto cut = rest.find(fieldSeparator);
            fields.push_back(rest.substr(0, cut));
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
        if (fields.size() > table.columns.size()) fields.resize(table.columns.size());
        std::string columns, places;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            columns += (i ? ", " : "") + std::string(table.columns[i]);
            places += i ? ", ?" : "?";
        }
        SQLite::Statement insert(database, "INSERT OR IGNORE INTO " + std::string(table.name) + " (" + columns +
                                               ") VALUES (" + places + ")");
        for (std::size_t i = 0; i < fields.size(); ++i) bindField(insert, static_cast<int>(i) + 1, fields[i], copy);
        insert.exec();
    }
    transaction.commit();
}

bool inside(const fs::path& folder, const std::string& path) {
    const std::string prefix = folder.string() + "/";
    return path.compare(0, prefix.size(), prefix) == 0 && path.find("/..") == std::string::npos;
}

// Gives a request to the service's table (whose store requests find the store of the moment)
// and checks the form of its answer.
void ask(const Json& command) {
    auto request = std::make_shared<Request>(command, std::string("127.0.0.1"));
    fuzz::requestTable().interpreter.interpret_Request(*request);
    fuzz::checkAnswer(*request, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    const bool rows = input.byte() & 1;
    const fs::path folder = fuzz::freshFolder("store");
    const fs::path db = folder / "database.db";
    // Copies a row may name: one inside the store folder, whose bytes the store may read.
    const fs::path files = folder / "files";
    const fs::path copy = files / "12345" / "MEAS0001.KXL_2026-12-19-15-05-24";
    fs::create_directories(copy.parent_path());
    std::ofstream(copy) << "the bytes of a copy";
    if (rows) {
        writeRows(input, db, copy.string());
    } else {
        std::ofstream out(db, std::ios::binary);
        out.write(input.rest().data(), static_cast<std::streamsize>(input.rest().size()));
    }

    const auto made = makeAutoDownloader(Json(files.string()), db.string(),
                                         std::make_shared<DownloadStepCalculator>(32768, [] { return 1.7e9; }));
    auto* engine = dynamic_cast<autoDownloader*>(made.get());
    if (!engine) return 0;  // the start failed and said why
    AutoDownloadStore& store = engine->store();

    std::set<std::pair<std::string, std::string>> paths;  // (serial, meter path) of complete copies
    try {
        const auto lease = store.catalogue();
        StoreCatalogue& catalogue = *lease;
        for (const auto& [serial, type] : catalogue.meters()) {
            for (const File& row : catalogue.meterRows(serial, {FileStatus::Downloaded, FileStatus::Disconnected,
                                                                FileStatus::Downloading}))
                paths.insert({serial, row.onDevicePath});
            (void)store.finishedRows(serial);
            (void)catalogue.queuedPaths(serial);
            (void)type;
        }
        (void)store.getCurrentSize();
        (void)store.overSizeLimit("/MEAS0001.KXL", 1000, store.storageLimitBytes());
        store.checkFileDeleted();
    } catch (const std::exception&) {
        // A row the store cannot read is an error of its own; the reads go on below.
    }
    for (const auto& [serial, path] : paths) {
        try {
            if (!store.isFileDownloaded(serial, path)) continue;
            (void)store.downloadedFileCreated(serial, path);
            FUZZ_CHECK(store.downloadedFileSize(serial, path) >= 0);
            // Read only where every copy of the path lies in the store's folder: a row of the
            // raw file may name any file of the machine.
            bool allInside = true;
            for (const File& copy : store.catalogue()->copiesOf(serial, path))
                allInside = allInside && inside(files, copy.afdPath);
            if (allInside) store.readDownloadedFile(serial, path, 0, [](std::string) {});
        } catch (const std::exception&) {
        }
    }
    // The store's listing as a client asks for it.
    ask(Json{{"Request", "getFileListFromTavrix"}, {"Params", {{"types", Json::array({"KXL", "WAV", "XL2", "TXT"})}}}});
    // The engine goes with this input.
    installFileServices({});
    installServiceStore(nullptr);
    return 0;
}
