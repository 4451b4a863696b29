// The library's own widgets: label, image, canvas (an image over a buffer of its own) and bar.
#include <stdlib.h>
#include <string.h>

#include "lv_internal.h"

namespace {

constexpr int32_t kDpi = 130;

// ---- label ----

struct Label {
    lv_obj_t obj;
    char* text;
    bool static_text;
    uint8_t long_mode;
};

void label_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* label = reinterpret_cast<Label*>(obj);
    if (!label->static_text) free(label->text);
    label->text = nullptr;
}

void label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
    lv_label_set_text(obj, "Text");
}

bool label_content_sized(const lv_obj_t* obj) { return lv_obj_get_style_width(obj, LV_PART_MAIN) == LV_SIZE_CONTENT; }

int32_t label_wrap_width(const lv_obj_t* obj) {
    const auto* label = reinterpret_cast<const Label*>(obj);
    if (label->long_mode == LV_LABEL_LONG_CLIP || label_content_sized(obj)) return LV_COORD_MAX;
    return lv_obj_get_content_width(obj);
}

struct Extent {
    int32_t width;
};
void widest_line(void* context, uint32_t, uint32_t, int32_t width) {
    auto* e = static_cast<Extent*>(context);
    if (width > e->width) e->width = width;
}

void label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    lv_obj_event_base(class_p, e);
    lv_obj_t* obj = lv_event_get_current_target(e);
    auto* label = reinterpret_cast<Label*>(obj);
    const lv_event_code_t code = lv_event_get_code(e);
    const lv_font_t* font = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
    if (label->text == nullptr || font == nullptr) return;
    const int32_t letter_space = lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN);
    const int32_t line_space = lv_obj_get_style_text_line_space(obj, LV_PART_MAIN);
    if (code == LV_EVENT_GET_SELF_SIZE) {
        auto* size = static_cast<lv_point_t*>(lv_event_get_param(e));
        Extent extent{0};
        const uint32_t lines = lv::text_lines(label->text, font, letter_space, label_wrap_width(obj), widest_line, &extent);
        const int32_t h = int32_t(lines) * font->line_height + int32_t(lines - 1) * line_space;
        if (extent.width > size->x) size->x = extent.width;
        if (h > size->y) size->y = h;
    } else if (code == LV_EVENT_DRAW_MAIN) {
        lv_draw_label_dsc_t dsc;
        lv_draw_label_dsc_init(&dsc);
        dsc.text = label->text;
        dsc.text_length = uint32_t(strlen(label->text));
        dsc.font = font;
        dsc.color = lv_obj_get_style_text_color(obj, LV_PART_MAIN);
        dsc.opa = lv_opa_t(lv_obj_get_style_text_opa(obj, LV_PART_MAIN));
        dsc.letter_space = letter_space;
        dsc.line_space = line_space;
        dsc.align = lv_text_align_t(lv_obj_get_style_text_align(obj, LV_PART_MAIN));
        if (label_wrap_width(obj) == LV_COORD_MAX) dsc.flag = LV_TEXT_FLAG_EXPAND;
        const int32_t pl = lv_obj_get_style_pad_left(obj, LV_PART_MAIN), pt = lv_obj_get_style_pad_top(obj, LV_PART_MAIN);
        const int32_t pr = lv_obj_get_style_pad_right(obj, LV_PART_MAIN), pb = lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN);
        const lv_area_t area{obj->coords.x1 + pl, obj->coords.y1 + pt, obj->coords.x2 - pr, obj->coords.y2 - pb};
        auto* layer = static_cast<lv_layer_t*>(lv_event_get_param(e));
        // The text stays within the label (a wrapped or clipped line never spills out).
        const lv_area_t saved = layer->_clip_area;
        if (lv_area_intersect(&layer->_clip_area, &saved, &area)) lv_draw_label(layer, &dsc, &area);
        layer->_clip_area = saved;
    }
}

// ---- image ----

struct Image {
    lv_obj_t obj;
    const void* src;
    lv_draw_buf_t* decoded;  // owned when decoded from a file
    lv_draw_buf_t view;      // an lv_image_dsc_t or a canvas buffer seen as a draw buffer
    bool has_view;
};

void image_release(Image* image) {
    if (image->decoded != nullptr) lv_draw_buf_destroy(image->decoded);
    image->decoded = nullptr;
    image->has_view = false;
}

void image_destructor(const lv_obj_class_t*, lv_obj_t* obj) { image_release(reinterpret_cast<Image*>(obj)); }

void image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

