#include "kora_hal/kora_hal_rtc.h"

#include "kora/core/log.h"
#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_clock.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_nvm.h"
#include "stm32u5/stm32u5xx.h"

namespace {

constexpr const char* kTag = "KoraHalRtc";
constexpr DateTime kDefaultDate = {0, 0, 0, 1, 1, 2025, 3};
// The crystal's start-up takes about 2 s (typical; it varies with the crystal and no maximum is
// given): twice that, then the clock is given up for this boot.
constexpr uint32_t kLseTimeoutUs = 4000000;
// INITF follows INIT within two RTC clock periods (61 us); a millisecond is plenty.
constexpr uint32_t kInitTimeoutUs = 1000;
// 32768 Hz / (127 + 1) / (255 + 1) = 1 Hz for the calendar.
constexpr uint32_t kPredivA = 127, kPredivS = 255;

// What early bring-up found, for kora_hal_rtc_init to report once the log is up.
struct {
    bool lse_ready;
    bool started_cold;    // the crystal was off: this boot started it
    uint32_t lse_wait_ms;
    bool source_taken;    // the RTC runs from a clock other than the crystal, fixed until a backup domain reset
    bool default_date;    // the calendar was set to the default date
    bool init_failed;     // initialization mode never came
} bring_up;

uint32_t bcd(uint32_t value) { return ((value / 10) << 4) | (value % 10); }
uint32_t from_bcd(uint32_t value) { return (value >> 4) * 10 + (value & 0xF); }

void unlock() {
    RTC->WPR = uint32_t(stm32u5::rtc::KEY::Deactivate1);
    RTC->WPR = uint32_t(stm32u5::rtc::KEY::Deactivate2);
}

void lock() { RTC->WPR = uint32_t(stm32u5::rtc::KEY::Activate); }

// Initialization mode: the calendar stops and TR, DR and PRER take writes once INITF is set.
bool enter_init() {
    RTC->ICSR = RTC->ICSR | RTC_ICSR_INIT;
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(kInitTimeoutUs);
    while ((RTC->ICSR & RTC_ICSR_INITF) == 0) {
        if (kora_hal_cortex_timer_is_expired(timer)) return (RTC->ICSR & RTC_ICSR_INITF) != 0;
        kora_hal_cortex_timer_spin(timer);
    }
    return true;
}

void exit_init() { RTC->ICSR = RTC->ICSR & ~RTC_ICSR_INIT; }

void write_calendar(const DateTime* dt) {
    RTC->TR = (bcd(dt->hour) << 16) | (bcd(dt->minute) << 8) | bcd(dt->second);
    RTC->DR = (bcd(dt->year % 100u) << 16) | (uint32_t(dt->weekday & 7u) << 13) | (bcd(dt->month) << 8) | bcd(dt->day);
}

// The RTC's clock: the crystal, selected and enabled (RCC BDCR, backup domain write access held).
bool clock_from_lse() {
    using RccRtcsel = stm32u5::rcc::RTCSEL;
    bring_up.started_cold = (RCC->BDCR & RCC_BDCR_LSERDY) == 0;
    bring_up.lse_ready = kora_hal_clock_lse_start(kLseTimeoutUs, &bring_up.lse_wait_ms);
    if (!bring_up.lse_ready) return false;
    const RccRtcsel source = RCC_BDCR_RTCSEL.of(RCC->BDCR);
    if (source != RccRtcsel::LSE && source != RccRtcsel::DISABLE) {
        bring_up.source_taken = true;
        return false;
    }
    if (source == RccRtcsel::DISABLE) {
        RCC->BDCR = (RCC->BDCR & ~RCC_BDCR_RTCSEL_Msk) | RCC_BDCR_RTCSEL(RccRtcsel::LSE);
    }
    if ((RCC->BDCR & RCC_BDCR_RTCEN) == 0) RCC->BDCR = RCC->BDCR | RCC_BDCR_RTCEN;
    return true;
}

}  // namespace

void kora_hal_rtc_init_early(void) {
    bring_up = {};
    kora_hal_bus_enable(KoraHalBusRTCAPB);
    kora_hal_backup_domain_enable();
    if (!clock_from_lse()) return;
    if (TAMP->BKPR[0] == kora_hal_rtc_marker) return;
    // A fresh calendar: the prescaler for 1 Hz (one factor per write, as the RTC requires), then
    // the default date, all in one initialization.
    unlock();
    bring_up.init_failed = !enter_init();
    if (!bring_up.init_failed) {
        RTC->PRER = (RTC->PRER & ~RTC_PRER_PREDIV_S_Msk) | kPredivS;
        RTC->PRER = (RTC->PRER & ~RTC_PRER_PREDIV_A_Msk) | (kPredivA << RTC_PRER_PREDIV_A_Pos);
        write_calendar(&kDefaultDate);
        TAMP->BKPR[0] = kora_hal_rtc_marker;
        bring_up.default_date = true;
    }
    exit_init();
    lock();
}

void kora_hal_rtc_init(void) {
    if (bring_up.started_cold && bring_up.lse_ready) {
        KORA_LOG_I(kTag, "LSE started in %lu ms", static_cast<unsigned long>(bring_up.lse_wait_ms));
    }
    if (bring_up.default_date) KORA_LOG_I(kTag, "Clock set to the default date");
    if (!bring_up.lse_ready) {
        KORA_LOG_E(kTag, "LSE not ready after %lu ms: the clock is not running", static_cast<unsigned long>(kLseTimeoutUs / 1000));
    } else if (bring_up.source_taken) {
        KORA_LOG_E(kTag, "RTC clocked from another source (RTCSEL %lu): left as it is",
                   static_cast<unsigned long>(RCC_BDCR_RTCSEL.of(RCC->BDCR)));
    } else if (bring_up.init_failed) {
        KORA_LOG_E(kTag, "Initialization mode not entered: the clock is not set");
    } else {
        KORA_LOG_I(kTag, "Init OK");
    }
}

void kora_hal_rtc_get_datetime(DateTime* dt) {
    const uint32_t time = RTC->TR;
    const uint32_t date = RTC->DR;
    dt->hour = uint8_t(from_bcd((time >> 16) & 0x3F));
    dt->minute = uint8_t(from_bcd((time >> 8) & 0x7F));
    dt->second = uint8_t(from_bcd(time & 0x7F));
    dt->year = uint16_t(2000 + from_bcd((date >> 16) & 0xFF));
    dt->weekday = uint8_t((date >> 13) & 0x7);
    dt->month = uint8_t(from_bcd((date >> 8) & 0x1F));
    dt->day = uint8_t(from_bcd(date & 0x3F));
}

bool kora_hal_rtc_set_datetime(const DateTime* dt) {
    // Without its clock the RTC never enters initialization mode.
    const uint32_t bdcr = RCC->BDCR;
    const bool clocked = (bdcr & RCC_BDCR_LSERDY) && (bdcr & RCC_BDCR_RTCEN) &&
                         RCC_BDCR_RTCSEL.of(bdcr) == stm32u5::rcc::RTCSEL::LSE;
    if (!clocked) {
        KORA_LOG_E(kTag, "Date not set: the clock is not running");
        return false;
    }
    unlock();
    const bool ok = enter_init();
    if (ok) write_calendar(dt);
    exit_init();
    lock();
    if (!ok) KORA_LOG_E(kTag, "Date not set: initialization mode not entered");
    return ok;
}

uint32_t kora_hal_rtc_get_timestamp(void) {
    DateTime now;
    kora_hal_rtc_get_datetime(&now);
    return datetime_datetime_to_timestamp(&now);
}
