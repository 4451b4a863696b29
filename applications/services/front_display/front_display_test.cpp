// The front display service on the simulated board: start-up through OCTOSPI1, the scan timers
// and the chain model; frames pixel-exact at the brightness the settings give; one transfer at
// a time with the newest frame winning.
#include "services/front_display/front_display.h"

#include <gtest/gtest.h>

#include <vector>

#include "kora/core/kernel.h"
#include "kora/core/record.h"
#include "kora/core/thread.h"
#include "services/front_display/front_display_driver.h"
#include "services/power/power.h"
#include "stm32u5/stm32u5xx.h"
#include "testing/card.h"
#include "testing/runtime.h"

using sim::testing::Runtime;
using sim::testing::TempCard;

namespace {

std::vector<uint8_t> pattern(int seed) {
    std::vector<uint8_t> frame(front_display_frame_size);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 13 + size_t(seed) * 71 + i / 216);
    return frame;
}

// The grey levels the chain must show for `frame` at `brightness`: r, g, b per pixel.
std::vector<uint16_t> expected_grey(const std::vector<uint8_t>& frame, uint8_t brightness) {
    uint16_t gamma[256];
    front_display_gamma_lut_generate(gamma, brightness);
    std::vector<uint16_t> grey(front_display_width * front_display_height * 3);
    for (size_t p = 0; p < front_display_width * front_display_height; ++p) {
        grey[p * 3 + 0] = gamma[frame[p * 3 + 2]];
        grey[p * 3 + 1] = gamma[frame[p * 3 + 1]];
        grey[p * 3 + 2] = gamma[frame[p * 3 + 0]];
    }
    return grey;
}

struct Seen {
    bool lighting_before_draw = true, lighting_after = false;
    uint32_t shown_before_draw = 0, shown_after_first = 0, shown_after_burst = 0;
    std::vector<uint16_t> after_first, after_burst;
};

// The power and front display services on their threads, then draws from the Test thread.
sim::RunResult run_service(Runtime& rt, const TempCard& card, Seen* seen) {
    static Seen* out;
    out = seen;
    return rt.run_with_card(card.folder(), [] {
        sim::Board& board = sim::testing::current_runtime().simulation;
        KoraThread* power = kora_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
        kora_thread_start(power);
        KoraThread* thread = kora_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr);
        kora_thread_set_appid(thread, "front_display");
        kora_thread_start(thread);
        auto* display = static_cast<FrontDisplaySrv*>(kora_record_open("front_display"));
        out->lighting_before_draw = board.front_scan.lighting();
        out->shown_before_draw = board.front_chain.frames_shown();
        const std::vector<uint8_t> first = pattern(1);
        front_display_draw(display, first.data());
        kora_delay_ms(10);
        out->shown_after_first = board.front_chain.frames_shown();
        out->after_first = board.front_chain.grey();
        out->lighting_after = board.front_scan.lighting();
        // Three frames at once: one goes out at once, the newest right after it.
        const std::vector<uint8_t> a = pattern(2), b = pattern(3), c = pattern(4);
        front_display_draw(display, a.data());
        front_display_draw(display, b.data());
        front_display_draw(display, c.data());
        kora_delay_ms(20);
        out->shown_after_burst = board.front_chain.frames_shown();
        out->after_burst = board.front_chain.grey();
        kora_record_close("front_display");
    });
}

TEST(FrontDisplay, FramesReachTheMatrixAfterTheStartUpFrames) {
    TempCard card;
    Runtime rt;
    Seen seen;
    run_service(rt, card, &seen);
    const sim::LedChainModel& chain = rt.simulation.front_chain;
    EXPECT_TRUE(chain.errors().empty()) << chain.errors().front();
    EXPECT_TRUE(rt.simulation.front_scan.errors().empty()) << rt.simulation.front_scan.errors().front();
    EXPECT_EQ(chain.vsyncs(), 10u);
    // Ten empty start-up frames, then the (empty) last frame once more: switching PB12 from its
    // pull-up to a driven output and up again leaves an edge pending, the power line reports
    // On, and that transfer, the 11th, turns the scan output on.
    EXPECT_EQ(seen.shown_before_draw, 11u);
    EXPECT_TRUE(seen.lighting_before_draw);
    EXPECT_TRUE(seen.lighting_after);
    EXPECT_EQ(rt.simulation.front_scan.gclk_per_line(), 138u);
    EXPECT_EQ(seen.shown_after_first, 12u);
    EXPECT_EQ(seen.after_first, expected_grey(pattern(1), 25));  // automatic brightness, light level 0
    EXPECT_EQ(seen.shown_after_burst, 14u);
    EXPECT_EQ(seen.after_burst, expected_grey(pattern(4), 25));
    EXPECT_NE(rt.log().find("[I][FrontDisplaySrv] \033[0mFront Display Service started"), std::string::npos);
}

TEST(FrontDisplay, BrightnessFromTheSettingsFileAndNoBatteryNoMatrix) {
    {
        TempCard card;
        card.write(card.ext("apps_data/front_display/config.json"), "{\"brightness\": 40}");
        Runtime rt;
        Seen seen;
        run_service(rt, card, &seen);
        EXPECT_EQ(seen.after_first, expected_grey(pattern(1), 40));
    }
    {
        TempCard card;
        Runtime rt;
        sim::Bq25798Model::Battery none;
        none.present = false;
        rt.simulation.charger.set_battery(none);
        Seen seen;
        run_service(rt, card, &seen);
        EXPECT_FALSE(rt.simulation.front_chain.enabled());
        EXPECT_EQ(rt.simulation.octospi1.bytes_sent(), 0u);
        EXPECT_EQ(seen.shown_after_burst, 0u);
        EXPECT_NE(card.read(card.ext("apps_data/front_display/config.json")).find("\"brightness\":\t255"), std::string::npos);
    }
}

}  // namespace

namespace {

TEST(FrontDisplay, AScanFasterThanItsGreyClockIsReported) {
    sim::Board board;
    auto set = [](sim::TimerModel& timer, uint32_t base, uint32_t offset, uint32_t value) { timer.write(base + offset, 4, value); };
    // TIM8 as the driver sets it: 138 pulses of 22 cycles per trigger from TIM5.
    set(board.tim8, TIM8_BASE, 0x28, 10);
    set(board.tim8, TIM8_BASE, 0x2C, 1);
    set(board.tim8, TIM8_BASE, 0x30, 137);
    set(board.tim8, TIM8_BASE, 0x08, TIM_SMCR_SMS_Trigger | 4u << TIM_SMCR_TS_Pos);
    set(board.tim8, TIM8_BASE, 0x20, TIM_CCER_CC4NE);
    set(board.tim8, TIM8_BASE, 0x44, TIM_BDTR_MOE);
    set(board.tim8, TIM8_BASE, 0x00, TIM_CR1_OPM);
    set(board.tim5, TIM5_BASE, 0x28, 16);
    set(board.tim5, TIM5_BASE, 0x2C, 179);  // 3060 cycles a line: the burst's 3036 fit
    set(board.tim5, TIM5_BASE, 0x00, TIM_CR1_CEN);
    EXPECT_TRUE(board.front_scan.errors().empty());
    set(board.tim5, TIM5_BASE, 0x2C, 99);  // 1700 cycles a line
    ASSERT_EQ(board.front_scan.errors().size(), 1u);
    EXPECT_EQ(board.front_scan.errors()[0], "scan line of 1700 cycles shorter than its GCLK burst of 3036");
}

}  // namespace
