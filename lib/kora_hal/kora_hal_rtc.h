// The real-time clock (32.768 kHz crystal) in the backup domain.
#pragma once

#include <stdint.h>

#include "datetime/datetime.h"

// Backup register 0 holds this marker once the clock has been set.
inline constexpr uint32_t kora_hal_rtc_marker = 4337;

// Write access to the backup domain; the RTC clocked from the 32.768 kHz crystal, which is
// started first when the backup domain does not keep it running (a fresh battery: about 2 s,
// given up after 4 s); a clock without the marker gets the default date (2025-01-01 00:00:00, a
// Wednesday), then the marker. Never waits longer; what failed is reported by kora_hal_rtc_init.
void kora_hal_rtc_init_early(void);
// Logs what early bring-up did (a crystal it started, a date it set) and "Init OK", or an Error
// line naming what failed (the clock then stands still).
void kora_hal_rtc_init(void);
void kora_hal_rtc_get_datetime(DateTime* datetime);
// False, with an Error line, when the clock is not running or refused initialization mode.
bool kora_hal_rtc_set_datetime(const DateTime* datetime);
// Seconds since 1970-01-01 00:00:00 of the current date and time.
uint32_t kora_hal_rtc_get_timestamp(void);
