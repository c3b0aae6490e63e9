#pragma once
// Band labels of spectra: fixed lists by band count or meter type, and the computed labels
// of 1/6- and 1/12-octave spectra of 677/679 meters.
#include <string>
#include <string_view>

namespace tavrix {

class SpectrumLabel {
public:
    // Label of position index in a spectrum of size band numbers of meter type s; empty text
    // when there is none.
    static std::string getLabel(int size, int index, std::string_view s = "");
    // Label of position index of a 1/octave spectrum (octave 6 or 12) starting at the lowest
    // band of the full range or of the audio range; empty text for another octave.
    static std::string calculate679Label(int index, int octave, bool isFullRange);
};

}  // namespace tavrix
