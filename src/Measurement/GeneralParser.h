#pragma once
// Setup-answer token parsers: fill one poll's setup facts from the tokens of "#1;".
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Measurement/MeasurementContext.h"
#include "Measurement/MeasurementGeneral.h"

namespace tavrix {

// The code tables of the setup answer.
struct MeasurementMaps {
    static const std::map<std::string, std::string, std::less<>> filternames;
    static const std::map<std::string, std::string, std::less<>> spectrumfilters;
    static const std::map<std::string, std::string, std::less<>> peakfilternames;
    static const std::map<std::string, std::string, std::less<>> detecorsnames;
};

// Integration-period unit letter -> seconds.
using TimeMultiplier = std::map<char, std::int64_t>;

class GeneralParser {
public:
    virtual ~GeneralParser() = default;

    MeasurementGeneral parseGeneral(const std::vector<std::string_view>& values,
                                    const MeasurementContext& context,
                                    int profiles_number = 3) const;

    // Applies each token; a token's failure is logged and the next one is read.
    virtual void fillValues(const std::vector<std::string_view>& values,
                            const MeasurementContext& context, int profiles_number,
                            MeasurementGeneral& r, const MeasurementMaps& maps,
                            const TimeMultiplier& timemultiplier) const;
    // Applies one token; throws when a step of it cannot be read.
    virtual void fillSingleValue(const MeasurementContext& context, int profiles_number,
                                 MeasurementGeneral& r, const MeasurementMaps& maps,
                                 const TimeMultiplier& timemultiplier,
                                 std::string_view value) const;
    // "L<code>": the Leq integration code of every profile.
    virtual void LEQDetector(int profiles_number, MeasurementGeneral& r,
                             std::string_view value) const;
};

// 614 meters: "L<code>:<profile>" per profile.
class General614Parser : public GeneralParser {
public:
    void LEQDetector(int profiles_number, MeasurementGeneral& r,
                     std::string_view value) const override;
};

// 679 meters: "A...0" full band, "A...1" audio band, under other["band"].
class General679Parser : public GeneralParser {
public:
    void fillSingleValue(const MeasurementContext& context, int profiles_number,
                         MeasurementGeneral& r, const MeasurementMaps& maps,
                         const TimeMultiplier& timemultiplier,
                         std::string_view value) const override;
};

}  // namespace tavrix
