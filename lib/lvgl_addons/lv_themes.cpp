/*
 * Builds two LVGL themes, back and front, each a single heap block with the base theme followed by
 * its styles. The alloc functions fill in the fonts and styles; LVGL then calls the theme's apply
 * callback for an object, which picks styles by the object's class. Objects keep pointers to these
 * styles, so a theme must outlive every object it was applied to. Neither alloc function attaches
 * the theme to the display; that is left to the caller.
 */
#include "lv_themes.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "lvgl_addons/canvas.h"
#include "lvgl_addons/flex_layout.h"
#include "lvgl_addons/label.h"
#include "lvgl_addons/lv_fonts.h"
#include "lvgl_addons/menu.h"
#include "lvgl_addons/widget.h"

namespace {

// A selector combines a part and a state. The state constants leave the part at 0, the main part,
// and a plain 0 below means the main part in its default state.
constexpr lv_style_selector_t kScrollbar = LV_PART_SCROLLBAR;
constexpr lv_style_selector_t kFocused = LV_STATE_FOCUSED;
constexpr lv_style_selector_t kEdited = LV_STATE_EDITED;
constexpr lv_style_selector_t kDisabled = LV_STATE_DISABLED;

// Matches the exact class, not its ancestors. A label is therefore not caught by the widget
// branch, and a new class derived from Widget gets no styles until it has a branch of its own.
bool is(const lv_obj_t* obj, const lv_obj_class_t* class_p) { return lv_obj_check_type(obj, class_p); }

// The cast relies on the base theme being the first member of LvThemeBack. Where two styles set
// the same property, the one for the more specific state wins, and for equal states the one added
// last, so the order of the calls matters wherever styles overlap.
void back_apply(lv_theme_t* theme, lv_obj_t* obj) {
    auto* t = reinterpret_cast<LvThemeBack*>(theme);
    if (lv_obj_get_parent(obj) == nullptr) {
        // An object without a parent is a screen. This is tested first because a screen is usually
        // a plain lv_obj and would otherwise match the next branch.
        lv_obj_add_style(obj, &t->screen, 0);
        lv_obj_add_style(obj, &t->scrollbar, kScrollbar);
    } else if (is(obj, &lv_obj_class) || is(obj, &widget_lvgl_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->scrollbar, kScrollbar);
    } else if (is(obj, &lv_bar_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->focused, LV_PART_INDICATOR);
    } else if (is(obj, &label_lvgl_class)) {
        // `focused` is used in the default state here, simply as the white text style.
        lv_obj_add_style(obj, &t->focused, 0);
        lv_obj_add_style(obj, &t->scrollbar, kScrollbar);
    } else if (is(obj, &menu_lvgl_class) || is(obj, &submenu_lvgl_class) || is(obj, &var_item_list_lvgl_class)) {
        lv_obj_add_style(obj, &t->menu, 0);
        lv_obj_add_style(obj, &t->scrollbar, kScrollbar);
    } else if (is(obj, &menu_item_lvgl_class)) {
        // These three set different properties: text and font, highlight colours, padding and
        // radius. Focus thus changes only the colours and leaves the layout alone.
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->inverted, kFocused);
        lv_obj_add_style(obj, &t->menu_item, 0);
    } else if (is(obj, &menu_icon_lvgl_class)) {
        lv_obj_add_style(obj, &t->menu_icon, 0);
        // `inverted` sets the recolour to black but not its opacity; that still comes from
        // menu_icon, which applies in the focused state too.
        lv_obj_add_style(obj, &t->inverted, kFocused);
    } else if (is(obj, &menu_sublabel_lvgl_class)) {
        // Hidden by opacity until focused, when `inverted` makes text and background opaque again.
        // The object keeps its place in the layout meanwhile.
        lv_obj_add_style(obj, &t->transparent, 0);
        lv_obj_add_style(obj, &t->inverted, kFocused);
    } else if (is(obj, &menu_arrow_lvgl_class)) {
        lv_obj_add_style(obj, &t->menu_arrow, 0);
        lv_obj_add_style(obj, &t->transparent, 0);
        lv_obj_add_style(obj, &t->inverted, kFocused);
    } else if (is(obj, &submenu_item_lvgl_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->inverted, kFocused);
        lv_obj_add_style(obj, &t->submenu_item, 0);
    } else if (is(obj, &submenu_cursor_lvgl_class) || is(obj, &var_item_cursor_lvgl_class)) {
        lv_obj_add_style(obj, &t->submenu_cursor, 0);
    } else if (is(obj, &var_item_lvgl_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->inverted, kFocused);
        lv_obj_add_style(obj, &t->var_item, 0);
    } else if (is(obj, &var_item_editor_lvgl_class)) {
        lv_obj_add_style(obj, &t->var_item, 0);
        // Both this style and var_item set the column gap. Added later, this one wins, giving 4
        // instead of 3.
        lv_obj_add_style(obj, &t->var_item_editor, 0);
        lv_obj_add_style(obj, &t->inverted, kEdited);
    } else if (is(obj, &var_item_arrow_lvgl_class)) {
        // `normal` brings its own font for the disabled state, which would beat the small font
        // that menu_arrow sets for the default state. Adding menu_arrow for the disabled state as
        // well, after `normal`, keeps the small font. When the arrow is enabled, these styles set
        // no text colour, so it is inherited from the parent.
        lv_obj_add_style(obj, &t->normal, kDisabled);
        lv_obj_add_style(obj, &t->menu_arrow, 0);
        lv_obj_add_style(obj, &t->menu_arrow, kDisabled);
    }
}

