#include "drivers/bq25798.h"

#include <string.h>

#include "kora/core/check.h"
#include "kora/core/log.h"

namespace {

constexpr const char* kTag = "bq25798";

enum : uint8_t {
    kRegChargeVoltageLimit = 0x01,
    kRegChargeCurrentLimit = 0x03,
    kRegInputCurrentLimit = 0x06,
    kRegTerminationControl = 0x09,
    kRegChargerControl0 = 0x0F,
    kRegChargerControl1 = 0x10,
    kRegChargerControl2 = 0x11,
    kRegChargerControl3 = 0x12,
    kRegChargerControl5 = 0x14,
    kRegNtcControl0 = 0x17,
    kRegNtcControl1 = 0x18,
    kRegChargerStatus0 = 0x1B,
    kRegFaultStatus0 = 0x20,
    kRegChargerFlag0 = 0x22,
    kRegChargerMask0 = 0x28,
    kRegAdcControl = 0x2E,
    kRegIbusAdc = 0x31,
    kRegVbatAdc = 0x3B,
    kRegPartInformation = 0x48,
};

bool read(KoraHalI2cBusHandle* handle, uint8_t reg, void* data, size_t size) {
    return kora_hal_i2c_read_mem(handle, bq25798_address, reg, static_cast<uint8_t*>(data), size, bq25798_timeout_ms);
}

bool write_8(KoraHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    return kora_hal_i2c_write_reg_8(handle, bq25798_address, reg, value, bq25798_timeout_ms);
}

bool write_16(KoraHalI2cBusHandle* handle, uint8_t reg, uint16_t value) {
    return kora_hal_i2c_write_reg_16(handle, bq25798_address, reg, value, bq25798_timeout_ms);
}

template <typename Register>
uint8_t raw(const Register& r) {
    static_assert(sizeof(Register) == 1);
    uint8_t byte;
    memcpy(&byte, &r, 1);
    return byte;
}

template <typename Register>
Register as(uint8_t byte) {
    Register r;
    memcpy(&r, &byte, 1);
    return r;
}

// Read-modify-write of one register through its field type.
template <typename Register, typename Change>
bool modify(KoraHalI2cBusHandle* handle, uint8_t reg, Change change) {
    uint8_t byte = 0;
    if (!read(handle, reg, &byte, 1)) return false;
    Register r = as<Register>(byte);
    change(r);
    return write_8(handle, reg, raw(r));
}

uint16_t be16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }

}  // namespace

bool bq25798_init(KoraHalI2cBusHandle* handle) {
    kora_assert(handle != nullptr);
    uint8_t byte = 0;
    const bool ok = read(handle, kRegPartInformation, &byte, 1);
    const auto part = as<Bq25798Reg48PartInformation>(byte);
    KORA_LOG_I(kTag, "ret: %u pn: %u rev: %u", unsigned(ok), unsigned(part.pn), unsigned(part.dev_rev));
    return ok && part.pn == 3;
}

bool bq25798_reset(KoraHalI2cBusHandle* handle) {
    kora_assert(handle != nullptr);
    Bq25798Reg09TerminationControl r = as<Bq25798Reg09TerminationControl>(0);
    r.reg_rst = 1;
    return write_8(handle, kRegTerminationControl, raw(r));
}

bool bq25798_set_cfg(KoraHalI2cBusHandle* handle) {
    kora_assert(handle != nullptr);
    (void)modify<Bq25798Reg10ChargerControl1>(handle, kRegChargerControl1, [](Bq25798Reg10ChargerControl1& r) {
        r.wd_rst = 1;
        r.watchdog = 0;
    });
    (void)write_8(handle, kRegChargerMask0, 0xFE);  // only VBUS present raises the interrupt
    (void)write_8(handle, kRegChargerMask0 + 1, 0xFF);
    (void)write_8(handle, kRegChargerMask0 + 2, 0xFF);
    (void)write_8(handle, kRegChargerMask0 + 3, 0xFF);
    Bq25798Reg2EADCControl adc = as<Bq25798Reg2EADCControl>(0);
    adc.adc_en = 1;
    (void)write_8(handle, kRegAdcControl, raw(adc));
    (void)write_8(handle, kRegChargerControl2, 0x00);
    (void)modify<Bq25798Reg12ChargerControl3>(handle, kRegChargerControl3, [](Bq25798Reg12ChargerControl3& r) { r.pfm_fwd_dis = 1; });
    (void)modify<Bq25798Reg14ChargerControl5>(handle, kRegChargerControl5, [](Bq25798Reg14ChargerControl5& r) {
        r.en_extilim = 0;
        r.en_ibat = 1;
        r.sfet_present = 1;
    });
    Bq25798Reg17NtcControl0 ntc0 = as<Bq25798Reg17NtcControl0>(0);
    ntc0.jeita_vset = 3;
    ntc0.jeita_iseth = 2;
    ntc0.jeita_isetc = 1;
    (void)write_8(handle, kRegNtcControl0, raw(ntc0));
    Bq25798Reg18NtcControl1 ntc1 = as<Bq25798Reg18NtcControl1>(0);
    ntc1.ts_warm = 3;
    ntc1.bhot = 1;
    (void)write_8(handle, kRegNtcControl1, raw(ntc1));
    (void)bq25798_set_input_current_limit(handle, 500);
    return true;
}

