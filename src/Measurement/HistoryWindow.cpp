/*
 * Makes windows without entries, unpacks a packed column into plain samples and picks the display
 * unit.
 */
#include "Measurement/HistoryWindow.h"

#include <utility>

namespace tavrix {

BufferWindow BufferWindow::empty(Json header, MeasurementType context_type, std::string device_type) {
    BufferWindow w;
    w.header = std::move(header);
    w.context_type = context_type;
    w.device_type = std::move(device_type);
    return w;
}

void ColumnWindow::read(std::size_t i, std::vector<double>& out) const {
    if (ringEntries > 0)
        rings.at(i).readWindow(start, ringEntries, out);
    else
        out.clear();
    // Fills the trailing gap: with count 10 and ringEntries 7, three NaN follow the ring's
    // samples; with no ring entries the whole column is NaN.
    out.resize(static_cast<std::size_t>(count), deviceBuffer::NaN);
}

std::string desired_unit(MeasurementType context_type, const std::string& device_type) {
    // The type matters only for vibration, where an unlisted or empty one gets mm/s.
    if (context_type == MeasurementType::VIBRATION)
        return device_type == "612" || device_type == "679" || device_type == "677" ? "m/s\u00b2" : "mm/s";
    return "dB";
}

}  // namespace tavrix
