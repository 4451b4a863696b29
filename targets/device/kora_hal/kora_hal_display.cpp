#include "kora_hal/kora_hal_display.h"

#include "kora_hal/kora_hal_resources_pins.h"

void kora_hal_display_power_pin_init(void) {
    kora_hal_gpio_init(&gpio_front_display_power_en, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
    kora_hal_gpio_init(&gpio_front_display_power_en, GpioModeOutputPushPull, GpioPullUp, GpioSpeedLow);
}

bool kora_hal_display_power_pin_read(void) { return kora_hal_gpio_read(&gpio_front_display_power_en); }

void kora_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context) {
    kora_hal_gpio_add_int_callback(&gpio_front_display_power_en, callback, context);
}

void kora_hal_display_power_pin_interrupt_enable(void) { kora_hal_gpio_enable_int_callback(&gpio_front_display_power_en); }

void kora_hal_display_power_pin_interrupt_disable(void) {
    kora_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}

void kora_hal_display_power_enable(void) { kora_hal_gpio_write(&gpio_front_display_power_en, true); }

void kora_hal_display_power_disable(void) { kora_hal_gpio_write(&gpio_front_display_power_en, false); }