bool bq25798_adc_enable(KoraHalI2cBusHandle* handle, bool enabled) {
    kora_assert(handle != nullptr);
    Bq25798Reg2EADCControl adc = as<Bq25798Reg2EADCControl>(0);
    adc.adc_en = enabled ? 1 : 0;
    return write_8(handle, kRegAdcControl, raw(adc));
}

bool bq25798_get_charger_status(KoraHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    kora_assert(handle != nullptr && status != nullptr);
    return read(handle, kRegChargerStatus0, status, sizeof *status);
}

bool bq25798_get_charger_fault(KoraHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    kora_assert(handle != nullptr && fault != nullptr);
    return read(handle, kRegFaultStatus0, fault, sizeof *fault);
}

bool bq25798_get_charger_irq_flags(KoraHalI2cBusHandle* handle, uint32_t* flags) {
    kora_assert(handle != nullptr && flags != nullptr);
    uint8_t bytes[4] = {};
    const bool ok = read(handle, kRegChargerFlag0, bytes, sizeof bytes);
    *flags = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return ok;
}

bool bq25798_get_adc_values(KoraHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    kora_assert(handle != nullptr && values != nullptr);
    uint8_t currents[6];
    if (!read(handle, kRegIbusAdc, currents, sizeof currents)) return false;
    values->usb_i = be16(currents);
    values->bat_i = int16_t(be16(currents + 2));
    values->usb_v = be16(currents + 4);
    uint8_t voltages[8];
    if (!read(handle, kRegVbatAdc, voltages, sizeof voltages)) return false;
    values->bat_v = be16(voltages);
    values->sys_v = be16(voltages + 2);
    values->temp_bat_pct = float(be16(voltages + 4)) * 0.0976563f;
    values->temp_charger = float(int16_t(be16(voltages + 6))) * 0.5f;  // two's complement: below 0 C too
    return true;
}

bool bq25798_set_input_current_limit(KoraHalI2cBusHandle* handle, uint32_t milliamps) {
    kora_assert(handle != nullptr && milliamps <= 3300);
    (void)write_16(handle, kRegInputCurrentLimit, uint16_t(milliamps / 10));
    return true;
}

bool bq25798_set_charge_current_limit(KoraHalI2cBusHandle* handle, uint32_t milliamps) {
    kora_assert(handle != nullptr && milliamps <= 5000);
    return write_16(handle, kRegChargeCurrentLimit, uint16_t((milliamps / 10) & 0x1FF));
}

bool bq25798_set_charge_voltage_limit(KoraHalI2cBusHandle* handle, uint32_t millivolts) {
    kora_assert(handle != nullptr && millivolts <= 4200);
    return write_16(handle, kRegChargeVoltageLimit, uint16_t((millivolts / 10) & 0x7FF));
}

bool bq25798_charge_enable(KoraHalI2cBusHandle* handle, bool enabled) {
    kora_assert(handle != nullptr);
    return modify<Bq25798Reg0FChargerControl0>(handle, kRegChargerControl0,
                                                [enabled](Bq25798Reg0FChargerControl0& r) { r.en_chg = enabled ? 1 : 0; });
}

bool bq25798_power_switch(KoraHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    kora_assert(handle != nullptr && uint8_t(mode) <= 3);
    return modify<Bq25798Reg11ChargerControl2>(handle, kRegChargerControl2, [mode](Bq25798Reg11ChargerControl2& r) {
        r.sdrv_dly = 1;
        r.sdrv_ctrl = uint8_t(mode) & 3;
    });
}
