// The board's I2C bus 1 (the charger's) and its one handle.
#include <initializer_list>

#include "kora/core/check.h"
#include "kora/core/mutex.h"
#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_i2c.h"
#include "kora_hal/kora_hal_resources_pins.h"

namespace {

constexpr uint32_t kTiming = 0x10F02A89u;  // standard timing of the board's bus at 160 MHz

KoraMutex* bus_1_mutex;

void bus_1_event(KoraHalI2cBus* bus, KoraHalI2cBusEvent event) {
    switch (event) {
        case KoraHalI2cBusEventInit: bus_1_mutex = kora_mutex_alloc(KoraMutexTypeNormal); break;
        case KoraHalI2cBusEventDeinit:
            kora_mutex_free(bus_1_mutex);
            bus_1_mutex = nullptr;
            break;
        case KoraHalI2cBusEventLock: kora_check(kora_mutex_acquire(bus_1_mutex, KoraWaitForever) == KoraStatusOk); break;
        case KoraHalI2cBusEventUnlock: kora_check(kora_mutex_release(bus_1_mutex) == KoraStatusOk); break;
        case KoraHalI2cBusEventActivate: kora_hal_bus_enable(KoraHalBusI2C1); break;
        case KoraHalI2cBusEventDeactivate: kora_hal_bus_disable(KoraHalBusI2C1); break;
    }
    (void)bus;
}

void handle_1_event(KoraHalI2cBusHandle* handle, KoraHalI2cBusHandleEvent event) {
    I2C_TypeDef* i2c = handle->bus->i2c;
    if (event == KoraHalI2cBusHandleEventActivate) {
        kora_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedHigh, GPIO_AF_PB9_I2C1_SDA);
        kora_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedHigh, GPIO_AF_PB8_I2C1_SCL);
        i2c->CR1 = 0;
        i2c->TIMINGR = kTiming;
        i2c->CR2 = I2C_CR2_ADD10(stm32u5::i2c::ADDMODE::Bit7) | I2C_CR2_AUTOEND(stm32u5::i2c::AUTOEND::Software);
        i2c->CR1 = I2C_CR1_PE;
    } else {
        i2c->CR1 = 0;
        // Both lines released high once, so no device is left seeing a held line.
        for (const GpioPin* pin : {&gpio_i2c_sda, &gpio_i2c_scl}) {
            kora_hal_gpio_write(pin, true);
            kora_hal_gpio_init_simple(pin, GpioModeOutputOpenDrain);
            kora_hal_gpio_init_simple(pin, GpioModeAnalog);
        }
    }
}

}  // namespace

KoraHalI2cBus kora_hal_i2c_bus_1 = {I2C1, nullptr, bus_1_event};
KoraHalI2cBusHandle kora_hal_i2c_handle_1 = {&kora_hal_i2c_bus_1, handle_1_event};

void kora_hal_i2c_init_early(void) {
    kora_hal_i2c_bus_1.current_handle = nullptr;
    kora_hal_i2c_bus_1.callback(&kora_hal_i2c_bus_1, KoraHalI2cBusEventInit);
}

void kora_hal_i2c_init(void) {}
