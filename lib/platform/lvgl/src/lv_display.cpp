// Displays: their four layers, invalid areas, the refresh that renders them and hands the frame
// to the flush callback.
#include <stdlib.h>
#include <string.h>

#include "lv_internal.h"

using lv::globals;

namespace lv {

// Changed parts of a display are collected as rectangles and redrawn together at the next refresh.
// Invalidation clips and stores each area; the refresh, run by a timer or called directly, updates
// the layout if needed, draws the four layers from bottom to top within each area, and passes the
// frame to the flush callback. Until both a buffer and a callback are set, refreshes do nothing
// and the areas stay pending. Resolution and colour format fix the size of the buffer, so the
// format has to be chosen before the buffer is given.
void display_refr_timer(lv_timer_t* timer) { lv_display_refr_now(static_cast<lv_display_t*>(lv_timer_get_user_data(timer))); }

}  // namespace lv

extern "C" {

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res) {
    auto* disp = static_cast<lv_display_t*>(lv::zalloc(sizeof(lv_display_t)));
    disp->hor_res = hor_res;
    disp->ver_res = ver_res;
    disp->color_format = LV_COLOR_FORMAT_RGB888;
    disp->render_mode = LV_DISPLAY_RENDER_MODE_DIRECT;
    // The first display created becomes the default; later ones leave it alone.
    if (globals().default_display == nullptr) globals().default_display = disp;
    disp->layer_bottom = lv::screen_create(disp);
    disp->screen = lv::screen_create(disp);
    disp->layer_top = lv::screen_create(disp);
    disp->layer_sys = lv::screen_create(disp);
    // Only the screen has a background: the layers around it let it show through.
    lv_obj_set_style_bg_opa(disp->layer_bottom, LV_OPA_TRANSP, 0);
    lv_obj_set_style_bg_opa(disp->layer_top, LV_OPA_TRANSP, 0);
    lv_obj_set_style_bg_opa(disp->layer_sys, LV_OPA_TRANSP, 0);
    // The layers above the screen give up clicks and scrolling, so they don't take input meant for
    // the screen beneath them.
    lv_obj_remove_flag(disp->layer_top, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_remove_flag(disp->layer_sys, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
    // The display travels as the timer's user data, which is how display_refr_timer finds it
    // again.
    disp->refr_timer = lv_timer_create(lv::display_refr_timer, LV_DEF_REFR_PERIOD, disp);
    lv_display_invalidate_area(disp, nullptr);
    return disp;
}

lv_display_t* lv_display_get_default(void) { return globals().default_display; }
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb) { disp->flush_cb = flush_cb; }
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t cf) { disp->color_format = cf; }
void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size, lv_display_render_mode_t mode) {
    (void)buf2;
    // The buffer has to hold a whole frame whatever the mode: 320 x 240 in RGB888 needs 230400
    // bytes. If it is too small, the earlier buffer and mode stay in use.
    const uint32_t needed = uint32_t(disp->hor_res * disp->ver_res) * lv_color_format_get_size(disp->color_format);
    if (buf_size < needed) {
        LV_LOG_ERROR("a buffer of %lu bytes is too small for the frame (%lu)", static_cast<unsigned long>(buf_size),
                     static_cast<unsigned long>(needed));
        return;
    }
    // Only the pointer is kept, so the memory must outlive its use by the display.
    disp->buf = static_cast<uint8_t*>(buf1);
    disp->buf_size = buf_size;
    disp->render_mode = mode;
    // A new buffer holds none of the picture yet, so everything has to be drawn again.
    lv_display_invalidate_area(disp, nullptr);
}
void lv_display_set_user_data(lv_display_t* disp, void* user_data) { disp->user_data = user_data; }
void* lv_display_get_user_data(lv_display_t* disp) { return disp->user_data; }

void lv_display_set_theme(lv_display_t* disp, lv_theme_t* theme) {
    disp->theme = theme;
    // The display's own layers exist before any theme: they get it now.
    lv_theme_apply(disp->layer_bottom);
    lv_theme_apply(disp->screen);
    lv_theme_apply(disp->layer_top);
    lv_theme_apply(disp->layer_sys);
}
lv_theme_t* lv_display_get_theme(lv_display_t* disp) { return disp->theme; }
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp) { return disp->hor_res; }
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp) { return disp->ver_res; }
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp) { return disp->screen; }
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp) { return disp->layer_top; }
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp) { return disp->layer_sys; }
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp) { return disp->layer_bottom; }
void lv_display_flush_ready(lv_display_t* disp) { disp->flushing = false; }

