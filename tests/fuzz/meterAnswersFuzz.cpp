// One poll's answers of a meter, parsed as the poll loop parses them: the setup answer ("#1;"),
// the results and averaged results, the rolling times and the spectrum numbers, for a meter
// type and mode chosen by the input. A poll either fails to parse (the loop logs it and skips
// the poll) or gives results whose views and answer texts can always be made; a spectrum view
// has no more bands than the meter sent numbers.
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "Measurement/Measurement.h"
#include "foundation/JsonText.h"

namespace {

const char* const meterTypes[] = {"612", "614", "621", "633", "671", "673", "677", "679", "683", "684", "699"};

// "1.5,2,nan,..." as the numbers the spectrum read gives; a field that is no number ends them.
std::vector<double> numbers(std::string_view text) {
    std::vector<double> out;
    std::string t(text);
    const char* p = t.c_str();
    while (*p && out.size() < 4096) {
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        if (end == p) break;
        out.push_back(v);
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrix;
    fuzz::useOwnDataFolder();
    static const bool names = (DeviceInfo::installSubtypeMap({{"677", {{"", "KX 677"}}}}), true);
    (void)names;
    fuzz::FuzzInput input(data, size);
    const unsigned char choice = input.byte();
    const std::string type = meterTypes[(choice & 0x0f) % std::size(meterTypes)];
    const bool vibration = (choice & 0x10) != 0;
    Measurement::Args args;
    args.deviceInfo = DeviceInfo(DeviceInfo::Fields{.serial = "S1", .type = type});
    args.general = std::string(input.piece());
    args.values = std::string(input.piece());
    args.averaged = std::string(input.piece());
    args.spectrumval = numbers(input.piece());
    args.spectrumtype = std::string(input.piece());
    for (double t : numbers(input.piece()))
        if (std::isfinite(t) && std::fabs(t) < 1e15) args.rollingtimes.push_back(static_cast<std::int64_t>(t));
    args.status = (choice & 0x20) ? "1" : "0";
    args.measurementType = vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND;
    const std::size_t bands = args.spectrumval.size() < 2 ? 0 : args.spectrumval.size() - 2;

    Measurement m(std::move(args));
    try {
        m.parse();
    } catch (const std::exception&) {
        return 0;  // the poll is skipped
    }
    (void)toJsonText(m.get().toJson());
    (void)toJsonText(m.getaveraged().toJson());
    try {
        const ResultMap spectrum = m.get_spectrum();
        FUZZ_CHECK(spectrum.results.size() <= bands);
        (void)toJsonText(spectrum.toJson());
    } catch (const std::runtime_error&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
