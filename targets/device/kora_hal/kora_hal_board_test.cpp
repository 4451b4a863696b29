// The board layer's shared resources: interrupt claims, pin lines, peripheral clocks, DMA
// channels, cycle-counter timers, the clock tree, memory protection and random numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kora/core/check.h"
#include "kora/core/kernel.h"
#include "kora/core/thread.h"
#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_clock.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_dma.h"
#include "kora_hal/kora_hal_interrupt.h"
#include "kora_hal/kora_hal_mpu.h"
#include "kora_hal/kora_hal_random.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "stm32u5/stm32u5xx.h"
#include "models/core_peripherals.h"
#include "testing/runtime.h"

using sim::testing::Runtime;

namespace {

std::vector<std::string> g_calls;

void note_isr(void* context) { g_calls.push_back(static_cast<const char*>(context)); }

// ---- interrupts --------------------------------------------------------------------------

TEST(Interrupt, ClaimRunsTheIsrAndASecondClaimCrashesUntilReleased) {
    g_calls.clear();
    Runtime rt;
    const auto r = rt.run([] {
        static char first[] = "first", second[] = "second";
        kora_hal_interrupt_set_isr(KoraHalInterruptIdUsart2, note_isr, first);
        NVIC_SetPendingIRQ(USART2_IRQn);
        kora_hal_interrupt_set_isr(KoraHalInterruptIdUsart2, nullptr, nullptr);
        NVIC_SetPendingIRQ(USART2_IRQn);  // disabled: stays pending, never taken
        kora_hal_interrupt_set_isr(KoraHalInterruptIdUsart2, note_isr, second);  // clears the stale pending bit
        EXPECT_FALSE(NVIC_GetPendingIRQ(USART2_IRQn));
        NVIC_SetPendingIRQ(USART2_IRQn);
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "second"}));

    EXPECT_EQ(Runtime::crash_message([] {
                  kora_hal_interrupt_set_isr(KoraHalInterruptIdSdMmc1, note_isr, nullptr);
                  kora_hal_interrupt_set_isr(KoraHalInterruptIdSdMmc1, note_isr, nullptr);
              }),
              "kora_check failed");
}

TEST(Interrupt, MisuseCrashes) {
    struct Case {
        const char* what;
        void (*body)();
        const char* message;
    };
    const Case cases[] = {
        {"id 39", [] { kora_hal_interrupt_set_isr(KoraHalInterruptIdMax, note_isr, nullptr); }, "kora_check failed"},
        {"priority 4",
         [] { kora_hal_interrupt_set_isr_ex(KoraHalInterruptIdRcc, KoraHalInterruptPriority(4), note_isr, nullptr); },
         "kora_check failed"},
        {"priority -4",
         [] { kora_hal_interrupt_set_isr_ex(KoraHalInterruptIdRcc, KoraHalInterruptPriority(-4), note_isr, nullptr); },
         "kora_check failed"},
        {"unclaimed interrupt fires", [] { NVIC_EnableIRQ(SAI1_IRQn), NVIC_SetPendingIRQ(SAI1_IRQn); },
         "Unhandled interrupt"},
    };
    for (const Case& c : cases) EXPECT_EQ(Runtime::crash_message(c.body), c.message) << c.what;
}

