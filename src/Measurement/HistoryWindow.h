#pragma once
// The snapshot of one meter's history that a history request reads, and the display unit
// of a window.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Measurement/HistoryBlocks.h"
#include "Measurement/MeasurementType.h"
#include "foundation/JsonText.h"

namespace tavrix {

// Handed out as std::shared_ptr<const BufferWindow>: nothing in it changes after it is built,
// and it shares no list or map with the history or with another window.
struct BufferWindow {
    // Entries (seconds); timestamps and every sample list have this length.
    int count = 0;
    // Oldest first; std::nullopt where no time is recorded (the trailing gap).
    Samples timestamps;
    // Column names in the order the history first met them.
    std::vector<std::string> result_cols;
    std::vector<std::string> avg_cols;
    std::vector<std::string> spectrum_cols;
    // Column name -> its count samples, aligned with timestamps; std::nullopt is a gap.
    std::map<std::string, Samples> result_data;
    std::map<std::string, Samples> avg_data;
    std::map<std::string, Samples> spectrum_data;
    // Column name -> unit of the stored numbers, as the meter delivered them.
    std::map<std::string, std::string> result_units;
    std::map<std::string, std::string> avg_units;
    std::map<std::string, std::string> spectrum_units;
    // Header of the meter's latest stored measurement; an empty object before the first.
    Json header = Json::object();
    MeasurementType context_type = MeasurementType::SOUND;
    std::string device_type;
    // Time of the latest slot that holds a real measurement, inside the window or not.
    std::optional<double> last_real_ts;

    // A window without entries that still carries the meter's header, kind and type.
    static BufferWindow empty(Json header, MeasurementType context_type, std::string device_type);
    bool is_empty() const { return count == 0; }
};

// One column group of a meter's history window as the history holds it: the packed blocks the
// window covers are copied as they are, so a reader that writes the samples once (a history
// answer) never holds a second, wide copy of every sample.
struct ColumnWindow {
    enum class Group { results, averaged, spectrum };

    // Entries (seconds): ringEntries slots from slot start on (wrapping), then the trailing gap.
    int count = 0;
    int start = 0;
    int ringEntries = 0;
    // Column names in the order the history first met them, and their columns, parallel.
    std::vector<std::string> cols;
    std::vector<BlockCol> rings;
    // Column name -> unit of the stored numbers, as the meter delivered them.
    std::map<std::string, std::string> units;
    Json header = Json::object();
    MeasurementType context_type = MeasurementType::SOUND;
    std::string device_type;
    std::optional<double> last_real_ts;

    bool is_empty() const { return count == 0; }
    // Column i's count samples, oldest first, NaN for a second without a sample.
    void read(std::size_t i, std::vector<double>& out) const;
};

// The display unit for a meter kind and type: "m/s²", "mm/s" or "dB".
std::string desired_unit(MeasurementType context_type, const std::string& device_type);

}  // namespace tavrix
