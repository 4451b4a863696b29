// List widgets: the menu (rows of icon, label, sub-label and arrow), the submenu (rows of a
// cursor and a label) and the variable-item list (rows of a cursor, a label and a value
// editor). Each list keeps a focus group of its rows: Up and Down move the focus (no
// wrap-around) and scroll the focused row into view at once; Ok chooses a menu or submenu row;
// on a variable item Left and Right change the value.
#pragma once

#include <stdint.h>

#include "lvgl_addons/widget.h"

typedef void (*MenuItemCallback)(uint32_t index, void* context);
typedef void (*SubmenuItemCallback)(uint32_t index, void* context);

typedef struct {
    Widget base;
    lv_group_t* group;
} Menu;

typedef struct {
    lv_obj_t base;
    lv_obj_t* icon;
    lv_obj_t* label;
    lv_obj_t* sub_label;
    lv_obj_t* arrow;
    uint32_t index;
    MenuItemCallback callback;
    void* context;
} MenuItem;

typedef struct {
    Widget base;
    lv_group_t* group;
} Submenu;

typedef struct {
    lv_obj_t base;
    lv_obj_t* cursor;
    lv_obj_t* label;
    uint32_t index;
    SubmenuItemCallback callback;
    void* context;
} SubmenuItem;

typedef enum : uint8_t {
    VarItemTypeSpinbox = 0,
    VarItemTypeTimebox = 1,
    VarItemTypeSelector = 2,
    VarItemTypeSwitch = 3,
    VarItemTypeMax = 4,
} VarItemType;

typedef struct {
    char** text;  // owned texts
    uint32_t count;
} VarItemSelectorChoices;

typedef struct {
    const char* key;
    int32_t value;
} VarItemKeyValue;

typedef struct VarItem VarItem;
typedef void (*VarItemChangeCallback)(VarItem* item, void* context);

typedef struct {
    lv_obj_t base;
    lv_obj_t* arrow_left;
    lv_obj_t* text;
    lv_obj_t* arrow_right;
    int32_t min, max, step, value;
    uint32_t flags;
    char* suffix;                     // owned, or null
    VarItemSelectorChoices* choices;  // owned, or null
    VarItemChangeCallback callback;
    void* context;
    VarItemType type;
} VarItemEditor;

struct VarItem {
    lv_obj_t base;
    lv_obj_t* cursor;
    lv_obj_t* label;
    VarItemEditor* editor;
};

typedef struct {
    Widget base;
    lv_group_t* group;
    VarItemEditor* edited;
} VarItemList;

extern const lv_obj_class_t menu_lvgl_class;
extern const lv_obj_class_t menu_item_lvgl_class;
extern const lv_obj_class_t menu_icon_lvgl_class;
extern const lv_obj_class_t menu_sublabel_lvgl_class;
extern const lv_obj_class_t menu_arrow_lvgl_class;
extern const lv_obj_class_t submenu_lvgl_class;
extern const lv_obj_class_t submenu_item_lvgl_class;
extern const lv_obj_class_t submenu_cursor_lvgl_class;
extern const lv_obj_class_t var_item_list_lvgl_class;
extern const lv_obj_class_t var_item_lvgl_class;
extern const lv_obj_class_t var_item_editor_lvgl_class;
extern const lv_obj_class_t var_item_cursor_lvgl_class;
extern const lv_obj_class_t var_item_arrow_lvgl_class;

Menu* menu_alloc(Widget* parent);
void menu_free(Menu* menu);
// `icon`: an image source (lv_image_dsc_t* or "C:/path.png") or null; `sub_label` may be null.
MenuItem* menu_add_item(Menu* menu, const void* icon, const char* label, const char* sub_label, MenuItemCallback callback,
                        void* context);

Submenu* submenu_alloc(Widget* parent);
void submenu_free(Submenu* submenu);
SubmenuItem* submenu_add_item(Submenu* submenu, const char* label, SubmenuItemCallback callback, void* context);

VarItemList* var_item_list_alloc(Widget* parent);
void var_item_list_free(VarItemList* list);
// A spinbox item: value within [min, max] in steps of `step`, shown with `suffix` (may be null).
VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, int32_t min, int32_t max, int32_t step,
                                   int32_t value, const char* suffix, VarItemChangeCallback callback, void* context);
int32_t var_item_get_value(const VarItem* item);
