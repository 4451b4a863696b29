// The canvas widget: a 24-bit drawing area of its own on a display. Drawing happens between
// canvas_draw_begin and canvas_draw_end (they nest); the picture reaches the display when the
// outermost end renders what was drawn.
#pragma once

#include <stdint.h>

#include "lvgl_addons/widget.h"
#include "toolbox/color.h"

typedef struct {
    Widget base;
    lv_obj_t* canvas;         // the library's canvas inside
    lv_draw_buf_t* draw_buf;  // its pixels, owned
    Color fill_color;
    Color line_color;
    int32_t line_width;
    uint8_t fill_opacity;
    uint8_t line_opacity;
    lv_layer_t layer;         // open between begin and end
    uint32_t draw_nested;
} Canvas;

extern const lv_obj_class_t canvas_lvgl_class;

Canvas* canvas_alloc(Widget* parent, int32_t width, int32_t height);
void canvas_free(Canvas* canvas);
void canvas_draw_begin(Canvas* canvas);
void canvas_draw_end(Canvas* canvas);
// All pixels black.
void canvas_clear(Canvas* canvas);
void canvas_set_fill_color(Canvas* canvas, Color color);
void canvas_set_line_color(Canvas* canvas, Color color);
void canvas_set_line_width(Canvas* canvas, int32_t width);
// Outline in the line colour and width; filled with the fill colour when `fill`.
void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill);
// In the fill colour with the theme's normal font. The library adds the offsets to the area's
// start, so the text's top-left corner lands at (2x, 2y); clipped at the right and bottom edges.
void canvas_draw_text(Canvas* canvas, int32_t x, int32_t y, const char* text);
