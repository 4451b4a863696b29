// Power operations of the target: system reset and the co-processor's reset line.
#pragma once

// MCU system reset; never returns.
[[noreturn]] void kora_hal_power_reset(void);
// Whether the device may sleep: nothing holds it awake (insomnia 0).
bool kora_hal_power_sleep_available(void);
// Resets the SiWx917 co-processor, into its bootloader when `to_dfu` (boot select held low).
void kora_hal_power_reset_917(bool to_dfu);