TEST(Interrupt, PrioritiesBecomeHardwareLevelsTenMinusPriority) {
    static uint32_t before_kernel, normal, highest, lowest;
    Runtime rt;
    rt.before_boot = [] {
        // Before the scheduler starts a plain claim is above the kernel (KamiSama, level 4).
        kora_hal_interrupt_set_isr(KoraHalInterruptIdUsart6, note_isr, nullptr);
        before_kernel = NVIC_GetPriority(USART6_IRQn);
        kora_hal_interrupt_set_isr(KoraHalInterruptIdUsart6, nullptr, nullptr);
    };
    const auto r = rt.run([] {
        kora_hal_interrupt_set_isr(KoraHalInterruptIdUsart6, note_isr, nullptr);
        normal = NVIC_GetPriority(USART6_IRQn);
        kora_hal_interrupt_set_isr_ex(KoraHalInterruptIdUsart1, KoraHalInterruptPriorityHighest, note_isr, nullptr);
        highest = NVIC_GetPriority(USART1_IRQn);
        kora_hal_interrupt_set_isr_ex(KoraHalInterruptIdUSBHS, KoraHalInterruptPriorityLowest, note_isr, nullptr);
        lowest = NVIC_GetPriority(OTG_HS_IRQn);
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_EQ(before_kernel, 4u);
    EXPECT_EQ(normal, 10u);
    EXPECT_EQ(highest, 7u);
    EXPECT_EQ(lowest, 13u);
}

TEST(Interrupt, NamesForCrashReports) {
    EXPECT_STREQ(kora_hal_interrupt_get_name(3), "HardFault");
    EXPECT_STREQ(kora_hal_interrupt_get_name(15), "SysTick");
    EXPECT_STREQ(kora_hal_interrupt_get_name(16 + USART6_IRQn), "USART6");
    EXPECT_STREQ(kora_hal_interrupt_get_name(16 + GPDMA1_IRQn(11)), "GPDMA1_Channel11");
    EXPECT_STREQ(kora_hal_interrupt_get_name(16 + SDMMC1_IRQn), "SDMMC1");
    EXPECT_EQ(kora_hal_interrupt_get_name(7), nullptr);
    EXPECT_EQ(kora_hal_interrupt_get_name(16 + STM32U5_IRQ_COUNT), nullptr);
    // Every claimable id is bound to the interrupt of its name (the GPU2D pair to none).
    for (unsigned id = 0; id < KoraHalInterruptIdMax; ++id) {
        const int32_t irq = kora_hal_interrupt_get_irq(KoraHalInterruptId(id));
        if (id == KoraHalInterruptIdGPU2D || id == KoraHalInterruptIdGPU2DError) {
            EXPECT_EQ(irq, -1);
        } else {
            ASSERT_GE(irq, 0) << id;
            EXPECT_NE(kora_hal_interrupt_get_name(uint32_t(16 + irq)), nullptr) << id;
        }
    }
    EXPECT_STREQ(kora_hal_interrupt_get_name(16 + uint32_t(kora_hal_interrupt_get_irq(KoraHalInterruptIdUSBHS))),
                 "OTG_HS");
}

// ---- pin lines ---------------------------------------------------------------------------

TEST(PinLines, BothEdgesGiveOneCallEachAndMaskedLinesStaySilent) {
    g_calls.clear();
    Runtime rt;
    static sim::Board* board;
    board = &rt.simulation;
    const auto r = rt.run([] {
        static char edge[] = "edge";
        kora_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
        kora_hal_gpio_add_int_callback(&gpio_bq25798_irq, note_isr, edge);
        // The charger's line idles high (open drain, pulled up).
        board->gpio.set_input('C', 0, false);  // falling
        board->gpio.set_input('C', 0, true);   // rising
        kora_hal_gpio_disable_int_callback(&gpio_bq25798_irq);
        board->gpio.set_input('C', 0, false);  // masked: no call
        kora_hal_gpio_remove_int_callback(&gpio_bq25798_irq);
        board->gpio.set_input('C', 0, true);
        // Line 0 belongs to port C: a pin of port A on it gives no call.
        kora_hal_gpio_add_int_callback(&gpio_bq25798_irq, note_isr, edge);
        board->gpio.set_input('A', 0, true);
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_EQ(g_calls, (std::vector<std::string>{"edge", "edge"}));
}

TEST(PinLines, PinsSharingALineCannotBothHaveACallback) {
    EXPECT_EQ(Runtime::crash_message([] {
                  const GpioPin pb3 = gpio_usart1_rts;  // PB3 shares line 3 with PA3
                  kora_hal_gpio_add_int_callback(&gpio_usart2_rx, note_isr, nullptr);
                  kora_hal_gpio_add_int_callback(&pb3, note_isr, nullptr);
              }),
              "kora_check failed");
}

// ---- peripheral clocks -------------------------------------------------------------------

TEST(Bus, EachApbPeripheralHasOneOwner) {
    Runtime rt;
    static bool enabled_after[3];
    const auto r = rt.run([] {
        enabled_after[0] = kora_hal_bus_is_enabled(KoraHalBusUSART3);
        kora_hal_bus_enable(KoraHalBusUSART3);
        enabled_after[1] = kora_hal_bus_is_enabled(KoraHalBusUSART3);
        kora_hal_bus_disable(KoraHalBusUSART3);
        kora_hal_bus_enable(KoraHalBusUSART3);  // released by its owner: the next one may take it
        enabled_after[2] = kora_hal_bus_is_enabled(KoraHalBusUSART3);
        // AHB clocks are not owned: a second enable is harmless.
        kora_hal_bus_enable(KoraHalBusGPIOE);
        kora_hal_bus_enable(KoraHalBusGPIOE);
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_FALSE(enabled_after[0]);  // early bring-up holds APB peripherals in reset, clock off
    EXPECT_TRUE(enabled_after[1]);
    EXPECT_TRUE(enabled_after[2]);
    EXPECT_TRUE(rt.simulation.rcc.clocked(0x9C, 18));  // APB1ENR1 USART3EN, out of reset

    EXPECT_EQ(Runtime::crash_message([] {
                  kora_hal_bus_enable(KoraHalBusI2C1);
                  kora_hal_bus_enable(KoraHalBusI2C1);
              }),
              "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] { kora_hal_bus_enable(KoraHalBus(100)); }), "kora_check failed");
}

// ---- DMA channels ------------------------------------------------------------------------

TEST(Dma, ChannelsComeFromElevenDownAndTwelveToFifteenAreKeptBack) {
    Runtime rt;
    static std::vector<uint32_t> order;
    static bool thirteenth;
    static uint32_t again;
    static KoraHalInterruptId id_of_5;
    order.clear();
    const auto r = rt.run([] {
        uint32_t channel = 99;
        for (int i = 0; i < 12; ++i) {
            EXPECT_TRUE(kora_hal_dma_allocate_gpdma_channel(&channel));
            order.push_back(channel);
        }
        thirteenth = kora_hal_dma_allocate_gpdma_channel(&channel);
        id_of_5 = kora_hal_dma_get_gpdma_interrupt_id(5);
        kora_hal_dma_free_gpdma_channel(5);
        EXPECT_TRUE(kora_hal_dma_allocate_gpdma_channel(&again));
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_EQ(order, (std::vector<uint32_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_FALSE(thirteenth);
    EXPECT_EQ(again, 5u);
    EXPECT_EQ(id_of_5, KoraHalInterruptId(KoraHalInterruptIdGPDMA1Channel0 + 5));

    EXPECT_EQ(Runtime::crash_message([] { (void)kora_hal_dma_get_gpdma_interrupt_id(3); }), "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] { (void)kora_hal_dma_get_gpdma_interrupt_id(16); }), "kora_check failed");
}

TEST(Dma, AllocationResetsTheChannelAndEmptiesItsInterruptSlot) {
    Runtime rt;
    const auto r = rt.run([] {
        uint32_t channel = 0;
        ASSERT_TRUE(kora_hal_dma_allocate_gpdma_channel(&channel));
        GPDMA1->CH[channel].CR = DMA_CCR_TCIE;
        kora_hal_interrupt_set_isr(kora_hal_dma_get_gpdma_interrupt_id(channel), note_isr, nullptr);
        kora_hal_dma_free_gpdma_channel(channel);
        ASSERT_TRUE(kora_hal_dma_allocate_gpdma_channel(&channel));
        EXPECT_EQ(uint32_t(GPDMA1->CH[channel].CR), 0u);
        // The slot is free again: the new owner's claim does not crash.
        kora_hal_interrupt_set_isr(kora_hal_dma_get_gpdma_interrupt_id(channel), note_isr, nullptr);
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
}

// ---- cycle-counter timers ----------------------------------------------------------------

TEST(CortexTimer, WaitsItsTimeAcrossTheCounterWrapAndRefusesWhatDoesNotFit) {
    Runtime rt;
    static uint64_t waited;
    static bool expired_early, expired_late;
    const auto r = rt.run([] {
        DWT->CYCCNT = 0xFFFFFFFFu - 80000;  // the counter wraps half-way through the wait
        const uint64_t t0 = sim::Simulation::current()->now();
        const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(1000);
        expired_early = kora_hal_cortex_timer_is_expired(timer);
        kora_hal_cortex_timer_wait(timer);
        expired_late = kora_hal_cortex_timer_is_expired(timer);
        waited = sim::Simulation::current()->now() - t0;
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_FALSE(expired_early);
    EXPECT_TRUE(expired_late);
    EXPECT_GE(waited, sim::kCyclesPerMs);
    EXPECT_LT(waited, sim::kCyclesPerMs + 100);

    // 2^32 cycles at 160 MHz are 26.8 s: a longer duration does not fit the counter.
    EXPECT_EQ(Runtime::crash_message([] { (void)kora_hal_cortex_timer_get(26'843'545); }), "no crash (dead end)");
    EXPECT_EQ(Runtime::crash_message([] { (void)kora_hal_cortex_timer_get(26'843'546); }), "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] { kora_hal_cortex_jump(KoraHalCortexJumpType(3)); }), "Invalid parameter");
}

TEST(CortexJump, StopsTheTickAndInterruptsThenStartsTheImage) {
    Runtime rt;
    const auto r = rt.run([] { kora_hal_cortex_jump(KoraHalCortexJumpTypeSystemBootloader); });
    EXPECT_EQ(r.outcome, sim::Outcome::Reset);
    EXPECT_EQ(r.message, "jump to the image at 0x0BF90000");
    EXPECT_FALSE(rt.simulation.core().systick_running());
    EXPECT_FALSE(rt.simulation.is_enabled(16 + EXTI0_IRQn));
    EXPECT_FALSE(rt.simulation.pwr.backup_writable());
}

// ---- clock tree --------------------------------------------------------------------------

TEST(Clock, BringUpMovesTheCoreFromTheResetClockTo160MHzAndKeepsTheTickAt1kHz) {
    sim::Board s;
    static uint32_t reset_clock, tick_load_before, tick_load_after, sai_clock;
    const auto r = s.run([] {
        sim::board_install_vectors(*sim::Simulation::current());
        kora_hal_cortex_init_early();
        kora_hal_clock_init_early();
        reset_clock = SystemCoreClock;
        tick_load_before = SysTick->LOAD;
        RCC->AHB3ENR = RCC->AHB3ENR | RCC_AHB3ENR_PWREN;
        kora_hal_clock_init();
        tick_load_after = SysTick->LOAD;
        sai_clock = kora_hal_clock_get_freq(KoraHalClockHwSAI1);
    });
    EXPECT_EQ(r.outcome, sim::Outcome::Returned) << r.message;
    EXPECT_EQ(reset_clock, 4'000'000u);
    EXPECT_EQ(tick_load_before, 3999u);
    EXPECT_EQ(SystemCoreClock, 160'000'000u);
    EXPECT_EQ(s.core_hz(), 160'000'000u);
    EXPECT_EQ(tick_load_after, 159'999u);
    EXPECT_EQ(s.core().systick_period(), sim::kCyclesPerMs);
    EXPECT_EQ(sai_clock, 22'588'235u);  // PLL2 P: 16 MHz / 2 x 48 / 17
    EXPECT_EQ(s.flash.access_control() & 0xFu, 4u);  // four wait states
}

// ---- memory protection -------------------------------------------------------------------

TEST(Mpu, AStoreIntoTheRunningTasksStackGuardIsAMemManageFault) {
    Runtime rt;
    rt.expect_crash = true;
    static uint32_t guard;
    const auto r = rt.run([] {
        kora_hal_interrupt_init();  // memory faults get their own handler
        kora_hal_mpu_init();
        MPU->RNR = KoraHalMpuRegionStack;  // armed for this thread when it was switched in
        guard = MPU->RBAR & ~31u;
        reinterpret_cast<volatile uint8_t*>(uintptr_t(guard))[5] = 0x42;  // a wild store
        kora_delay_ms(1);  // the switch away finds it
    });
    EXPECT_EQ(r.outcome, sim::Outcome::Crash);
    EXPECT_EQ(r.message, "MemManage");
    char at[40];
    std::snprintf(at, sizeof at, " -- at 0x%x\r\n", guard + 5);
    EXPECT_NE(rt.log().find(at), std::string::npos) << rt.log();
    EXPECT_EQ(guard % 64, 0u);
}

TEST(Mpu, ProtectionRegionsMustBe32ByteAligned) {
    EXPECT_EQ(Runtime::crash_message([] { kora_hal_mpu_protect_read_only(KoraHalMpuRegionStack, 0x20010010, 32); }),
              "kora_check failed");
    EXPECT_EQ(Runtime::crash_message([] { kora_hal_mpu_protect_no_access(KoraHalMpuRegionStack, 0x20010000, 48); }),
              "kora_check failed");
}

// ---- random numbers ----------------------------------------------------------------------

std::vector<uint32_t> draw_four(uint64_t seed, bool seed_error) {
    Runtime rt;
    rt.simulation.rng.set_seed(seed);
    if (seed_error) rt.simulation.rng.inject_seed_error();
    static std::vector<uint32_t> values;
    values.clear();
    const auto r = rt.run([] {
        kora_hal_random_init();
        for (int i = 0; i < 4; ++i) values.push_back(kora_hal_random_get());
    });
    EXPECT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    return values;
}

TEST(Random, TheSeedDecidesTheSequenceAndSeedErrorsAreRecovered) {
    const auto a = draw_four(1, false);
    EXPECT_EQ(a, draw_four(1, false));
    EXPECT_NE(a, draw_four(2, false));
    // A seed error costs the value that reported it and the twelve after it.
    const auto recovered = draw_four(1, true);
    EXPECT_EQ(recovered.size(), 4u);
    EXPECT_NE(recovered, a);
}

}  // namespace
