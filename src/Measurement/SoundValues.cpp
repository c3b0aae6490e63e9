/*
 * Builds the names of sound results by joining filter, detector, peak filter or profile with fixed
 * letters. Rolling first has to look up its window length in the setup, because its name ends in
 * that length as text. A window number outside the setup's list therefore fails in the
 * constructor, before a name can be asked for.
 */
#include "Measurement/SoundValues.h"

#include <stdexcept>

namespace tavrix {

std::optional<std::string> Leq::construct_name() const {
    // The detector appears only while integrationOn() holds: filter "A" and detector "F" give
    // "LAFeq", otherwise "LAeq".
    return "L" + filtr + (integrationOn() ? detector : "") + "eq";
}
std::optional<std::string> LPeak::construct_name() const { return "L" + filtrpeak + "peak"; }
std::optional<std::string> Lmax::construct_name() const { return "L" + filtr + detector + "max"; }
std::optional<std::string> Lmin::construct_name() const { return "L" + filtr + detector + "min"; }
std::optional<std::string> Spl::construct_name() const { return "L" + filtr + detector; }
std::optional<std::string> Sel::construct_name() const {
    return "L" + filtr + (integrationOn() ? detector : "") + "E";
}
std::optional<std::string> Ltm3::construct_name() const {
    return "Ltm3(P" + std::to_string(profile) + ")";
}
std::optional<std::string> Ltm5::construct_name() const { return "L" + filtr + detector + "Teq"; }

namespace {

// The length of window rollingNum of the setup.
std::int64_t windowOf(const GeneralPtr& general, int rollingNum) {
    const auto& times = general->rollingtimes;
    if (rollingNum < 0 || static_cast<size_t>(rollingNum) >= times.size())
        throw std::out_of_range("no rolling time num " + std::to_string(rollingNum));
    return times[static_cast<size_t>(rollingNum)];
}

}  // namespace

// The base takes over general_ by move, so the window is read through the member general, which
// must not be null.
Rolling::Rolling(Key k, const Reading& reading, GeneralPtr general_, int profile_, int rollingNum_)
    : MeasurementValue(k, reading, std::move(general_), profile_),
      rollingNum(rollingNum_),
      rtime(windowText(windowOf(general, rollingNum_))) {}

// Parts that are zero are left out: 3605 gives "1h5s". A negative length passes no branch and
// gives "N/A".
std::string Rolling::windowText(std::int64_t t) {
    std::string out;
    if (t >= 3600) {
        out += std::to_string(t / 3600) + "h";
        t %= 3600;
    }
    if (t >= 60) {
        out += std::to_string(t / 60) + "m";
        t %= 60;
    }
    if (t > 0) out += std::to_string(t) + "s";
    return out.empty() ? "N/A" : out;
}

std::optional<std::string> Rolling::construct_name() const {
    return "L" + filtr + (integrationOn() ? detector : "") + "eq," + rtime;
}

}  // namespace tavrix
