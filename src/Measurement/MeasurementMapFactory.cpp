/*
 * Builds the tables that tell which result class an answer letter stands for. A base constructor
 * fills the common letters, then the constructor of a model's class edits that list with put() and
 * remove(). The factory picks the class from the meter type and the sound or vibration kind. Each
 * table entry pairs a class name with a plain function pointer that makes the result.
 */
#include "Measurement/MeasurementMapFactory.h"

#include <algorithm>
#include <map>

#include "Measurement/SoundValues.h"
#include "Measurement/VibrationValues.h"

namespace tavrix {

namespace {

// The unnamed last parameter is ignored; it is there so that the signature fits
// ResultConstructor::Maker, which rolling results share.
template <class T>
ValuePtr makeResult(std::string_view valueText, const GeneralPtr& general, int profile, int) {
    return makeValue<T>(valueText, general, profile);
}

ValuePtr makeRolling(std::string_view valueText, const GeneralPtr& general, int profile,
                     int rollingNum) {
    return makeValue<Rolling>(valueText, general, profile, rollingNum);
}

// Instantiates makeResult for T, so adding a class to a map needs no hand-written maker.
template <class T>
ResultConstructor entry() {
    return ResultConstructor{T::staticClassName, &makeResult<T>, -1};
}

ResultConstructor rolling(int rollingNum) {
    return ResultConstructor{Rolling::staticClassName, &makeRolling, rollingNum};
}

}  // namespace

// Searches linearly and tells upper from lower case, so 'r' and 'R' are different entries. The
// pointer leads into _map: put(), remove() or the end of the map can invalidate it.
const ResultConstructor* MeasurementMap::operator[](std::string_view letter) const {
    if (letter.size() != 1) return nullptr;
    for (const auto& [l, constructor] : _map)
        if (l == letter[0]) return &constructor;
    return nullptr;
}

std::string MeasurementMap::letters() const {
    std::string out;
    for (const auto& item : _map) out += item.first;
    return out;
}

// Replacing in place keeps the letter's position, and with it the order that letters() reports; a
// new letter goes to the end.
void MeasurementMap::put(char letter, ResultConstructor constructor) {
    for (auto& item : _map) {
        if (item.first == letter) {
            item.second = constructor;
            return;
        }
    }
    _map.emplace_back(letter, constructor);
}

void MeasurementMap::remove(char letter) {
    std::erase_if(_map, [letter](const auto& item) { return item.first == letter; });
}

// letters() reads PMNSRUYZgG after this constructor; derived constructors run afterwards and start
// from that list.
DeviceMeasurementMap::DeviceMeasurementMap() {
    _map = {{'P', entry<LPeak>()}, {'M', entry<Lmax>()}, {'N', entry<Lmin>()},
            {'S', entry<Spl>()},     {'R', entry<Leq>()},   {'U', entry<Sel>()},
            {'Y', entry<Ltm3>()},   {'Z', entry<Ltm5>()}, {'g', rolling(0)},
            {'G', rolling(1)}};
}

// Ends as PMNSRUYZgh: window 1 moves from G to h, while g keeps window 0.
KX679MeasurementMap::KX679MeasurementMap() {
    remove('G');
    put('h', rolling(1));
}

// The 621's results query asks for "o" and "O": its two windows come under those letters.
KX621MeasurementMap::KX621MeasurementMap() {
    // The new letters are appended and the old ones dropped, which gives PMNSRUYZoO.
    put('o', rolling(0));
    put('O', rolling(1));
    remove('g');
    remove('G');
}

// Ends with the same letters as the 679 map; put and remove may swap here, because h and G are
// separate entries.
KX677MeasurementMap::KX677MeasurementMap() {
    put('h', rolling(1));
    remove('G');
}

VibrationMeasurementMap::VibrationMeasurementMap() {
    _map = {{'R', entry<RMS>()},
            {'P', entry<Peak>()},
            {'M', entry<Max>()},
            {'Q', entry<P_P>()},
            {'O', entry<PeakVector>()}};
}

// R and O exist in the base map, so they change class but keep their places; the others are
// appended: RPMQOtrfcsHF.
KX612VibrationsMap::KX612VibrationsMap() {
    put('R', entry<aw>());
    put('O', entry<awv>());
    put('t', entry<VDVR>());
    put('r', entry<aren>());
    put('f', entry<A8>());
    put('c', entry<CExp>());
    put('s', entry<msdv>());
    put('H', entry<VDV>());
    put('F', entry<CRF>());
}

// Both letters are new to the base map, which gives RPMQOdF.
KX683VibrationsMap::KX683VibrationsMap() {
    put('d', entry<DF>());
    put('F', entry<CRF>());
}

// The caller owns the map. Sound and vibration are chosen separately: "683" has its own vibration
// map but gets the generic one for sound.
std::unique_ptr<MeasurementMap> MeasurementMapFactory::create(std::string_view deviceType,
                                                              bool vibrations) {
    if (vibrations) {
        if (deviceType == "612") return std::make_unique<KX612VibrationsMap>();
        if (deviceType == "683" || deviceType == "684") return std::make_unique<KX683VibrationsMap>();
        return std::make_unique<VibrationMeasurementMap>();
    }
    if (deviceType == "612") return std::make_unique<KX612MeasurementMap>();
    if (deviceType == "679") return std::make_unique<KX679MeasurementMap>();
    if (deviceType == "677") return std::make_unique<KX677MeasurementMap>();
    if (deviceType == "621") return std::make_unique<KX621MeasurementMap>();
    return std::make_unique<DeviceMeasurementMap>();
}

}  // namespace tavrix
