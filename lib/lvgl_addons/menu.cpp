#include "menu.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"
#include "lvgl_addons/lv_fonts.h"

namespace {

char* copy_text(const char* text) {
    if (text == nullptr) return nullptr;
    const size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(malloc(n));
    memcpy(copy, text, n);
    return copy;
}

lv_obj_t* make(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// ---- the list containers ----

struct ListBase {
    Widget base;
    lv_group_t* group;
};
// The three list containers are all a ListBase at their start.
static_assert(offsetof(Menu, group) == offsetof(ListBase, group) && offsetof(Submenu, group) == offsetof(ListBase, group) &&
              offsetof(VarItemList, group) == offsetof(ListBase, group));

void list_scroll_begin(lv_event_t* e) {
    // Scrolling jumps: no animation on these small screens.
    lv_anim_t* anim = lv_event_get_scroll_anim(e);
    if (anim != nullptr) lv_anim_set_duration(anim, 0);
}

void list_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* list = reinterpret_cast<ListBase*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_AUTO);
    lv_obj_add_event_cb(obj, list_scroll_begin, LV_EVENT_SCROLL_BEGIN, nullptr);
    list->group = lv_group_create();
    lv_group_set_wrap(list->group, false);
}

void list_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* list = reinterpret_cast<ListBase*>(obj);
    lv_group_delete(list->group);
    list->group = nullptr;
}

bool list_move_focus(lv_group_t* group, const InputEvent* event) {
    if (event->type != InputTypeShort && event->type != InputTypeRepeat) return false;
    if (event->key == InputKeyUp) lv_group_focus_prev(group);
    else if (event->key == InputKeyDown) lv_group_focus_next(group);
    else return false;
    return true;
}

// Ok on a menu or submenu row calls the row's callback.
bool list_choose(lv_group_t* group, const InputEvent* event) {
    if (event->key != InputKeyOk || event->type != InputTypeShort) return false;
    lv_obj_t* row = lv_group_get_focused(group);
    if (row == nullptr) return false;
    if (lv_obj_check_type(row, &menu_item_lvgl_class)) {
        auto* item = reinterpret_cast<MenuItem*>(row);
        if (item->callback != nullptr) item->callback(item->index, item->context);
    } else if (lv_obj_check_type(row, &submenu_item_lvgl_class)) {
        auto* item = reinterpret_cast<SubmenuItem*>(row);
        if (item->callback != nullptr) item->callback(item->index, item->context);
    }
    return true;
}

bool list_input(Widget* widget, const InputEvent* event) {
    lv_group_t* group = reinterpret_cast<ListBase*>(widget)->group;
    return list_move_focus(group, event) || list_choose(group, event);
}

// A list container of `class_p` with its input hook.
lv_obj_t* list_alloc(const lv_obj_class_t* class_p, Widget* parent, WidgetInputFeedCallback input) {
    kora_check(parent != nullptr);
    lv_obj_t* obj = widget_create(class_p, &parent->base);
    reinterpret_cast<Widget*>(obj)->input_feed_callback = input;
    return obj;
}

// Rows: scrolled into view when focused; `marked` children follow the row's focus.
void row_focus(lv_obj_t* row, lv_event_code_t code, lv_obj_t* const* marked, int count) {
    if (code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    for (int i = 0; i < count; ++i) {
        if (marked[i] == nullptr) continue;
        if (code == LV_EVENT_FOCUSED) lv_obj_add_state(marked[i], LV_STATE_FOCUSED);
        else lv_obj_remove_state(marked[i], LV_STATE_FOCUSED);
    }
    if (code == LV_EVENT_FOCUSED) lv_obj_scroll_to_view(row, LV_ANIM_OFF);
}

void row_constructor(lv_obj_t* obj) {
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
}

// ---- menu ----

void menu_item_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* item = reinterpret_cast<MenuItem*>(obj);
    row_constructor(obj);
    item->icon = make(&menu_icon_lvgl_class, obj);
    item->label = lv_label_create(obj);
    lv_obj_set_flex_grow(item->label, 1);
    item->sub_label = make(&menu_sublabel_lvgl_class, obj);
    lv_label_set_long_mode(item->sub_label, LV_LABEL_LONG_CLIP);
    lv_label_set_text(item->sub_label, "");
    item->arrow = make(&menu_arrow_lvgl_class, obj);
    lv_label_set_text(item->arrow, ">");
}