void image_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    lv_obj_event_base(class_p, e);
    lv_obj_t* obj = lv_event_get_current_target(e);
    const lv_draw_buf_t* pixels = lv::image_get_decoded(obj);
    if (pixels == nullptr) return;
    const lv_event_code_t code = lv_event_get_code(e);
    if (code == LV_EVENT_GET_SELF_SIZE) {
        auto* size = static_cast<lv_point_t*>(lv_event_get_param(e));
        if (int32_t(pixels->w) > size->x) size->x = int32_t(pixels->w);
        if (int32_t(pixels->h) > size->y) size->y = int32_t(pixels->h);
    } else if (code == LV_EVENT_DRAW_MAIN) {
        lv_draw_image_dsc_t dsc;
        lv_draw_image_dsc_init(&dsc);
        dsc.src = pixels;
        dsc.opa = lv_opa_t(lv_obj_get_style_image_opa(obj, LV_PART_MAIN));
        dsc.recolor = lv_obj_get_style_image_recolor(obj, LV_PART_MAIN);
        dsc.recolor_opa = lv_opa_t(lv_obj_get_style_image_recolor_opa(obj, LV_PART_MAIN));
        const int32_t pl = lv_obj_get_style_pad_left(obj, LV_PART_MAIN), pt = lv_obj_get_style_pad_top(obj, LV_PART_MAIN);
        const lv_area_t area{obj->coords.x1 + pl, obj->coords.y1 + pt, obj->coords.x1 + pl + int32_t(pixels->w) - 1,
                             obj->coords.y1 + pt + int32_t(pixels->h) - 1};
        lv_draw_image(static_cast<lv_layer_t*>(lv_event_get_param(e)), &dsc, &area);
    }
}

// Reads a whole file through the file-system layer (at most 256 KiB).
uint8_t* read_file(const char* path, uint32_t* size) {
    lv_fs_file_t file;
    if (lv_fs_open(&file, path, LV_FS_MODE_RD) != LV_FS_RES_OK) return nullptr;
    uint32_t end = 0;
    if (lv_fs_seek(&file, 0, LV_FS_SEEK_END) != LV_FS_RES_OK || lv_fs_tell(&file, &end) != LV_FS_RES_OK || end == 0 ||
        end > (256u << 10) || lv_fs_seek(&file, 0, LV_FS_SEEK_SET) != LV_FS_RES_OK) {
        lv_fs_close(&file);
        return nullptr;
    }
    auto* data = static_cast<uint8_t*>(malloc(end));
    uint32_t got = 0;
    if (data == nullptr || lv_fs_read(&file, data, end, &got) != LV_FS_RES_OK || got != end) {
        free(data);
        data = nullptr;
    }
    lv_fs_close(&file);
    *size = end;
    return data;
}

// ---- canvas ----

struct Canvas {
    Image image;
    lv_draw_buf_t* buf;
};

// ---- bar ----

struct Bar {
    lv_obj_t obj;
    int32_t min, max, value;
};

void bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* bar = reinterpret_cast<Bar*>(obj);
    bar->min = 0;
    bar->max = 100;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE);
}

void bar_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    lv_obj_event_base(class_p, e);
    if (lv_event_get_code(e) != LV_EVENT_DRAW_MAIN) return;
    lv_obj_t* obj = lv_event_get_current_target(e);
    auto* bar = reinterpret_cast<Bar*>(obj);
    const int32_t range = bar->max - bar->min;
    const int32_t w = lv_obj_get_content_width(obj);
    const int32_t filled = range > 0 ? (bar->value - bar->min) * w / range : 0;
    if (filled <= 0) return;
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.bg_color = lv_obj_get_style_bg_color(obj, LV_PART_INDICATOR);
    dsc.bg_opa = lv_opa_t(lv_obj_get_style_bg_opa(obj, LV_PART_INDICATOR));
    dsc.radius = lv_obj_get_style_radius(obj, LV_PART_INDICATOR);
    const int32_t pl = lv_obj_get_style_pad_left(obj, LV_PART_MAIN), pt = lv_obj_get_style_pad_top(obj, LV_PART_MAIN);
    const int32_t pb = lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN);
    const lv_area_t area{obj->coords.x1 + pl, obj->coords.y1 + pt, obj->coords.x1 + pl + filled - 1, obj->coords.y2 - pb};
    if (dsc.bg_opa != 0) lv_draw_rect(static_cast<lv_layer_t*>(lv_event_get_param(e)), &dsc, &area);
}

}  // namespace

const lv_obj_class_t lv_label_class = {
    &lv_obj_class, label_constructor, label_destructor, label_event, nullptr, "label", LV_SIZE_CONTENT, LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(Label), 0,
};
const lv_obj_class_t lv_image_class = {
    &lv_obj_class, image_constructor, image_destructor, image_event, nullptr, "image", LV_SIZE_CONTENT, LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(Image), 0,
};
const lv_obj_class_t lv_canvas_class = {
    &lv_image_class, nullptr, nullptr, nullptr, nullptr, "canvas", LV_SIZE_CONTENT, LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(Canvas), 0,
};
const lv_obj_class_t lv_bar_class = {
    &lv_obj_class, bar_constructor, nullptr, bar_event, nullptr, "bar", kDpi * 2, kDpi / 10,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(Bar), 0,
};

namespace lv {

const lv_draw_buf_t* image_get_decoded(const lv_obj_t* obj) {
    const auto* image = reinterpret_cast<const Image*>(obj);
    if (image->decoded != nullptr) return image->decoded;
    return image->has_view ? &image->view : nullptr;
}

}  // namespace lv

