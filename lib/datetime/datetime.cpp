#include "datetime/datetime.h"

#include "kora/core/check.h"

namespace {
constexpr uint8_t days_per_month[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};
}  // namespace

bool datetime_is_leap_year(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    if (month < 1 || month > 12) return 0;
    return days_per_month[leap_year ? 1 : 0][month - 1];
}

uint32_t datetime_datetime_to_timestamp(const DateTime* datetime) {
    kora_check(datetime != nullptr);
    uint32_t days = 0;
    for (uint32_t year = 1970; year < datetime->year; ++year) days += datetime_is_leap_year(year) ? 366 : 365;
    const bool leap = datetime_is_leap_year(datetime->year);
    for (uint8_t month = 1; month < datetime->month && month <= 12; ++month) {
        days += datetime_get_days_per_month(leap, month);
    }
    if (datetime->day > 0) days += datetime->day - 1u;
    return days * 86400u + uint32_t(datetime->hour) * 3600u + uint32_t(datetime->minute) * 60u + datetime->second;
}
