// What the library's source files share and its users do not see.
#pragma once

#include "lvgl.h"

namespace lv {

// Allocation of the library: the device heap in the image; zeroed; never null (the heap's
// own failure path ends the run when it is exhausted).
void* zalloc(size_t size);

// The library's global state.
struct Globals {
    bool initialized;
    lv_mutex_t lock;
    lv_tick_get_cb_t tick_cb;
    lv_delay_cb_t delay_cb;
    lv_log_print_g_cb_t log_cb;
    lv_display_t* default_display;
    lv_display_t* refreshing;
    lv_timer_t* timers;
    lv_fs_drv_t* fs_drivers[8];
};
Globals& globals();

// The renderer: carries out a layer's queued tasks (in the "swdraw" thread once the library is
// initialised, inline before).
void draw_start(void);
void draw_execute(lv_layer_t* layer);
void draw_free_tasks(lv_layer_t* layer);

// Objects.
void obj_draw_tree(lv_obj_t* obj, lv_layer_t* layer);
void obj_layout_screen(lv_obj_t* screen);
// Counts changes that can move or resize objects (styles, flags, states, texts, scrolling).
uint32_t obj_layout_generation(void);
bool obj_is_screen(const lv_obj_t* obj);
// The object's content changed: redraw it and work out the layout again.
void obj_changed(lv_obj_t* obj);
lv_obj_t* screen_create(lv_display_t* disp);

// Lines of `text` that fit in `max_width` pixels (LV_COORD_MAX: no wrapping): calls `line` for
// each with its byte range and pixel width; returns the number of lines.
typedef void (*text_line_cb)(void* context, uint32_t start, uint32_t end, int32_t width);
uint32_t text_lines(const char* text, const lv_font_t* font, int32_t letter_space, int32_t max_width, text_line_cb line,
                    void* context);

// The image widget's decoded picture (null when it has none).
const lv_draw_buf_t* image_get_decoded(const lv_obj_t* image);
// Refreshes every display whose refresh is due.
void display_refr_timer(lv_timer_t* timer);
void group_obj_deleted(lv_obj_t* obj);

}  // namespace lv

struct _lv_display_t {
    int32_t hor_res, ver_res;
    lv_color_format_t color_format;
    uint8_t* buf;
    uint32_t buf_size;
    lv_display_render_mode_t render_mode;
    lv_display_flush_cb_t flush_cb;
    void* user_data;
    lv_theme_t* theme;
    lv_obj_t* layer_bottom;
    lv_obj_t* screen;
    lv_obj_t* layer_top;
    lv_obj_t* layer_sys;
    lv_area_t inv_areas[LV_INV_BUF_SIZE];
    uint32_t inv_count;
    bool flushing;
    lv_timer_t* refr_timer;
    uint32_t layout_generation;  // of the last layout: an unchanged tree is not laid out again
    bool laid_out;
};

struct _lv_timer_t {
    lv_timer_t* next;
    lv_timer_cb_t cb;
    uint32_t period;
    uint32_t last_run;
    void* user_data;
};

struct _lv_group_t {
    lv_obj_t** objs;
    uint32_t count;
    lv_obj_t* focused;
    bool wrap;
    bool editing;
};
