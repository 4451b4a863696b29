// Power operations of the target: system reset and the co-processor's reset line.
#pragma once

// MCU system reset; never returns.
[[noreturn]] void kora_hal_power_reset(void);
// Resets the SiWx917 co-processor, into its bootloader when `to_dfu` (boot select held low).
void kora_hal_power_reset_917(bool to_dfu);
