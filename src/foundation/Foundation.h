#pragma once

namespace tavrix {

// Builds the foundation in its loading order: build parameters and platform name, the
// constants, the logger ("Logger initiallized."), the settings store with its channel
// stores, the exit coordinator.
void loadFoundation();

}  // namespace tavrix