void menu_item_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    lv_obj_event_base(class_p, e);
    auto* item = reinterpret_cast<MenuItem*>(lv_event_get_current_target(e));
    lv_obj_t* marked[] = {item->icon, item->sub_label, item->arrow};
    row_focus(&item->base, lv_event_get_code(e), marked, 3);
}

// ---- submenu ----

void submenu_item_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* item = reinterpret_cast<SubmenuItem*>(obj);
    row_constructor(obj);
    item->cursor = make(&submenu_cursor_lvgl_class, obj);
    lv_label_set_text(item->cursor, "\xE2\x96\xB9");  // ▹
    item->label = lv_label_create(obj);
    lv_label_set_long_mode(item->label, LV_LABEL_LONG_WRAP);
}

void submenu_item_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    lv_obj_event_base(class_p, e);
    auto* item = reinterpret_cast<SubmenuItem*>(lv_event_get_current_target(e));
    lv_obj_t* marked[] = {item->cursor};
    row_focus(&item->base, lv_event_get_code(e), marked, 1);
}

// ---- variable items ----

void editor_show(VarItemEditor* editor) {
    char text[48];
    if (editor->type == VarItemTypeSelector && editor->choices != nullptr && editor->value >= 0 &&
        uint32_t(editor->value) < editor->choices->count) {
        snprintf(text, sizeof(text), "%s", editor->choices->text[editor->value]);
    } else if (editor->type == VarItemTypeSwitch) {
        snprintf(text, sizeof(text), "%s", editor->value != 0 ? "On" : "Off");
    } else if (editor->type == VarItemTypeTimebox) {
        snprintf(text, sizeof(text), "%02ld:%02ld", static_cast<long>(editor->value / 60), static_cast<long>(editor->value % 60));
    } else {
        snprintf(text, sizeof(text), "%ld%s", static_cast<long>(editor->value), editor->suffix != nullptr ? editor->suffix : "");
    }
    lv_label_set_text(editor->text, text);
    if (editor->value <= editor->min) lv_obj_add_state(editor->arrow_left, LV_STATE_DISABLED);
    else lv_obj_remove_state(editor->arrow_left, LV_STATE_DISABLED);
    if (editor->value >= editor->max) lv_obj_add_state(editor->arrow_right, LV_STATE_DISABLED);
    else lv_obj_remove_state(editor->arrow_right, LV_STATE_DISABLED);
}

void var_item_editor_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* editor = reinterpret_cast<VarItemEditor*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    const bool small = lv_theme_get_font_normal(obj) == &lv_font_tiny5_8;
    editor->arrow_left = make(&var_item_arrow_lvgl_class, obj);
    lv_label_set_text(editor->arrow_left, small ? "\xE2\x97\x83" : "<");  // ◃
    editor->text = lv_label_create(obj);
    editor->arrow_right = make(&var_item_arrow_lvgl_class, obj);
    lv_label_set_text(editor->arrow_right, small ? "\xE2\x96\xB9" : ">");  // ▹
}

void var_item_editor_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* editor = reinterpret_cast<VarItemEditor*>(obj);
    free(editor->suffix);
    editor->suffix = nullptr;
    if (editor->choices != nullptr) {
        for (uint32_t i = 0; i < editor->choices->count; ++i) free(editor->choices->text[i]);
        free(editor->choices->text);
        free(editor->choices);
        editor->choices = nullptr;
    }
}

