#include "kora_hal/kora_hal_rtc.h"

#include "kora/core/log.h"
#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_nvm.h"
#include "stm32u5/stm32u5xx.h"

namespace {

constexpr DateTime kDefaultDate = {0, 0, 0, 1, 1, 2025, 3};

uint32_t bcd(uint32_t value) { return ((value / 10) << 4) | (value % 10); }
uint32_t from_bcd(uint32_t value) { return (value >> 4) * 10 + (value & 0xF); }

void unlock() {
    RTC->WPR = 0xCA;
    RTC->WPR = 0x53;
}

}  // namespace

void kora_hal_rtc_init_early(void) {
    kora_hal_bus_enable(KoraHalBusRTCAPB);
    kora_hal_backup_domain_enable();
    if (TAMP->BKPR[0] == kora_hal_rtc_marker) return;
    TAMP->BKPR[0] = kora_hal_rtc_marker;
    unlock();
    RTC->PRER = (127u << 16) | 255u;  // 32768 Hz / 128 / 256 = 1 Hz
    kora_hal_rtc_set_datetime(&kDefaultDate);
}

void kora_hal_rtc_init(void) { KORA_LOG_I("KoraHalRtc", "Init OK"); }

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

void kora_hal_rtc_set_datetime(const DateTime* dt) {
    unlock();
    RTC->ICSR = RTC->ICSR | RTC_ICSR_INIT;
    while ((RTC->ICSR & RTC_ICSR_INITF) == 0) {
    }
    RTC->TR = (bcd(dt->hour) << 16) | (bcd(dt->minute) << 8) | bcd(dt->second);
    RTC->DR = (bcd(dt->year % 100u) << 16) | (uint32_t(dt->weekday & 7u) << 13) | (bcd(dt->month) << 8) | bcd(dt->day);
    RTC->ICSR = RTC->ICSR & ~RTC_ICSR_INIT;
    RTC->WPR = 0xFF;  // locked again
}

uint32_t kora_hal_rtc_get_timestamp(void) {
    DateTime now;
    kora_hal_rtc_get_datetime(&now);
    return datetime_datetime_to_timestamp(&now);
}