void lv_display_invalidate_area(lv_display_t* disp, const lv_area_t* area) {
    if (disp == nullptr) return;
    const lv_area_t whole{0, 0, disp->hor_res - 1, disp->ver_res - 1};
    lv_area_t a;
    // A null area means the whole display. Parts outside are cut off, so x from -10 to 20 becomes
    // 0 to 20, and an area wholly outside is dropped.
    if (!lv_area_intersect(&a, area != nullptr ? area : &whole, &whole)) return;
    for (uint32_t i = 0; i < disp->inv_count; ++i) {
        // Skipped only if one stored area covers it entirely; partly overlapping areas are both
        // kept and their common part is drawn twice.
        if (lv_area_is_in(&a, &disp->inv_areas[i])) return;
    }
    if (disp->inv_count == LV_INV_BUF_SIZE) {
        // Too many pieces: one area around them all.
        for (uint32_t i = 1; i < disp->inv_count; ++i) lv_area_join(&disp->inv_areas[0], &disp->inv_areas[0], &disp->inv_areas[i]);
        lv_area_join(&disp->inv_areas[0], &disp->inv_areas[0], &a);
        disp->inv_count = 1;
        return;
    }
    disp->inv_areas[disp->inv_count++] = a;
}

void lv_display_refr_now(lv_display_t* disp) {
    if (disp->buf == nullptr || disp->flush_cb == nullptr) return;
    // Layout only when something that moves or resizes objects happened since the last one.
    if (!disp->laid_out || disp->layout_generation != lv::obj_layout_generation()) lv_obj_update_layout(disp->screen);
    // Tested after the layout, so areas invalidated by it are drawn in this same refresh.
    if (disp->inv_count == 0) return;
    // Kept and put back at the end, so a refresh started within another display's refresh doesn't
    // lose the outer one.
    lv_display_t* previous = globals().refreshing;
    globals().refreshing = disp;
    // A header around the display's own buffer, with no pixels copied. Its stride is a full row,
    // 960 bytes for 320 RGB888 pixels, so drawing lands at its final place in the frame.
    lv_draw_buf_t frame{0, disp->color_format, uint32_t(disp->hor_res), uint32_t(disp->ver_res),
                        uint32_t(disp->hor_res) * lv_color_format_get_size(disp->color_format), disp->buf_size, disp->buf};
    // Starts from a real area, because a zeroed one would pull the pixel at 0,0 into every flush.
    lv_area_t flushed = disp->inv_areas[0];
    for (uint32_t i = 0; i < disp->inv_count; ++i) {
        lv_area_join(&flushed, &flushed, &disp->inv_areas[i]);
        lv_layer_t layer{};
        layer.draw_buf = &frame;
        layer.buf_area = lv_area_t{0, 0, disp->hor_res - 1, disp->ver_res - 1};
        // The clip limits drawing to this area; the rest of the buffer keeps the previous frame's
        // pixels.
        layer._clip_area = disp->inv_areas[i];
        layer.color_format = disp->color_format;
        // Later layers paint over earlier ones, so this order decides what ends up on top.
        lv::obj_draw_tree(disp->layer_bottom, &layer);
        lv::obj_draw_tree(disp->screen, &layer);
        lv::obj_draw_tree(disp->layer_top, &layer);
        lv::obj_draw_tree(disp->layer_sys, &layer);
        // The layer lives only for this pass of the loop, so its drawing must be finished before
        // the next area starts, and before the frame is flushed.
        lv_draw_dispatch_wait_for_finish(&layer);
    }
    // Cleared before the callback, so areas invalidated from inside it are kept for the next
    // refresh.
    disp->inv_count = 0;
    // Set before the callback, which may call lv_display_flush_ready before it returns; setting it
    // afterwards would undo that.
    disp->flushing = true;
    // The callback gets one box around all the areas, but a pointer to the start of the frame, not
    // of the box: x ranges 0 to 9 and 100 to 109 arrive as 0 to 109. The box is a local, so a
    // flush that finishes later needs its own copy.
    disp->flush_cb(disp, &flushed, disp->buf);
    globals().refreshing = previous;
}

void lv_refr_set_disp_refreshing(lv_display_t* disp) { globals().refreshing = disp; }

}  // extern "C"
