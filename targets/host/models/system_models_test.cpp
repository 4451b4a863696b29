// The backup domain's models answer as the chip does: RCC BDCR (the 32.768 kHz crystal and the
// RTC's clock choice), the RTC's write protection and initialization mode, and the random
// generator's kernel clock. Register sequences are written as firmware would, on the board.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "board/board.h"
#include "stm32u5/stm32u5xx.h"

namespace {

using RccRtcsel = stm32u5::rcc::RTCSEL;

void backup_access() {
    RCC->AHB3ENR = RCC->AHB3ENR | RCC_AHB3ENR_PWREN;
    RCC->APB3ENR = RCC->APB3ENR | RCC_APB3ENR_RTCAPBEN;  // the RTC's register interface
    PWR->DBPCR = PWR->DBPCR | PWR_DBPCR_DBP;
}

void unlock() {
    RTC->WPR = 0xCA;
    RTC->WPR = 0x53;
}

// Device time passes (in steps of at most 1 ms) until `ready`, or false after `ms`.
bool wait_ms(uint32_t ms, const std::function<bool()>& ready) {
    sim::Simulation& s = *sim::Simulation::current();
    const uint64_t end = s.now() + ms * sim::kCyclesPerMs;
    while (!ready()) {
        if (s.now() >= end) return false;
        s.spin(s.core_hz() / 1000);  // spins count core cycles
    }
    return true;
}

void enter_init() {
    unlock();
    RTC->ICSR = RTC->ICSR | RTC_ICSR_INIT;
    wait_ms(1, [] { return (RTC->ICSR & RTC_ICSR_INITF) != 0; });
}

TEST(BackupDomainModels, WhatTheChipRefusesIsAModelError) {
    struct Case {
        const char* what;
        bool cold;
        void (*firmware)();
        const char* error;  // "" when accepted
    };
    const Case cases[] = {
        {"the prescaler outside initialization mode", false,
         [] {
             backup_access();
             unlock();
             RTC->PRER = 0x007F00FF;
         },
         "RTC PRER: written outside initialization mode (ICSR.INIT set and INITF seen first)"},
        {"the time before INITF", false,
         [] {
             backup_access();
             unlock();
             RTC->ICSR = RTC->ICSR | RTC_ICSR_INIT;
             RTC->TR = 0x120000;
         },
         "RTC TR: written outside initialization mode (ICSR.INIT set and INITF seen first)"},
        {"the calendar without the keys", false,
         [] {
             backup_access();
             RTC->DR = 0x252101;
         },
         "RTC DR: written while write-protected (RTC_WPR keys 0xCA, 0x53 first)"},
        {"a wrong second key locks again", false,
         [] {
             backup_access();
             RTC->WPR = 0xCA;
             RTC->WPR = 0x54;
             RTC->ICSR = RTC_ICSR_INIT;
         },
         "RTC ICSR: written while write-protected (RTC_WPR keys 0xCA, 0x53 first)"},
        {"both prescaler factors in one write", false,
         [] {
             backup_access();
             enter_init();
             RTC->PRER = (63u << 16) | 511u;
         },
         "RTC PRER.PREDIV_A/PREDIV_S: both factors changed in one write (two separate writes)"},
        {"initialization mode with the RTC unclocked", true,
         [] {
             backup_access();
             unlock();
             RTC->ICSR = RTC->ICSR | RTC_ICSR_INIT;
         },
         "RTC ICSR.INIT: initialization mode with the RTC unclocked (RCC BDCR: RTCSEL = LSE, RTCEN = 1, LSE ready): "
         "INITF never sets"},
        {"the RTC selected and enabled before the crystal is ready", true,
         [] {
             backup_access();
             RCC->BDCR = RCC->BDCR | RCC_BDCR_LSEON;
             RCC->BDCR = RCC->BDCR | RCC_BDCR_RTCSEL(RccRtcsel::LSE) | RCC_BDCR_RTCEN;
             unlock();
             RTC->ICSR = RTC->ICSR | RTC_ICSR_INIT;
         },
         "RTC ICSR.INIT: initialization mode with the RTC unclocked (RCC BDCR: RTCSEL = LSE, RTCEN = 1, LSE ready): "
         "INITF never sets"},
        {"BDCR without backup domain write access", true,
         [] {
             RCC->AHB3ENR = RCC->AHB3ENR | RCC_AHB3ENR_PWREN;
             RCC->BDCR = RCC->BDCR | RCC_BDCR_LSEON;
         },
         "RCC BDCR: written while the backup domain is write-protected (PWR DBPR.DBP = 0)"},
        {"the backup registers without backup domain write access", false,
         [] { TAMP->BKPR[0] = 1; },
         "TAMP: written while the backup domain is write-protected (PWR DBPR.DBP = 0)"},
        {"another RTC clock once one is chosen", false,
         [] {
             backup_access();
             RCC->BDCR = (RCC->BDCR & ~RCC_BDCR_RTCSEL_Msk) | RCC_BDCR_RTCSEL(RccRtcsel::LSI);
         },
         "RCC BDCR.RTCSEL: changed after the RTC clock was chosen (only a backup domain reset frees it)"},
        {"the crystal's drive while it runs", false,
         [] {
             backup_access();
             RCC->BDCR = RCC->BDCR | RCC_BDCR_LSEDRV_Msk;
         },
         "RCC BDCR.LSEDRV/LSEBYP: changed while the LSE oscillator is on (LSEON = 0 and LSERDY = 0 first)"},
        {"the generator without HSI48", false,
         [] {
             RCC->AHB2ENR1 = RCC->AHB2ENR1 | RCC_AHB2ENR1_RNGEN;
             RNG->CR = RNG_CR_RNGEN;
         },
         "RNG CR.RNGEN: the generator started without its kernel clock (RCC CR.HSI48RDY and CCIPR2.RNGSEL = HSI48 first)"},
        {"the generator on HSI48 ready and selected", false,
         [] {
             RCC->CR = RCC->CR | RCC_CR_HSI48ON;
             RCC->CCIPR2 = (RCC->CCIPR2 & ~RCC_CCIPR2_RNGSEL_Msk) | RCC_CCIPR2_RNGSEL(stm32u5::rcc::RNGSEL::HSI48);
             RCC->AHB2ENR1 = RCC->AHB2ENR1 | RCC_AHB2ENR1_RNGEN;
             RNG->CR = RNG_CR_RNGEN;
         },
         ""},
        {"the whole calendar set-up, warm", false,
         [] {
             backup_access();
             enter_init();
             RTC->PRER = (RTC->PRER & ~RTC_PRER_PREDIV_S_Msk) | 255u;
             RTC->PRER = (RTC->PRER & ~RTC_PRER_PREDIV_A_Msk) | (127u << RTC_PRER_PREDIV_A_Pos);
             RTC->TR = 0x123000;
             RTC->DR = 0x252101;
             RTC->ICSR = RTC->ICSR & ~RTC_ICSR_INIT;
             RTC->WPR = 0xFF;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Board board;
        if (c.cold) board.cold_backup_domain();
        board.expect_model_error(*c.error != '\0');
        const sim::RunResult r = board.run(c.firmware);
        if (*c.error == '\0') {
            EXPECT_EQ(r.outcome, sim::Outcome::Returned) << r.message;
        } else {
            EXPECT_EQ(r.outcome, sim::Outcome::ModelError);
            EXPECT_EQ(r.message, c.error);
        }
    }
}

// A fresh battery: the crystal takes its start-up time, and the calendar stands still until the
// RTC has its clock, then counts from the date set; a device reset keeps it all.
TEST(BackupDomainModels, AColdCrystalTakesItsStartUpAndTheCalendarCountsOnlyWhenClocked) {
    sim::Board board;
    board.cold_backup_domain();
    static uint64_t ready_at;
    static uint32_t frozen_tr_before, frozen_tr_after;
    const sim::RunResult r = board.run([] {
        backup_access();
        frozen_tr_before = RTC->TR;
        RCC->BDCR = RCC->BDCR | RCC_BDCR_LSEON;
        EXPECT_TRUE(wait_ms(3000, [] { return (RCC->BDCR & RCC_BDCR_LSERDY) != 0; }));
        ready_at = sim::Simulation::current()->now();
        frozen_tr_after = RTC->TR;
        RCC->BDCR = RCC->BDCR | RCC_BDCR_RTCSEL(RccRtcsel::LSE) | RCC_BDCR_RTCEN;
        enter_init();
        RTC->TR = 0x235958;  // 23:59:58
        RTC->DR = 0x251231 | (3u << 13);  // 2025-12-31
        RTC->ICSR = RTC->ICSR & ~RTC_ICSR_INIT;
        sim::Simulation& s = *sim::Simulation::current();
        s.spin(3 * uint64_t(s.core_hz()));  // three seconds, in core cycles
    });
    ASSERT_EQ(r.outcome, sim::Outcome::Returned) << r.message;
    EXPECT_GE(ready_at, sim::RccModel::kLseStartupCycles);
    EXPECT_LT(ready_at, sim::RccModel::kLseStartupCycles + 2 * sim::kCyclesPerMs);
    EXPECT_EQ(frozen_tr_before, 0u);  // 00:00:00 of 2000-01-01, standing
    EXPECT_EQ(frozen_tr_after, 0u);
    EXPECT_TRUE(board.rcc.rtc_clocked());
    EXPECT_EQ(board.rtc.seconds_now(), 1767225598 + 3);  // 2026-01-01 00:00:01
    // A device reset: the crystal still runs, nothing to wait for.
    static bool ready_at_once;
    board.run([] { ready_at_once = (RCC->BDCR & RCC_BDCR_LSERDY) != 0; });
    EXPECT_TRUE(ready_at_once);
    EXPECT_TRUE(board.rcc.rtc_clocked());
}

}  // namespace