// Same scheme as back_apply, but focus is shown by white text instead of an inverted background. A
// class without a branch here receives no theme styles.
void front_apply(lv_theme_t* theme, lv_obj_t* obj) {
    auto* t = reinterpret_cast<LvThemeFront*>(theme);
    if (lv_obj_get_parent(obj) == nullptr) {
        lv_obj_add_style(obj, &t->screen, 0);
        lv_obj_add_style(obj, &t->scrollbar, kScrollbar);
    } else if (is(obj, &lv_obj_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->scrollbar, kScrollbar);
    } else if (is(obj, &widget_lvgl_class)) {
        // Unlike a plain lv_obj, a widget gets no scrollbar style on this theme.
        lv_obj_add_style(obj, &t->normal, 0);
    } else if (is(obj, &lv_bar_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->focused, LV_PART_INDICATOR);
    } else if (is(obj, &label_lvgl_class)) {
        lv_obj_add_style(obj, &t->focused, 0);
    } else if (is(obj, &menu_lvgl_class)) {
        // Snapping to the centre makes the list scroll so that an item comes to rest in the
        // middle.
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
    } else if (is(obj, &menu_item_lvgl_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->menu_item, 0);
        lv_obj_add_style(obj, &t->focused, kFocused);
    } else if (is(obj, &menu_icon_lvgl_class)) {
        // The icon is invisible by default through `transparent`; menu_icon restores its image
        // opacity in the focused state, and that state outranks the default whatever the order of
        // the calls.
        lv_obj_add_style(obj, &t->menu_icon, kFocused);
        lv_obj_add_style(obj, &t->transparent, 0);
        lv_obj_add_style(obj, &t->margin_right, 0);
        lv_obj_add_style(obj, &t->margin_right, kFocused);
    } else if (is(obj, &menu_sublabel_lvgl_class)) {
        lv_obj_add_style(obj, &t->menu_sublabel, 0);
        lv_obj_add_style(obj, &t->transparent, 0);
        // `focused` sets the text opacity as well as the colour, and this is what makes the hidden
        // sublabel appear.
        lv_obj_add_style(obj, &t->focused, kFocused);
    } else if (is(obj, &menu_arrow_lvgl_class)) {
        lv_obj_add_style(obj, &t->menu_arrow, 0);
        lv_obj_add_style(obj, &t->transparent, 0);
        lv_obj_add_style(obj, &t->focused, kFocused);
    } else if (is(obj, &submenu_lvgl_class)) {
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->submenu, 0);
        lv_obj_add_style(obj, &t->scrollbar, kScrollbar);
    } else if (is(obj, &submenu_item_lvgl_class)) {
        // Unfocused items have no text style of their own and inherit the grey text and the font
        // that the submenu gets from `normal`.
        lv_obj_add_style(obj, &t->focused, kFocused);
    } else if (is(obj, &submenu_cursor_lvgl_class)) {
        lv_obj_add_style(obj, &t->transparent, 0);
        lv_obj_add_style(obj, &t->focused, kFocused);
        lv_obj_add_style(obj, &t->submenu_cursor, 0);
    } else if (is(obj, &var_item_list_lvgl_class)) {
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->scrollbar, kScrollbar);
    } else if (is(obj, &var_item_lvgl_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->focused, kFocused);
    } else if (is(obj, &var_item_editor_lvgl_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        // Uses the edited state, not focus, so the text turns white only while the value is being
        // edited.
        lv_obj_add_style(obj, &t->focused, kEdited);
        lv_obj_add_style(obj, &t->var_item_editor, 0);
    }
}

// Sets the opacity along with the colour so that the style can override `transparent`, which sets
// text opacity to 0.
void text(lv_style_t* s, uint32_t color, int32_t opa = LV_OPA_COVER) {
    lv_style_set_text_opa(s, opa);
    lv_style_set_text_color(s, lv_color_hex(color));
}

