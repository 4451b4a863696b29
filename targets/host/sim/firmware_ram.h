// The firmware's static data (.data and .bss of the firmware library) gathered by the host
// link into one region, so a reset can put it back to its start-up values as the device's
// startup code does.
#pragma once

#include <cstddef>

namespace sim {

// Records the start-up values. Called once, before any firmware code has run.
void firmware_ram_capture();
// Puts every firmware static back to its start-up value.
void firmware_ram_restore();
// Size of the region (0 when the executable was linked without the region script).
size_t firmware_ram_size();

}  // namespace sim
