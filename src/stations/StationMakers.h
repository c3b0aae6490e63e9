#pragma once
// The stations as the layer below builds them: the device factory's docking stations and the
// device manager's weather station. Installed once at start-up, before the device manager.

namespace tavrix {

// Installs the makers of the docking station and the weather station.
void installStations();

}  // namespace tavrix
