#include "toolbox/color.h"

#include "kora/core/check.h"

Color color_hex_to_rgb(uint32_t hex) {
    kora_check(hex < 0x1000000u);
    return {uint8_t(hex), uint8_t(hex >> 8), uint8_t(hex >> 16)};
}
