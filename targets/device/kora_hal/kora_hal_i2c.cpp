#include "kora_hal/kora_hal_i2c.h"

#include "kora/core/check.h"
#include "kora_hal/kora_hal_cortex.h"

namespace {

constexpr size_t kChunk = 255;  // NBYTES holds at most this many

KoraHalI2cBus* bus_of(KoraHalI2cBusHandle* handle) {
    kora_check(handle != nullptr && handle->bus != nullptr);
    kora_check(handle->bus->current_handle == handle);
    return handle->bus;
}

KoraHalCortexTimer timer_for(uint32_t timeout_ms) {
    kora_check(timeout_ms != 0);
    return kora_hal_cortex_timer_get(timeout_ms * 1000u);
}

enum class Wait { Ok, Stopped, Timeout };

// Waits for `flag`; a stop the controller made on its own (NACK) ends the transfer early.
Wait wait_for(I2C_TypeDef* i2c, uint32_t flag, KoraHalCortexTimer timer) {
    for (;;) {
        const uint32_t isr = i2c->ISR;
        if (isr & flag) return Wait::Ok;
        if (isr & (I2C_ISR_STOPF | I2C_ISR_NACKF)) return Wait::Stopped;
        if (kora_hal_cortex_timer_is_expired(timer)) return Wait::Timeout;
        kora_hal_cortex_timer_spin(timer);
    }
}

uint32_t address_bits(uint16_t address, KoraHalI2cAddressWidth width) {
    using stm32u5::i2c::ADDMODE;
    return width == KoraHalI2cAddressWidth10 ? I2C_CR2_SADD(address) | I2C_CR2_ADD10(ADDMODE::Bit10)
                                             : I2C_CR2_SADD(address & 0xFEu) | I2C_CR2_ADD10(ADDMODE::Bit7);
}

// Programs the next chunk: its size, whether more follow (or the transfer pauses), the start.
void program_chunk(I2C_TypeDef* i2c, uint32_t base, size_t left, bool start, KoraHalI2cEnd end) {
    const size_t n = left > kChunk ? kChunk : left;
    using stm32u5::i2c::RELOAD;
    uint32_t cr2 = base | I2C_CR2_NBYTES(uint32_t(n));
    cr2 |= I2C_CR2_RELOAD(left > kChunk || end == KoraHalI2cEndPause ? RELOAD::NotCompleted : RELOAD::Completed);
    if (start) cr2 |= I2C_CR2_START;
    i2c->CR2 = cr2;
}

bool transfer(KoraHalI2cBusHandle* handle, uint16_t address, KoraHalI2cAddressWidth width, uint8_t* rx,
              const uint8_t* tx, size_t size, KoraHalI2cBegin begin, KoraHalI2cEnd end, uint32_t timeout) {
    I2C_TypeDef* i2c = bus_of(handle)->i2c;
    kora_check(begin <= KoraHalI2cBeginResume && end <= KoraHalI2cEndPause && width <= KoraHalI2cAddressWidth10);
    kora_check(size == 0 || rx != nullptr || tx != nullptr);
    const KoraHalCortexTimer timer = timer_for(timeout);
    const uint32_t base = address_bits(address, width) | I2C_CR2_DIR(rx != nullptr ? stm32u5::i2c::DIR::Read : stm32u5::i2c::DIR::Write);
    bool ok = true;
    size_t done = 0;
    program_chunk(i2c, base, size, begin != KoraHalI2cBeginResume, end);
    while (ok && done < size) {
        const size_t chunk_end = done + (size - done > kChunk ? kChunk : size - done);
        for (; ok && done < chunk_end; ++done) {
            ok = wait_for(i2c, rx != nullptr ? I2C_ISR_RXNE : I2C_ISR_TXIS, timer) == Wait::Ok;
            if (!ok) break;
            if (rx != nullptr) {
                rx[done] = uint8_t(i2c->RXDR);
            } else {
                i2c->TXDR = tx[done];
            }
        }
        if (ok && done < size) {
            ok = wait_for(i2c, I2C_ISR_TCR, timer) == Wait::Ok;
            if (ok) program_chunk(i2c, base, size - done, false, end);
        }
    }
    if (ok) {
        switch (end) {
            case KoraHalI2cEndStop:
                ok = wait_for(i2c, I2C_ISR_TC, timer) == Wait::Ok;
                if (ok) i2c->CR2 = i2c->CR2 | I2C_CR2_STOP;
                break;
            case KoraHalI2cEndAwaitRestart: ok = wait_for(i2c, I2C_ISR_TC, timer) == Wait::Ok; break;
            case KoraHalI2cEndPause: ok = wait_for(i2c, I2C_ISR_TCR, timer) == Wait::Ok; break;
        }
    }
    // Whatever happened, the stop that ended the transfer (ours or the controller's) is waited
    // for and cleared, so the next transfer starts clean.
    const bool stopping = end == KoraHalI2cEndStop || (i2c->ISR & (I2C_ISR_NACKF | I2C_ISR_STOPF)) != 0;
    if (!ok && !stopping && (i2c->ISR & I2C_ISR_BUSY)) i2c->CR2 = i2c->CR2 | I2C_CR2_STOP;
    if (stopping || !ok) {
        const KoraHalCortexTimer stop_timer = kora_hal_cortex_timer_get(1000);
        while ((i2c->ISR & I2C_ISR_STOPF) == 0 && (i2c->ISR & I2C_ISR_BUSY) != 0 &&
               !kora_hal_cortex_timer_is_expired(stop_timer)) {
            kora_hal_cortex_timer_spin(stop_timer);
        }
    }
    i2c->ICR = I2C_ICR_STOPCF | I2C_ICR_NACKCF;
    return ok;
}

}  // namespace

