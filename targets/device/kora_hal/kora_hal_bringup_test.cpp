// The image's bring-up as a whole, and the smaller services it starts: the back display's SPI
// bus, the audio block with its amplifier, USB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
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
    // USB pins on their alternate function.
    EXPECT_TRUE(s.gpio.routed_to('A', 11, 10));
    EXPECT_TRUE(s.gpio.routed_to('A', 12, 10));
    // The random generator was asked for the C library's seed.
    EXPECT_GE(s.rng.values_read(), 1u);
}

TEST(Bringup, AudioBlockIsSetUpFor44k1AndTheAmplifierStaysOff) {
    Runtime rt;
    const auto r = rt.run([] { kora_hal_sai_init(); });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_NE(rt.log().find("[I][KoraHalSAI] \033[0mmckdiv: 2, real_freq: 44117\r\n"), std::string::npos) << rt.log();
    EXPECT_NE(rt.log().find("[I][KoraHalSAI] \033[0merror: 0.04%\r\n"), std::string::npos) << rt.log();
    EXPECT_EQ((rt.simulation.sai1.word(0x04) >> SAI_xCR1_MCKDIV_Pos) & 0x3Fu, 2u);
    EXPECT_EQ(rt.simulation.gpio.mode('C', 7), sim::GpioModel::Mode::Output);
    EXPECT_FALSE(rt.simulation.gpio.level('C', 7));
    EXPECT_TRUE(rt.simulation.gpio.routed_to('A', 8, 13));
    // Its DMA channel is held (the highest free one) with the audio block's request line.
    EXPECT_EQ(rt.simulation.gpdma1.channel_request(11), 41u);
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

}  // namespace
