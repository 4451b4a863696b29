// SPI buses shared by drivers, in the same pattern as I2C: a handle takes the bus whole
// (acquire ... release) under the bus's mutex; chip select is driven by the handle.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kora_hal/kora_hal_gpio.h"
#include "stm32u5/stm32u5xx.h"

typedef struct KoraHalSpiBus KoraHalSpiBus;
typedef struct KoraHalSpiBusHandle KoraHalSpiBusHandle;

typedef enum : uint8_t {
    KoraHalSpiBusEventInit = 0,
    KoraHalSpiBusEventDeinit = 1,
    KoraHalSpiBusEventLock = 2,
    KoraHalSpiBusEventUnlock = 3,
    KoraHalSpiBusEventActivate = 4,
    KoraHalSpiBusEventDeactivate = 5,
} KoraHalSpiBusEvent;

typedef enum : uint8_t {
    KoraHalSpiBusHandleEventInit = 0,
    KoraHalSpiBusHandleEventDeinit = 1,
    KoraHalSpiBusHandleEventActivate = 2,
    KoraHalSpiBusHandleEventDeactivate = 3,
} KoraHalSpiBusHandleEvent;

typedef void (*KoraHalSpiBusEventCallback)(KoraHalSpiBus* bus, KoraHalSpiBusEvent event);
typedef void (*KoraHalSpiBusHandleEventCallback)(KoraHalSpiBusHandle* handle, KoraHalSpiBusHandleEvent event);

struct KoraHalSpiBus {
    SPI_TypeDef* spi;
    KoraHalSpiBusEventCallback callback;
    KoraHalSpiBusHandle* current_handle;
};

struct KoraHalSpiBusHandle {
    KoraHalSpiBus* bus;
    KoraHalSpiBusHandleEventCallback callback;
    const GpioPin* miso;  // null: not connected
    const GpioPin* mosi;
    const GpioPin* sck;
    const GpioPin* cs;
};

// A controller setting: the configuration registers a handle applies when it takes the bus.
typedef struct {
    uint32_t cfg1;  // frame size, baud-rate prescaler, CRC
    uint32_t cfg2;  // master, direction, clock polarity and phase, bit order, slave select
} KoraHalSpiPreset;

void kora_hal_spi_acquire(KoraHalSpiBusHandle* handle);
// Only the current handle may release.
void kora_hal_spi_release(KoraHalSpiBusHandle* handle);
// The handle must be current, the buffer non-null and the size non-zero. Waits for the end of
// the transfer without a limit: `timeout` is not consulted.
void kora_hal_spi_bus_tx(KoraHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout);
void kora_hal_spi_bus_rx(KoraHalSpiBusHandle* handle, uint8_t* buffer, size_t size, uint32_t timeout);
void kora_hal_spi_bus_trx(KoraHalSpiBusHandle* handle, const uint8_t* tx_buffer, uint8_t* rx_buffer, size_t size,
                          uint32_t timeout);

// ---- the board's bus (kora_hal_spi_config) ----
extern KoraHalSpiBus kora_hal_spi_bus_1;                          // SPI1
extern KoraHalSpiBusHandle kora_hal_spi_bus_handle_back_display;  // the back display
// Master, transmit only, 8-bit frames, mode 3, software slave select, prescaler 2, MSB first.
extern const KoraHalSpiPreset kora_hal_spi_preset_back_display;
// The bus's mutex; chip select a push-pull output with pull-up, data and clock on function 5.
void kora_hal_spi_config_init_early(void);
void kora_hal_spi_config_init(void);
