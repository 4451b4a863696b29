// The real-time clock's bring-up against the backup domain the board starts with: kept running
// by the main firmware (the usual case), or cold after a fresh battery, where the 32.768 kHz
// crystal has to start first — or never does.
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "kora_hal/kora_hal_random.h"
#include "kora_hal/kora_hal_rtc.h"
#include "stm32u5/stm32u5xx.h"
#include "testing/runtime.h"

using sim::testing::Runtime;

namespace {

constexpr uint32_t kDefaultDate = 1735689600;  // 2025-01-01 00:00:00
constexpr uint32_t kResetDate = 946684800;     // 2000-01-01, the RTC's backup domain reset value

TEST(Rtc, BringUpClocksTheRtcFromTheCrystalWhateverTheBackupDomainKeeps) {
    struct Case {
        const char* what;
        bool cold;
        bool crystal_dead;
        bool already_set;  // the main firmware set the clock (marker and date)
        const char* lines;  // the log lines kora_hal_rtc_init gives, in order
        bool clocked;
        uint32_t min_boot_ms, max_boot_ms;  // device time when bring-up was done (the crystal's wait)
        uint32_t timestamp;
    };
    const Case cases[] = {
        {"warm, clock never set", false, false, false,
         "[I][KoraHalRtc] \033[0mClock set to the default date\r\n"
         "[I][KoraHalRtc] \033[0mInit OK\r\n",
         true, 0, 20, kDefaultDate},
        {"warm, clock set", false, false, true, "[I][KoraHalRtc] \033[0mInit OK\r\n", true, 0, 20, kDefaultDate + 3600},
        {"cold", true, false, false,
         "[I][KoraHalRtc] \033[0mLSE started in 2000 ms\r\n"
         "[I][KoraHalRtc] \033[0mClock set to the default date\r\n"
         "[I][KoraHalRtc] \033[0mInit OK\r\n",
         true, 2000, 2020, kDefaultDate},
        {"cold, the crystal never starts", true, true, false,
         "[E][KoraHalRtc] \033[0mLSE not ready after 4000 ms: the clock is not running\r\n", false, 4000, 4020, kResetDate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime rt;
        if (c.cold) rt.simulation.cold_backup_domain();
        rt.simulation.rcc.set_lse_dead(c.crystal_dead);
        if (c.already_set) {
            rt.before_boot = [] {
                // As the main firmware leaves it: marker set, the calendar an hour past the default.
                sim::Board::current().rtc.set_seconds(kDefaultDate + 3600);
                RCC->AHB3ENR = RCC->AHB3ENR | RCC_AHB3ENR_PWREN;
                PWR->DBPCR = PWR->DBPCR | PWR_DBPCR_DBP;
                TAMP->BKPR[0] = kora_hal_rtc_marker;
            };
        }
        static uint32_t boot_ms, timestamp;
        static bool set_refused;
        const auto r = rt.run([] {
            boot_ms = uint32_t(sim::Simulation::current()->now() / sim::kCyclesPerMs);
            timestamp = kora_hal_rtc_get_timestamp();
            kora_hal_rtc_init();
            const DateTime noon = {12, 0, 0, 1, 1, 2025, 3};
            set_refused = !kora_hal_rtc_set_datetime(&noon);
        });
        ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
        std::string lines;
        for (size_t at = rt.log().find("[KoraHalRtc]"); at != std::string::npos; at = rt.log().find("[KoraHalRtc]", at + 1)) {
            const size_t start = rt.log().rfind('[', at - 1);
            lines += rt.log().substr(start, rt.log().find('\n', at) + 1 - start);
        }
        const std::string refused = "[E][KoraHalRtc] \033[0mDate not set: the clock is not running\r\n";
        EXPECT_EQ(lines, std::string(c.lines) + (c.clocked ? "" : refused));
        EXPECT_EQ(rt.simulation.rcc.rtc_clocked(), c.clocked);
        EXPECT_EQ(rt.simulation.rtc.backup_register(0), c.crystal_dead ? 0u : kora_hal_rtc_marker);
        EXPECT_GE(boot_ms, c.min_boot_ms);
        EXPECT_LE(boot_ms, c.max_boot_ms);
        EXPECT_EQ(timestamp, c.timestamp);
        EXPECT_EQ(set_refused, !c.clocked);
        if (c.clocked) EXPECT_EQ(rt.simulation.rtc.seconds_now() % 86400, 12 * 3600);  // the date set last
    }
}

// The generator's kernel clock is HSI48, started and selected before the generator is enabled.
TEST(Random, TheGeneratorRunsOnHsi48) {
    Runtime rt;
    static uint32_t value;
    const auto r = rt.run([] {
        kora_hal_random_init();
        value = kora_hal_random_get();
    });
    ASSERT_EQ(r.outcome, sim::Outcome::DeadEnd) << r.message;
    EXPECT_TRUE(rt.simulation.rcc.rng_kernel_clocked());
    EXPECT_GE(rt.simulation.rng.values_read(), 2u);  // the C library's seed, then this one
}

// Without HSI48 the generator would never produce a value: bring-up stops with a crash that
// names the missing clock, the generator left off, instead of waiting on it.
TEST(Random, NoHsi48IsACrashNamingTheClock) {
    Runtime rt;
    rt.expect_crash = true;
    rt.simulation.rcc.set_hsi48_dead(true);
    const auto r = rt.run([] { kora_hal_random_init(); });
    EXPECT_EQ(r.outcome, sim::Outcome::Crash);
    EXPECT_EQ(r.message, "HSI48 not ready: the random generator has no clock");
    EXPECT_EQ(rt.simulation.rng.values_read(), 0u);
    EXPECT_NE(rt.crash_report().find("HSI48 not ready: the random generator has no clock"), std::string::npos) << rt.log();
}

}  // namespace
