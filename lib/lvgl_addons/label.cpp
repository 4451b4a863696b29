/*
 * Wraps an LVGL label in a widget that owns the text. The inner label only points at the string's
 * characters, so each change of the string is followed by show(), which hands over the pointer
 * again. A size handler keeps the inner label's sizing mode in step with the widget's.
 */
#include "label.h"

#include <stdarg.h>

#include "kora/core/check.h"

namespace {

void label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* label = reinterpret_cast<Label*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    label->label = lv_label_create(obj);
    label->text = kora_string_alloc();
    lv_label_set_text_static(label->label, kora_string_get_cstr(label->text));
}

void label_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* label = reinterpret_cast<Label*>(obj);
    // The inner label, a child, is already deleted here, so nothing still points into the string.
    kora_string_free(label->text);
    label->text = nullptr;
}

// The text inside follows the widget: sized by its content where the widget is, filling it
// where the widget has a size of its own.
void label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    lv_obj_event_base(class_p, e);
    lv_obj_t* obj = lv_event_get_current_target(e);
    if (lv_event_get_code(e) != LV_EVENT_SIZE_CHANGED || lv_event_get_target(e) != obj) return;
    auto* label = reinterpret_cast<Label*>(obj);
    // A percentage of a parent that is itself sized by content would be circular, so the two modes
    // are kept apart. A widget set 40 wide gives its inner label 100%, that is 40.
    const int32_t w = lv_obj_get_style_width(obj, LV_PART_MAIN) == LV_SIZE_CONTENT ? LV_SIZE_CONTENT : LV_PCT(100);
    const int32_t h = lv_obj_get_style_height(obj, LV_PART_MAIN) == LV_SIZE_CONTENT ? LV_SIZE_CONTENT : LV_PCT(100);
    // Resizing the inner label can resize the widget and raise this event again; writing only on a
    // difference ends that loop.
    if (lv_obj_get_style_width(label->label, LV_PART_MAIN) != w) lv_obj_set_width(label->label, w);
    if (lv_obj_get_style_height(label->label, LV_PART_MAIN) != h) lv_obj_set_height(label->label, h);
}

// Needed after every change: the string's buffer may have moved, and the label must measure and
// redraw the text even if it hasn't.
void show(Label* label) { lv_label_set_text_static(label->label, kora_string_get_cstr(label->text)); }

}  // namespace

const lv_obj_class_t label_lvgl_class = {
    &widget_lvgl_class, label_constructor, label_destructor, label_event, nullptr, "widget-label", LV_SIZE_CONTENT,
    LV_SIZE_CONTENT, LV_OBJ_CLASS_EDITABLE_INHERIT, LV_OBJ_CLASS_GROUP_DEF_INHERIT, sizeof(Label),
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
};

Label* label_alloc(Widget* parent) {
    kora_check(parent != nullptr);
    return reinterpret_cast<Label*>(widget_create(&label_lvgl_class, &parent->base));
}

void label_free(Label* label) {
    kora_check(label != nullptr);
    lv_obj_delete(&label->base.base);
}

void label_set_text(Label* label, const char* text) {
    kora_check(label != nullptr);
    kora_check(text != nullptr);
    kora_string_set_str(label->text, text);
    show(label);
}

void label_set_text_fmt(Label* label, const char* format, ...) {
    kora_check(label != nullptr);
    kora_check(format != nullptr);
    va_list args;
    va_start(args, format);
    kora_string_vprintf(label->text, format, args);
    va_end(args);
    show(label);
}
