// I2C buses shared by drivers: a bus is taken whole (acquire ... release) by one handle at a
// time under the bus's mutex; transfers are polled with a cycle-counter time limit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stm32u5/stm32u5xx.h"

typedef struct KoraHalI2cBus KoraHalI2cBus;
typedef struct KoraHalI2cBusHandle KoraHalI2cBusHandle;

typedef enum : uint8_t {
    KoraHalI2cBusEventInit = 0,
    KoraHalI2cBusEventDeinit = 1,
    KoraHalI2cBusEventLock = 2,
    KoraHalI2cBusEventUnlock = 3,
    KoraHalI2cBusEventActivate = 4,
    KoraHalI2cBusEventDeactivate = 5,
} KoraHalI2cBusEvent;

typedef enum : uint8_t {
    KoraHalI2cBusHandleEventActivate = 0,
    KoraHalI2cBusHandleEventDeactivate = 1,
} KoraHalI2cBusHandleEvent;

typedef enum : uint8_t {
    KoraHalI2cBeginStart = 0,    // a start condition
    KoraHalI2cBeginRestart = 1,  // a repeated start after AwaitRestart
    KoraHalI2cBeginResume = 2,   // no condition: continues a paused transfer
} KoraHalI2cBegin;

typedef enum : uint8_t {
    KoraHalI2cEndStop = 0,          // a stop condition
    KoraHalI2cEndAwaitRestart = 1,  // the bus stays held for a repeated start
    KoraHalI2cEndPause = 2,         // the bus stays held mid-transfer for a Resume
} KoraHalI2cEnd;

typedef enum : uint8_t {
    KoraHalI2cAddressWidth7 = 0,
    KoraHalI2cAddressWidth10 = 1,
} KoraHalI2cAddressWidth;

typedef void (*KoraHalI2cBusEventCallback)(KoraHalI2cBus* bus, KoraHalI2cBusEvent event);
typedef void (*KoraHalI2cBusHandleEventCallback)(KoraHalI2cBusHandle* handle, KoraHalI2cBusHandleEvent event);

struct KoraHalI2cBus {
    I2C_TypeDef* i2c;
    KoraHalI2cBusHandle* current_handle;
    KoraHalI2cBusEventCallback callback;
};

struct KoraHalI2cBusHandle {
    KoraHalI2cBus* bus;
    KoraHalI2cBusHandleEventCallback callback;
};

// Addresses are the 8-bit form (the 7-bit address shifted left). Every transfer call needs the
// handle to be the bus's current one (crash otherwise) and a non-zero timeout in ms.

void kora_hal_i2c_acquire(KoraHalI2cBusHandle* handle);
void kora_hal_i2c_release(KoraHalI2cBusHandle* handle);

bool kora_hal_i2c_tx_ext(KoraHalI2cBusHandle* handle, uint16_t address, KoraHalI2cAddressWidth width, const uint8_t* data, size_t size,
                         KoraHalI2cBegin begin, KoraHalI2cEnd end, uint32_t timeout);
bool kora_hal_i2c_rx_ext(KoraHalI2cBusHandle* handle, uint16_t address, KoraHalI2cAddressWidth width, uint8_t* data, size_t size,
                         KoraHalI2cBegin begin, KoraHalI2cEnd end, uint32_t timeout);
bool kora_hal_i2c_tx(KoraHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout);
bool kora_hal_i2c_rx(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t* data, size_t size, uint32_t timeout);
// A write with stop, then a read with stop; each gets the whole timeout.
bool kora_hal_i2c_trx(KoraHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout);

// The device answers its address.
bool kora_hal_i2c_is_device_ready(KoraHalI2cBusHandle* handle, uint8_t address, uint32_t timeout);
// Register helpers: the register address, then the value (16-bit values high byte first).
bool kora_hal_i2c_read_reg_8(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data, uint32_t timeout);
bool kora_hal_i2c_read_reg_16(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t* data,
                              uint32_t timeout);
bool kora_hal_i2c_read_mem(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, uint8_t* data, size_t len,
                           uint32_t timeout);
bool kora_hal_i2c_write_reg_8(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t data, uint32_t timeout);
bool kora_hal_i2c_write_reg_16(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t data,
                               uint32_t timeout);
bool kora_hal_i2c_write_mem(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, const uint8_t* data,
                            size_t len, uint32_t timeout);

// ---- the board's bus (kora_hal_i2c_config) ----
extern KoraHalI2cBus kora_hal_i2c_bus_1;          // I2C1 on PB8 (SCL) / PB9 (SDA)
extern KoraHalI2cBusHandle kora_hal_i2c_handle_1;  // the charger's handle
// The bus's mutex.
void kora_hal_i2c_init_early(void);
void kora_hal_i2c_init(void);
