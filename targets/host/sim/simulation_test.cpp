// The simulated core without the kernel: register forwarding, the interrupt controller's
// priorities and masks, virtual time, and how a run ends.
#include "sim/simulation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/core_peripherals.h"
#include "stm32u5/core_cm33.h"

namespace {

using sim::Outcome;
using sim::Simulation;

std::vector<std::string> g_log;

// A scratch peripheral: a word store that records every access.
struct ScratchModel : sim::Model {
    uint32_t words[4] = {};
    uint32_t read(uint32_t address, unsigned) override {
        g_log.push_back("read " + std::to_string(address & 0xF));
        return words[(address & 0xF) / 4];
    }
    void write(uint32_t address, unsigned, uint32_t value) override {
        g_log.push_back("write " + std::to_string(address & 0xF) + "=" + std::to_string(value));
        words[(address & 0xF) / 4] = value;
    }
    void reset() override { *words = 7; }
};

struct ScratchBlock {
    stm32u5::Reg32 A;
    stm32u5::Reg32 B;
};
constexpr uint32_t kScratchBase = 0x40001000u;
#define SCRATCH STM32U5_BLOCK(ScratchBlock, kScratchBase)

class Core : public ::testing::Test {
protected:
    void SetUp() override { g_log.clear(); }
    Simulation sim;
};

TEST_F(Core, RegisterFieldsReachTheirModelWithDeviceAddresses) {
    ScratchModel model;
    sim.map(kScratchBase, 0x10, &model);
    auto r = sim.run([] {
        SCRATCH->B = 5;
        SCRATCH->B |= 0x10;
        g_log.push_back("A=" + std::to_string(uint32_t(SCRATCH->A)));
    });
    EXPECT_EQ(r.outcome, Outcome::Returned);
    EXPECT_EQ(g_log, (std::vector<std::string>{"write 4=5", "read 4", "write 4=21", "read 0", "A=7"}));
    EXPECT_EQ(r.cycles, 4 * sim::kBusAccessCycles);  // each access costs bus cycles
}

TEST_F(Core, UnmappedAccessIsABusFault) {
    auto r = sim.run([] { (void)uint32_t(SCRATCH->A); });
    EXPECT_EQ(r.outcome, Outcome::Crash);
    EXPECT_EQ(r.message, "BusFault: read at 0x40001000");
    EXPECT_EQ(r.context, "main");
}

// The cycle counter counts core cycles: 4000 of them are 1 ms at the 4 MHz reset clock, and
// 160 000 are 1 ms once the core runs at 160 MHz.
TEST_F(Core, BusyWaitOnTheCycleCounterAdvancesTime) {
    for (const uint32_t hz : {sim::kResetCoreHz, uint32_t(sim::kCpuHz)}) {
        static uint32_t counts;
        counts = hz / 1000;
        auto r = sim.run([hz] {
            if (hz != sim::kResetCoreHz) sim::Simulation::current()->set_core_hz(hz);
            DWT->CTRL = DWT_CTRL_CYCCNTENA_Msk;
            const uint32_t start = DWT->CYCCNT;
            while (DWT->CYCCNT - start < counts) {
            }
        });
        EXPECT_GE(r.cycles, sim::kCyclesPerMs) << hz;
        EXPECT_LT(r.cycles, sim::kCyclesPerMs + sim::kCpuHz / hz + 10 * sim::kBusAccessCycles) << hz;
    }
}

// Interrupt handlers for the nesting test: a low-priority one raises a more urgent one, which
// must run inside it; an equal-priority one must wait until the first returns.
void urgent() { g_log.push_back("urgent in " + std::to_string(__get_IPSR())); }
void same_level() { g_log.push_back("same level"); }
void low() {
    g_log.push_back("low begins");
    NVIC_SetPendingIRQ(IRQn_Type(2));  // same priority: waits
    NVIC_SetPendingIRQ(IRQn_Type(1));  // more urgent: preempts now
    g_log.push_back("low ends");
}

TEST_F(Core, InterruptsNestByPriority) {
    auto r = sim.run([this] {
        sim.set_vector(16 + 0, low);
        sim.set_vector(16 + 1, urgent);
        sim.set_vector(16 + 2, same_level);
        NVIC_SetPriority(IRQn_Type(0), 8);
        NVIC_SetPriority(IRQn_Type(1), 3);
        NVIC_SetPriority(IRQn_Type(2), 8);
        for (int irq = 0; irq < 3; ++irq) NVIC_EnableIRQ(IRQn_Type(irq));
        NVIC_SetPendingIRQ(IRQn_Type(0));
        g_log.push_back("thread again, IPSR " + std::to_string(__get_IPSR()));
    });
    EXPECT_EQ(r.outcome, Outcome::Returned);
    EXPECT_EQ(g_log, (std::vector<std::string>{"low begins", "urgent in 17", "low ends", "same level",
                                               "thread again, IPSR 0"}));
}

TEST_F(Core, MasksHoldInterruptsPendingAndWfiWaitsForTheNextEvent) {
    auto r = sim.run([this] {
        sim.set_vector(16 + 4, urgent);
        NVIC_SetPriority(IRQn_Type(4), 6);
        NVIC_EnableIRQ(IRQn_Type(4));
        sim.schedule_at(1000, [this] { sim.set_pending(16 + 4); });
        __disable_irq();
        __WFI();  // PRIMASK holds the handler back but not the wake-up
        g_log.push_back("woke at " + std::to_string(sim.now()));
        __set_BASEPRI(0x50);  // ceiling at priority 5: priority 6 stays pending
        __enable_irq();
        g_log.push_back("below the ceiling");
        __set_BASEPRI(0);
        g_log.push_back("unmasked");
        __WFI();  // nothing else will ever happen
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"woke at 1000", "below the ceiling", "urgent in 20", "unmasked"}));
    EXPECT_EQ(r.outcome, Outcome::DeadEnd);
}

