/*
 * Answers the vibration-mode question with a constant, without asking the meter.
 */
#include "protocol/KX612ConnectionHelper.h"

namespace tavrix {

bool KX612ConnectionHelper::do_isInVibrationsMode() { return true; }

}  // namespace tavrix
