/*
 * Puts an LVGL canvas inside a widget and draws on it through a layer that stays open between
 * begin and end. canvas_alloc creates the object, whose constructor sets the drawing defaults, and
 * then attaches the pixel buffer. Shapes and text take the colours and widths stored in the struct
 * and go to the layer as draw tasks; the outermost end renders them into the buffer. Clearing
 * bypasses the layer and writes to the buffer directly.
 */
#include "canvas.h"

#include <string.h>

#include "kora/core/check.h"

namespace {

// lv_color_t holds blue first, so the channels are passed in reverse: r = 0xFF, g = b = 0 gives
// {0, 0, 0xFF}.
lv_color_t to_lv(Color c) { return lv_color_t{c.b, c.g, c.r}; }

void canvas_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* canvas = reinterpret_cast<Canvas*>(obj);
    canvas->canvas = lv_canvas_create(obj);
    canvas->fill_color = Color{0xFF, 0xFF, 0xFF};
    canvas->line_color = Color{0xFF, 0xFF, 0xFF};
    canvas->line_width = 1;
    canvas->fill_opacity = 255;
    canvas->line_opacity = 255;
}

// The inner canvas goes with the widget's children; the pixels are the widget's own.
void canvas_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* canvas = reinterpret_cast<Canvas*>(obj);
    // LVGL deletes children before it runs the parent's destructor, so the inner canvas no longer
    // uses this buffer.
    lv_draw_buf_destroy(canvas->draw_buf);
    canvas->draw_buf = nullptr;
}

}  // namespace

// The instance size makes LVGL allocate a whole Canvas, which is what lets the callbacks cast the
// lv_obj_t pointer.
const lv_obj_class_t canvas_lvgl_class = {
    &widget_lvgl_class, canvas_constructor, canvas_destructor, nullptr, nullptr, "widget-canvas", LV_SIZE_CONTENT,
    LV_SIZE_CONTENT, LV_OBJ_CLASS_EDITABLE_INHERIT, LV_OBJ_CLASS_GROUP_DEF_INHERIT, sizeof(Canvas), 0,
};

Canvas* canvas_alloc(Widget* parent, int32_t width, int32_t height) {
    kora_check(parent != nullptr);
    kora_check(width > 0);
    kora_check(height > 0);
    auto* canvas = reinterpret_cast<Canvas*>(widget_create(&canvas_lvgl_class, &parent->base));
    canvas->draw_buf = lv_draw_buf_create(uint32_t(width), uint32_t(height), LV_COLOR_FORMAT_RGB888, LV_STRIDE_AUTO);
    lv_canvas_set_draw_buf(canvas->canvas, canvas->draw_buf);
    return canvas;
}

void canvas_free(Canvas* canvas) {
    kora_check(canvas != nullptr);
    lv_obj_delete(&canvas->base.base);
}

void canvas_draw_begin(Canvas* canvas) {
    kora_check(canvas != nullptr);
    if (canvas->draw_nested == 0) {
        lv_refr_set_disp_refreshing(lv_obj_get_display(canvas->canvas));
        lv_canvas_init_layer(canvas->canvas, &canvas->layer);
    }
    ++canvas->draw_nested;
}

void canvas_draw_end(Canvas* canvas) {
    kora_check(canvas != nullptr);
    kora_check(canvas->draw_nested > 0);
    if (--canvas->draw_nested != 0) return;
    // lv_canvas_finish_layer is for a layer with tasks. If none were queued, say after only a
    // canvas_clear, the invalidation still gets the changed pixels shown.
    if (canvas->layer.draw_task_head != nullptr) lv_canvas_finish_layer(canvas->canvas, &canvas->layer);
    else lv_obj_invalidate(canvas->canvas);
}

void canvas_clear(Canvas* canvas) {
    kora_check(canvas != nullptr);
    lv_draw_buf_clear(canvas->draw_buf, nullptr);
}

// A colour or width is read when a shape is drawn, so a change affects later shapes only.
void canvas_set_fill_color(Canvas* canvas, Color color) {
    kora_check(canvas != nullptr);
    canvas->fill_color = color;
}
void canvas_set_line_color(Canvas* canvas, Color color) {
    kora_check(canvas != nullptr);
    canvas->line_color = color;
}
void canvas_set_line_width(Canvas* canvas, int32_t width) {
    kora_check(canvas != nullptr);
    canvas->line_width = width;
}

void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill) {
    kora_check(canvas != nullptr);
    kora_check(canvas->draw_nested > 0);
    lv_draw_rect_dsc_t dsc;
    // Zeroed fields mean no background, shadow or outline, so without `fill` just the border is
    // drawn.
    memset(&dsc, 0, sizeof(dsc));
    dsc.border_color = to_lv(canvas->line_color);
    dsc.border_width = canvas->line_width;
    dsc.border_opa = canvas->line_opacity;
    dsc.border_side = LV_BORDER_SIDE_FULL;
    if (fill) {
        dsc.bg_color = to_lv(canvas->fill_color);
        dsc.bg_opa = canvas->fill_opacity;
    }
    // LVGL areas include both end points: x = 10 and width = 5 cover 10 to 14.
    const lv_area_t area{x, y, x + width - 1, y + height - 1};
    lv_draw_rect(&canvas->layer, &dsc, &area);
}

void canvas_draw_text(Canvas* canvas, int32_t x, int32_t y, const char* text) {
    kora_check(canvas != nullptr);
    kora_check(text != nullptr);
    kora_check(canvas->draw_nested > 0);
    lv_draw_label_dsc_t dsc;
    memset(&dsc, 0, sizeof(dsc));
    // The library keeps this pointer instead of copying, so the text must stay valid until the
    // outermost canvas_draw_end.
    dsc.text = text;
    dsc.text_length = uint32_t(strlen(text));
    dsc.font = lv_theme_get_font_normal(canvas->canvas);
    dsc.color = to_lv(canvas->fill_color);
    dsc.opa = canvas->fill_opacity;
    dsc.ofs_x = x;
    dsc.ofs_y = y;
    const lv_area_t area{x, y, canvas->layer.buf_area.x2, canvas->layer.buf_area.y2};
    lv_draw_label(&canvas->layer, &dsc, &area);
}
