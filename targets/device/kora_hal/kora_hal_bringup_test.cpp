// The image's bring-up as a whole, and the smaller services it starts: the back display's SPI
// bus, the audio block with its amplifier, USB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "kora_hal/kora_hal_rtc.h"
#include "kora_hal/kora_hal_sai.h"
#include "kora_hal/kora_hal_spi.h"
#include "models/core_peripherals.h"
#include "stm32u5/stm32u5xx.h"
#include "testing/runtime.h"

using sim::testing::Runtime;

namespace {

TEST(Bringup, TheImageBringsUpEveryBlockAndLogsThroughUsart6) {
    sim::Board s;
    const auto r = s.run(sim::board_boot_image, 5'000 * sim::kCyclesPerMs);
    EXPECT_EQ(r.outcome, sim::Outcome::Settled) << r.message;
    // Clock tree, memory protection and fault exceptions.
    EXPECT_EQ(s.core_hz(), 160'000'000u);
    EXPECT_EQ(s.core().systick_period(), sim::kCyclesPerMs);
    EXPECT_TRUE(s.core().mpu_enabled());
    EXPECT_TRUE(s.core().memmanage_enabled());
    // The log port: USART6 at 230400 baud, 8N1, on PC3.
    EXPECT_NEAR(s.usart6.baud(), 230400.0, 230400 * 0.002);
    EXPECT_TRUE(s.gpio.routed_to('C', 3, 7));
    EXPECT_GT(s.usart6.frames_sent(), 100u);
    EXPECT_NE(s.log_uart.text.find("[I][SvcStartup] \033[0mStarting 6 services\r\n"), std::string::npos) << s.log_uart.text;
    EXPECT_NE(s.log_uart.text.find("[I][Torvane] \033[0mStartup complete\r\n"), std::string::npos);
    // USB pins left to the PHY (its additional function): analog, no alternate function.
    EXPECT_EQ(s.gpio.mode('A', 11), sim::GpioModel::Mode::Analog);
    EXPECT_EQ(s.gpio.mode('A', 12), sim::GpioModel::Mode::Analog);
    // The random generator was asked for the C library's seed.
    EXPECT_GE(s.rng.values_read(), 1u);
}

// After a fresh battery the image waits for the 32.768 kHz crystal before anything else comes
// up, then boots as usual with the real-time clock running from the default date.
TEST(Bringup, AColdBackupDomainBootsOnceTheCrystalRuns) {
    sim::Board s;
    s.cold_backup_domain();
    static uint64_t first_line_at;
    first_line_at = 0;
    s.log_uart.listener = [&s](const char*, size_t) {
        if (first_line_at == 0) first_line_at = s.now();
    };
    const auto r = s.run(sim::board_boot_image, 8'000 * sim::kCyclesPerMs);
    EXPECT_EQ(r.outcome, sim::Outcome::Settled) << r.message;
    EXPECT_NE(s.log_uart.text.find("[I][Torvane] \033[0mStartup complete\r\n"), std::string::npos) << s.log_uart.text;
    EXPECT_GE(first_line_at, sim::RccModel::kLseStartupCycles);
    EXPECT_TRUE(s.rcc.rtc_clocked());
    EXPECT_EQ(s.rtc.backup_register(0), kora_hal_rtc_marker);
    const int64_t since_default = s.rtc.seconds_now() - 1735689600;  // 2025-01-01 00:00:00
    EXPECT_GE(since_default, 0);
    EXPECT_LE(since_default, int64_t(r.device_ms() / 1000) + 1);
}

TEST(Bringup, AudioBlockIsSetUpFor44k1AndTheAmplifierStaysOff) {
    Runtime rt;
    const auto r = rt.run([] {
        kora_hal_sai_init();
        // Started as it is set up, the block's framing must be one the amplifier reads as I2S
        // with the first slot on the left channel (the model refuses anything else).
        SAI1->CH[0].CR1 = SAI1->CH[0].CR1 | SAI_xCR1_SAIEN;
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_NE(rt.log().find("[I][KoraHalSAI] \033[0mmckdiv: 2, real_freq: 44117\r\n"), std::string::npos) << rt.log();
    EXPECT_NE(rt.log().find("[I][KoraHalSAI] \033[0merror: 0.04%\r\n"), std::string::npos) << rt.log();
    EXPECT_EQ((rt.simulation.sai1.word(0x04) >> SAI_xCR1_MCKDIV_Pos) & 0x3Fu, 2u);
    EXPECT_EQ(rt.simulation.gpio.mode('C', 7), sim::GpioModel::Mode::Output);
    EXPECT_FALSE(rt.simulation.gpio.level('C', 7));
    EXPECT_TRUE(rt.simulation.gpio.routed_to('A', 8, 13));
    // Its DMA channel is held (the highest free one) with the audio block's request line.
    EXPECT_EQ(rt.simulation.gpdma1.channel_request(11), 36u);  // SAI1 A
}

TEST(Bringup, BackDisplayBusSendsBytesUnderChipSelect) {
    Runtime rt;
    static std::vector<bool> cs_levels;
    cs_levels.clear();
    const auto r = rt.run([] {
        sim::Board& board = sim::Board::current();
        cs_levels.push_back(board.gpio.level('A', 6));
        kora_hal_spi_acquire(&kora_hal_spi_bus_handle_back_display);
        cs_levels.push_back(board.gpio.level('A', 6));
        static const uint8_t frame[] = {0xAF, 0x81, 0x7F};
        kora_hal_spi_bus_tx(&kora_hal_spi_bus_handle_back_display, frame, sizeof frame, 100);
        kora_hal_spi_release(&kora_hal_spi_bus_handle_back_display);
        cs_levels.push_back(board.gpio.level('A', 6));
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_EQ(rt.simulation.spi1.sent(), (std::vector<uint8_t>{0xAF, 0x81, 0x7F}));
    EXPECT_EQ(cs_levels, (std::vector<bool>{true, false, true}));

    EXPECT_EQ(Runtime::crash_message([] { kora_hal_spi_release(&kora_hal_spi_bus_handle_back_display); }),
              "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] {
                  kora_hal_spi_acquire(&kora_hal_spi_bus_handle_back_display);
                  static const uint8_t b = 0;
                  kora_hal_spi_bus_tx(&kora_hal_spi_bus_handle_back_display, &b, 0, 100);
              }),
              "kora_check failed");
}


// One step of the bring-up as the hardware sees it: the first register write that shows it.
struct Step {
    const char* name;
    uint32_t address;
    std::function<bool(uint32_t value)> shows;
};

bool any_of(uint32_t value, uint32_t bits) { return (value & bits) != 0; }

// The bring-up in the order main and the Init thread take it, each step by the first write that
// only it makes, then the log's start-up lines in their order: a step moved elsewhere in the
// sequence shows up as a different order.
TEST(Bringup, StepsComeInTheirOrder) {
    const std::vector<Step> steps = {
        // main, before the scheduler
        {"cortex: cycle counter", CoreDebug_BASE + offsetof(CoreDebug_Type, DEMCR),
         [](uint32_t v) { return any_of(v, CoreDebug_DEMCR_TRCENA_Msk); }},
        {"clock early: instruction cache", ICACHE_BASE, [](uint32_t v) { return any_of(v, ICACHE_CR_EN); }},
        {"bus early: APB peripherals held in reset", RCC_BASE + offsetof(RCC_TypeDef, APB1RSTR1),
         [](uint32_t v) { return v != 0; }},
        {"dma early: GPDMA1 clock", RCC_BASE + offsetof(RCC_TypeDef, AHB1ENR), [](uint32_t v) { return any_of(v, 1u); }},
        {"resources early: GPIOD clock", RCC_BASE + offsetof(RCC_TypeDef, AHB2ENR1),
         [](uint32_t v) { return any_of(v, 1u << 3); }},
        {"os: tick priority", SCB_BASE + offsetof(SCB_Type, SHPR) + 11, [](uint32_t) { return true; }},
        {"spi config early: back display deselected", GPIOA_BASE + offsetof(GPIO_TypeDef, BSRR),
         [](uint32_t v) { return any_of(v, 1u << 6); }},
        {"rtc early: RTC unlocked", RTC_BASE + offsetof(RTC_TypeDef, WPR), [](uint32_t v) { return v == 0xCA; }},
        {"nvm early: debug kept in low-power modes", DBGMCU_BASE + offsetof(DBGMCU_TypeDef, CR),
         [](uint32_t v) { return any_of(v, DBGMCU_CR_DBG_STOP); }},
        // the Init thread
        {"mpu: on", MPU_BASE + offsetof(MPU_Type, CTRL), [](uint32_t v) { return any_of(v, MPU_CTRL_ENABLE_Msk); }},
        {"clock: PLL1 on", RCC_BASE + offsetof(RCC_TypeDef, CR), [](uint32_t v) { return any_of(v, RCC_CR_PLLON[0].mask()); }},
        {"clock: core on PLL1", RCC_BASE + offsetof(RCC_TypeDef, CFGR1),
         [](uint32_t v) { return RCC_CFGR1_SW.of(v) == stm32u5::rcc::SW::PLL1_R; }},
        {"random: HSI48 on", RCC_BASE + offsetof(RCC_TypeDef, CR), [](uint32_t v) { return any_of(v, RCC_CR_HSI48ON); }},
        {"random: RNG on", RNG_BASE + offsetof(RNG_TypeDef, CR), [](uint32_t v) { return any_of(v, RNG_CR_RNGEN); }},
        {"interrupt: fault exceptions", SCB_BASE + offsetof(SCB_Type, SHCSR),
         [](uint32_t v) { return any_of(v, SCB_SHCSR_MEMFAULTENA_Msk); }},
        {"usb: USB supply valid", PWR_BASE + offsetof(PWR_TypeDef, SVMCR), [](uint32_t v) { return any_of(v, PWR_SVMCR_USV); }},
        {"usb: PHY clock", RCC_BASE + offsetof(RCC_TypeDef, AHB2ENR1),
         [](uint32_t v) { return any_of(v, RCC_AHB2ENR1_USB_OTG_HS_PHYEN); }},
        {"sai: SAI1 block A", SAI1_BASE + offsetof(SAI_TypeDef, CH), [](uint32_t) { return true; }},
        {"log: USART6 on", USART6_BASE + offsetof(USART_TypeDef, CR1), [](uint32_t v) { return any_of(v, USART_CR1_UE); }},
    };
    sim::Board s;
    s.preset_boot_record(0, 1);  // debug flag: the Debug lines of the service start show too
    static std::vector<std::string> seen;
    seen.clear();
    s.set_write_observer([&steps](uint32_t address, uint32_t value) {
        for (const Step& step : steps) {
            if (step.address != address || !step.shows(value)) continue;
            if (std::find(seen.begin(), seen.end(), step.name) == seen.end()) seen.push_back(step.name);
        }
    });
    const auto r = s.run(sim::board_boot_image, 5'000 * sim::kCyclesPerMs);
    s.set_write_observer(nullptr);
    EXPECT_EQ(r.outcome, sim::Outcome::Settled) << r.message;
    std::vector<std::string> expected;
    for (const Step& step : steps) expected.push_back(step.name);
    EXPECT_EQ(seen, expected);

    const std::vector<std::string> lines = {
        "[I][Torvane] \033[0m\r\n\tFirmware version:",
        "[I][Torvane] \033[0mBoot mode 0\r\n",
        "[I][SvcStartup] \033[0mStarting 6 services\r\n",
        "[D][SvcStartup] \033[0mStarting service StorageSrv\r\n",
        "[D][SvcStartup] \033[0mStarting service PowerSrv\r\n",
        "[D][SvcStartup] \033[0mStarting service BackDisplaySrv\r\n",
        "[D][SvcStartup] \033[0mStarting service FrontDisplaySrv\r\n",
        "[D][SvcStartup] \033[0mStarting service Gui\r\n",
        "[D][SvcStartup] \033[0mStarting service UpdaterSvc\r\n",
        "[I][Torvane] \033[0mStartup complete\r\n",
    };
    size_t from = 0;
    for (const std::string& line : lines) {
        const size_t at = s.log_uart.text.find(line, from);
        ASSERT_NE(at, std::string::npos) << "not after the line before: " << line << "\n" << s.log_uart.text;
        from = at + line.size();
    }
}

}  // namespace