// LVGL's default background is fully transparent, so a colour without the opacity would not show.
void bg(lv_style_t* s, uint32_t color) {
    lv_style_set_bg_opa(s, LV_OPA_COVER);
    lv_style_set_bg_color(s, lv_color_hex(color));
}

// T must begin with the base theme, as the apply callbacks cast between the two. Zeroed memory
// serves as empty styles, so a property that is not set later is simply absent. The three fonts
// are what lv_theme_get_font_normal and its siblings return, for instance to canvas_draw_text.
template <typename T>
T* theme_alloc(lv_display_t* display, void (*apply)(lv_theme_t*, lv_obj_t*), const lv_font_t* small, const lv_font_t* normal,
               const lv_font_t* large) {
    auto* t = static_cast<T*>(malloc(sizeof(T)));
    memset(t, 0, sizeof(T));
    t->base.apply_cb = apply;
    t->base.disp = display;
    t->base.font_small = small;
    t->base.font_normal = normal;
    t->base.font_large = large;
    return t;
}

}  // namespace

lv_theme_t* lv_theme_back_alloc(lv_display_t* display) {
    // The normal and large fonts are the same one here.
    auto* t = theme_alloc<LvThemeBack>(display, back_apply, &lv_font_tiny5_8, &lv_font_cubic_12, &lv_font_cubic_12);
    const lv_font_t* normal = t->base.font_normal;
    bg(&t->screen, 0x000000);
    text(&t->normal, 0xAAAAAA);
    lv_style_set_text_font(&t->normal, normal);
    text(&t->focused, 0xFFFFFF);
    text(&t->disabled, 0x444444);
    bg(&t->inverted, 0xFFFFFF);
    text(&t->inverted, 0x000000);
    // Only has an effect where another style supplies the recolour opacity, as menu_icon does.
    lv_style_set_image_recolor(&t->inverted, lv_color_black());
    lv_style_set_bg_opa(&t->transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&t->transparent, LV_OPA_TRANSP);
    bg(&t->scrollbar, 0xFFFFFF);
    lv_style_set_width(&t->scrollbar, 3);
    lv_style_set_pad_left(&t->menu, 2);
    lv_style_set_pad_top(&t->menu, 2);
    lv_style_set_pad_row(&t->menu, 2);
    // The wider right padding keeps the items clear of the 3-pixel scrollbar on that edge.
    lv_style_set_pad_right(&t->menu, 8);
    lv_style_set_pad_hor(&t->menu_item, 4);
    lv_style_set_pad_top(&t->menu_item, 4);
    lv_style_set_pad_bottom(&t->menu_item, 3);
    lv_style_set_radius(&t->menu_item, 4);
    lv_style_set_margin_right(&t->menu_icon, 6);
    lv_style_set_image_recolor(&t->menu_icon, lv_color_hex(0xAAAAAA));
    // Without this opacity the recolour, here and in `inverted`, would leave the image unchanged.
    lv_style_set_image_recolor_opa(&t->menu_icon, LV_OPA_COVER);
    lv_style_set_pad_top(&t->menu_arrow, 2);
    lv_style_set_pad_left(&t->menu_arrow, 2);
    lv_style_set_text_font(&t->menu_arrow, t->base.font_small);
    // Submenu and settings rows share the same geometry; change these values together with the
    // negative margins of var_item_editor below.
    for (lv_style_t* s : {&t->submenu_item, &t->var_item}) {
        lv_style_set_pad_hor(s, 4);
        lv_style_set_pad_top(s, 4);
        lv_style_set_pad_bottom(s, 3);
        lv_style_set_pad_column(s, 3);
        lv_style_set_radius(s, 4);
    }
    lv_style_set_width(&t->submenu_cursor, 0);
    // The negative margin equals the 3-pixel column gap of the rows above, so in such a row a
    // cursor of width 0 takes up no space: 0 - 3 + 3 = 0.
    lv_style_set_margin_right(&t->submenu_cursor, -3);
    lv_style_set_pad_column(&t->var_item_editor, 4);
    // These margins cancel the row's padding of 4 at the sides, 4 at the top and 3 at the bottom,
    // so the editor's highlight reaches the row's edges. The editor's own content stays inset
    // because it also carries the var_item padding.
    lv_style_set_margin_hor(&t->var_item_editor, -4);
    lv_style_set_margin_top(&t->var_item_editor, -4);
    lv_style_set_margin_bottom(&t->var_item_editor, -3);
    // back_apply attaches none of the styles from here on; they are only prepared in the theme.
    bg(&t->timer_card, 0xFFFFFF);
    lv_style_set_pad_row(&t->timer_card, 8);
    lv_style_set_pad_ver(&t->timer_card, 4);
    lv_style_set_translate_y(&t->timer_card, 2);
    lv_style_set_radius(&t->timer_card, 4);
    lv_style_set_pad_column(&t->title_card, 6);
    lv_style_set_text_font(&t->title_card, &lv_font_ark_regular_20);
    lv_style_set_translate_y(&t->title_card_label, 2);
    lv_style_set_margin_right(&t->slider_view, 4);
    lv_style_set_pad_row(&t->slider_view, 6);
    // The layout has to be set too, since a flex flow has no effect on an object without the flex
    // layout. The reversed column puts the first child lowest.
    lv_style_set_layout(&t->slider_view, LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&t->slider_view, LV_FLEX_FLOW_COLUMN_REVERSE);
    lv_style_set_flex_main_place(&t->slider_view, LV_FLEX_ALIGN_START);
    lv_style_set_flex_cross_place(&t->slider_view, LV_FLEX_ALIGN_CENTER);
    lv_style_set_margin_hor(&t->slider_view_bar, 4);
    lv_style_set_margin_top(&t->slider_view_bar, -2);
    lv_style_set_radius(&t->slider_view_bar, 4);
    lv_style_set_height(&t->slider_view_bar, 12);
    bg(&t->slider_view_bar, 0x444444);
    lv_style_set_pad_column(&t->slider_view_text_container, 3);
    lv_style_set_text_font(&t->slider_view_text_container, normal);
    return &t->base;
}

