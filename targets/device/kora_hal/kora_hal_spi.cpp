#include "kora_hal/kora_hal_spi.h"

#include "kora/core/check.h"
#include "stm32u5/core_cm33.h"

namespace {

KoraHalSpiBus* current_bus_of(KoraHalSpiBusHandle* handle) {
    kora_check(handle != nullptr && handle->bus != nullptr);
    kora_check(handle->bus->current_handle == handle);
    return handle->bus;
}

// Polls a status flag; the controller always gets there (the clock is ours), so there is no
// limit, only the hint that lets the simulated core move on to the next event.
void wait_flag(SPI_TypeDef* spi, uint32_t flag) {
    while ((spi->SR & flag) == 0) __SPIN_HINT(UINT32_MAX);
}

void end_transfer(SPI_TypeDef* spi) {
    wait_flag(spi, SPI_SR_TXC);
    spi->IFCR = SPI_IFCR_EOTC | SPI_IFCR_TXTFC;
}

// Full duplex, a byte at a time; without data to send the line carries 0xFF.
void exchange(SPI_TypeDef* spi, const uint8_t* tx, uint8_t* rx, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        wait_flag(spi, SPI_SR_TXP);
        spi->TXDR8 = tx != nullptr ? tx[i] : 0xFF;
        wait_flag(spi, SPI_SR_RXP);
        rx[i] = uint8_t(spi->RXDR32);
    }
    end_transfer(spi);
}

}  // namespace

void kora_hal_spi_acquire(KoraHalSpiBusHandle* handle) {
    kora_check(handle != nullptr && handle->bus != nullptr);
    KoraHalSpiBus* bus = handle->bus;
    bus->callback(bus, KoraHalSpiBusEventLock);
    bus->callback(bus, KoraHalSpiBusEventActivate);
    kora_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    handle->callback(handle, KoraHalSpiBusHandleEventActivate);
}

void kora_hal_spi_release(KoraHalSpiBusHandle* handle) {
    KoraHalSpiBus* bus = current_bus_of(handle);
    handle->callback(handle, KoraHalSpiBusHandleEventDeactivate);
    bus->current_handle = nullptr;
    bus->callback(bus, KoraHalSpiBusEventDeactivate);
    bus->callback(bus, KoraHalSpiBusEventUnlock);
}

void kora_hal_spi_bus_tx(KoraHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout) {
    SPI_TypeDef* spi = current_bus_of(handle)->spi;
    kora_check(buffer != nullptr && size != 0);
    (void)timeout;
    for (size_t i = 0; i < size; ++i) {
        wait_flag(spi, SPI_SR_TXP);
        spi->TXDR8 = buffer[i];
    }
    end_transfer(spi);
}

void kora_hal_spi_bus_rx(KoraHalSpiBusHandle* handle, uint8_t* buffer, size_t size, uint32_t timeout) {
    SPI_TypeDef* spi = current_bus_of(handle)->spi;
    kora_check(buffer != nullptr && size != 0);
    (void)timeout;
    exchange(spi, nullptr, buffer, size);
}

void kora_hal_spi_bus_trx(KoraHalSpiBusHandle* handle, const uint8_t* tx_buffer, uint8_t* rx_buffer, size_t size,
                          uint32_t timeout) {
    SPI_TypeDef* spi = current_bus_of(handle)->spi;
    kora_check(tx_buffer != nullptr && rx_buffer != nullptr && size != 0);
    (void)timeout;
    exchange(spi, tx_buffer, rx_buffer, size);
}
