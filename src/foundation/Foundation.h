#pragma once

namespace tavrix {

// Builds the foundation in its loading order: build parameters and platform name, the
// constants, the logger ("Logger initiallized."), the settings store with its channel
// stores, the exit coordinator.
void loadFoundation();

// Removes, with a warning each, the temporary files that atomic writes of an ended process
// left in the data folder, the log folder and the folders of the settings and secret files.
void removeAtomicWriteLeftovers();

}  // namespace tavrix
