// The front display's power line (PB12): a push-pull output that is also an interrupt source on
// both edges (with its pull-up), so the display service hears the line change, whoever drives it.
#pragma once

#include "kora_hal/kora_hal_gpio.h"

// Pull-up, interrupt on both edges, then push-pull output (the interrupt routing stays).
void kora_hal_display_power_pin_init(void);
// True when PB12 reads high (power on).
bool kora_hal_display_power_pin_read(void);
// The callback runs in interrupt context on each edge; it is enabled by attaching.
void kora_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context);
void kora_hal_display_power_pin_interrupt_enable(void);
void kora_hal_display_power_pin_interrupt_disable(void);
// Drives PB12 high / low.
void kora_hal_display_power_enable(void);
void kora_hal_display_power_disable(void);
