#include "datetime/datetime.h"

#include <gtest/gtest.h>

namespace {

TEST(DateTime, LeapYearsDaysAndTimestamps) {
    EXPECT_TRUE(datetime_is_leap_year(2024));
    EXPECT_TRUE(datetime_is_leap_year(2000));
    EXPECT_FALSE(datetime_is_leap_year(1900));
    EXPECT_FALSE(datetime_is_leap_year(2023));
    EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
    EXPECT_EQ(datetime_get_days_per_month(false, 2), 28);
    EXPECT_EQ(datetime_get_days_per_month(false, 12), 31);
    EXPECT_EQ(datetime_get_days_per_month(false, 13), 0);
    const struct {
        DateTime date;
        uint32_t seconds;
    } cases[] = {
        {{0, 0, 0, 1, 1, 1970, 4}, 0u},
        {{0, 0, 0, 1, 1, 2000, 6}, 946684800u},
        {{12, 34, 56, 29, 2, 2024, 4}, 1709210096u},
        {{23, 59, 59, 31, 12, 2025, 3}, 1767225599u},
    };
    for (const auto& c : cases) EXPECT_EQ(datetime_datetime_to_timestamp(&c.date), c.seconds) << c.date.year;
}

}  // namespace
