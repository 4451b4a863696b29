#include <initializer_list>

#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_resources_pins.h"

void kora_hal_resources_init_early(void) {
    // A pin's pull is also kept in the power controller (PWR_PUCRx/PDCRx, for low-power modes):
    // its registers answer only with its bus clock on.
    kora_hal_bus_enable(KoraHalBusPWR);
    for (KoraHalBus port : {KoraHalBusGPIOA, KoraHalBusGPIOB, KoraHalBusGPIOC, KoraHalBusGPIOD}) {
        kora_hal_bus_enable(port);
    }
    kora_hal_gpio_init_lines();
}