void var_item_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* item = reinterpret_cast<VarItem*>(obj);
    row_constructor(obj);
    item->cursor = make(&var_item_cursor_lvgl_class, obj);
    lv_label_set_text(item->cursor, "\xE2\x96\xB9");
    item->label = lv_label_create(obj);
    lv_obj_set_flex_grow(item->label, 1);
    lv_label_set_long_mode(item->label, LV_LABEL_LONG_WRAP);
    item->editor = reinterpret_cast<VarItemEditor*>(make(&var_item_editor_lvgl_class, obj));
}

void var_item_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    lv_obj_event_base(class_p, e);
    auto* item = reinterpret_cast<VarItem*>(lv_event_get_current_target(e));
    lv_obj_t* marked[] = {item->cursor};
    row_focus(&item->base, lv_event_get_code(e), marked, 1);
}

bool var_item_list_input(Widget* widget, const InputEvent* event) {
    auto* list = reinterpret_cast<VarItemList*>(widget);
    if (list_move_focus(list->group, event)) return true;
    auto* item = reinterpret_cast<VarItem*>(lv_group_get_focused(list->group));
    if (item == nullptr || (event->type != InputTypeShort && event->type != InputTypeRepeat)) return false;
    if (event->key != InputKeyLeft && event->key != InputKeyRight) return false;
    VarItemEditor* editor = item->editor;
    const int32_t step = event->key == InputKeyRight ? editor->step : -editor->step;
    int32_t value = editor->value + step;
    value = value < editor->min ? editor->min : value > editor->max ? editor->max : value;
    if (value != editor->value) {
        editor->value = value;
        editor_show(editor);
        if (editor->callback != nullptr) editor->callback(item, editor->context);
    }
    return true;
}

}  // namespace

#define CLASS(var, base_class, ctor, dtor, event, name, w, h, size, inherit)                                            \
    const lv_obj_class_t var = {base_class, ctor, dtor, event, nullptr, name, w, h, LV_OBJ_CLASS_EDITABLE_INHERIT, \
                                LV_OBJ_CLASS_GROUP_DEF_INHERIT, size, inherit};

CLASS(menu_lvgl_class, &widget_lvgl_class, list_constructor, list_destructor, nullptr, "widget-menu", LV_PCT(100), LV_PCT(100), sizeof(Menu), 0)
CLASS(menu_item_lvgl_class, &lv_obj_class, menu_item_constructor, nullptr, menu_item_event, "menu-item", LV_PCT(100), LV_SIZE_CONTENT, sizeof(MenuItem), 0)
CLASS(menu_icon_lvgl_class, &lv_image_class, nullptr, nullptr, nullptr, "menu-icon", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0, 0)
CLASS(menu_sublabel_lvgl_class, &lv_label_class, nullptr, nullptr, nullptr, "menu-sublabel", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0, 0)
CLASS(menu_arrow_lvgl_class, &lv_label_class, nullptr, nullptr, nullptr, "menu-arrow", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0, 0)
CLASS(submenu_lvgl_class, &widget_lvgl_class, list_constructor, list_destructor, nullptr, "widget-submenu", LV_PCT(100), LV_PCT(100), sizeof(Submenu), 0)
CLASS(submenu_item_lvgl_class, &lv_obj_class, submenu_item_constructor, nullptr, submenu_item_event, "submenu-item", LV_PCT(100), LV_SIZE_CONTENT, sizeof(SubmenuItem), 0)
CLASS(submenu_cursor_lvgl_class, &lv_label_class, nullptr, nullptr, nullptr, "submenu-cursor", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0, 0)
CLASS(var_item_list_lvgl_class, &widget_lvgl_class, list_constructor, list_destructor, nullptr, "widget-var-item-list", LV_PCT(100), LV_PCT(100), sizeof(VarItemList), 0)
CLASS(var_item_lvgl_class, &lv_obj_class, var_item_constructor, nullptr, var_item_event, "var-item", LV_PCT(100), LV_SIZE_CONTENT, sizeof(VarItem), 0)
CLASS(var_item_editor_lvgl_class, &lv_obj_class, var_item_editor_constructor, var_item_editor_destructor, nullptr, "var-item-editor", LV_SIZE_CONTENT, LV_SIZE_CONTENT, sizeof(VarItemEditor), 0)
CLASS(var_item_cursor_lvgl_class, &lv_label_class, nullptr, nullptr, nullptr, "var-item-cursor", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0, 0)
CLASS(var_item_arrow_lvgl_class, &lv_label_class, nullptr, nullptr, nullptr, "var-item-arrow", LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0, 0)

