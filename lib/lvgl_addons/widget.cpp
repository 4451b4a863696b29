#include "widget.h"

#include "kora/core/check.h"

namespace {

void widget_constructor(const lv_obj_class_t*, lv_obj_t* obj) { lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF); }

}  // namespace

const lv_obj_class_t widget_lvgl_class = {
    &lv_obj_class, widget_constructor, nullptr, nullptr, nullptr, "widget", LV_PCT(100), LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT, LV_OBJ_CLASS_GROUP_DEF_INHERIT, sizeof(Widget), 0,
};

lv_obj_t* widget_create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    kora_check(parent != nullptr);
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

bool widget_input(Widget* widget, const InputEvent* event) {
    kora_check(widget != nullptr);
    kora_check(event != nullptr);
    lv_obj_t* obj = &widget->base;
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return false;
    if (widget->input_feed_callback != nullptr && widget->input_feed_callback(widget, event)) return true;
    bool consumed = false;
    for (uint32_t i = 0; i < lv_obj_get_child_count(obj); ++i) {
        lv_obj_t* child = lv_obj_get_child(obj, int32_t(i));
        if (lv_obj_has_class(child, &widget_lvgl_class)) consumed |= widget_input(reinterpret_cast<Widget*>(child), event);
    }
    if (consumed) return true;
    if (lv_obj_get_scrollbar_mode(obj) == LV_SCROLLBAR_MODE_OFF) return false;
    if (event->type != InputTypeShort || (event->key != InputKeyUp && event->key != InputKeyDown)) return false;
    const int32_t step = lv_display_get_vertical_resolution(lv_obj_get_display(obj)) / 8;
    lv_obj_scroll_by_bounded(obj, 0, event->key == InputKeyUp ? -step : step, LV_ANIM_OFF);
    return true;
}
