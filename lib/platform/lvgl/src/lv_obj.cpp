// Objects: classes, the tree, events, styles on objects, themes, layout, scrolling, focus groups.
#include <stdlib.h>
#include <string.h>

#include "lv_internal.h"

namespace {

// Keeps the tree of objects and turns their styles into positions, drawing tasks and events. A
// setter writes a local style, marks the object's area for redrawing and raises
// g_layout_generation; coordinates change later, in obj_layout_screen, which measures sizes from
// the leaves up, positions from the screen down and then announces what changed. obj_draw_tree
// walks the same tree and queues drawing through LV_EVENT_DRAW_MAIN, handled by the class first
// and by added callbacks after. Creation has two steps, lv_obj_class_create_obj and then
// lv_obj_class_init_obj, and sizes read before a layout are those of the last one.
constexpr int32_t kDpi = 130;

void obj_event(const lv_obj_class_t* class_p, lv_event_t* e);

// These are looked up in the ancestors when the object itself sets nothing, so a font set on a
// container reaches the labels in it. Other properties go straight to prop_default.
bool prop_inherits(lv_style_prop_t prop) {
    switch (prop) {
    case LV_STYLE_TEXT_COLOR:
    case LV_STYLE_TEXT_OPA:
    case LV_STYLE_TEXT_FONT:
    case LV_STYLE_TEXT_LETTER_SPACE:
    case LV_STYLE_TEXT_LINE_SPACE:
    case LV_STYLE_TEXT_ALIGN: return true;
    default: return false;
    }
}

// Reached when no style gives the property. What is not listed here is 0.
lv_style_value_t prop_default(const lv_obj_t* obj, lv_style_prop_t prop) {
    lv_style_value_t v;
    v.num = 0;
    switch (prop) {
    case LV_STYLE_WIDTH:
    case LV_STYLE_HEIGHT:
        // The first class up the chain that has a default size gives it.
        for (const lv_obj_class_t* c = obj->class_p; c != nullptr; c = c->base_class) {
            const int32_t def = prop == LV_STYLE_WIDTH ? c->width_def : c->height_def;
            // 0 means that the class has no default and its base is asked.
            if (def != 0) {
                v.num = def;
                break;
            }
        }
        break;
    case LV_STYLE_MAX_WIDTH:
    case LV_STYLE_MAX_HEIGHT: v.num = LV_COORD_MAX; break;
    case LV_STYLE_BG_COLOR: v.color = lv_color_white(); break;
    case LV_STYLE_BORDER_SIDE: v.num = LV_BORDER_SIDE_FULL; break;
    case LV_STYLE_TEXT_OPA:
    case LV_STYLE_IMAGE_OPA:
    case LV_STYLE_BORDER_OPA: v.num = LV_OPA_COVER; break;
    // The display's theme supplies the font; without a theme this is null.
    case LV_STYLE_TEXT_FONT: v.ptr = lv_theme_get_font_normal(const_cast<lv_obj_t*>(obj)); break;
    default: break;
    }
    return v;
}

// Makes room for one more entry and returns it zeroed for the caller to fill. The array moves, so
// pointers into obj->styles do not survive the call.
lv_obj_style_t* add_style_entry(lv_obj_t* obj) {
    auto* grown = static_cast<lv_obj_style_t*>(lv::zalloc(sizeof(lv_obj_style_t) * (obj->style_cnt + 1)));
    if (obj->style_cnt != 0) memcpy(grown, obj->styles, sizeof(lv_obj_style_t) * obj->style_cnt);
    free(obj->styles);
    obj->styles = grown;
    return &obj->styles[obj->style_cnt++];
}

// Counts changes that can move or resize objects: a layout pass runs again while size-changed
// handlers cause more, and a refresh lays nothing out when nothing changed.
uint32_t g_layout_generation;

// The base comes first, so a derived constructor finds the base part set up. delete_core runs the
// destructors the other way round.
void call_constructors(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    if (class_p->base_class != nullptr) call_constructors(class_p->base_class, obj);
    if (class_p->constructor_cb != nullptr) class_p->constructor_cb(class_p, obj);
}

// Presents the object to the theme once per class, the base first, by changing class_p for the
// time of the call. Styles for the derived class are thus added later and win over those for its
// base.
void apply_theme_recursion(lv_theme_t* theme, lv_obj_t* obj) {
    const lv_obj_class_t* original = obj->class_p;
    if (obj->class_p->base_class != nullptr && obj->class_p->theme_inheritable == LV_OBJ_CLASS_THEME_INHERITABLE_TRUE) {
        obj->class_p = obj->class_p->base_class;
        apply_theme_recursion(theme, obj);
    }
    // Put back before the callbacks run, so that they see the class this level stands for.
    obj->class_p = original;
    for (lv_theme_t* t = theme; t != nullptr; t = t->parent) {
        if (t->apply_cb != nullptr) t->apply_cb(t, obj);
    }
}

void remove_child(lv_obj_t* parent, lv_obj_t* child) {
    for (uint32_t i = 0; i < parent->child_cnt; ++i) {
        if (parent->children[i] == child) {
            // Closes the gap and keeps the order of the rest: taking out index 1 of 5 moves 3
            // pointers.
            memmove(&parent->children[i], &parent->children[i + 1], sizeof(lv_obj_t*) * (parent->child_cnt - i - 1));
            --parent->child_cnt;
            return;
        }
    }
}

void delete_core(lv_obj_t* obj) {
    // Set first: it turns away a second lv_obj_delete from a DELETE handler and keeps
    // lv_group_remove_obj from sending events to a dying object.
    obj->deleting = true;
    // Sent while children, styles and user data are still there for the handlers. The children
    // then go from last to first, each taking itself off this object's list.
    lv_obj_send_event(obj, LV_EVENT_DELETE, nullptr);
    while (obj->child_cnt != 0) delete_core(obj->children[obj->child_cnt - 1]);
    // The group holds a bare pointer, which has to go before the memory does.
    lv::group_obj_deleted(obj);
    for (const lv_obj_class_t* c = obj->class_p; c != nullptr; c = c->base_class) {
        if (c->destructor_cb != nullptr) c->destructor_cb(c, obj);
    }
    if (obj->parent != nullptr) remove_child(obj->parent, obj);
    for (uint32_t i = 0; i < obj->style_cnt; ++i) {
        // Local styles were allocated for this object; added ones belong to whoever added them.
        if (obj->styles[i].is_local) free(const_cast<lv_style_t*>(obj->styles[i].style));
    }
    free(obj->styles);
    free(obj->events);
    free(obj->children);
    free(obj);
}

// ---- layout ----

struct Box {
    // One border width counts for all four sides, whichever of them are drawn.
    int32_t pad_l, pad_r, pad_t, pad_b, border;
};

Box box_of(const lv_obj_t* obj) {
    return Box{lv_obj_get_style_pad_left(obj, LV_PART_MAIN), lv_obj_get_style_pad_right(obj, LV_PART_MAIN),
               lv_obj_get_style_pad_top(obj, LV_PART_MAIN), lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN),
               lv_obj_get_style_border_width(obj, LV_PART_MAIN)};
}

