// The charger driver against the BQ25798 model on I2C1.
#include "drivers/bq25798.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/runtime.h"

using sim::testing::Runtime;

namespace {

// Runs `body` with the bus handle held.
sim::RunResult on_bus(Runtime& rt, std::function<void()> body) {
    static std::function<void()>* current;
    current = &body;
    return rt.run([] {
        kora_hal_i2c_acquire(&kora_hal_i2c_handle_1);
        (*current)();
        kora_hal_i2c_release(&kora_hal_i2c_handle_1);
    });
}

KoraHalI2cBusHandle* const bus = &kora_hal_i2c_handle_1;

TEST(Bq25798, InitAcceptsOnlyTheBq25798PartNumber) {
    struct Case {
        uint8_t part;
        bool accepted;
        const char* line;
    };
    for (const Case& c : {Case{0x19, true, "ret: 1 pn: 3 rev: 1"}, Case{0x21, false, "ret: 1 pn: 4 rev: 1"}}) {
        Runtime rt;
        rt.simulation.charger.registers[0x48] = c.part;
        static bool ok;
        on_bus(rt, [] { ok = bq25798_init(bus); });
        EXPECT_EQ(ok, c.accepted) << int(c.part);
        EXPECT_NE(rt.log().find(c.line), std::string::npos) << rt.log();
    }
    Runtime rt;
    rt.simulation.charger.set_answering(false);
    static bool ok;
    on_bus(rt, [] { ok = bq25798_init(bus); });
    EXPECT_FALSE(ok);
    EXPECT_NE(rt.log().find("ret: 0 pn: 0 rev: 0"), std::string::npos) << rt.log();
}

TEST(Bq25798, StartUpConfigurationAndLimitsLandInTheRegisters) {
    Runtime rt;
    sim::Bq25798Model& chip = rt.simulation.charger;
    on_bus(rt, [] {
        bq25798_reset(bus);
        bq25798_set_cfg(bus);
        bq25798_set_charge_current_limit(bus, 1500);
        bq25798_set_charge_voltage_limit(bus, 4200);
        bq25798_set_input_current_limit(bus, 1234);
        bq25798_charge_enable(bus, false);
        bq25798_power_switch(bus, Bq25798PowerOff);
    });
    EXPECT_EQ(chip.registers[0x10] & 0x07, 0);  // watchdog off
    EXPECT_EQ(chip.registers[0x28], 0xFE);
    EXPECT_EQ(chip.registers[0x29], 0xFF);
    EXPECT_EQ(chip.registers[0x2A], 0xFF);
    EXPECT_EQ(chip.registers[0x2B], 0xFF);
    EXPECT_TRUE(chip.adc_enabled());
    EXPECT_EQ(chip.registers[0x12] & 0x10, 0x10);                  // PFM_FWD_DIS
    EXPECT_EQ(chip.registers[0x14] & 0xA2, 0xA0);                  // SFET_PRESENT, EN_IBAT, no EN_EXTILIM
    EXPECT_EQ(chip.registers[0x17], 0x72);
    EXPECT_EQ(chip.registers[0x18], 0x34);
    EXPECT_EQ(chip.charge_current_limit_ma(), 1500u);
    EXPECT_EQ(chip.charge_voltage_limit_mv(), 4200u);
    EXPECT_EQ(chip.input_current_limit_ma(), 1230u);
    // 1234 mA goes out as register 0x06, then 0x00 0x7B.
    std::vector<uint8_t> last_0x06;
    for (const auto& w : chip.writes) {
        if (w.size() > 1 && w[0] == 0x06) last_0x06 = w;
    }
    EXPECT_EQ(last_0x06, (std::vector<uint8_t>{0x06, 0x00, 0x7B}));
    EXPECT_FALSE(chip.charge_enabled());
    EXPECT_EQ(chip.power_switch(), uint8_t(Bq25798PowerOff));
    EXPECT_EQ(chip.registers[0x11] & 0x01, 1);  // SDRV_DLY
    // A register reset brings the defaults back.
    on_bus(rt, [] { bq25798_reset(bus); });
    EXPECT_EQ(chip.input_current_limit_ma(), 3000u);
    EXPECT_TRUE(chip.charge_enabled());
}

TEST(Bq25798, LimitsBeyondTheChargersRangesAreAssertionFailures) {
    EXPECT_EQ(Runtime::crash_message([] { bq25798_set_charge_voltage_limit(bus, 4210); }), "kora_assert failed");
    EXPECT_EQ(Runtime::crash_message([] { bq25798_set_charge_current_limit(bus, 5010); }), "kora_assert failed");
    EXPECT_EQ(Runtime::crash_message([] { bq25798_set_input_current_limit(bus, 3310); }), "kora_assert failed");
    EXPECT_EQ(Runtime::crash_message([] { bq25798_get_charger_status(bus, nullptr); }), "kora_assert failed");
}

TEST(Bq25798, StatusFaultFlagsAndAdcFollowTheBatteryAndTheInput) {
    Runtime rt;
    sim::Bq25798Model& chip = rt.simulation.charger;
    chip.set_battery({true, 3700, 150, 1000, sim::Bq25798Model::Charge::Fast, 500});
    chip.set_die_celsius(25.0f);
    chip.set_fault(1u << 5);  // VBAT_OVP
    static Bq25798ChargerStatus unplugged, plugged;
    static Bq25798ChargerFault fault;
    static Bq25798AdcValues on_battery, charging;
    static uint32_t flags_after_plug, flags_again;
    static bool ok[6];
    on_bus(rt, [] {
        bq25798_set_cfg(bus);
        bq25798_set_charge_current_limit(bus, 800);
        ok[0] = bq25798_get_charger_status(bus, &unplugged);
        ok[1] = bq25798_get_adc_values(bus, &on_battery);
        ok[2] = bq25798_get_charger_fault(bus, &fault);
    });
    chip.set_input({true, 5000, 500, 1});
    on_bus(rt, [] {
        ok[3] = bq25798_get_charger_irq_flags(bus, &flags_after_plug);
        ok[4] = bq25798_get_charger_irq_flags(bus, &flags_again);  // cleared by the first read
        ok[5] = bq25798_get_charger_status(bus, &plugged) && bq25798_get_adc_values(bus, &charging);
    });
    for (bool b : ok) EXPECT_TRUE(b);
    EXPECT_EQ(unplugged.vbus_present, 0);
    EXPECT_EQ(unplugged.vbat_present_stat, 1);
    EXPECT_EQ(unplugged.chg_stat, Bq25798ChargerStatusChargeStatNot);
    EXPECT_EQ(on_battery.bat_v, 3700);
    EXPECT_EQ(on_battery.bat_i, -150);  // discharging
    EXPECT_EQ(on_battery.usb_v, 0);
    EXPECT_FLOAT_EQ(on_battery.temp_charger, 25.0f);
    EXPECT_NEAR(on_battery.temp_bat_pct, 50.0f, 0.1f);
    EXPECT_EQ(fault.vbat_ovp, 1);
    EXPECT_EQ(flags_after_plug, 1u);
    EXPECT_EQ(flags_again, 0u);
    EXPECT_EQ(chip.interrupts_raised(), 1u);  // VBUS present is the one unmasked flag
    EXPECT_EQ(plugged.vbus_present, 1);
    EXPECT_EQ(plugged.power_good, 1);
    EXPECT_EQ(plugged.vbus_stat, Bq25798ChargerStatusVbusStatSdp);
    EXPECT_EQ(plugged.chg_stat, Bq25798ChargerStatusChargeStatFast);
    EXPECT_EQ(charging.bat_i, 800);  // capped by the charge current limit
    EXPECT_EQ(charging.usb_v, 5000);
}

TEST(Bq25798, TheDieTemperatureIsSigned) {
    struct Case {
        float celsius;
    };
    for (const Case& c : {Case{25.0f}, Case{0.0f}, Case{-0.5f}, Case{-10.0f}, Case{-40.0f}, Case{150.0f}}) {
        SCOPED_TRACE(c.celsius);
        Runtime rt;
        rt.simulation.charger.set_die_celsius(c.celsius);
        static Bq25798AdcValues values;
        static bool ok;
        values = {};
        on_bus(rt, [] { ok = bq25798_adc_enable(bus, true) && bq25798_get_adc_values(bus, &values); });
        EXPECT_TRUE(ok);
        EXPECT_FLOAT_EQ(values.temp_charger, c.celsius);
    }
}

TEST(Bq25798, AChargerOffTheBusFailsEveryRead) {
    Runtime rt;
    rt.simulation.charger.set_answering(false);
    static bool ok[3] = {true, true, true};
    static Bq25798AdcValues values{};
    on_bus(rt, [] {
        Bq25798ChargerStatus status;
        Bq25798ChargerFault fault;
        values.bat_v = 1234;
        ok[0] = bq25798_get_charger_status(bus, &status);
        ok[1] = bq25798_get_charger_fault(bus, &fault);
        ok[2] = bq25798_get_adc_values(bus, &values);
    });
    EXPECT_FALSE(ok[0] || ok[1] || ok[2]);
    EXPECT_EQ(values.bat_v, 1234);  // nothing stored
}

}  // namespace
