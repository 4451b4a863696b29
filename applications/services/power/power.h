// The power service ("PowerSrv", record "power"): owns the battery charger and the USB Power
// Delivery sink. Once a second it reads the charger, filters the battery voltage, estimates the
// charge and tracks the battery level, publishing changes on its pubsub; it follows the
// charger's interrupt (USB plugged or unplugged), applies the input current of each PD contract
// and serves the requests below through its queue. Other threads reach it through the record.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kora/core/event_flag.h"
#include "kora/core/pubsub.h"
#include "power_battery.h"
#include "power_usb_pd_msg.h"

typedef struct Power Power;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge;             // percent 0-100
    int32_t current_battery;    // mA, positive while charging
    uint32_t current_usb;       // mA
    float voltage_battery;      // mV, filtered
    float voltage_usb;          // mV
    float temperature_charger;  // charger die, degrees C
    float temperature_battery;  // battery thermistor, percent of the charger's reference
    uint32_t charge_ilim_usb;      // mA
    uint32_t charge_ilim_battery;  // mA
    // Periodic updates in a row whose charger reads failed (0 while the charger answers).
    uint32_t charger_read_failures;
    struct {
        uint8_t charger_status[5];  // raw registers 0x1B-0x1F
        uint8_t charger_fault[2];   // raw registers 0x20-0x21
    } debug;
} PowerInfo;

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line;  // 0 none, 1 CC1, 2 CC2
    uint8_t cap_id;   // 1-based capability in use, 0 none
    uint32_t voltage_set;           // mV
    uint32_t current_max;           // mA
    uint32_t passive_mode_current;  // mA
    PowerUsbPdCapabilityEntry cap[power_usb_pd_max_caps];
} PowerPdInfo;

typedef enum : uint8_t {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
} PowerEventType;

// Published by pointer to a copy on the power thread's stack: subscribers copy what they keep.
typedef struct {
    PowerEventType type;
} PowerEvent;

typedef enum : uint8_t {
    PowerRebootHardware = 0,
    PowerRebootNormal = 1,
    PowerRebootNormalU5 = 2,
    PowerRebootNormal917 = 3,
    PowerRebootDfuU5 = 4,
    PowerRebootDfu917 = 5,
} PowerRebootMode;

typedef enum : uint8_t {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
    PowerMessageTypeUsbPdUpdate = 9,
} PowerMessageType;

// A request: after handling, the service sets bit 0x1 of `lock` when there is one.
typedef struct {
    PowerMessageType type;
    KoraApiLock lock;
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage;  // mV
            uint32_t current;  // mA
        } pd_mode;
        PowerInfo* power_info;
        PowerPdInfo* pd_info;
        bool* param_bool;
        int32_t* param_int;
    };
} PowerMessage;

// The service table's entry: runs the service; returns only if its loop is stopped.
int32_t power_srv_app(void* argument);

// Any thread except the power thread: whether a battery is present (waits for the answer).
bool power_is_battery_ready(Power* power);
// Any thread except the power thread: sends the request and waits until it was handled.
void power_send_and_wait(Power* power, PowerMessage* message);
// The USB-PD sink's report of a contract or CC change: never waits; the loop applies the newest
// report (each one holds the whole state).
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma);
// The events the service publishes (PowerEvent).
KoraPubSub* power_get_pubsub(Power* power);