// -1 stands for "ask the content". A percentage is taken of the parent's content box: 50 % of 240
// is 120.
int32_t resolve(int32_t value, int32_t parent_content) {
    if (value == LV_SIZE_CONTENT) return -1;
    if (LV_COORD_IS_PCT(value)) return parent_content * LV_COORD_GET_PCT(value) / 100;
    return value;
}

// The minimum is applied last and so wins over a smaller maximum: 40 with a maximum of 30 and a
// minimum of 50 becomes 50. A maximum that resolves to a negative value sets no limit.
int32_t clamp_size(const lv_obj_t* obj, int32_t v, bool width, int32_t parent_content) {
    const int32_t min = resolve(width ? lv_obj_get_style_min_width(obj, LV_PART_MAIN) : lv_obj_get_style_min_height(obj, LV_PART_MAIN), parent_content);
    const int32_t max = resolve(width ? lv_obj_get_style_max_width(obj, LV_PART_MAIN) : lv_obj_get_style_max_height(obj, LV_PART_MAIN), parent_content);
    if (max >= 0 && v > max) v = max;
    if (min > 0 && v < min) v = min;
    return v < 0 ? 0 : v;
}

bool in_layout(const lv_obj_t* child) {
    return !lv_obj_has_flag(child, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING);
}

bool is_flex(const lv_obj_t* obj) { return lv_obj_get_style_layout(obj, LV_PART_MAIN) == LV_LAYOUT_FLEX; }

// Declared ahead because measure and measure_children call each other. A forced size of -1 means
// none; position_flex forces the size of growing children.
void measure(lv_obj_t* obj, int32_t parent_cw, int32_t parent_ch, int32_t force_w = -1, int32_t force_h = -1);

int32_t margin(const lv_obj_t* c, lv_style_prop_t prop) { return lv_obj_get_style_prop(c, LV_PART_MAIN, prop).num; }

// Sizes every child for a content box of cw x ch; what the children take along each axis.
lv_point_t measure_children(lv_obj_t* obj, int32_t cw, int32_t ch) {
    lv_point_t extent{0, 0};
    const bool flex = is_flex(obj);
    const bool column = flex && (lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN) != 0;
    // The gap along the direction of flow: between rows in a column, between columns in a row.
    const int32_t gap = column ? lv_obj_get_style_pad_row(obj, LV_PART_MAIN) : lv_obj_get_style_pad_column(obj, LV_PART_MAIN);
    uint32_t placed = 0;
    for (uint32_t i = 0; i < obj->child_cnt; ++i) {
        lv_obj_t* c = obj->children[i];
        measure(c, cw, ch);
        // A hidden child is measured but takes no room.
        if (lv_obj_has_flag(c, LV_OBJ_FLAG_HIDDEN)) continue;
        const int32_t w = lv_area_get_width(&c->coords) + margin(c, LV_STYLE_MARGIN_LEFT) + margin(c, LV_STYLE_MARGIN_RIGHT);
        const int32_t h = lv_area_get_height(&c->coords) + margin(c, LV_STYLE_MARGIN_TOP) + margin(c, LV_STYLE_MARGIN_BOTTOM);
        if (flex && in_layout(c)) {
            // Gaps go between children only: three of height 20 with a gap of 5 take 70.
            const int32_t g = placed++ ? gap : 0;
            if (column) {
                // Sizes add up along the flow; across it the largest one counts.
                extent.y += h + g;
                if (w > extent.x) extent.x = w;
            } else {
                extent.x += w + g;
                if (h > extent.y) extent.y = h;
            }
        } else {
            // A freely placed child reaches as far as its offset plus its size; its alignment is
            // not considered here.
            const int32_t x = resolve(lv_obj_get_style_x(c, LV_PART_MAIN), cw) + w;
            const int32_t y = resolve(lv_obj_get_style_y(c, LV_PART_MAIN), ch) + h;
            if (x > extent.x) extent.x = x;
            if (y > extent.y) extent.y = y;
        }
    }
    return extent;
}

// Finds sizes only. The result is stored as an area at (0, 0), which position() later moves into
// place.
void measure(lv_obj_t* obj, int32_t parent_cw, int32_t parent_ch, int32_t force_w, int32_t force_h) {
    int32_t w, h;
    if (lv::obj_is_screen(obj)) {
        // A screen takes the display's resolution whatever its styles say.
        w = obj->display != nullptr ? obj->display->hor_res : 0;
        h = obj->display != nullptr ? obj->display->ver_res : 0;
    } else {
        w = force_w >= 0 ? force_w : resolve(lv_obj_get_style_width(obj, LV_PART_MAIN), parent_cw);
        h = force_h >= 0 ? force_h : resolve(lv_obj_get_style_height(obj, LV_PART_MAIN), parent_ch);
    }
    const Box b = box_of(obj);
    // Padding and border of both sides: with pads of 5 and a border of 2, a width of 100 leaves 86
    // for the content.
    const int32_t frame_w = b.pad_l + b.pad_r + 2 * b.border;
    const int32_t frame_h = b.pad_t + b.pad_b + 2 * b.border;
    // A known width goes in first: text wraps at it when the height is asked of the content.
    if (w >= 0) w = clamp_size(obj, w, true, parent_cw);
    // An area ends at start + size - 1, so -1 makes the height 0 for now; an unknown width also
    // shows as 0.
    obj->coords = lv_area_t{0, 0, (w >= 0 ? w : 0) - 1, -1};
    // While an axis depends on the content, the children see 0 there, and percentages of it come
    // to 0.
    const int32_t cw = w >= 0 ? w - frame_w : 0;
    const int32_t ch = h >= 0 ? h - frame_h : 0;
    lv_point_t extent = measure_children(obj, cw < 0 ? 0 : cw, ch < 0 ? 0 : ch);
    if (w < 0 || h < 0) {
        lv_point_t self_size{0, 0};
        // Asked only when an axis depends on the content. The handler writes into self_size, and
        // the larger of its answer and the children's extent counts.
        lv_obj_send_event(obj, LV_EVENT_GET_SELF_SIZE, &self_size);
        if (self_size.x > extent.x) extent.x = self_size.x;
        if (self_size.y > extent.y) extent.y = self_size.y;
    }
    if (w < 0) w = clamp_size(obj, extent.x + frame_w, true, parent_cw);
    if (h < 0) h = extent.y + frame_h;
    // The height is limited here in both cases; a known width was limited before the children were
    // measured.
    h = clamp_size(obj, h, false, parent_ch);
    obj->coords = lv_area_t{0, 0, w - 1, h - 1};
}

