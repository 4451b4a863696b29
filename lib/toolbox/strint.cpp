#include "toolbox/strint.h"

namespace {
// Anything that is not a digit or a letter reads above every base an 8-bit base can name, so
// no base lets the scan run over the terminating NUL.
constexpr int kNotADigit = 256;

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return kNotADigit;
}
}  // namespace

StrintParseError strint_to_uint64_internal(const char* str, char** end, uint64_t* abs_out, bool* negative_out,
                                           uint8_t base, uint64_t max_abs_negative, uint64_t max_positive) {
    while (*str == ' ' || (*str >= 9 && *str <= 13)) ++str;
    bool negative = false;
    if (*str == '+' || *str == '-') {
        negative = *str == '-';
        ++str;
    }
    if (*str == '+' || *str == '-') return StrintParseSignError;
    if (negative && max_abs_negative == 0) return StrintParseSignError;
    uint8_t recognised = 10;
    bool lone_zero = false;
    if (str[0] == '0' && (str[1] == 'x' || str[1] == 'X')) {
        recognised = 16;
        str += 2;
    } else if (str[0] == '0' && (str[1] == 'b' || str[1] == 'B')) {
        recognised = 2;
        str += 2;
    } else if (str[0] == '0') {
        recognised = 8;
        lone_zero = true;
        str += 1;
    }
    const uint64_t effective = base == 0 ? recognised : base;
    const uint64_t limit = negative ? max_abs_negative : max_positive;
    const uint64_t limit_per_base = limit / effective;
    uint64_t value = 0;
    bool any = false;
    for (;; ++str) {
        const int digit = digit_value(*str);
        if (uint64_t(digit) >= effective) break;
        if (value > limit_per_base) return StrintParseOverflowError;
        if (value * effective > limit - uint64_t(digit)) return StrintParseOverflowError;
        value = value * effective + uint64_t(digit);
        any = true;
    }
    if (!any && !lone_zero) return StrintParseAbsentError;
    if (abs_out != nullptr) *abs_out = value;
    if (negative_out != nullptr) *negative_out = negative;
    if (end != nullptr) *end = const_cast<char*>(str);
    return StrintParseNoError;
}

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    uint64_t value = 0;
    const StrintParseError error = strint_to_uint64_internal(str, end, &value, nullptr, base, 0, 0xFFFFFFFFu);
    if (error == StrintParseNoError && out != nullptr) *out = uint32_t(value);
    return error;
}
