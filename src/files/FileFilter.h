#pragma once
// Admits meter files by extension and by creation time; built once, then called per file.
#include <optional>
#include <string>
#include <vector>

#include "files/DeviceFile.h"
#include "foundation/JsonText.h"

namespace tavrix {

class FileFilter {
public:
    // `types`: a list of texts (empty admits every extension); the dates: texts
    // "YYYY-M-D h:m:s" or a bare 10-character date meaning its midnight. Anything else fails
    // with std::invalid_argument, the start date checked first.
    explicit FileFilter(const Json& types = Json::array(), const Json& startDate = "1000-1-1 0:0:0",
                        const Json& endDate = "3000-1-1 0:0:0");

    bool operator()(const DeviceFile& file) const;

    const std::vector<std::string>& types() const { return types_; }
    MeterTime startDate() const { return startDate_; }
    MeterTime endDate() const { return endDate_; }

    // Lower case of a UTF-8 text (ASCII and the Latin-1 letters).
    static std::string lower(const std::string& text);
    // The strict date-time reading; no value for a text that does not fit.
    static std::optional<MeterTime> parseDate(const std::string& text);

private:
    std::vector<std::string> types_;
    MeterTime startDate_;
    MeterTime endDate_;
};

}  // namespace tavrix
