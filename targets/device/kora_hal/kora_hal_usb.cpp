#include "kora_hal/kora_hal_usb.h"

#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "stm32u5/stm32u5xx.h"

namespace {
constexpr GpioAltFn kOtgHsAltFn = 10;
}  // namespace

void kora_hal_usb_init(void) {
    // The transceiver's supply is declared valid and its regulator started.
    PWR->SVMCR = PWR->SVMCR | PWR_SVMCR_USV;
    PWR->VOSR = PWR->VOSR | PWR_VOSR_USBPWREN | PWR_VOSR_USBBOOSTEN;
    kora_hal_gpio_init_ex(&gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh, kOtgHsAltFn);
    kora_hal_gpio_init_ex(&gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh, kOtgHsAltFn);
    kora_hal_bus_enable(KoraHalBusOTG_HS);
    kora_hal_bus_enable(KoraHalBusOTGHSPHY);
}
