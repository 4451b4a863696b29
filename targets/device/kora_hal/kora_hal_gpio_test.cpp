#include "kora_hal/kora_hal_gpio.h"

#include <gtest/gtest.h>

#include "kora_hal/kora_hal_nvm.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "board/board.h"
#include "kora_hal/kora_hal_bus.h"
#include "testing/runtime.h"

namespace {

TEST(Gpio, ModesLevelsAndTheirTimes) {
    sim::Board s;
    static bool read_back[2];
    const auto r = s.run([] {
        // The power controller's and the ports' clocks, as early start-up leaves them.
        for (KoraHalBus bus : {KoraHalBusPWR, KoraHalBusGPIOA, KoraHalBusGPIOB, KoraHalBusGPIOC}) kora_hal_bus_enable(bus);
        kora_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
        kora_hal_gpio_write(&gpio_917_rst, true);
        read_back[0] = kora_hal_gpio_read(&gpio_917_rst);
        kora_hal_gpio_write(&gpio_917_rst, false);
        kora_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullUp, GpioSpeedLow);
        kora_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedHigh, 4);
        read_back[1] = kora_hal_gpio_read(&gpio_bq25798_irq);
    });
    ASSERT_EQ(r.outcome, sim::Outcome::Returned) << r.message;
    const sim::GpioModel& gpio = s.gpio;
    EXPECT_TRUE(read_back[0]);
    EXPECT_TRUE(read_back[1]);  // the charger's open-drain line idles at its pull-up
    EXPECT_EQ(gpio.mode('A', 4), sim::GpioModel::Mode::Output);
    EXPECT_FALSE(gpio.level('A', 4));
    EXPECT_EQ(gpio.mode('C', 0), sim::GpioModel::Mode::Input);
    EXPECT_EQ(gpio.mode('B', 9), sim::GpioModel::Mode::Alternate);
    // PA4: output (low), high, low — each with the time it happened.
    std::vector<std::string> pa4;
    uint64_t last = 0;
    for (const auto& c : gpio.changes()) {
        if (c.port == 'A' && c.pin == 4) {
            pa4.push_back(std::string(c.mode == sim::GpioModel::Mode::Output ? "out " : "? ") + (c.level ? "1" : "0"));
            EXPECT_GE(c.cycles, last);
            last = c.cycles;
        }
    }
    EXPECT_EQ(pa4, (std::vector<std::string>{"out 0", "out 1", "out 0"}));
    // The pull-up is mirrored for low-power modes; the falling edge is routed to line 0.
    EXPECT_EQ(s.pwr.word(0x50 + 2 * 8) & 1u, 1u);  // PUCRC bit 0
    EXPECT_EQ(s.exti.word(0x60) & 0xFFu, 2u);       // EXTICR1: port C on line 0
    EXPECT_EQ(s.exti.word(0x04) & 1u, 1u);          // falling trigger
    EXPECT_EQ(s.exti.word(0x80) & 1u, 1u);          // interrupt unmasked
}

TEST(Gpio, MisuseCrashes) {
    EXPECT_EQ(sim::testing::Runtime::crash_message([] {
                  kora_hal_gpio_init(&gpio_i2c_sda, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow);
              }),
              "kora_check failed");
    EXPECT_EQ(sim::testing::Runtime::crash_message([] {
                  const GpioPin two_pins = {GPIOA, 0x3};
                  kora_hal_gpio_write(&two_pins, true);
                  kora_hal_gpio_init_simple(&two_pins, GpioModeInput);
              }),
              "kora_check failed");
}

}  // namespace