void position(lv_obj_t* obj, int32_t x, int32_t y);

// Places the children one after another in `content`, which is in screen coordinates and already
// moved by the scroll position. Relies on the sizes measure() left in their coords.
void position_flex(lv_obj_t* obj, const lv_area_t& content) {
    const int32_t flow = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN);
    const bool column = (flow & LV_FLEX_COLUMN) != 0;
    const bool reverse = (flow & LV_FLEX_REVERSE) != 0;
    const int32_t gap = column ? lv_obj_get_style_pad_row(obj, LV_PART_MAIN) : lv_obj_get_style_pad_column(obj, LV_PART_MAIN);
    const int32_t cw = lv_area_get_width(&content);
    const int32_t ch = lv_area_get_height(&content);
    const int32_t main_avail = column ? ch : cw;
    // Fixed sizes first; what is left goes to the growing children by their share.
    int32_t used = 0, grow_total = 0, n = 0;
    for (uint32_t i = 0; i < obj->child_cnt; ++i) {
        lv_obj_t* c = obj->children[i];
        if (!in_layout(c)) continue;
        const int32_t grow = lv_obj_get_style_flex_grow(c, LV_PART_MAIN);
        // Growing children count with their margins and gaps but not with a size. In a width of
        // 200 with one fixed child of 50, two growing ones and gaps of 10, 70 are used and 130 are
        // free.
        used += (n++ ? gap : 0) + (column ? margin(c, LV_STYLE_MARGIN_TOP) + margin(c, LV_STYLE_MARGIN_BOTTOM)
                                          : margin(c, LV_STYLE_MARGIN_LEFT) + margin(c, LV_STYLE_MARGIN_RIGHT));
        if (grow > 0) grow_total += grow;
        else used += column ? lv_area_get_height(&c->coords) : lv_area_get_width(&c->coords);
    }
    int32_t free_space = main_avail - used;
    // When the children need more than there is, they start at the beginning and run over the end.
    if (free_space < 0) free_space = 0;
    const int32_t main_place = lv_obj_get_style_flex_main_place(obj, LV_PART_MAIN);
    const int32_t cross_place = lv_obj_get_style_flex_cross_place(obj, LV_PART_MAIN);
    int32_t pos = 0;
    // Placing matters only if nothing grows, as growing children take up the free space
    // themselves.
    if (grow_total == 0 && main_place == LV_FLEX_ALIGN_END) pos = free_space;
    if (grow_total == 0 && main_place == LV_FLEX_ALIGN_CENTER) pos = free_space / 2;
    for (uint32_t k = 0; k < obj->child_cnt; ++k) {
        // Reversing changes the order of the children, not the direction: the last child comes
        // first at the start of the box.
        lv_obj_t* c = obj->children[reverse ? obj->child_cnt - 1 - k : k];
        if (!in_layout(c)) continue;
        const int32_t grow = lv_obj_get_style_flex_grow(c, LV_PART_MAIN);
        if (grow > 0) {
            // Rounded down: with 130 free and shares of 1 and 2, the children get 43 and 86 and
            // one pixel stays unused.
            const int32_t size = free_space * grow / grow_total;
            // Measured again from scratch, since the new size can change the other axis and
            // everything inside the child.
            if (column) measure(c, cw, ch, -1, size);
            else measure(c, cw, ch, size, -1);
        }
        const int32_t w = lv_area_get_width(&c->coords), h = lv_area_get_height(&c->coords);
        const int32_t ml = margin(c, LV_STYLE_MARGIN_LEFT), mr = margin(c, LV_STYLE_MARGIN_RIGHT);
        const int32_t mt = margin(c, LV_STYLE_MARGIN_TOP), mb = margin(c, LV_STYLE_MARGIN_BOTTOM);
        int32_t cx, cy;
        if (column) {
            // What is left across the flow. It is negative for a child that is too large, and a
            // centred one then sticks out on both sides.
            const int32_t room = cw - w - ml - mr;
            cx = ml + (cross_place == LV_FLEX_ALIGN_CENTER ? room / 2 : cross_place == LV_FLEX_ALIGN_END ? room : 0);
            cy = pos + mt;
            pos += mt + h + mb + gap;
        } else {
            const int32_t room = ch - h - mt - mb;
            cy = mt + (cross_place == LV_FLEX_ALIGN_CENTER ? room / 2 : cross_place == LV_FLEX_ALIGN_END ? room : 0);
            cx = pos + ml;
            pos += ml + w + mr + gap;
        }
        // The translation is left out of pos, so moving one child this way does not push its
        // neighbours.
        position(c, content.x1 + cx + lv_obj_get_style_translate_x(c, LV_PART_MAIN),
                 content.y1 + cy + lv_obj_get_style_translate_y(c, LV_PART_MAIN));
    }
}

