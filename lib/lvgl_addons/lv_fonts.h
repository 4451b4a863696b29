// The six 1-bit fonts of the displays, made at build time from bitmap fonts (tools/fontconv).
#pragma once

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const lv_font_t lv_font_tiny_6;                   // line 5, base 1: U+0020..U+007F
extern const lv_font_t lv_font_tiny5_8;                  // line 7, base 1: U+0020..U+007E, ∞ ▶ ▹ ◃
extern const lv_font_t lv_font_cubic_12;                 // line 13, base 4: U+0020..U+007E, ∞
extern const lv_font_t lv_font_ark_regular_10;           // line 10, base 2: U+0020..U+007E, ▶ ▹ ◃
extern const lv_font_t lv_font_ark_regular_20;           // line 20, base 4: U+0020..U+007E, ▶ ▹ ◃
extern const lv_font_t lv_font_ark_numerals_regular_10;  // line 7, base 0: 0-9 : h m

#ifdef __cplusplus
}
#endif