void kora_hal_i2c_acquire(KoraHalI2cBusHandle* handle) {
    kora_check(handle != nullptr && handle->bus != nullptr);
    KoraHalI2cBus* bus = handle->bus;
    bus->callback(bus, KoraHalI2cBusEventLock);
    kora_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    bus->callback(bus, KoraHalI2cBusEventActivate);
    handle->callback(handle, KoraHalI2cBusHandleEventActivate);
}

void kora_hal_i2c_release(KoraHalI2cBusHandle* handle) {
    KoraHalI2cBus* bus = bus_of(handle);
    handle->callback(handle, KoraHalI2cBusHandleEventDeactivate);
    bus->callback(bus, KoraHalI2cBusEventDeactivate);
    bus->current_handle = nullptr;
    bus->callback(bus, KoraHalI2cBusEventUnlock);
}

bool kora_hal_i2c_tx_ext(KoraHalI2cBusHandle* handle, uint16_t address, KoraHalI2cAddressWidth width,
                         const uint8_t* data, size_t size, KoraHalI2cBegin begin, KoraHalI2cEnd end, uint32_t timeout) {
    kora_check(data != nullptr || size == 0);
    return transfer(handle, address, width, nullptr, data, size, begin, end, timeout);
}

bool kora_hal_i2c_rx_ext(KoraHalI2cBusHandle* handle, uint16_t address, KoraHalI2cAddressWidth width, uint8_t* data,
                         size_t size, KoraHalI2cBegin begin, KoraHalI2cEnd end, uint32_t timeout) {
    kora_check(data != nullptr && size != 0);
    return transfer(handle, address, width, data, nullptr, size, begin, end, timeout);
}

bool kora_hal_i2c_tx(KoraHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout) {
    return kora_hal_i2c_tx_ext(handle, address, KoraHalI2cAddressWidth7, data, size, KoraHalI2cBeginStart,
                               KoraHalI2cEndStop, timeout);
}

bool kora_hal_i2c_rx(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t* data, size_t size, uint32_t timeout) {
    return kora_hal_i2c_rx_ext(handle, address, KoraHalI2cAddressWidth7, data, size, KoraHalI2cBeginStart,
                               KoraHalI2cEndStop, timeout);
}

bool kora_hal_i2c_trx(KoraHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout) {
    return kora_hal_i2c_tx(handle, address, tx_data, tx_size, timeout) &&
           kora_hal_i2c_rx(handle, address, rx_data, rx_size, timeout);
}

bool kora_hal_i2c_is_device_ready(KoraHalI2cBusHandle* handle, uint8_t address, uint32_t timeout) {
    return transfer(handle, address, KoraHalI2cAddressWidth7, nullptr, nullptr, 0, KoraHalI2cBeginStart,
                    KoraHalI2cEndStop, timeout);
}

bool kora_hal_i2c_read_reg_8(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data,
                             uint32_t timeout) {
    return kora_hal_i2c_read_mem(handle, address, reg, data, 1, timeout);
}

bool kora_hal_i2c_read_reg_16(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t* data,
                              uint32_t timeout) {
    kora_check(data != nullptr);
    uint8_t bytes[2];
    if (!kora_hal_i2c_read_mem(handle, address, reg, bytes, 2, timeout)) return false;
    *data = uint16_t((bytes[0] << 8) | bytes[1]);
    return true;
}

bool kora_hal_i2c_read_mem(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, uint8_t* data, size_t len,
                           uint32_t timeout) {
    return kora_hal_i2c_trx(handle, address, &mem_addr, 1, data, len, timeout);
}

bool kora_hal_i2c_write_reg_8(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t data,
                              uint32_t timeout) {
    const uint8_t bytes[2] = {reg, data};
    return kora_hal_i2c_tx(handle, address, bytes, 2, timeout);
}

bool kora_hal_i2c_write_reg_16(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t data,
                               uint32_t timeout) {
    const uint8_t bytes[3] = {reg, uint8_t(data >> 8), uint8_t(data)};
    return kora_hal_i2c_tx(handle, address, bytes, 3, timeout);
}

bool kora_hal_i2c_write_mem(KoraHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, const uint8_t* data,
                            size_t len, uint32_t timeout) {
    kora_check(data != nullptr || len == 0);
    // The register address and the data in one write, without copying the data.
    return kora_hal_i2c_tx_ext(handle, address, KoraHalI2cAddressWidth7, &mem_addr, 1, KoraHalI2cBeginStart,
                               KoraHalI2cEndPause, timeout) &&
           kora_hal_i2c_tx_ext(handle, address, KoraHalI2cAddressWidth7, data, len, KoraHalI2cBeginResume,
                               KoraHalI2cEndStop, timeout);
}