void position(lv_obj_t* obj, int32_t x, int32_t y) {
    // The size comes from measure() and is kept; only the place changes.
    const int32_t w = lv_area_get_width(&obj->coords), h = lv_area_get_height(&obj->coords);
    obj->coords = lv_area_t{x, y, x + w - 1, y + h - 1};
    const Box b = box_of(obj);
    // A positive scroll_y moves the content box up, which brings lower content into view.
    const lv_area_t content{x + b.border + b.pad_l - obj->scroll_x, y + b.border + b.pad_t - obj->scroll_y,
                            x + w - 1 - b.border - b.pad_r - obj->scroll_x, y + h - 1 - b.border - b.pad_b - obj->scroll_y};
    const bool flex = is_flex(obj);
    if (flex) position_flex(obj, content);
    const int32_t cw = lv_area_get_width(&content), ch = lv_area_get_height(&content);
    for (uint32_t i = 0; i < obj->child_cnt; ++i) {
        lv_obj_t* c = obj->children[i];
        if (flex && in_layout(c)) continue;
        const int32_t cw_c = lv_area_get_width(&c->coords), ch_c = lv_area_get_height(&c->coords);
        // x and y are offsets from the anchor chosen by the alignment. In a content width of 200,
        // a child of 50 aligned to the right with x = -10 lands at 140, which leaves 10 free at
        // the right edge.
        int32_t cx = resolve(lv_obj_get_style_x(c, LV_PART_MAIN), cw);
        int32_t cy = resolve(lv_obj_get_style_y(c, LV_PART_MAIN), ch);
        switch (lv_obj_get_style_align(c, LV_PART_MAIN)) {
        case LV_ALIGN_TOP_MID: cx += (cw - cw_c) / 2; break;
        case LV_ALIGN_TOP_RIGHT: cx += cw - cw_c; break;
        case LV_ALIGN_BOTTOM_LEFT: cy += ch - ch_c; break;
        case LV_ALIGN_BOTTOM_MID: cx += (cw - cw_c) / 2; cy += ch - ch_c; break;
        case LV_ALIGN_BOTTOM_RIGHT: cx += cw - cw_c; cy += ch - ch_c; break;
        case LV_ALIGN_LEFT_MID: cy += (ch - ch_c) / 2; break;
        case LV_ALIGN_RIGHT_MID: cx += cw - cw_c; cy += (ch - ch_c) / 2; break;
        case LV_ALIGN_CENTER: cx += (cw - cw_c) / 2; cy += (ch - ch_c) / 2; break;
        default: break;
        }
        position(c, content.x1 + cx + lv_obj_get_style_translate_x(c, LV_PART_MAIN),
                 content.y1 + cy + lv_obj_get_style_translate_y(c, LV_PART_MAIN));
    }
}

// Keeps the coordinates of the whole tree for announce_changes to compare with.
void save_coords(lv_obj_t* obj) {
    obj->prev_coords = obj->coords;
    for (uint32_t i = 0; i < obj->child_cnt; ++i) save_coords(obj->children[i]);
}

// Tells objects whose size changed and redraws where things moved.
void announce_changes(lv_obj_t* obj) {
    const lv_area_t before = obj->prev_coords;
    const bool moved = memcmp(&before, &obj->coords, sizeof(before)) != 0;
    if (moved) {
        // The old place needs redrawing as well. An object not laid out before has an empty area
        // and had no place on the screen.
        if (lv_area_get_width(&before) > 0 && lv_area_get_height(&before) > 0) {
            lv_display_invalidate_area(lv_obj_get_display(obj), &before);
        }
        lv_obj_invalidate(obj);
    }
    const bool resized = lv_area_get_width(&before) != lv_area_get_width(&obj->coords) ||
                         lv_area_get_height(&before) != lv_area_get_height(&obj->coords);
    for (uint32_t i = 0; i < obj->child_cnt; ++i) announce_changes(obj->children[i]);
    // Sent after the children have been dealt with. A handler that changes styles raises
    // g_layout_generation, which makes obj_layout_screen run another pass.
    if (resized) lv_obj_send_event(obj, LV_EVENT_SIZE_CHANGED, nullptr);
}

lv_obj_t* screen_of(const lv_obj_t* obj) {
    while (obj->parent != nullptr) obj = obj->parent;
    return const_cast<lv_obj_t*>(obj);
}

// The event handler at the root of the class chain; derived classes get their background and
// border from it by calling lv_obj_event_base.
void obj_event(const lv_obj_class_t*, lv_event_t* e) {
    lv_obj_t* obj = lv_event_get_current_target(e);
    if (lv_event_get_code(e) != LV_EVENT_DRAW_MAIN) return;
    auto* layer = static_cast<lv_layer_t*>(lv_event_get_param(e));
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.radius = lv_obj_get_style_radius(obj, LV_PART_MAIN);
    dsc.bg_opa = lv_opa_t(lv_obj_get_style_bg_opa(obj, LV_PART_MAIN));
    dsc.bg_color = lv_obj_get_style_bg_color(obj, LV_PART_MAIN);
    dsc.border_width = lv_obj_get_style_border_width(obj, LV_PART_MAIN);
    dsc.border_opa = lv_opa_t(lv_obj_get_style_border_opa(obj, LV_PART_MAIN));
    dsc.border_color = lv_obj_get_style_border_color(obj, LV_PART_MAIN);
    dsc.border_side = lv_border_side_t(lv_obj_get_style_border_side(obj, LV_PART_MAIN));
    // Something wholly invisible queues no task.
    if (dsc.bg_opa != 0 || (dsc.border_width > 0 && dsc.border_opa != 0)) lv_draw_rect(layer, &dsc, &obj->coords);
}

void draw_scrollbar(lv_obj_t* obj, lv_layer_t* layer) {
    const lv_scrollbar_mode_t mode = lv_scrollbar_mode_t(obj->scrollbar_mode);
    if (mode == LV_SCROLLBAR_MODE_OFF) return;
    const int32_t bottom = lv_obj_get_scroll_bottom(obj);
    // The height in view plus what is hidden above and below. With a height of 100 and 50 hidden
    // at each end this is 200.
    const int32_t content_h = lv_area_get_height(&obj->coords) + obj->scroll_y + (bottom > 0 ? bottom : 0);
    // In LV_SCROLLBAR_MODE_ON the bar shows even when there is nothing to scroll; otherwise the
    // content must be higher than the object and the object scrollable.
    if (mode != LV_SCROLLBAR_MODE_ON && (content_h <= lv_area_get_height(&obj->coords) || !lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLLABLE))) return;
    const int32_t width = lv_obj_get_style_width(obj, LV_PART_SCROLLBAR);
    // A width given as a percentage or by content counts as 0, so no bar is drawn.
    const int32_t bar_w = LV_COORD_IS_SPEC(width) ? 0 : width;
    if (bar_w <= 0 || content_h <= 0) return;
    const int32_t h = lv_area_get_height(&obj->coords);
    // The bar relates to the object as the object does to its content: 100 * 100 / 200 = 50. At
    // scroll_y = 50 its top is (100 - 50) * 50 / 100 = 25 down, the middle of the track.
    const int32_t len = h * h / content_h;
    const int32_t top = obj->coords.y1 + (h - len) * obj->scroll_y / (content_h - h > 0 ? content_h - h : 1);
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.bg_opa = lv_opa_t(lv_obj_get_style_bg_opa(obj, LV_PART_SCROLLBAR));
    dsc.bg_color = lv_obj_get_style_bg_color(obj, LV_PART_SCROLLBAR);
    // At least one pixel high, however long the content is.
    const lv_area_t area{obj->coords.x2 - bar_w + 1, top, obj->coords.x2, top + (len > 1 ? len : 1) - 1};
    lv_draw_rect(layer, &dsc, &area);
}

}  // namespace

