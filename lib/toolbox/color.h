// Colours as the displays store them: one byte each, in the order b, g, r.
#pragma once

#include <stdint.h>

typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
} Color;

typedef struct {
    uint16_t h;
    uint8_t s;
    uint8_t v;
} ColorHsv;

// hex = 0xRRGGBB (must be below 0x1000000).
Color color_hex_to_rgb(uint32_t hex);
