// BQ25798 buck-boost battery charger: a stateless register-level driver. Every call takes the
// power I2C bus handle, which the caller holds; results are the bus transfers' success.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kora_hal/kora_hal_i2c.h"

// The device's address in the HAL's 8-bit form (7-bit 0x6B).
inline constexpr uint8_t bq25798_address = 0xD6;
inline constexpr uint32_t bq25798_timeout_ms = 50;

typedef enum : uint8_t {
    Bq25798ChargerStatusVbusStatNoInput = 0,
    Bq25798ChargerStatusVbusStatSdp = 1,
    Bq25798ChargerStatusVbusStatCdp = 2,
    Bq25798ChargerStatusVbusStatDcp = 3,
    Bq25798ChargerStatusVbusStatHVDCP = 4,
    Bq25798ChargerStatusVbusStatUnknown = 5,
    Bq25798ChargerStatusVbusStatNonStandard = 6,
    Bq25798ChargerStatusVbusStatOtg = 7,
    Bq25798ChargerStatusVbusStatNotQualified = 8,
    Bq25798ChargerStatusVbusStatVbus = 11,
    Bq25798ChargerStatusVbusStatBackup = 12,
} Bq25798ChargerStatusVbusStat;

typedef enum : uint8_t {
    Bq25798ChargerStatusChargeStatNot = 0,
    Bq25798ChargerStatusChargeStatTrickle = 1,
    Bq25798ChargerStatusChargeStatPre = 2,
    Bq25798ChargerStatusChargeStatFast = 3,
    Bq25798ChargerStatusChargeStatTaper = 4,
    Bq25798ChargerStatusChargeStatTopOff = 6,
    Bq25798ChargerStatusChargeStatTermination = 7,
} Bq25798ChargerStatusChargeStat;

typedef enum : uint8_t {
    Bq25798ChargerStatusIcoDisabled = 0,
    Bq25798ChargerStatusIcoOptimization = 1,
    Bq25798ChargerStatusIcoMaximum = 2,
} Bq25798ChargerStatusIco;

// Registers 0x1B-0x1F as one 40-bit little-endian field (bit n of byte k is bit 8k + n).
typedef struct __attribute__((packed)) {
    uint8_t vbus_present : 1;
    uint8_t ac1_present : 1;
    uint8_t ac2_present : 1;
    uint8_t power_good : 1;
    uint8_t : 1;
    uint8_t wd : 1;
    uint8_t vindpm_votg : 1;
    uint8_t iindpm_iotg : 1;
    uint8_t bc1_2_done_stat : 1;
    uint8_t vbus_stat : 4;  // Bq25798ChargerStatusVbusStat
    uint8_t chg_stat : 3;   // Bq25798ChargerStatusChargeStat
    uint8_t vbat_present_stat : 1;
    uint8_t dpdm_stat : 1;
    uint8_t treg_stat : 1;
    uint8_t : 3;
    uint8_t ico_stat : 2;  // Bq25798ChargerStatusIco
    uint8_t : 1;
    uint8_t prechg_timer_stat : 1;
    uint8_t trichg_timer_stat : 1;
    uint8_t chg_timer_stat : 1;
    uint8_t vsys_stat : 1;
    uint8_t adc_done_stat : 1;
    uint8_t acrb1_stat : 1;
    uint8_t acrb2_stat : 1;
    uint8_t ts_hot_stat : 1;
    uint8_t ts_warm_stat : 1;
    uint8_t ts_cool_stat : 1;
    uint8_t ts_cold_stat : 1;
    uint8_t vbat_otg_low_stat : 1;
    uint8_t : 3;
} Bq25798ChargerStatus;
static_assert(sizeof(Bq25798ChargerStatus) == 5);

// Registers 0x20-0x21.
typedef struct __attribute__((packed)) {
    uint8_t vac1_ovp : 1;
    uint8_t vac2_ovp : 1;
    uint8_t conv_ocp : 1;
    uint8_t ibat_ocp : 1;
    uint8_t ibus_ocp : 1;
    uint8_t vbat_ovp : 1;
    uint8_t vbus_ovp : 1;
    uint8_t ibat_reg : 1;
    uint8_t : 2;
    uint8_t therm_shut : 1;
    uint8_t : 1;
    uint8_t otg_uvp : 1;
    uint8_t otg_ovp : 1;
    uint8_t vsys_ovp : 1;
    uint8_t vsys_short : 1;
} Bq25798ChargerFault;
static_assert(sizeof(Bq25798ChargerFault) == 2);

typedef struct {
    uint16_t bat_v;        // mV
    int16_t bat_i;         // mA, positive while charging
    uint16_t usb_v;        // mV
    uint16_t usb_i;        // mA
    uint16_t sys_v;        // mV
    float temp_bat_pct;    // battery thermistor, percent of the charger's reference
    float temp_charger;    // charger die, degrees C (signed)
} Bq25798AdcValues;

typedef enum : uint8_t {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,
    Bq25798PowerReset = 3,
} Bq25798PowerSwitch;

