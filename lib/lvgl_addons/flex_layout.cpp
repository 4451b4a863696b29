/*
 * Defines an LVGL class whose objects arrange children by flex flow and stretch each new child
 * across that flow. The stretch happens in the event handler when a child is created, so
 * flex_layout_alloc sets the flow before it hands the object out.
 */
#include "flex_layout.h"

#include "kora/core/check.h"

namespace {

void flex_layout_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    lv_obj_event_base(class_p, e);
    lv_obj_t* obj = lv_event_get_current_target(e);
    // Reacts to the layout's own event, not to one bubbling up from a nested object.
    if (lv_event_get_code(e) != LV_EVENT_CHILD_CREATED || lv_event_get_target(e) != obj) return;
    auto* child = static_cast<lv_obj_t*>(lv_event_get_param(e));
    if (child == nullptr) return;
    if ((lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN) != 0) lv_obj_set_width(child, LV_PCT(100));
    else lv_obj_set_height(child, LV_PCT(100));
}

}  // namespace

const lv_obj_class_t flex_layout_lvgl_class = {
    &widget_lvgl_class, nullptr, nullptr, flex_layout_event, nullptr, "widget-flex-layout", LV_PCT(100), LV_PCT(100),
    LV_OBJ_CLASS_EDITABLE_INHERIT, LV_OBJ_CLASS_GROUP_DEF_INHERIT, sizeof(Widget), 0,
};

// flex_layout_alloc casts the type straight to lv_flex_flow_t, which works only while these values
// match.
static_assert(int(FlexLayoutTypeRow) == int(LV_FLEX_FLOW_ROW) && int(FlexLayoutTypeColumn) == int(LV_FLEX_FLOW_COLUMN));

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
    kora_check(parent != nullptr);
    kora_check(type < FlexLayoutTypeMax);
    lv_obj_t* obj = widget_create(&flex_layout_lvgl_class, &parent->base);
    lv_obj_set_flex_flow(obj, lv_flex_flow_t(type));
    return reinterpret_cast<FlexLayout*>(obj);
}

void flex_layout_free(FlexLayout* layout) {
    kora_check(layout != nullptr);
    lv_obj_delete(&layout->base);
}

Widget* flex_layout_get_base(FlexLayout* layout) {
    kora_check(layout != nullptr);
    return layout;
}
