// The real-time clock (32.768 kHz crystal) in the backup domain.
#pragma once

#include <stdint.h>

#include "datetime/datetime.h"

// Backup register 0 holds this marker once the clock has been set.
inline constexpr uint32_t kora_hal_rtc_marker = 4337;

// Write access to the backup domain; a clock without the marker gets the marker and the
// default date (2025-01-01 00:00:00, a Wednesday).
void kora_hal_rtc_init_early(void);
// Logs "Init OK".
void kora_hal_rtc_init(void);
void kora_hal_rtc_get_datetime(DateTime* datetime);
void kora_hal_rtc_set_datetime(const DateTime* datetime);
// Seconds since 1970-01-01 00:00:00 of the current date and time.
uint32_t kora_hal_rtc_get_timestamp(void);
