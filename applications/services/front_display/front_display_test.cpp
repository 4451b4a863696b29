// The front display service on the simulated board: start-up through OCTOSPI1, the scan timers
// and the chain model; frames pixel-exact at the brightness the settings give; one transfer at
// a time with the newest frame winning.
#include "services/front_display/front_display.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kora/core/critical.h"
#include "kora/core/kernel.h"
#include "kora/core/record.h"
#include "kora/core/thread.h"
#include "kora_hal/kora_hal_display.h"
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

// The power and front display services on their threads as the service table starts them;
// `steps` runs on the Test thread with the display's record.
sim::RunResult with_display(Runtime& rt, const TempCard& card, std::function<void(FrontDisplaySrv*)> steps) {
    static std::function<void(FrontDisplaySrv*)>* current;
    current = &steps;
    return rt.run_with_card(card.folder(), [] {
        KoraThread* power = kora_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
        kora_thread_start(power);
        KoraThread* thread = kora_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr);
        kora_thread_set_appid(thread, "front_display");
        kora_thread_start(thread);
        auto* display = static_cast<FrontDisplaySrv*>(kora_record_open("front_display"));
        (*current)(display);
        kora_record_close("front_display");
    });
}

// Draws from the Test thread: one frame, then three at once.
sim::RunResult run_service(Runtime& rt, const TempCard& card, Seen* seen) {
    return with_display(rt, card, [seen](FrontDisplaySrv* display) {
        sim::Board& board = sim::testing::current_runtime().simulation;
        seen->lighting_before_draw = board.front_scan.lighting();
        seen->shown_before_draw = board.front_chain.frames_shown();
        const std::vector<uint8_t> first = pattern(1);
        front_display_draw(display, first.data());
        kora_delay_ms(10);
        seen->shown_after_first = board.front_chain.frames_shown();
        seen->after_first = board.front_chain.grey();
        seen->lighting_after = board.front_scan.lighting();
        // Three frames at once: one goes out at once, the newest right after it.
        const std::vector<uint8_t> a = pattern(2), b = pattern(3), c = pattern(4);
        front_display_draw(display, a.data());
        front_display_draw(display, b.data());
        front_display_draw(display, c.data());
        kora_delay_ms(20);
        seen->shown_after_burst = board.front_chain.frames_shown();
        seen->after_burst = board.front_chain.grey();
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
    // One line code per TIM5 line: 180 counts of 17 cycles.
    const std::vector<uint64_t> departures = rt.simulation.front_scan.code_departures();
    ASSERT_EQ(departures.size(), 24u);
    for (size_t i = 1; i < departures.size(); ++i) EXPECT_EQ(departures[i] - departures[i - 1], 3060u) << i;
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


// The display's power line as the board drives it: low switches the matrix off, high on again.
void power_line(bool on) {
    if (on) {
        kora_hal_display_power_enable();
    } else {
        kora_hal_display_power_disable();
    }
}

// A glitch shorter than the interrupt's latency: up and down again, one interrupt that reads
// the line low.
void power_line_glitch() {
    KoraCriticalSection critical;
    kora_hal_display_power_enable();
    kora_hal_display_power_disable();
}

TEST(FrontDisplay, AnOffWhileTheMatrixIsNotRunningStopsNothing) {
    struct Case {
        const char* what;
        bool battery;
        void (*off)();
    };
    const Case cases[] = {
        {"no battery: the matrix never started", false, [] { power_line(false); }},
        {"a second Off", true,
         [] {
             power_line(false);
             kora_delay_ms(20);
             power_line_glitch();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempCard card;
        Runtime rt;
        sim::Bq25798Model::Battery battery;
        battery.present = c.battery;
        rt.simulation.charger.set_battery(battery);
        static void (*off)();
        off = c.off;
        const sim::RunResult r = with_display(rt, card, [](FrontDisplaySrv* display) {
            off();
            kora_delay_ms(20);
            // The line on again: the matrix starts and shows what was drawn.
            power_line(true);
            kora_delay_ms(300);
            const std::vector<uint8_t> frame = pattern(5);
            front_display_draw(display, frame.data());
            kora_delay_ms(20);
        });
        EXPECT_NE(r.outcome, sim::Outcome::Crash) << r.message << "\n" << rt.crash_report();
        EXPECT_EQ(rt.simulation.front_chain.grey(), expected_grey(pattern(5), 25));
        EXPECT_TRUE(rt.simulation.front_chain.errors().empty()) << rt.simulation.front_chain.errors().front();
    }
}

TEST(FrontDisplay, AnOffDuringATransferAndTheOnThatResendsTheNewestFrame) {
    TempCard card;
    Runtime rt;
    static uint32_t shown_before, shown_while_off, lighting_while_off;
    static std::vector<uint16_t> after_on, after_next;
    with_display(rt, card, [](FrontDisplaySrv* display) {
        sim::Board& board = sim::testing::current_runtime().simulation;
        kora_delay_ms(20);
        shown_before = board.front_chain.frames_shown();
        const std::vector<uint8_t> cut = pattern(6), newest = pattern(7), older = pattern(8);
        // Its transfer is under way when the draw returns; the line goes at once.
        front_display_draw(display, cut.data());
        power_line(false);
        kora_delay_ms(20);
        shown_while_off = board.front_chain.frames_shown();
        lighting_while_off = board.front_scan.lighting();
        // Frames drawn while the matrix is off are kept; the newest goes out once it is on.
        front_display_draw(display, older.data());
        front_display_draw(display, newest.data());
        kora_delay_ms(20);
        power_line(true);
        kora_delay_ms(300);  // the power reset (100 ms), ten empty frames, then the newest
        after_on = board.front_chain.grey();
        // And the matrix goes on taking frames.
        const std::vector<uint8_t> next = pattern(10);
        front_display_draw(display, next.data());
        kora_delay_ms(20);
        after_next = board.front_chain.grey();
    });
    EXPECT_EQ(shown_while_off, shown_before);  // the cut transfer never completed a frame
    EXPECT_FALSE(lighting_while_off);
    EXPECT_EQ(after_on, expected_grey(pattern(7), 25));
    EXPECT_EQ(after_next, expected_grey(pattern(10), 25));
    EXPECT_TRUE(rt.simulation.front_scan.lighting());
    EXPECT_TRUE(rt.simulation.front_chain.errors().empty()) << rt.simulation.front_chain.errors().front();
}

TEST(FrontDisplay, BrightnessAndLightLevelMessagesChangeTheGreyLevels) {
    struct Step {
        const char* what;
        int brightness;  // -1: none sent
        int light;       // -1: none sent
        uint8_t percent;
    };
    static const Step steps[] = {
        {"a fixed 40 %", 40, -1, 40},
        {"the light level leaves a fixed setting alone", -1, 10, 40},
        {"150 acts as 100", 150, -1, 100},
        {"automatic at light level 10", 255, -1, 100},
        {"automatic at light level 4", -1, 4, 37},
        {"light levels above 10 act as 10", -1, 20, 100},
        {"automatic at light level 0", -1, 0, 25},
    };
    TempCard card;
    Runtime rt;
    static std::vector<std::vector<uint16_t>> seen;
    static std::vector<std::string> files;
    seen.clear();
    files.clear();
    static const TempCard* the_card;
    the_card = &card;
    with_display(rt, card, [](FrontDisplaySrv* display) {
        sim::Board& board = sim::testing::current_runtime().simulation;
        const std::vector<uint8_t> frame = pattern(9);
        front_display_draw(display, frame.data());
        for (const Step& step : steps) {
            if (step.brightness >= 0) front_display_set_brightness(display, uint8_t(step.brightness));
            if (step.light >= 0) front_display_set_light_level(display, uint8_t(step.light));
            kora_delay_ms(20);
            seen.push_back(board.front_chain.grey());
            files.push_back(the_card->read(the_card->ext("apps_data/front_display/config.json")));
        }
    });
    ASSERT_EQ(seen.size(), std::size(steps));
    int setting = 255;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].what);
        EXPECT_EQ(seen[i], expected_grey(pattern(9), steps[i].percent));
        if (steps[i].brightness >= 0) setting = steps[i].brightness;
        EXPECT_NE(files[i].find("\"brightness\":\t" + std::to_string(setting)), std::string::npos) << files[i];
    }
}

TEST(FrontDisplay, BrightnessSettingsBeyondAPercent) {
    struct Case {
        const char* file;
        uint8_t percent;
        const char* after;  // what the file holds afterwards
    };
    const Case cases[] = {
        {"{\"brightness\": 100}", 100, "\"brightness\": 100"},
        {"{\"brightness\": 256}", 100, "\"brightness\": 256"},  // not 0 %: a dark matrix
        {"{\"brightness\": 300}", 100, "\"brightness\": 300"},  // not 44 %
        // No brightness at all: automatic, and the file mended.
        {"{\"brightness\": -5}", 25, "\"brightness\":\t255"},
        {"{\"brightness\": \"dim\"}", 25, "\"brightness\":\t255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempCard card;
        card.write(card.ext("apps_data/front_display/config.json"), c.file);
        Runtime rt;
        Seen seen;
        run_service(rt, card, &seen);
        EXPECT_EQ(seen.after_first, expected_grey(pattern(1), c.percent));
        const std::string after = card.read(card.ext("apps_data/front_display/config.json"));
        EXPECT_NE(after.find(c.after), std::string::npos) << after;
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
    set(board.tim8, TIM8_BASE, 0x08, TIM_ADV_SMCR_SMS(stm32u5::timer::SMS::Trigger_Mode) | TIM_ADV_SMCR_TS(stm32u5::timer::TS::ITR4));
    set(board.tim8, TIM8_BASE, 0x20, TIM_ADV_CCER_CCNE[3].mask());
    set(board.tim8, TIM8_BASE, 0x44, TIM_ADV_BDTR_MOE);
    set(board.tim8, TIM8_BASE, 0x00, TIM_ADV_CR1_OPM);
    set(board.tim5, TIM5_BASE, 0x28, 16);
    set(board.tim5, TIM5_BASE, 0x2C, 179);  // 3060 cycles a line: the burst's 3036 fit
    set(board.tim5, TIM5_BASE, 0x00, TIM_CR1_CEN);
    EXPECT_TRUE(board.front_scan.errors().empty());
    set(board.tim5, TIM5_BASE, 0x2C, 99);  // 1700 cycles a line
    ASSERT_EQ(board.front_scan.errors().size(), 1u);
    EXPECT_EQ(board.front_scan.errors()[0], "scan line of 1700 cycles shorter than its GCLK burst of 3036");
}

}  // namespace
