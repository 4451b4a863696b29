// The power service's battery arithmetic.
#include "services/power/power_battery.h"

#include <gtest/gtest.h>

namespace {

TEST(PowerBattery, ChargeEstimateFromTheTables) {
    struct Case {
        uint32_t mv;
        int32_t ma;
        bool charging;
        uint8_t percent;
    };
    const Case cases[] = {
        {3700, 300, false, 49},    // 45 + 5 * 56 / 63 in the 300 mA load table
        {3700, -300, false, 49},   // the sign of the current does not matter
        {3700, 2500, false, 64},   // 60 + 5 * 38 / 44 in the 2500 mA load table
        {3700, 1400, false, 56},   // halfway between them
        {2600, 300, false, 0},     // at the first entry
        {2000, 300, false, 0},
        {4200, 300, false, 100},   // at the last entry
        {4500, 2500, false, 100},
        {3777, 300, true, 50},     // the charge table
        {3777, 0, true, 55},       // charging without current reads the load tables, extrapolated below 300 mA
        {4250, 2500, true, 87},    // 85 + 5 * 50 / 100 in the 2500 mA charge table
        {4300, 2500, true, 100},   // its flat top is stepped over
        {3000, 5000, false, 14},   // extrapolated beyond 2500 mA
        {4150, 5000, false, 100},  // and clamped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(power_get_battery_charge(c.mv, c.ma, c.charging), c.percent) << c.mv << " mV " << c.ma << " mA " << c.charging;
    }
}

TEST(PowerBattery, FilteredVoltageStartsFromTheFirstSample) {
    EXPECT_FLOAT_EQ(power_filter_battery_voltage(0.0f, 3800.0f), 3800.0f);
    EXPECT_FLOAT_EQ(power_filter_battery_voltage(2499.0f, 3800.0f), 3800.0f);
    EXPECT_FLOAT_EQ(power_filter_battery_voltage(3800.0f, 3700.0f), 3790.0f);
    EXPECT_FLOAT_EQ(power_filter_battery_voltage(3790.0f, 3700.0f), 3781.0f);
}

TEST(PowerBattery, LevelsWithTheirHysteresis) {
    using S = PowerBatteryState;
    struct Case {
        S from;
        uint32_t mv;
        bool charging;
        S to;
    };
    const Case cases[] = {
        {PowerBatteryStateNormal, 3300, false, PowerBatteryStateNormal},
        {PowerBatteryStateNormal, 3290, false, PowerBatteryStateLow},
        {PowerBatteryStateNormal, 3090, false, PowerBatteryStateCritical},
        {PowerBatteryStateLow, 3500, false, PowerBatteryStateLow},
        {PowerBatteryStateLow, 3510, false, PowerBatteryStateNormal},
        {PowerBatteryStateLow, 3099, false, PowerBatteryStateCritical},
        {PowerBatteryStateCritical, 3300, false, PowerBatteryStateCritical},
        {PowerBatteryStateCritical, 3400, false, PowerBatteryStateLow},
        {PowerBatteryStateCritical, 3510, false, PowerBatteryStateNormal},
        {PowerBatteryStateCritical, 2900, true, PowerBatteryStateNormal},  // charging forces Normal
    };
    for (const Case& c : cases) {
        EXPECT_EQ(power_next_battery_state(c.from, c.mv, c.charging), c.to)
            << power_battery_state_name(c.from) << " at " << c.mv << (c.charging ? " charging" : "");
    }
    EXPECT_STREQ(power_battery_state_name(S(7)), "Unknown");
}

}  // namespace