// The registers the driver writes field by field (datasheet bit names, LSB first).
typedef struct __attribute__((packed)) {
    uint8_t iterm : 5;
    uint8_t : 1;
    uint8_t reg_rst : 1;
    uint8_t stop_wd_chg : 1;
} Bq25798Reg09TerminationControl;
typedef struct __attribute__((packed)) {
    uint8_t : 1;
    uint8_t en_term : 1;
    uint8_t en_hiz : 1;
    uint8_t force_ico : 1;
    uint8_t en_ico : 1;
    uint8_t en_chg : 1;
    uint8_t force_ibatdis : 1;
    uint8_t en_auto_ibatdis : 1;
} Bq25798Reg0FChargerControl0;
typedef struct __attribute__((packed)) {
    uint8_t watchdog : 3;
    uint8_t wd_rst : 1;
    uint8_t vac_ovp : 2;
    uint8_t vbus_backup : 2;
} Bq25798Reg10ChargerControl1;
typedef struct __attribute__((packed)) {
    uint8_t sdrv_dly : 1;
    uint8_t sdrv_ctrl : 2;
    uint8_t hvdcp_en : 1;
    uint8_t en_9v : 1;
    uint8_t en_12v : 1;
    uint8_t auto_indet_en : 1;
    uint8_t force_indet : 1;
} Bq25798Reg11ChargerControl2;
typedef struct __attribute__((packed)) {
    uint8_t wkup_dly : 1;
    uint8_t dis_fwd_ooa : 1;
    uint8_t dis_otg_ooa : 1;
    uint8_t dis_ldo : 1;
    uint8_t pfm_fwd_dis : 1;
    uint8_t pfm_otg_dis : 1;
    uint8_t en_otg : 1;
    uint8_t dis_acdrv : 1;
} Bq25798Reg12ChargerControl3;
typedef struct __attribute__((packed)) {
    uint8_t en_batoc : 1;
    uint8_t en_extilim : 1;
    uint8_t en_ilim : 1;
    uint8_t ibat_reg : 2;
    uint8_t en_ibat : 1;
    uint8_t : 1;
    uint8_t sfet_present : 1;
} Bq25798Reg14ChargerControl5;
typedef struct __attribute__((packed)) {
    uint8_t : 1;
    uint8_t jeita_isetc : 2;
    uint8_t jeita_iseth : 2;
    uint8_t jeita_vset : 3;
} Bq25798Reg17NtcControl0;
typedef struct __attribute__((packed)) {
    uint8_t ts_ignore : 1;
    uint8_t bcold : 1;
    uint8_t bhot : 2;
    uint8_t ts_warm : 2;
    uint8_t ts_cool : 2;
} Bq25798Reg18NtcControl1;
typedef struct __attribute__((packed)) {
    uint8_t : 2;
    uint8_t adc_avg_init : 1;
    uint8_t adc_avg : 1;
    uint8_t adc_sample : 2;
    uint8_t adc_rate : 1;
    uint8_t adc_en : 1;
} Bq25798Reg2EADCControl;
typedef struct __attribute__((packed)) {
    uint8_t dev_rev : 3;
    uint8_t pn : 3;
    uint8_t : 2;
} Bq25798Reg48PartInformation;

// Reads the part information; true when it was read and the part number is the BQ25798's (3).
bool bq25798_init(KoraHalI2cBusHandle* handle);
// Register reset to the power-on defaults.
bool bq25798_reset(KoraHalI2cBusHandle* handle);
// The start-up configuration: watchdog off, only the VBUS-present interrupt, ADC on, ship FET
// control cleared, PFM off in forward mode, battery current sensing, JEITA and NTC settings, an
// input current limit of 500 mA. Transfer results are not checked; returns true.
bool bq25798_set_cfg(KoraHalI2cBusHandle* handle);
bool bq25798_adc_enable(KoraHalI2cBusHandle* handle, bool enabled);
bool bq25798_get_charger_status(KoraHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(KoraHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
// Flag registers 0x22-0x25 as one word, 0x22 in bits 0-7.
bool bq25798_get_charger_irq_flags(KoraHalI2cBusHandle* handle, uint32_t* flags);
// Two reads: 0x31-0x36 (USB current, battery current, USB voltage), stored when it succeeds,
// else false with nothing stored; then 0x3B-0x42 (battery and system voltage, thermistor, die
// temperature), stored only when it succeeds. The second read's result.
bool bq25798_get_adc_values(KoraHalI2cBusHandle* handle, Bq25798AdcValues* values);
// Limits: input current up to 3300 mA (always true), charge current up to 5000 mA, charge
// voltage up to 4200 mV; beyond them an assertion failure.
bool bq25798_set_input_current_limit(KoraHalI2cBusHandle* handle, uint32_t milliamps);
bool bq25798_set_charge_current_limit(KoraHalI2cBusHandle* handle, uint32_t milliamps);
bool bq25798_set_charge_voltage_limit(KoraHalI2cBusHandle* handle, uint32_t millivolts);
bool bq25798_charge_enable(KoraHalI2cBusHandle* handle, bool enabled);
bool bq25798_power_switch(KoraHalI2cBusHandle* handle, Bq25798PowerSwitch mode);
