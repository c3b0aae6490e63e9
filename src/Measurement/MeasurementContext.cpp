/*
 * Reads the system clock as fractional seconds; duration<double> counts in whole-second units.
 */
#include "Measurement/MeasurementContext.h"

#include <chrono>

namespace tavrix {

double MeasurementContext::nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tavrix