// The root of the class chain, where walks over base_class end. Its default width and height come
// to 100.
const lv_obj_class_t lv_obj_class = {
    nullptr, nullptr, nullptr, obj_event, nullptr, "obj", kDpi * 100 / 130, kDpi * 100 / 130,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(lv_obj_t), 0,
};

namespace lv {

bool obj_is_screen(const lv_obj_t* obj) { return obj->parent == nullptr; }

// For changes that go past the style setters: repaints the present area and has the layout worked
// out again.
void obj_changed(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
    ++g_layout_generation;
}


lv_obj_t* screen_create(lv_display_t* disp) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_obj_class, nullptr);
    // Set between the two steps because lv_obj_class_init_obj applies the theme, which is found
    // through the display.
    obj->display = disp;
    lv_obj_class_init_obj(obj);
    // Gives the screen its size before the first layout.
    obj->coords = lv_area_t{0, 0, disp->hor_res - 1, disp->ver_res - 1};
    return obj;
}

uint32_t obj_layout_generation(void) { return g_layout_generation; }

void obj_layout_screen(lv_obj_t* screen) {
    save_coords(screen);
    // Handlers told of a new size may change styles again, so passes repeat until one leaves the
    // generation as it was. The limit of 4 stops handlers that keep causing changes.
    for (int pass = 0; pass < 4; ++pass) {
        const uint32_t generation = g_layout_generation;
        measure(screen, 0, 0);
        position(screen, 0, 0);
        announce_changes(screen);
        // Taken again, so that the next pass announces only what it moves itself.
        save_coords(screen);
        if (generation == g_layout_generation) break;
    }
}

void obj_draw_tree(lv_obj_t* obj, lv_layer_t* layer) {
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return;
    const lv_area_t saved = layer->_clip_area;
    lv_area_t clip;
    // Children are clipped to their parent, so an object out of sight takes its whole subtree with
    // it.
    if (!lv_area_intersect(&clip, &saved, &obj->coords)) return;
    lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN, layer);
    // Narrowed for the children only after the object has drawn itself.
    layer->_clip_area = clip;
    for (uint32_t i = 0; i < obj->child_cnt; ++i) obj_draw_tree(obj->children[i], layer);
    // After the children, so that the bar lies on top of them.
    draw_scrollbar(obj, layer);
    // Put back for the siblings that are drawn next.
    layer->_clip_area = saved;
}

}  // namespace lv

extern "C" {

// ---- creation and the tree ----

lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    // A class that adds no fields of its own gives no size: its base's is the one.
    const lv_obj_class_t* sized = class_p;
    while (sized->instance_size == 0 && sized->base_class != nullptr) sized = sized->base_class;
    auto* obj = static_cast<lv_obj_t*>(lv::zalloc(sized->instance_size));
    obj->class_p = class_p;
    obj->parent = parent;
    obj->flags = LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE | LV_OBJ_FLAG_SCROLL_ON_FOCUS;
    obj->scrollbar_mode = LV_SCROLLBAR_MODE_AUTO;
    // An empty area, x2 = x1 - 1: lv_obj_invalidate passes over the object until it has been laid
    // out.
    obj->coords = lv_area_t{0, 0, -1, -1};
    obj->prev_coords = obj->coords;
    if (parent != nullptr) {
        auto** grown = static_cast<lv_obj_t**>(lv::zalloc(sizeof(lv_obj_t*) * (parent->child_cnt + 1)));
        if (parent->child_cnt != 0) memcpy(grown, parent->children, sizeof(lv_obj_t*) * parent->child_cnt);
        free(parent->children);
        parent->children = grown;
        // New children go last, which also puts them on top when drawn.
        parent->children[parent->child_cnt++] = obj;
    }
    return obj;
}

void lv_obj_class_init_obj(lv_obj_t* obj) {
    // Before the constructors: lv_theme_apply drops styles that are not local, so in the other
    // order it would remove those a constructor added.
    lv_theme_apply(obj);
    call_constructors(obj->class_p, obj);
    ++g_layout_generation;
    if (obj->parent != nullptr) {
        // The parent is told once the child is fully set up, and before the child's own CREATE
        // event.
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CHANGED, obj);
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CREATED, obj);
    }
    lv_obj_send_event(obj, LV_EVENT_CREATE, nullptr);
}

lv_obj_t* lv_obj_create(lv_obj_t* parent) {
    // Without a parent this makes a new screen on the default display, or gives null if there is
    // no display.
    if (parent == nullptr) {
        lv_display_t* disp = lv_display_get_default();
        return disp != nullptr ? lv::screen_create(disp) : nullptr;
    }
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_obj_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e) {
    // A class handler passes its own class to reach the next handler above it. Null starts at the
    // object's own class, as lv_obj_send_event does.
    const lv_obj_class_t* base = class_p != nullptr ? class_p->base_class : e->current_target->class_p;
    while (base != nullptr && base->event_cb == nullptr) base = base->base_class;
    if (base == nullptr) return LV_RESULT_OK;
    // One handler is called; whether the classes above it see the event is up to that handler.
    base->event_cb(base, e);
    return LV_RESULT_OK;
}

void lv_obj_delete(lv_obj_t* obj) {
    // Deleting twice, or from within the object's own DELETE handler, does nothing.
    if (obj == nullptr || obj->deleting) return;
    // While the coordinates still exist: the area has to be painted without the object.
    lv_obj_invalidate(obj);
    lv_obj_t* parent = obj->parent;
    lv_display_t* disp = lv_obj_get_display(obj);
    if (disp != nullptr && parent == nullptr) {
        // Screens and layers of a display live as long as it does.
        return;
    }
    delete_core(obj);
    ++g_layout_generation;
    // The object is gone by now, so the parent noted above is used and the events carry no child.
    if (parent != nullptr) {
        lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, nullptr);
        lv_obj_send_event(parent, LV_EVENT_CHILD_DELETED, nullptr);
    }
}

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj) { return obj->parent; }
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj) { return screen_of(obj); }
lv_display_t* lv_obj_get_display(const lv_obj_t* obj) { return screen_of(obj)->display; }

lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t id) {
    const int32_t count = int32_t(obj->child_cnt);
    // Negative numbers count from the end: -1 of 3 children is index 2, while -4 is out of range
    // and gives null.
    if (id < 0) id += count;
    return id >= 0 && id < count ? obj->children[id] : nullptr;
}
uint32_t lv_obj_get_child_count(const lv_obj_t* obj) { return obj->child_cnt; }
// Exactly this class; lv_obj_has_class also accepts classes derived from it.
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p) { return obj->class_p == class_p; }
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    for (const lv_obj_class_t* c = obj->class_p; c != nullptr; c = c->base_class) {
        if (c == class_p) return true;
    }
    return false;
}

void lv_obj_add_flag(lv_obj_t* obj, uint32_t flags) {
    // An object that is hidden already has nothing on the screen to paint over.
    if ((flags & LV_OBJ_FLAG_HIDDEN) != 0 && !(obj->flags & LV_OBJ_FLAG_HIDDEN)) lv_obj_invalidate(obj);
    obj->flags |= flags;
    ++g_layout_generation;
}
void lv_obj_remove_flag(lv_obj_t* obj, uint32_t flags) {
    obj->flags &= ~flags;
    if ((flags & LV_OBJ_FLAG_HIDDEN) != 0) lv_obj_invalidate(obj);
    ++g_layout_generation;
}
// When several flags are given, all of them must be set.
bool lv_obj_has_flag(const lv_obj_t* obj, uint32_t flags) { return (obj->flags & flags) == flags; }

void lv_obj_add_state(lv_obj_t* obj, lv_state_t state) {
    // States select styles, and those may change sizes, hence the new layout as well as the
    // redraw.
    obj->state = lv_state_t(obj->state | state);
    lv_obj_invalidate(obj);
    ++g_layout_generation;
}
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state) {
    obj->state = lv_state_t(obj->state & ~state);
    lv_obj_invalidate(obj);
    ++g_layout_generation;
}
lv_state_t lv_obj_get_state(const lv_obj_t* obj) { return obj->state; }
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state) { return (obj->state & state) == state; }
void lv_obj_set_user_data(lv_obj_t* obj, void* user_data) { obj->user_data = user_data; }
void* lv_obj_get_user_data(const lv_obj_t* obj) { return obj->user_data; }

// ---- events ----

void lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t cb, lv_event_code_t filter, void* user_data) {
    auto* grown = static_cast<lv_event_dsc_t*>(lv::zalloc(sizeof(lv_event_dsc_t) * (obj->event_cnt + 1)));
    if (obj->event_cnt != 0) memcpy(grown, obj->events, sizeof(lv_event_dsc_t) * obj->event_cnt);
    free(obj->events);
    obj->events = grown;
    // Callbacks run in the order they were added, and the same one may be added more than once.
    obj->events[obj->event_cnt++] = lv_event_dsc_t{cb, filter, user_data};
}

lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t code, void* param) {
    lv_event_t e{obj, obj, code, nullptr, param};
    // The class reacts first, with user_data null; then the callbacks, each with its own
    // user_data. The event stays with this object and is not passed on to its parent.
    lv_obj_event_base(nullptr, &e);
    for (uint32_t i = 0; i < obj->event_cnt; ++i) {
        if (obj->events[i].filter == LV_EVENT_ALL || obj->events[i].filter == code) {
            e.user_data = obj->events[i].user_data;
            obj->events[i].cb(&e);
        }
    }
    return LV_RESULT_OK;
}

lv_event_code_t lv_event_get_code(const lv_event_t* e) { return e->code; }
lv_obj_t* lv_event_get_target(const lv_event_t* e) { return e->original_target; }
lv_obj_t* lv_event_get_current_target(const lv_event_t* e) { return e->current_target; }
void* lv_event_get_param(const lv_event_t* e) { return e->param; }
void* lv_event_get_user_data(const lv_event_t* e) { return e->user_data; }
lv_anim_t* lv_event_get_scroll_anim(const lv_event_t* e) {
    // Only for this event is the parameter an lv_anim_t; for others the result is null.
    return e->code == LV_EVENT_SCROLL_BEGIN ? static_cast<lv_anim_t*>(e->param) : nullptr;
}

// ---- styles on objects ----

void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    *add_style_entry(obj) = lv_obj_style_t{style, selector, false};
    // The style itself is not copied, only its pointer, so it must live as long as the object uses
    // it.
    lv_obj_invalidate(obj);
    ++g_layout_generation;
}

void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value, lv_style_selector_t selector) {
    lv_style_t* local = nullptr;
    for (uint32_t i = 0; i < obj->style_cnt; ++i) {
        // There is one local style per selector, made on first use and shared by the properties
        // set for it.
        if (obj->styles[i].is_local && obj->styles[i].selector == selector) {
            local = const_cast<lv_style_t*>(obj->styles[i].style);
        }
    }
    if (local == nullptr) {
        local = static_cast<lv_style_t*>(lv::zalloc(sizeof(lv_style_t)));
        *add_style_entry(obj) = lv_obj_style_t{local, selector, true};
    }
    lv_style_set_prop(local, prop, value);
    lv_obj_invalidate(obj);
    ++g_layout_generation;
}

bool lv_obj_get_own_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop, lv_style_value_t* value) {
    // Local styles win over added ones; among those the later one wins.
    for (int local = 1; local >= 0; --local) {
        // From the newest entry to the oldest.
        for (uint32_t i = obj->style_cnt; i-- > 0;) {
            const lv_obj_style_t& s = obj->styles[i];
            if (s.is_local != bool(local)) continue;
            if ((s.selector & LV_PART_ANY) != part) continue;
            const lv_state_t state = lv_state_t(s.selector & 0xFFFF);
            // The style applies only if the object has all the states it names. States do not rank
            // styles: a later one without states beats an earlier one for a pressed object.
            if ((state & ~obj->state) != 0) continue;
            // A style that does not set this property lets the search go on.
            if (lv_style_get_prop(s.style, prop, value)) return true;
        }
    }
    return false;
}

lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    lv_style_value_t v;
    if (lv_obj_get_own_style_prop(obj, part, prop, &v)) return v;
    if (prop_inherits(prop)) {
        for (const lv_obj_t* p = obj->parent; p != nullptr; p = p->parent) {
            // Ancestors are asked for their main part, whichever part the question was about.
            if (lv_obj_get_own_style_prop(p, LV_PART_MAIN, prop, &v)) return v;
        }
    }
    return prop_default(obj, prop);
}

