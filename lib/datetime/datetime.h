// Calendar date and time, and seconds since 1970-01-01 00:00:00 (no time zone).
#pragma once

#include <stdint.h>

typedef struct {
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t day;    // 1-31
    uint8_t month;  // 1-12
    uint16_t year;
    uint8_t weekday;  // 1 Monday … 7 Sunday
} DateTime;

// Gregorian rule.
bool datetime_is_leap_year(uint32_t year);
// month 1-12; 0 for a month out of range.
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);
uint32_t datetime_datetime_to_timestamp(const DateTime* datetime);
