#include "kora_hal/kora_hal_power.h"

#include "kora/core/kernel.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_resources_pins.h"

namespace {
// Raised by whatever must keep the device awake; nothing in the updater does.
volatile uint8_t insomnia = 0;
}  // namespace

void kora_hal_power_reset(void) { kora_hal_cortex_system_reset(); }

bool kora_hal_power_sleep_available(void) { return insomnia == 0; }

void kora_hal_power_reset_917(bool to_dfu) {
    kora_hal_gpio_write(&gpio_917_swo, true);
    kora_hal_gpio_write(&gpio_917_rst, true);
    kora_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    kora_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    if (to_dfu) kora_hal_gpio_write(&gpio_917_swo, false);
    kora_hal_gpio_write(&gpio_917_rst, false);
    kora_delay_ms(20);
    kora_hal_gpio_write(&gpio_917_rst, true);
    if (to_dfu) kora_delay_ms(150);
    kora_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
    kora_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
}