// ---- position and size ----

void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y) {
    // Selector 0 is the main part in any state. The object moves at the next layout, not here.
    lv_obj_set_style_x(obj, x, 0);
    lv_obj_set_style_y(obj, y, 0);
}
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h) {
    lv_obj_set_style_width(obj, w, 0);
    lv_obj_set_style_height(obj, h, 0);
}
void lv_obj_set_width(lv_obj_t* obj, int32_t w) { lv_obj_set_style_width(obj, w, 0); }
void lv_obj_set_height(lv_obj_t* obj, int32_t h) { lv_obj_set_style_height(obj, h, 0); }
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x, int32_t y) {
    lv_obj_set_style_align(obj, align, 0);
    // With an alignment, x and y are offsets from the anchor point.
    lv_obj_set_pos(obj, x, y);
}
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow) {
    lv_obj_set_style_flex_flow(obj, flow, 0);
    // The flow has no effect without the flex layout, so both are set together.
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow) { lv_obj_set_style_flex_grow(obj, grow, 0); }
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place, lv_flex_align_t track_place) {
    lv_obj_set_style_flex_main_place(obj, main_place, 0);
    lv_obj_set_style_flex_cross_place(obj, cross_place, 0);
    lv_obj_set_style_flex_track_place(obj, track_place, 0);
}

void lv_obj_update_layout(const lv_obj_t* obj) {
    lv_display_t* disp = lv_obj_get_display(obj);
    if (disp == nullptr) return;
    // Lays out the whole display, not just this object, as sizes depend on both parents and
    // children.
    lv::obj_layout_screen(disp->layer_bottom);
    lv::obj_layout_screen(disp->screen);
    lv::obj_layout_screen(disp->layer_top);
    lv::obj_layout_screen(disp->layer_sys);
    // Noted so that a refresh can tell that nothing has changed since.
    disp->layout_generation = g_layout_generation;
    disp->laid_out = true;
}

// From the last layout; call lv_obj_update_layout first after changing styles.
int32_t lv_obj_get_width(const lv_obj_t* obj) { return lv_area_get_width(&obj->coords); }
int32_t lv_obj_get_height(const lv_obj_t* obj) { return lv_area_get_height(&obj->coords); }
int32_t lv_obj_get_content_width(const lv_obj_t* obj) {
    const Box b = box_of(obj);
    return lv_obj_get_width(obj) - b.pad_l - b.pad_r - 2 * b.border;
}
int32_t lv_obj_get_content_height(const lv_obj_t* obj) {
    const Box b = box_of(obj);
    return lv_obj_get_height(obj) - b.pad_t - b.pad_b - 2 * b.border;
}

// ---- scrolling ----

void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode) {
    obj->scrollbar_mode = uint8_t(mode);
    // The bar lies over the content and takes no room, so no new layout is needed.
    lv_obj_invalidate(obj);
}
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj) { return lv_scrollbar_mode_t(obj->scrollbar_mode); }
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align) { obj->scroll_snap_y = uint8_t(align); }
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj) { return obj->scroll_y; }

int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj) {
    const Box b = box_of(obj);
    int32_t bottom = obj->coords.y1 + b.border + b.pad_t - obj->scroll_y;  // content top without children
    for (uint32_t i = 0; i < obj->child_cnt; ++i) {
        const lv_obj_t* c = obj->children[i];
        if (lv_obj_has_flag(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        const int32_t y = c->coords.y2 + margin(c, LV_STYLE_MARGIN_BOTTOM);
        if (y > bottom) bottom = y;
    }
    // How far the content reaches below the object; 0 or less means that its end is in view. With
    // the object ending at 99, the lowest child at 149 and a pad of 5, it is 55. The children's
    // coordinates include the scrolling, so the value shrinks as the content moves up.
    return bottom + b.pad_b + b.border - obj->coords.y2;
}

// Moves the content by dy (positive: down, showing what is above) within what there is to show.
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim) {
    (void)dx;
    // The limits below are read from coordinates, which must be up to date.
    lv_obj_update_layout(obj);
    const int32_t top = obj->scroll_y;  // content hidden above
    const int32_t bottom = lv_obj_get_scroll_bottom(obj);
    // At scroll_y = 30 a request for 50 down becomes 30, which brings the top into view. The other
    // direction is limited by what is hidden below.
    if (dy > 0 && dy > top) dy = top;
    if (dy < 0 && -dy > (bottom > 0 ? bottom : 0)) dy = -(bottom > 0 ? bottom : 0);
    if (dy == 0) return;
    // Handlers of SCROLL_BEGIN can reach this through lv_event_get_scroll_anim. The scrolling
    // itself is done in one step, whatever the duration.
    lv_anim_t scroll_anim{anim == LV_ANIM_ON ? uint32_t(lv_obj_get_style_anim_duration(obj, LV_PART_MAIN)) : 0u};
    lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, &scroll_anim);
    // Moving the content down lowers scroll_y. The children's coordinates follow at the next
    // layout.
    obj->scroll_y -= dy;
    lv_obj_invalidate(obj);
    ++g_layout_generation;
    lv_obj_send_event(obj, LV_EVENT_SCROLL, nullptr);
    lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
}

void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim) {
    lv_obj_t* parent = obj->parent;
    // Scrolls the direct parent only; ancestors further up stay as they are.
    if (parent == nullptr) return;
    lv_obj_update_layout(obj);
    const Box b = box_of(parent);
    const int32_t top = parent->coords.y1 + b.border + b.pad_t;
    const int32_t bottom = parent->coords.y2 - b.border - b.pad_b;
    int32_t dy = 0;
    if (parent->scroll_snap_y == LV_SCROLL_SNAP_CENTER) {
        // Brings the middle of the object to the middle of the parent's content box, even if it is
        // in view already.
        dy = (top + bottom) / 2 - (obj->coords.y1 + obj->coords.y2) / 2;
    } else if (obj->coords.y1 < top) {
        // Checked before the lower edge, so an object too tall for the view and sticking out at
        // both ends gets its top shown.
        dy = top - obj->coords.y1;
    } else if (obj->coords.y2 > bottom) {
        dy = bottom - obj->coords.y2;
    }
    if (dy != 0) lv_obj_scroll_by_bounded(parent, 0, dy, anim);
}

