#include "kora_hal/kora_hal_usb.h"

#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "stm32u5/stm32u5xx.h"

void kora_hal_usb_init(void) {
    // The transceiver's supply is declared valid and its regulator started.
    PWR->SVMCR = PWR->SVMCR | PWR_SVMCR_USV;
    PWR->VOSR = PWR->VOSR | PWR_VOSR_USBPWREN | PWR_VOSR_USBBOOSTEN;
    // DM and DP are the high-speed PHY's own lines on PA11/PA12: an additional function, not an
    // alternate one (the pin table lists no AF for them). The PHY takes the pins once enabled;
    // they stay as the reset leaves them, analog with no pull, so no digital driver or pull fights it.
    kora_hal_gpio_init(&gpio_usb_dm, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    kora_hal_gpio_init(&gpio_usb_dp, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    kora_hal_bus_enable(KoraHalBusOTG_HS);
    kora_hal_bus_enable(KoraHalBusOTGHSPHY);
}
