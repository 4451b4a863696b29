// The board's SPI bus 1 and the back display's handle on it.
#include <initializer_list>

#include "kora/core/check.h"
#include "kora/core/mutex.h"
#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "kora_hal/kora_hal_spi.h"

namespace {

using namespace stm32u5;

KoraMutex* bus_1_mutex;

void bus_1_event(KoraHalSpiBus*, KoraHalSpiBusEvent event) {
    switch (event) {
        case KoraHalSpiBusEventInit: bus_1_mutex = kora_mutex_alloc(KoraMutexTypeNormal); break;
        case KoraHalSpiBusEventDeinit:
            kora_mutex_free(bus_1_mutex);
            bus_1_mutex = nullptr;
            break;
        case KoraHalSpiBusEventLock: kora_check(kora_mutex_acquire(bus_1_mutex, KoraWaitForever) == KoraStatusOk); break;
        case KoraHalSpiBusEventUnlock: kora_check(kora_mutex_release(bus_1_mutex) == KoraStatusOk); break;
        case KoraHalSpiBusEventActivate: kora_hal_bus_enable(KoraHalBusSPI1); break;
        case KoraHalSpiBusEventDeactivate: kora_hal_bus_disable(KoraHalBusSPI1); break;
    }
}

void init_pin(const GpioPin* pin, GpioAltFn function) {
    if (pin != nullptr) kora_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh, function);
}

void back_display_event(KoraHalSpiBusHandle* handle, KoraHalSpiBusHandleEvent event) {
    SPI_TypeDef* spi = handle->bus->spi;
    switch (event) {
        case KoraHalSpiBusHandleEventInit:
            kora_hal_gpio_write(handle->cs, true);
            kora_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedVeryHigh);
            kora_check(handle->miso == nullptr);  // the display only listens
            init_pin(handle->mosi, GPIO_AF_PA7_SPI1_MOSI);
            init_pin(handle->sck, GPIO_AF_PA5_SPI1_SCK);
            break;
        case KoraHalSpiBusHandleEventDeinit:
            for (const GpioPin* pin : {handle->cs, handle->miso, handle->mosi, handle->sck}) {
                if (pin != nullptr) kora_hal_gpio_init_simple(pin, GpioModeAnalog);
            }
            break;
        case KoraHalSpiBusHandleEventActivate:
            spi->CFG1 = kora_hal_spi_preset_back_display.cfg1;
            spi->CFG2 = kora_hal_spi_preset_back_display.cfg2;
            spi->CR1 = SPI_CR1_SSI | SPI_CR1_SPE;
            spi->CR1 = SPI_CR1_SSI | SPI_CR1_SPE | SPI_CR1_CSTART;
            kora_hal_gpio_write(handle->cs, false);
            break;
        case KoraHalSpiBusHandleEventDeactivate:
            kora_hal_gpio_write(handle->cs, true);
            spi->CR1 = 0;
            break;
    }
}

}  // namespace

const KoraHalSpiPreset kora_hal_spi_preset_back_display = {
    SPI_CFG1_DSIZE(8 - 1) | SPI_CFG1_MBR(spi::MBR::Div2),
    SPI_CFG2_MASTER(spi::MASTER::Master) | SPI_CFG2_COMM(spi::COMM::Transmitter) | SPI_CFG2_CPOL(spi::CPOL::IdleHigh) |
        SPI_CFG2_CPHA(spi::CPHA::SecondEdge) | SPI_CFG2_SSM,
};

KoraHalSpiBus kora_hal_spi_bus_1 = {SPI1, bus_1_event, nullptr};
KoraHalSpiBusHandle kora_hal_spi_bus_handle_back_display = {
    &kora_hal_spi_bus_1, back_display_event, nullptr, &gpio_back_display_spi_sdin, &gpio_back_display_spi_sclk,
    &gpio_back_display_cs};

void kora_hal_spi_config_init_early(void) {
    kora_hal_spi_bus_1.current_handle = nullptr;
    kora_hal_spi_bus_1.callback(&kora_hal_spi_bus_1, KoraHalSpiBusEventInit);
    kora_hal_spi_bus_handle_back_display.callback(&kora_hal_spi_bus_handle_back_display, KoraHalSpiBusHandleEventInit);
}

void kora_hal_spi_config_init(void) {}
