#include "kora_hal/kora_hal_display.h"

#include <gtest/gtest.h>

#include "kora/core/kernel.h"
#include "testing/runtime.h"

namespace {

TEST(DisplayPower, TheLineIsAnOutputThatHearsItsOwnEdges) {
    sim::testing::Runtime rt;
    static int calls[4];
    static bool levels[2];
    static int edges;
    edges = 0;
    const sim::RunResult r = rt.run([] {
        kora_hal_display_power_pin_init();
        kora_hal_display_power_enable();
        kora_hal_display_power_pin_attach_callback([](void*) { ++edges; }, nullptr);
        levels[0] = kora_hal_display_power_pin_read();
        calls[0] = edges;
        kora_hal_display_power_disable();
        kora_delay_ms(1);
        levels[1] = kora_hal_display_power_pin_read();
        calls[1] = edges;
        // Masked: the power reset's own toggling is not heard at once; the line's pending flag
        // keeps the edge, which arrives when the interrupt is unmasked.
        kora_hal_display_power_pin_interrupt_disable();
        kora_hal_display_power_enable();
        kora_delay_ms(1);
        calls[2] = edges;
        kora_hal_display_power_pin_interrupt_enable();
        kora_hal_display_power_disable();
        kora_delay_ms(1);
        calls[3] = edges;
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_TRUE(levels[0]);
    EXPECT_FALSE(levels[1]);
    EXPECT_EQ(calls[0], 0);
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(calls[2], 1);
    EXPECT_EQ(calls[3], 3);  // the rising edge kept while masked, then the falling one
    EXPECT_EQ(rt.simulation.gpio.mode('B', 12), sim::GpioModel::Mode::Output);
    EXPECT_FALSE(rt.simulation.gpio.level('B', 12));
}

}  // namespace