void lv_obj_invalidate(const lv_obj_t* obj) {
    lv_display_t* disp = lv_obj_get_display(obj);
    // Nothing is on the screen for an object without a display or with an empty area.
    if (disp == nullptr || lv_area_get_width(&obj->coords) <= 0 || lv_area_get_height(&obj->coords) <= 0) return;
    lv_display_invalidate_area(disp, &obj->coords);
}

// ---- themes ----

lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj) {
    // Null asks for the theme of the default display.
    lv_display_t* disp = obj != nullptr ? lv_obj_get_display(obj) : lv_display_get_default();
    return disp != nullptr ? disp->theme : nullptr;
}
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th != nullptr ? th->font_small : nullptr;
}
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th != nullptr ? th->font_normal : nullptr;
}
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th != nullptr ? th->font_large : nullptr;
}

void lv_theme_apply(lv_obj_t* obj) {
    lv_theme_t* theme = lv_theme_get_from_obj(obj);
    if (theme == nullptr) return;
    // Styles the theme gave before go; what was set on the object itself stays.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < obj->style_cnt; ++i) {
        // is_local is the only test, so entries from lv_obj_add_style go too and have to be added
        // again. Closing the gaps in place works because `kept` is never ahead of i. Nothing is
        // freed, as the dropped styles are not owned.
        if (obj->styles[i].is_local) obj->styles[kept++] = obj->styles[i];
    }
    obj->style_cnt = kept;
    apply_theme_recursion(theme, obj);
    lv_obj_invalidate(obj);
    ++g_layout_generation;
}

// ---- focus groups ----

lv_group_t* lv_group_create(void) { return static_cast<lv_group_t*>(lv::zalloc(sizeof(lv_group_t))); }

// Moves the focus, with null for nothing focused. The old object is told before group->focused
// changes and the new one after, so lv_group_get_focused fits the event in both handlers.
static void group_focus(lv_group_t* group, lv_obj_t* obj) {
    if (group->focused == obj) return;
    if (group->focused != nullptr) {
        lv_obj_t* old = group->focused;
        lv_obj_remove_state(old, LV_STATE_FOCUSED | LV_STATE_EDITED);
        lv_obj_send_event(old, LV_EVENT_DEFOCUSED, nullptr);
    }
    group->focused = obj;
    if (obj != nullptr) {
        // Editing belongs to the group and passes on with the focus.
        lv_obj_add_state(obj, group->editing ? lv_state_t(LV_STATE_FOCUSED | LV_STATE_EDITED) : lv_state_t(LV_STATE_FOCUSED));
        lv_obj_send_event(obj, LV_EVENT_FOCUSED, nullptr);
    }
}

void lv_group_delete(lv_group_t* group) {
    if (group == nullptr) return;
    if (group->focused != nullptr) {
        lv_obj_remove_state(group->focused, LV_STATE_FOCUSED | LV_STATE_EDITED);
        lv_obj_send_event(group->focused, LV_EVENT_DEFOCUSED, nullptr);
    }
    // The objects live on without a group.
    for (uint32_t i = 0; i < group->count; ++i) group->objs[i]->group = nullptr;
    free(group->objs);
    free(group);
}

void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj) {
    if (obj->group == group) return;
    // An object is in one group at a time.
    if (obj->group != nullptr) lv_group_remove_obj(obj);
    auto** grown = static_cast<lv_obj_t**>(lv::zalloc(sizeof(lv_obj_t*) * (group->count + 1)));
    if (group->count != 0) memcpy(grown, group->objs, sizeof(lv_obj_t*) * group->count);
    free(group->objs);
    group->objs = grown;
    group->objs[group->count++] = obj;
    obj->group = group;
    // The first object added gets the focus at once.
    if (group->count == 1) group_focus(group, obj);
}

void lv_group_remove_obj(lv_obj_t* obj) {
    lv_group_t* group = obj->group;
    if (group == nullptr) return;
    uint32_t index = 0;
    while (index < group->count && group->objs[index] != obj) ++index;
    if (index == group->count) return;
    memmove(&group->objs[index], &group->objs[index + 1], sizeof(lv_obj_t*) * (group->count - index - 1));
    --group->count;
    obj->group = nullptr;
    if (group->focused == obj) {
        // An object being deleted gets no further events.
        if (!obj->deleting) {
            lv_obj_remove_state(obj, LV_STATE_FOCUSED | LV_STATE_EDITED);
            lv_obj_send_event(obj, LV_EVENT_DEFOCUSED, nullptr);
        }
        // Cleared first, or group_focus would take the focus away from this object a second time.
        group->focused = nullptr;
        // The next object has moved up to `index`. If the last was removed, the new last one is
        // taken: of three, removing index 2 gives the focus to index 1.
        if (group->count != 0) group_focus(group, group->objs[index < group->count ? index : group->count - 1]);
    }
}

void lv_group_set_wrap(lv_group_t* group, bool wrap) { group->wrap = wrap; }

void lv_group_focus_obj(lv_obj_t* obj) {
    if (obj->group != nullptr) group_focus(obj->group, obj);
}

static void group_step(lv_group_t* group, int step) {
    if (group->count == 0) return;
    int32_t index = -1;
    for (uint32_t i = 0; i < group->count; ++i) {
        if (group->objs[i] == group->focused) index = int32_t(i);
    }
    int32_t next = index + step;
    if (next < 0 || next >= int32_t(group->count)) {
        // Without wrapping the focus stays at the end it has reached.
        if (!group->wrap) return;
        // Adding the count first keeps the remainder from going negative: with 3 objects, 3
        // becomes 0 and -1 becomes 2.
        next = (next + int32_t(group->count)) % int32_t(group->count);
    }
    group_focus(group, group->objs[next]);
}
void lv_group_focus_next(lv_group_t* group) { group_step(group, 1); }
void lv_group_focus_prev(lv_group_t* group) { group_step(group, -1); }
lv_obj_t* lv_group_get_focused(const lv_group_t* group) { return group->focused; }
uint32_t lv_group_get_obj_count(const lv_group_t* group) { return group->count; }
void lv_group_set_editing(lv_group_t* group, bool edit) {
    // Kept even when nothing is focused; group_focus applies it to the next object.
    group->editing = edit;
    if (group->focused == nullptr) return;
    if (edit) lv_obj_add_state(group->focused, LV_STATE_EDITED);
    else lv_obj_remove_state(group->focused, LV_STATE_EDITED);
}

}  // extern "C"

namespace lv {
// Called by delete_core for each object; one that is in no group is left as it is.
void group_obj_deleted(lv_obj_t* obj) { lv_group_remove_obj(obj); }
}  // namespace lv
