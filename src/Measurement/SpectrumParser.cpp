/*
 * Cuts a flat list of numbers into labelled band values. The last two numbers describe the
 * spectrum (step or first-band frequency, then FFT flag) and the rest are readings. parse chooses
 * a layout from meter type, spectrum type and flag, finds a label for each position through
 * SpectrumLabel or from the FFT step, and gathers the results in Bands. In the three-axis layouts
 * the axes follow one another, so the numbers of one band lie a third of the readings apart.
 */
#include "Measurement/SpectrumParser.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "Measurement/SpectrumLabel.h"

namespace tavrix {

namespace {

// First-band frequency of a 683/684 1/3-octave spectrum -> its position in the 683 labels.
constexpr std::array<std::pair<double, int>, 15> _683SeparationStep = {{{0.8, 0},
                                                                       {1.0, 1},
                                                                       {1.25, 2},
                                                                       {1.6, 3},
                                                                       {2.0, 4},
                                                                       {2.5, 5},
                                                                       {3.15, 6},
                                                                       {4.0, 7},
                                                                       {5.0, 8},
                                                                       {6.3, 9},
                                                                       {8.0, 10},
                                                                       {10.0, 11},
                                                                       {12.5, 12},
                                                                       {16.0, 13},
                                                                       {20.0, 14}}};

// Frequency of FFT line i: step × i rounded to d decimals (exact value, ties to even),
// trailing zeros dropped but one digit kept after the point.
std::string fftLabel(double separation, int i, int decimals) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, separation * i);
    std::string t = buf;
    while (t.size() > 1 && t.back() == '0' && t[t.size() - 2] != '.') t.pop_back();
    return t;
}

bool isOneOf(std::string_view s, std::string_view a, std::string_view b) { return s == a || s == b; }

// Collects the values of one spectrum and fixes their class once, from the vibration flag, so the
// layouts in parse need not tell the two classes apart.
class Bands {
public:
    explicit Bands(bool vibrations) : vibrations_(vibrations) {}

    void add(std::string label, double number) {
        if (vibrations_) out_.push_back(makeValue<SpectrumValueVibrations>(std::move(label), number));
        else out_.push_back(makeValue<SpectrumValue>(std::move(label), number));
    }
    void add(std::string label, std::vector<double> axes) {
        if (vibrations_) out_.push_back(makeValue<SpectrumValueVibrations>(std::move(label), std::move(axes)));
        else out_.push_back(makeValue<SpectrumValue>(std::move(label), Reading(std::move(axes))));
    }
    // Moves the list out, so it is called once, when all bands are in.
    ValueList take() { return std::move(out_); }

private:
    bool vibrations_;
    ValueList out_;
};

}  // namespace

std::optional<int> SpectrumParser::offset683(double separation) {
    // A frequency that passed through single precision, such as 0.8 widened to 0.800000012, would
    // not equal the table's double; narrowing both sides makes them match.
    for (const auto& [frequency, offset] : _683SeparationStep)
        if (static_cast<float>(frequency) == static_cast<float>(separation)) return offset;
    return std::nullopt;
}

ValueList SpectrumParser::parse(const std::optional<std::vector<double>>& SpecterumValues,
                                std::string_view deviceType, bool isVibrations,
                                std::string_view spectrumType, const MeasurementGeneral* general) {
    if (!SpecterumValues) return {};
    bool fractionalOctave = isOneOf(spectrumType, "1/6 Octave", "1/12 Octave");
    // The fractional-octave layout reads the band setting from general, so without a setup there
    // is nothing to label by. This return is what allows the later use of general without a check.
    if (!general && fractionalOctave) return {};
    const auto& all = *SpecterumValues;
    // Must come before back() and the subtractions below, which would read outside the list or
    // wrap around for fewer than two numbers.
    if (all.size() < 2) throw std::out_of_range("spectrum without its step and FFT flag");
    const bool isFFT = all.back() != 0;
    const double separation = all[all.size() - 2];
    // For {60, 61, 62, 0.8, 0}, n is 3, separation is 0.8 and isFFT is false.
    const size_t n = all.size() - 2;
    const double* v = all.data();
    const int size = static_cast<int>(n);

    Bands bands(isVibrations);
    if (deviceType == "612" && n == 108) {
        for (size_t i = 0; i < 36; ++i)
            bands.add(SpectrumLabel::getLabel(108, static_cast<int>(i), deviceType), {v[i], v[i + 36], v[i + 72]});
    } else if (isOneOf(deviceType, "683", "684")) {
        // Stays empty for an FFT spectrum, where separation is a line step and has no place in the
        // frequency table; the label choice below reads it only when isFFT is false.
        std::optional<int> offset;
        if (!isFFT) {
            offset = offset683(separation);
            if (!offset) throw std::runtime_error("Error getting 683 label offset");
        }
        // With six readings per is 2, and band 1 takes v[1], v[3] and v[5].
        size_t per = n / 3;
        for (size_t i = 0; i < per; ++i) {
            int index = static_cast<int>(i);
            std::string label = isFFT ? fftLabel(separation, index, 1)
                                      : SpectrumLabel::getLabel(size, index + *offset, deviceType);
            bands.add(std::move(label), {v[i], v[i + per], v[i + 2 * per]});
        }
    } else if (isOneOf(deviceType, "679", "677") && isFFT) {
        // The last reading is the total, so a single reading yields just "Total".
        if (n == 0) throw std::out_of_range("FFT spectrum without its total");
        for (size_t i = 0; i + 1 < n; ++i) bands.add(fftLabel(separation, static_cast<int>(i), 2), v[i]);
        bands.add("Total", v[n - 1]);
    } else if (isOneOf(deviceType, "679", "677") && fractionalOctave) {
        if (n < 3) throw std::out_of_range("octave spectrum without its three totals");
        auto band = general->other.find("band");
        // A missing "band" entry counts as full range. An entry that is not a text, or any text
        // but "Full", selects the audio range, which shifts every label.
        bool fullband = band == general->other.end() ||
                        (std::holds_alternative<std::string>(band->second) &&
                         std::get<std::string>(band->second) == "Full");
        int octave = spectrumType == "1/6 Octave" ? 6 : 12;
        for (size_t i = 0; i + 3 < n; ++i)
            bands.add(SpectrumLabel::calculate679Label(static_cast<int>(i), octave, fullband), v[i]);
        bands.add("Total A", v[n - 3]);
        bands.add("Total C", v[n - 2]);
        bands.add("Total Z", v[n - 1]);
    } else if (isVibrations && !isOneOf(deviceType, "679", "677")) {
        // Vibration spectra of other meters end here, since no layout above fits them; those of
        // 677 and 679 go on to the plain layout below.
        throw std::runtime_error("Unsupported vibration spectrum");
    } else {
        // One reading per band. A position without a label is still added, with an empty name.
        for (size_t i = 0; i < n; ++i) bands.add(SpectrumLabel::getLabel(size, static_cast<int>(i), deviceType), v[i]);
    }
    return bands.take();
}

}  // namespace tavrix
