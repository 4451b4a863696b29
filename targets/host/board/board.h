// The simulated board's reset: the vector table entries the image's startup code provides on
// the device, then the image's main.
#pragma once

#include <cstdint>

namespace sim {
class Simulation;

// Entry of a run that boots the image.
void board_boot_image();
// Installs the fault handlers of the crash path in the vector table (tests that run firmware
// pieces without main use it too).
void board_install_fault_vectors(Simulation& simulation);
// Presets the boot record as the main firmware leaves it: valid header, boot mode and flags.
void board_preset_boot_record(Simulation& simulation, uint8_t boot_mode, uint32_t flags);
}  // namespace sim