extern "C" {

static lv_obj_t* create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

lv_obj_t* lv_label_create(lv_obj_t* parent) { return create(&lv_label_class, parent); }

void lv_label_set_text(lv_obj_t* obj, const char* text) {
    auto* label = reinterpret_cast<Label*>(obj);
    if (text == nullptr) text = label->text != nullptr ? label->text : "";
    const size_t length = strlen(text);
    char* copy = static_cast<char*>(malloc(length + 1));
    memcpy(copy, text, length + 1);
    if (!label->static_text) free(label->text);
    label->text = copy;
    label->static_text = false;
    lv_obj_invalidate(obj);
    lv::obj_changed(obj);  // a new size to work out
}

void lv_label_set_text_static(lv_obj_t* obj, const char* text) {
    auto* label = reinterpret_cast<Label*>(obj);
    if (!label->static_text) free(label->text);
    label->text = const_cast<char*>(text != nullptr ? text : "");
    label->static_text = true;
    lv_obj_invalidate(obj);
    lv::obj_changed(obj);
}

const char* lv_label_get_text(const lv_obj_t* obj) { return reinterpret_cast<const Label*>(obj)->text; }

void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t mode) {
    reinterpret_cast<Label*>(obj)->long_mode = uint8_t(mode);
    lv::obj_changed(obj);  // wrapping changes the label's height
}

lv_obj_t* lv_image_create(lv_obj_t* parent) { return create(&lv_image_class, parent); }

void lv_image_set_src(lv_obj_t* obj, const void* src) {
    auto* image = reinterpret_cast<Image*>(obj);
    lv_obj_invalidate(obj);
    image_release(image);
    image->src = src;
    if (src == nullptr) return;
    // A path is text that begins with a drive letter and a colon; anything else is a descriptor.
    const auto* text = static_cast<const char*>(src);
    if (text[0] >= 'A' && text[0] <= 'Z' && text[1] == ':') {
        uint32_t size = 0;
        uint8_t* data = read_file(text, &size);
        if (data == nullptr) {
            LV_LOG_WARN("cannot read %s", text);
            return;
        }
        const lv_png_result_t result = lv_png_decode(data, size, &image->decoded);
        free(data);
        if (result != LV_PNG_OK) LV_LOG_WARN("cannot decode %s (%d)", text, int(result));
    } else {
        const auto* dsc = static_cast<const lv_image_dsc_t*>(src);
        image->view = lv_draw_buf_t{0, dsc->cf, dsc->w, dsc->h, dsc->stride, dsc->data_size, const_cast<uint8_t*>(dsc->data)};
        image->has_view = lv_color_format_get_size(dsc->cf) != 0 && dsc->data_size >= dsc->stride * dsc->h &&
                          dsc->stride >= dsc->w * lv_color_format_get_size(dsc->cf);
    }
    lv::obj_changed(obj);
}

lv_obj_t* lv_canvas_create(lv_obj_t* parent) { return create(&lv_canvas_class, parent); }

void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* buf) {
    auto* canvas = reinterpret_cast<Canvas*>(obj);
    lv_obj_invalidate(obj);
    image_release(&canvas->image);
    canvas->buf = buf;
    if (buf != nullptr) {
        canvas->image.view = *buf;
        canvas->image.has_view = true;
    }
    lv::obj_changed(obj);
}

void lv_canvas_init_layer(lv_obj_t* obj, lv_layer_t* layer) {
    auto* canvas = reinterpret_cast<Canvas*>(obj);
    memset(layer, 0, sizeof(*layer));
    if (canvas->buf == nullptr) return;
    layer->draw_buf = canvas->buf;
    layer->color_format = canvas->buf->cf;
    layer->buf_area = lv_area_t{0, 0, int32_t(canvas->buf->w) - 1, int32_t(canvas->buf->h) - 1};
    layer->_clip_area = layer->buf_area;
}

void lv_canvas_finish_layer(lv_obj_t* obj, lv_layer_t* layer) {
    lv_draw_dispatch_wait_for_finish(layer);
    lv_obj_invalidate(obj);
}

lv_obj_t* lv_bar_create(lv_obj_t* parent) { return create(&lv_bar_class, parent); }

void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max) {
    auto* bar = reinterpret_cast<Bar*>(obj);
    if (max < min) max = min;
    bar->min = min;
    bar->max = max;
    if (bar->value < min) bar->value = min;
    if (bar->value > max) bar->value = max;
    lv_obj_invalidate(obj);
}

void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t) {
    auto* bar = reinterpret_cast<Bar*>(obj);
    bar->value = value < bar->min ? bar->min : value > bar->max ? bar->max : value;
    lv_obj_invalidate(obj);
}

int32_t lv_bar_get_value(const lv_obj_t* obj) { return reinterpret_cast<const Bar*>(obj)->value; }

}  // extern "C"