Menu* menu_alloc(Widget* parent) { return reinterpret_cast<Menu*>(list_alloc(&menu_lvgl_class, parent, list_input)); }

void menu_free(Menu* menu) {
    kora_check(menu != nullptr);
    lv_obj_delete(&menu->base.base);
}

MenuItem* menu_add_item(Menu* menu, const void* icon, const char* label, const char* sub_label, MenuItemCallback callback,
                        void* context) {
    kora_check(menu != nullptr);
    kora_check(label != nullptr);
    auto* item = reinterpret_cast<MenuItem*>(make(&menu_item_lvgl_class, &menu->base.base));
    item->index = lv_group_get_obj_count(menu->group);
    item->callback = callback;
    item->context = context;
    if (icon != nullptr) lv_image_set_src(item->icon, icon);
    lv_label_set_text(item->label, label);
    lv_label_set_text(item->sub_label, sub_label != nullptr ? sub_label : "");
    lv_group_add_obj(menu->group, &item->base);
    return item;
}

Submenu* submenu_alloc(Widget* parent) {
    return reinterpret_cast<Submenu*>(list_alloc(&submenu_lvgl_class, parent, list_input));
}

void submenu_free(Submenu* submenu) {
    kora_check(submenu != nullptr);
    lv_obj_delete(&submenu->base.base);
}

SubmenuItem* submenu_add_item(Submenu* submenu, const char* label, SubmenuItemCallback callback, void* context) {
    kora_check(submenu != nullptr);
    kora_check(label != nullptr);
    auto* item = reinterpret_cast<SubmenuItem*>(make(&submenu_item_lvgl_class, &submenu->base.base));
    item->index = lv_group_get_obj_count(submenu->group);
    item->callback = callback;
    item->context = context;
    lv_label_set_text(item->label, label);
    lv_group_add_obj(submenu->group, &item->base);
    return item;
}

VarItemList* var_item_list_alloc(Widget* parent) {
    return reinterpret_cast<VarItemList*>(list_alloc(&var_item_list_lvgl_class, parent, var_item_list_input));
}

void var_item_list_free(VarItemList* list) {
    kora_check(list != nullptr);
    lv_obj_delete(&list->base.base);
}

VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, int32_t min, int32_t max, int32_t step,
                                   int32_t value, const char* suffix, VarItemChangeCallback callback, void* context) {
    kora_check(list != nullptr);
    kora_check(label != nullptr);
    kora_check(min <= max && step > 0);
    auto* item = reinterpret_cast<VarItem*>(make(&var_item_lvgl_class, &list->base.base));
    lv_label_set_text(item->label, label);
    VarItemEditor* editor = item->editor;
    editor->type = VarItemTypeSpinbox;
    editor->min = min;
    editor->max = max;
    editor->step = step;
    editor->value = value < min ? min : value > max ? max : value;
    editor->suffix = copy_text(suffix);
    editor->callback = callback;
    editor->context = context;
    editor_show(editor);
    lv_group_add_obj(list->group, &item->base);
    return item;
}

int32_t var_item_get_value(const VarItem* item) {
    kora_check(item != nullptr);
    return item->editor->value;
}
