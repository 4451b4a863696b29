#include "services/power/power_battery.h"

#include "toolbox/dsp.h"

namespace {

constexpr int kSteps = 21;  // 0 %, 5 %, ... 100 %
// Battery voltage (mV) at each step: discharging and charging, at 300 mA and at 2500 mA.
constexpr uint16_t vbat_load_low[kSteps] = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
                                            3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200};
constexpr uint16_t vbat_load_high[kSteps] = {2600, 2852, 3003, 3104, 3199, 3282, 3347, 3405, 3459, 3511, 3563,
                                             3614, 3662, 3706, 3749, 3798, 3853, 3899, 3933, 3969, 4200};
constexpr uint16_t vbat_charge_low[kSteps] = {3000, 3335, 3418, 3475, 3513, 3560, 3609, 3657, 3697, 3736, 3777,
                                              3820, 3868, 3911, 3947, 3990, 4043, 4086, 4110, 4146, 4240};
constexpr uint16_t vbat_charge_high[kSteps] = {3000, 3465, 3533, 3578, 3621, 3666, 3714, 3759, 3799, 3845, 3892,
                                               3937, 3980, 4020, 4063, 4116, 4175, 4200, 4300, 4300, 4300};
constexpr float kLowCurrentMa = 300.0f, kHighCurrentMa = 2500.0f;

float get_percent(const uint16_t* table, uint32_t v) {
    if (v <= table[0]) return 0.0f;
    for (int i = 0; i < kSteps - 1; ++i) {
        // Equal neighbours (the top of the charging table) are stepped over: no division by zero.
        if (v < table[i + 1]) return 5.0f * float(i) + 5.0f * float(v - table[i]) / float(table[i + 1] - table[i]);
    }
    return 100.0f;
}

}  // namespace

const char* power_battery_state_name(PowerBatteryState state) {
    switch (state) {
        case PowerBatteryStateNormal: return "Normal";
        case PowerBatteryStateLow: return "Low";
        case PowerBatteryStateCritical: return "Critical";
    }
    return "Unknown";
}

uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging) {
    const bool charge_tables = is_charging && current_ma > 0;
    const float low = get_percent(charge_tables ? vbat_charge_low : vbat_load_low, voltage_mv);
    const float high = get_percent(charge_tables ? vbat_charge_high : vbat_load_high, voltage_mv);
    const float magnitude = current_ma < 0 ? -float(current_ma) : float(current_ma);
    float p = low + (high - low) * (magnitude - kLowCurrentMa) / (kHighCurrentMa - kLowCurrentMa);
    if (p < 0.0f) p = 0.0f;
    if (p > 100.0f) p = 100.0f;
    return uint8_t(p);
}

float power_filter_battery_voltage(float previous_mv, float raw_mv) {
    if (previous_mv < 2500.0f) return raw_mv;
    return dsp_low_pass(raw_mv, previous_mv, 0.9f);
}

PowerBatteryState power_next_battery_state(PowerBatteryState current, uint32_t v, bool charging) {
    if (charging) return PowerBatteryStateNormal;
    switch (current) {
        case PowerBatteryStateNormal:
            if (v < 3100) return PowerBatteryStateCritical;
            if (v < 3300) return PowerBatteryStateLow;
            return current;
        case PowerBatteryStateLow:
            if (v > 3500) return PowerBatteryStateNormal;
            if (v < 3100) return PowerBatteryStateCritical;
            return current;
        case PowerBatteryStateCritical:
            if (v > 3500) return PowerBatteryStateNormal;
            if (v > 3300) return PowerBatteryStateLow;
            return current;
    }
    return current;
}
