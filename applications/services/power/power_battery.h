// The battery arithmetic of the power service: the state-of-charge estimate from the voltage
// and current tables, the filtered battery voltage, and the three-state battery level with its
// hysteresis. Pure functions: the service feeds them its measurements once a second.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef enum : uint8_t {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

// "Normal", "Low", "Critical"; "Unknown" for anything else.
const char* power_battery_state_name(PowerBatteryState state);

// Percent 0-100: the voltage placed in the charge tables (charging with a positive current) or
// the load tables, interpolated linearly in |current| between the 300 mA and 2500 mA tables
// (extrapolated beyond), clamped and truncated.
uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging);

// The filtered battery voltage after a new sample: the raw sample while the previous value is
// below 2500 mV (the first sample), else 0.9 of the previous plus 0.1 of the sample.
float power_filter_battery_voltage(float previous_mv, float raw_mv);

// The battery level after a new voltage: charging forces Normal; down at 3300 (Low) and 3100
// (Critical), back up above 3500 (Normal) and above 3300 (Critical to Low).
PowerBatteryState power_next_battery_state(PowerBatteryState current, uint32_t voltage_mv, bool charging);