lv_theme_t* lv_theme_front_alloc(lv_display_t* display) {
    // The large font holds only digits, the colon, h and m, so other text cannot be shown in it.
    auto* t = theme_alloc<LvThemeFront>(display, front_apply, &lv_font_tiny_6, &lv_font_tiny5_8,
                                        &lv_font_ark_numerals_regular_10);
    bg(&t->screen, 0x000000);
    text(&t->normal, 0x666666);
    lv_style_set_text_font(&t->normal, t->base.font_normal);
    text(&t->focused, 0xFFFFFF);
    // Dims to about half (127 of 255) by opacity, leaving the colour as it is.
    lv_style_set_text_opa(&t->disabled, 127);
    lv_style_set_image_opa(&t->disabled, 127);
    lv_style_set_bg_opa(&t->transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&t->transparent, LV_OPA_TRANSP);
    // Also hides images, unlike the back theme's style of the same name; the menu icon depends on
    // this.
    lv_style_set_image_opa(&t->transparent, LV_OPA_TRANSP);
    bg(&t->scrollbar, 0xFFFFFF);
    // Width 0 means no scrollbar is visible, even on objects that receive this style.
    lv_style_set_width(&t->scrollbar, 0);
    lv_style_set_pad_hor(&t->menu_item, 0);
    lv_style_set_pad_ver(&t->menu_item, 0);
    lv_style_set_image_opa(&t->menu_icon, LV_OPA_COVER);
    // Caps the sublabel at 26 pixels, so a long text cannot push the rest of the row away.
    lv_style_set_max_width(&t->menu_sublabel, 26);
    lv_style_set_pad_left(&t->menu_arrow, 1);
    lv_style_set_pad_row(&t->submenu, 1);
    lv_style_set_pad_left(&t->submenu_cursor, 2);
    lv_style_set_pad_right(&t->submenu_cursor, 1);
    lv_style_set_pad_column(&t->var_item_editor, 2);
    lv_style_set_pad_row(&t->timer_label, 1);
    lv_style_set_text_color(&t->timer_label, lv_color_white());
    // The only style from timer_label onwards that front_apply attaches, to menu icons; the others
    // are just prepared here.
    lv_style_set_margin_right(&t->margin_right, 2);
    lv_style_set_pad_column(&t->title_card, 2);
    lv_style_set_text_font(&t->title_card, &lv_font_ark_regular_10);
    lv_style_set_pad_all(&t->slider_view, 1);
    // The image sits at the left edge and the text container below at the right, each moved 1
    // pixel inwards; the image is also raised by 1.
    lv_style_set_align(&t->slider_view_image, LV_ALIGN_LEFT_MID);
    lv_style_set_translate_x(&t->slider_view_image, 1);
    lv_style_set_translate_y(&t->slider_view_image, -1);
    lv_style_set_pad_column(&t->slider_view_text_container, 3);
    lv_style_set_align(&t->slider_view_text_container, LV_ALIGN_RIGHT_MID);
    lv_style_set_translate_x(&t->slider_view_text_container, -1);
    lv_style_set_text_font(&t->slider_view_text_container, &lv_font_ark_regular_10);
    return &t->base;
}
