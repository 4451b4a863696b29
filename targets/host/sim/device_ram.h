// The device's SRAM, mapped in the host process at its device address so that addresses the
// firmware keeps in 32-bit fields, and the heap region the linker places there, are real.
#pragma once

#include <cstdint>

namespace sim {

// Maps the RAM once per process (a no-op afterwards). Aborts when the range is taken.
void device_ram_map();
// Back to zero, as the simulation's power-on state.
void device_ram_clear();
bool device_ram_contains(uintptr_t address);

}  // namespace sim
