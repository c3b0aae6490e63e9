// The weather station's report line, as the station's read loop hands it over: either the nine
// weather values or nothing; a field that is no number is refused by an exception, which the
// read loop logs.
#include <stdexcept>

#include "FuzzInput.h"
#include "stations/MeteoParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavrix::fuzz::useOwnDataFolder();
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const tavrix::MeteoParser parser;
    try {
        const auto values = parser.parse(line);
        FUZZ_CHECK(values.empty() || values.size() == 9);
        if (!values.empty()) FUZZ_CHECK(parser.record(line).has_value());
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
