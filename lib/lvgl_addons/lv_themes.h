// The two display themes: the theme header of the graphics library followed by the styles,
// chosen for each new object by its exact class. Created once, never freed.
#pragma once

#include "lvgl.h"

typedef struct {
    lv_theme_t base;
    lv_style_t screen, normal, focused, disabled, inverted, transparent, scrollbar, menu, menu_item, menu_icon,
        menu_arrow, submenu_item, submenu_cursor, var_item, var_item_editor, timer_card, title_card, title_card_label,
        slider_view, slider_view_bar, slider_view_text_container;
} LvThemeBack;

typedef struct {
    lv_theme_t base;
    lv_style_t screen, normal, focused, disabled, transparent, scrollbar, menu_item, menu_icon, menu_sublabel,
        menu_arrow, submenu, submenu_cursor, var_item_editor, timer_label, margin_right, title_card, slider_view,
        slider_view_image, slider_view_text_container;
} LvThemeFront;

lv_theme_t* lv_theme_front_alloc(lv_display_t* display);
lv_theme_t* lv_theme_back_alloc(lv_display_t* display);