// SysTick keeps counting while its exception is masked, but each period that ends only pends
// the one exception (and sets COUNTFLAG): the periods masked beyond the first are lost, as on
// the chip, which is why firmware must not hold the tick's priority masked across periods.
int g_ticks = 0;
void count_tick() { ++g_ticks; }

TEST_F(Core, SysTickMaskedOverSeveralPeriodsPendsOneException) {
    static uint32_t countflag[2];
    static int ticks_masked, ticks_after_unmask, ticks_later;
    g_ticks = 0;
    auto r = sim.run([this] {
        sim.set_core_hz(uint32_t(sim::kCpuHz));
        sim.set_vector(16 + SysTick_IRQn, count_tick);
        NVIC_SetPriority(SysTick_IRQn, 15);
        DWT->CTRL = DWT_CTRL_CYCCNTENA_Msk;
        auto busy_ms = [](uint32_t ms) {
            const uint32_t start = DWT->CYCCNT;
            while (DWT->CYCCNT - start < ms * uint32_t(sim::kCyclesPerMs)) {
            }
        };
        __set_BASEPRI(0x50);
        SysTick->LOAD = uint32_t(sim::kCyclesPerMs) - 1;
        SysTick->VAL = 0;
        SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
        busy_ms(5);  // five periods end while masked
        ticks_masked = g_ticks;
        countflag[0] = (SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) != 0;
        countflag[1] = (SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) != 0;  // cleared by the read before
        __set_BASEPRI(0);
        ticks_after_unmask = g_ticks;
        busy_ms(3);
        ticks_later = g_ticks;
        SysTick->CTRL = 0;
    });
    EXPECT_EQ(r.outcome, Outcome::Returned) << r.message;
    EXPECT_EQ(ticks_masked, 0);
    EXPECT_EQ(countflag[0], 1u);
    EXPECT_EQ(countflag[1], 0u);
    EXPECT_EQ(ticks_after_unmask, 1);  // one exception for the five periods
    EXPECT_EQ(ticks_later, 4);         // then one per period
}

// A stopped SysTick keeps its current value and counts on from it when enabled again: tickless
// idle reads the part of a tick left after stopping the counter, and resumes it after an
// aborted sleep.
TEST_F(Core, SysTickStoppedHoldsItsCountAndGoesOnFromIt) {
    static uint32_t held[2], countflag_early, countflag_at_end;
    auto r = sim.run([this] {
        sim.set_core_hz(uint32_t(sim::kCpuHz));
        DWT->CTRL = DWT_CTRL_CYCCNTENA_Msk;
        auto busy = [](uint32_t cycles) {
            const uint32_t start = DWT->CYCCNT;
            while (DWT->CYCCNT - start < cycles) {
            }
        };
        constexpr uint32_t kPeriod = uint32_t(sim::kCyclesPerMs);
        SysTick->LOAD = kPeriod - 1;
        SysTick->VAL = 0;
        SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk;
        busy(kPeriod / 4);
        SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk;
        held[0] = SysTick->VAL;
        busy(kPeriod);  // stopped: nothing counts
        held[1] = SysTick->VAL;
        SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk;
        busy(held[1] / 2);
        countflag_early = SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk;
        busy(held[1] / 2 + kPeriod / 20);  // past the held count, well before a whole period
        countflag_at_end = SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk;
        SysTick->CTRL = 0;
    });
    EXPECT_EQ(r.outcome, Outcome::Returned) << r.message;
    const uint32_t period = uint32_t(sim::kCyclesPerMs);
    EXPECT_GT(held[0], period / 2);
    EXPECT_LT(held[0], period * 3 / 4);
    EXPECT_EQ(held[1], held[0]);
    EXPECT_EQ(countflag_early, 0u);
    EXPECT_NE(countflag_at_end, 0u);
}

TEST_F(Core, ResetRequestEndsTheRunAndTheNextRunStartsClean) {
    auto r = sim.run([] { NVIC_SystemReset(); });
    EXPECT_EQ(r.outcome, Outcome::Reset);
    auto again = sim.run([] {
        g_log.push_back("cycles " + std::to_string(uint32_t(DWT->CYCCNT)));
        g_log.push_back("pending " + std::to_string(NVIC_GetPendingIRQ(IRQn_Type(0))));
    });
    EXPECT_EQ(again.outcome, Outcome::Returned);
    EXPECT_EQ(g_log, (std::vector<std::string>{"cycles 0", "pending 0"}));
}

TEST_F(Core, TimeLimitStopsARunningDevice) {
    auto r = sim.run(
        [] {
            for (;;) (void)uint32_t(DWT->CYCCNT);
        },
        5 * sim::kCyclesPerMs);
    EXPECT_EQ(r.outcome, Outcome::TimeLimit);
    EXPECT_EQ(r.cycles, 5 * sim::kCyclesPerMs);
}

}  // namespace
