// The part of the graphics library's API that the gui service and its widgets use, with the
// library's names and meanings: objects built from classes, styles and themes, flex layout,
// labels, canvases, images, bars, focus groups, displays that render in direct mode into one
// full-frame buffer, a software renderer working in its own thread, timers driven by a tick
// callback, a file-system layer and a PNG decoder. Colours are stored blue, green, red.
//
// Allocation goes through malloc (the device heap in the image). Threads, mutexes and signals
// come from the operating-system hooks at the end of this header, which the system provides.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- basic types ----------------------------------------------------------------------------

typedef uint8_t lv_opa_t;
enum { LV_OPA_TRANSP = 0, LV_OPA_0 = 0, LV_OPA_50 = 127, LV_OPA_COVER = 255, LV_OPA_100 = 255 };

typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
} lv_color_t;

lv_color_t lv_color_hex(uint32_t rgb);
lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b);
lv_color_t lv_color_black(void);
lv_color_t lv_color_white(void);
uint8_t lv_color_luminance(lv_color_t color);
// `mix` of `fg` over `bg` (255: fg only).
lv_color_t lv_color_mix(lv_color_t fg, lv_color_t bg, uint8_t mix);

typedef struct {
    int32_t x1, y1, x2, y2;  // inclusive
} lv_area_t;

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
int32_t lv_area_get_width(const lv_area_t* area);
int32_t lv_area_get_height(const lv_area_t* area);
// The common part of a and b into res; false when they do not meet.
bool lv_area_intersect(lv_area_t* res, const lv_area_t* a, const lv_area_t* b);
void lv_area_join(lv_area_t* res, const lv_area_t* a, const lv_area_t* b);
bool lv_area_is_in(const lv_area_t* inner, const lv_area_t* outer);

typedef enum {
    LV_RESULT_INVALID = 0,
    LV_RESULT_OK = 1,
} lv_result_t;

// Sizes: plain pixels, a percentage of the parent's content area, or the content's size.
#define LV_COORD_TYPE_SPEC (1 << 29)
#define LV_COORD_MAX ((1 << 29) - 1)
#define LV_COORD_MIN (-LV_COORD_MAX)
#define LV_PCT(x) (LV_COORD_TYPE_SPEC | (x))
#define LV_SIZE_CONTENT (LV_COORD_TYPE_SPEC | 2001)
#define LV_COORD_IS_SPEC(x) (((x) & LV_COORD_TYPE_SPEC) != 0 && (x) > 0)
#define LV_COORD_IS_PCT(x) (LV_COORD_IS_SPEC(x) && ((x) & ~LV_COORD_TYPE_SPEC) <= 1000)
#define LV_COORD_GET_PCT(x) ((x) & ~LV_COORD_TYPE_SPEC)

typedef enum {
    LV_COLOR_FORMAT_UNKNOWN = 0,
    LV_COLOR_FORMAT_L8 = 0x06,
    LV_COLOR_FORMAT_RGB888 = 0x0F,
    LV_COLOR_FORMAT_ARGB8888 = 0x10,
} lv_color_format_t;

uint8_t lv_color_format_get_size(lv_color_format_t cf);  // bytes a pixel

// ---- fonts ----------------------------------------------------------------------------------

// One glyph of a 1-bit font: its bitmap rows are whole bytes, most significant bit leftmost.
typedef struct {
    uint32_t unicode;
    uint32_t bitmap_index;
    uint8_t adv_w;   // pen advance in pixels
    uint8_t box_w;
    uint8_t box_h;
    int8_t ofs_x;    // box left from the pen
    int8_t ofs_y;    // box bottom above the base line
} lv_font_glyph_t;

typedef struct lv_font_t {
    int32_t line_height;  // pixels from one line's top to the next one's
    int32_t base_line;    // pixels from the line's bottom up to the base line
    const lv_font_glyph_t* glyphs;  // sorted by code point
    uint32_t glyph_count;
    const uint8_t* bitmaps;
    const struct lv_font_t* fallback;
} lv_font_t;

typedef struct {
    const lv_font_t* resolved_font;  // the font that has the glyph (it or a fallback)
    const lv_font_glyph_t* glyph;    // null: not in the font
    uint16_t adv_w;
} lv_font_glyph_dsc_t;

// False when neither the font nor its fallbacks have `letter` (the glyph then advances by
// nothing and draws nothing).
bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
// One UTF-8 code point from text[*index], advancing *index; malformed bytes read as themselves.
uint32_t lv_text_utf8_next(const char* text, uint32_t* index);

// ---- styles ---------------------------------------------------------------------------------

typedef uint16_t lv_state_t;
enum {
    LV_STATE_DEFAULT = 0x0000,
    LV_STATE_CHECKED = 0x0001,
    LV_STATE_FOCUSED = 0x0002,
    LV_STATE_FOCUS_KEY = 0x0004,
    LV_STATE_EDITED = 0x0008,
    LV_STATE_HOVERED = 0x0010,
    LV_STATE_PRESSED = 0x0020,
    LV_STATE_SCROLLED = 0x0040,
    LV_STATE_DISABLED = 0x0080,
    LV_STATE_ANY = 0xFFFF,
};

typedef uint32_t lv_part_t;
enum {
    LV_PART_MAIN = 0x000000,
    LV_PART_SCROLLBAR = 0x010000,
    LV_PART_INDICATOR = 0x020000,
    LV_PART_KNOB = 0x030000,
    LV_PART_SELECTED = 0x040000,
    LV_PART_ITEMS = 0x050000,
    LV_PART_CURSOR = 0x060000,
    LV_PART_ANY = 0x0F0000,
};

typedef uint32_t lv_style_selector_t;  // part | state

typedef enum {
    LV_ALIGN_DEFAULT = 0,
    LV_ALIGN_TOP_LEFT,
    LV_ALIGN_TOP_MID,
    LV_ALIGN_TOP_RIGHT,
    LV_ALIGN_BOTTOM_LEFT,
    LV_ALIGN_BOTTOM_MID,
    LV_ALIGN_BOTTOM_RIGHT,
    LV_ALIGN_LEFT_MID,
    LV_ALIGN_RIGHT_MID,
    LV_ALIGN_CENTER,
} lv_align_t;

typedef enum {
    LV_TEXT_ALIGN_AUTO = 0,
    LV_TEXT_ALIGN_LEFT,
    LV_TEXT_ALIGN_CENTER,
    LV_TEXT_ALIGN_RIGHT,
} lv_text_align_t;

typedef enum {
    LV_BORDER_SIDE_NONE = 0x00,
    LV_BORDER_SIDE_BOTTOM = 0x01,
    LV_BORDER_SIDE_TOP = 0x02,
    LV_BORDER_SIDE_LEFT = 0x04,
    LV_BORDER_SIDE_RIGHT = 0x08,
    LV_BORDER_SIDE_FULL = 0x0F,
} lv_border_side_t;

typedef enum {
    LV_LAYOUT_NONE = 0,
    LV_LAYOUT_FLEX = 1,
} lv_layout_t;

enum {
    LV_FLEX_COLUMN = 1 << 0,
    LV_FLEX_WRAP = 1 << 2,
    LV_FLEX_REVERSE = 1 << 3,
};
typedef enum {
    LV_FLEX_FLOW_ROW = 0x00,
    LV_FLEX_FLOW_COLUMN = LV_FLEX_COLUMN,
    LV_FLEX_FLOW_ROW_REVERSE = LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_REVERSE = LV_FLEX_COLUMN | LV_FLEX_REVERSE,
} lv_flex_flow_t;

typedef enum {
    LV_FLEX_ALIGN_START = 0,
    LV_FLEX_ALIGN_END,
    LV_FLEX_ALIGN_CENTER,
    LV_FLEX_ALIGN_SPACE_EVENLY,
    LV_FLEX_ALIGN_SPACE_AROUND,
    LV_FLEX_ALIGN_SPACE_BETWEEN,
} lv_flex_align_t;

typedef enum {
    LV_SCROLL_SNAP_NONE = 0,
    LV_SCROLL_SNAP_START,
    LV_SCROLL_SNAP_END,
    LV_SCROLL_SNAP_CENTER,
} lv_scroll_snap_t;

// The style properties this subset knows. Inherited ones (text) come from the parent when
// nothing on the object sets them.
typedef enum {
    LV_STYLE_PROP_INV = 0,
    LV_STYLE_WIDTH,
    LV_STYLE_MIN_WIDTH,
    LV_STYLE_MAX_WIDTH,
    LV_STYLE_HEIGHT,
    LV_STYLE_MIN_HEIGHT,
    LV_STYLE_MAX_HEIGHT,
    LV_STYLE_X,
    LV_STYLE_Y,
    LV_STYLE_ALIGN,
    LV_STYLE_TRANSLATE_X,
    LV_STYLE_TRANSLATE_Y,
    LV_STYLE_PAD_TOP,
    LV_STYLE_PAD_BOTTOM,
    LV_STYLE_PAD_LEFT,
    LV_STYLE_PAD_RIGHT,
    LV_STYLE_PAD_ROW,
    LV_STYLE_PAD_COLUMN,
    LV_STYLE_MARGIN_TOP,
    LV_STYLE_MARGIN_BOTTOM,
    LV_STYLE_MARGIN_LEFT,
    LV_STYLE_MARGIN_RIGHT,
    LV_STYLE_RADIUS,
    LV_STYLE_BG_COLOR,
    LV_STYLE_BG_OPA,
    LV_STYLE_BORDER_COLOR,
    LV_STYLE_BORDER_OPA,
    LV_STYLE_BORDER_WIDTH,
    LV_STYLE_BORDER_SIDE,
    LV_STYLE_IMAGE_OPA,
    LV_STYLE_IMAGE_RECOLOR,
    LV_STYLE_IMAGE_RECOLOR_OPA,
    LV_STYLE_TEXT_COLOR,
    LV_STYLE_TEXT_OPA,
    LV_STYLE_TEXT_FONT,
    LV_STYLE_TEXT_LETTER_SPACE,
    LV_STYLE_TEXT_LINE_SPACE,
    LV_STYLE_TEXT_ALIGN,
    LV_STYLE_LAYOUT,
    LV_STYLE_FLEX_FLOW,
    LV_STYLE_FLEX_MAIN_PLACE,
    LV_STYLE_FLEX_CROSS_PLACE,
    LV_STYLE_FLEX_TRACK_PLACE,
    LV_STYLE_FLEX_GROW,
    LV_STYLE_ANIM_DURATION,
    LV_STYLE_PROP_COUNT,
} lv_style_prop_t;

typedef union {
    int32_t num;
    const void* ptr;
    lv_color_t color;
} lv_style_value_t;

#define LV_STYLE_MAX_PROPS 12

typedef struct {
    uint8_t prop_cnt;
    uint8_t props[LV_STYLE_MAX_PROPS];
    lv_style_value_t values[LV_STYLE_MAX_PROPS];
} lv_style_t;

void lv_style_init(lv_style_t* style);
void lv_style_reset(lv_style_t* style);
// Sets (or replaces) one property; a style holds at most LV_STYLE_MAX_PROPS of them.
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value);
bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value);

// ---- objects, classes and events ------------------------------------------------------------

typedef struct _lv_obj_t lv_obj_t;
typedef struct _lv_obj_class_t lv_obj_class_t;
typedef struct _lv_event_t lv_event_t;
typedef struct _lv_display_t lv_display_t;
typedef struct _lv_group_t lv_group_t;
typedef struct _lv_theme_t lv_theme_t;

typedef enum {
    LV_EVENT_ALL = 0,
    LV_EVENT_PRESSED,
    LV_EVENT_CLICKED,
    LV_EVENT_KEY,
    LV_EVENT_FOCUSED,
    LV_EVENT_DEFOCUSED,
    LV_EVENT_SCROLL_BEGIN,
    LV_EVENT_SCROLL_END,
    LV_EVENT_SCROLL,
    LV_EVENT_VALUE_CHANGED,
    LV_EVENT_DRAW_MAIN,
    LV_EVENT_CREATE,
    LV_EVENT_DELETE,
    LV_EVENT_CHILD_CHANGED,
    LV_EVENT_CHILD_CREATED,
    LV_EVENT_CHILD_DELETED,
    LV_EVENT_SIZE_CHANGED,
    LV_EVENT_STYLE_CHANGED,
    LV_EVENT_LAYOUT_CHANGED,
    LV_EVENT_GET_SELF_SIZE,  // param: lv_point_t* to widen with the object's own content size
    LV_EVENT_LAST,
} lv_event_code_t;

typedef struct {
    int32_t x, y;
} lv_point_t;

typedef void (*lv_event_cb_t)(lv_event_t* e);

typedef enum {
    LV_OBJ_FLAG_HIDDEN = 1 << 0,
    LV_OBJ_FLAG_CLICKABLE = 1 << 1,
    LV_OBJ_FLAG_CLICK_FOCUSABLE = 1 << 2,
    LV_OBJ_FLAG_CHECKABLE = 1 << 3,
    LV_OBJ_FLAG_SCROLLABLE = 1 << 4,
    LV_OBJ_FLAG_SCROLL_ELASTIC = 1 << 5,
    LV_OBJ_FLAG_SCROLL_MOMENTUM = 1 << 6,
    LV_OBJ_FLAG_SCROLL_ONE = 1 << 7,
    LV_OBJ_FLAG_SCROLL_ON_FOCUS = 1 << 10,
    LV_OBJ_FLAG_IGNORE_LAYOUT = 1 << 17,
    LV_OBJ_FLAG_FLOATING = 1 << 18,
} lv_obj_flag_t;

typedef enum {
    LV_SCROLLBAR_MODE_OFF = 0,
    LV_SCROLLBAR_MODE_ON,
    LV_SCROLLBAR_MODE_ACTIVE,
    LV_SCROLLBAR_MODE_AUTO,
} lv_scrollbar_mode_t;

typedef enum {
    LV_ANIM_OFF = 0,
    LV_ANIM_ON = 1,
} lv_anim_enable_t;

// What a scroll-begin event carries: handlers may shorten the scroll's animation.
typedef struct {
    uint32_t duration;  // ms
} lv_anim_t;
void lv_anim_set_duration(lv_anim_t* anim, uint32_t duration);

typedef enum {
    LV_OBJ_CLASS_EDITABLE_INHERIT = 0,
    LV_OBJ_CLASS_EDITABLE_TRUE,
    LV_OBJ_CLASS_EDITABLE_FALSE,
} lv_obj_class_editable_t;

typedef enum {
    LV_OBJ_CLASS_GROUP_DEF_INHERIT = 0,
    LV_OBJ_CLASS_GROUP_DEF_TRUE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
} lv_obj_class_group_def_t;

enum {
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE = 0,
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE = 1,
};

struct _lv_obj_class_t {
    const lv_obj_class_t* base_class;
    void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
    void* user_data;
    const char* name;
    int32_t width_def;
    int32_t height_def;
    uint32_t editable : 2;
    uint32_t group_def : 2;
    uint32_t instance_size : 16;  // 0: the base class's
    uint32_t theme_inheritable : 1;
};

typedef struct {
    const lv_style_t* style;
    lv_style_selector_t selector;
    bool is_local;
} lv_obj_style_t;

typedef struct {
    lv_event_cb_t cb;
    lv_event_code_t filter;
    void* user_data;
} lv_event_dsc_t;

struct _lv_obj_t {
    const lv_obj_class_t* class_p;
    lv_obj_t* parent;
    lv_obj_t** children;
    uint32_t child_cnt;
    lv_area_t coords;
    int32_t scroll_x;
    int32_t scroll_y;
    void* user_data;
    lv_obj_style_t* styles;
    uint32_t style_cnt;
    lv_event_dsc_t* events;
    uint32_t event_cnt;
    lv_group_t* group;
    lv_display_t* display;  // screens (objects without a parent) only
    uint32_t flags;
    lv_state_t state;
    uint8_t scrollbar_mode;
    uint8_t scroll_snap_y;
    bool deleting;
    lv_area_t prev_coords;  // where the last layout left it
};

extern const lv_obj_class_t lv_obj_class;

struct _lv_event_t {
    lv_obj_t* current_target;
    lv_obj_t* original_target;
    lv_event_code_t code;
    void* user_data;
    void* param;
};

lv_obj_t* lv_obj_create(lv_obj_t* parent);
// What a widget's create function does: allocate class_p->instance_size bytes (zeroed), then
// lv_obj_class_init_obj runs the constructors base first, applies the theme and tells the parent.
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
void lv_obj_class_init_obj(lv_obj_t* obj);
// Runs the base class's event handler (a class handler calls it for what it does not handle).
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e);
void lv_obj_delete(lv_obj_t* obj);

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
lv_display_t* lv_obj_get_display(const lv_obj_t* obj);
// Negative ids count from the end; null when there is no such child.
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t id);
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
// Exact class.
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p);
// The class or one derived from it.
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p);

void lv_obj_add_flag(lv_obj_t* obj, uint32_t flags);
void lv_obj_remove_flag(lv_obj_t* obj, uint32_t flags);
bool lv_obj_has_flag(const lv_obj_t* obj, uint32_t flags);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);
void lv_obj_set_user_data(lv_obj_t* obj, void* user_data);
void* lv_obj_get_user_data(const lv_obj_t* obj);

void lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t cb, lv_event_code_t filter, void* user_data);
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t code, void* param);
lv_event_code_t lv_event_get_code(const lv_event_t* e);
lv_obj_t* lv_event_get_target(const lv_event_t* e);
lv_obj_t* lv_event_get_current_target(const lv_event_t* e);
void* lv_event_get_param(const lv_event_t* e);
void* lv_event_get_user_data(const lv_event_t* e);
lv_anim_t* lv_event_get_scroll_anim(const lv_event_t* e);

// Styles of an object: added ones in order (a later one wins), local ones above them all.
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value, lv_style_selector_t selector);
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
// The property as set on the object itself or its styles (no inheritance, no default): false when unset.
bool lv_obj_get_own_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop, lv_style_value_t* value);

// Style setters and getters, one per property, for styles and for objects' local styles.
#define LV_STYLE_ACCESSORS(name, PROP, type, field)                                                              \
    static inline void lv_style_set_##name(lv_style_t* style, type value) {                                       \
        lv_style_value_t v;                                                                                      \
        v.field = value;                                                                                         \
        lv_style_set_prop(style, PROP, v);                                                                       \
    }                                                                                                            \
    static inline void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector) {         \
        lv_style_value_t v;                                                                                      \
        v.field = value;                                                                                         \
        lv_obj_set_local_style_prop(obj, PROP, v, selector);                                                     \
    }                                                                                                            \
    static inline type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part) {                             \
        return (type)lv_obj_get_style_prop(obj, part, PROP).field;                                               \
    }

LV_STYLE_ACCESSORS(width, LV_STYLE_WIDTH, int32_t, num)
LV_STYLE_ACCESSORS(min_width, LV_STYLE_MIN_WIDTH, int32_t, num)
LV_STYLE_ACCESSORS(max_width, LV_STYLE_MAX_WIDTH, int32_t, num)
LV_STYLE_ACCESSORS(height, LV_STYLE_HEIGHT, int32_t, num)
LV_STYLE_ACCESSORS(min_height, LV_STYLE_MIN_HEIGHT, int32_t, num)
LV_STYLE_ACCESSORS(max_height, LV_STYLE_MAX_HEIGHT, int32_t, num)
LV_STYLE_ACCESSORS(x, LV_STYLE_X, int32_t, num)
LV_STYLE_ACCESSORS(y, LV_STYLE_Y, int32_t, num)
LV_STYLE_ACCESSORS(align, LV_STYLE_ALIGN, int32_t, num)
LV_STYLE_ACCESSORS(translate_x, LV_STYLE_TRANSLATE_X, int32_t, num)
LV_STYLE_ACCESSORS(translate_y, LV_STYLE_TRANSLATE_Y, int32_t, num)
LV_STYLE_ACCESSORS(pad_top, LV_STYLE_PAD_TOP, int32_t, num)
LV_STYLE_ACCESSORS(pad_bottom, LV_STYLE_PAD_BOTTOM, int32_t, num)
LV_STYLE_ACCESSORS(pad_left, LV_STYLE_PAD_LEFT, int32_t, num)
LV_STYLE_ACCESSORS(pad_right, LV_STYLE_PAD_RIGHT, int32_t, num)
LV_STYLE_ACCESSORS(pad_row, LV_STYLE_PAD_ROW, int32_t, num)
LV_STYLE_ACCESSORS(pad_column, LV_STYLE_PAD_COLUMN, int32_t, num)
LV_STYLE_ACCESSORS(margin_top, LV_STYLE_MARGIN_TOP, int32_t, num)
LV_STYLE_ACCESSORS(margin_bottom, LV_STYLE_MARGIN_BOTTOM, int32_t, num)
LV_STYLE_ACCESSORS(margin_left, LV_STYLE_MARGIN_LEFT, int32_t, num)
LV_STYLE_ACCESSORS(margin_right, LV_STYLE_MARGIN_RIGHT, int32_t, num)
LV_STYLE_ACCESSORS(radius, LV_STYLE_RADIUS, int32_t, num)
LV_STYLE_ACCESSORS(bg_color, LV_STYLE_BG_COLOR, lv_color_t, color)
LV_STYLE_ACCESSORS(bg_opa, LV_STYLE_BG_OPA, int32_t, num)
LV_STYLE_ACCESSORS(border_color, LV_STYLE_BORDER_COLOR, lv_color_t, color)
LV_STYLE_ACCESSORS(border_opa, LV_STYLE_BORDER_OPA, int32_t, num)
LV_STYLE_ACCESSORS(border_width, LV_STYLE_BORDER_WIDTH, int32_t, num)
LV_STYLE_ACCESSORS(border_side, LV_STYLE_BORDER_SIDE, int32_t, num)
LV_STYLE_ACCESSORS(image_opa, LV_STYLE_IMAGE_OPA, int32_t, num)
LV_STYLE_ACCESSORS(image_recolor, LV_STYLE_IMAGE_RECOLOR, lv_color_t, color)
LV_STYLE_ACCESSORS(image_recolor_opa, LV_STYLE_IMAGE_RECOLOR_OPA, int32_t, num)
LV_STYLE_ACCESSORS(text_color, LV_STYLE_TEXT_COLOR, lv_color_t, color)
LV_STYLE_ACCESSORS(text_opa, LV_STYLE_TEXT_OPA, int32_t, num)
LV_STYLE_ACCESSORS(text_font, LV_STYLE_TEXT_FONT, const lv_font_t*, ptr)
LV_STYLE_ACCESSORS(text_letter_space, LV_STYLE_TEXT_LETTER_SPACE, int32_t, num)
LV_STYLE_ACCESSORS(text_line_space, LV_STYLE_TEXT_LINE_SPACE, int32_t, num)
LV_STYLE_ACCESSORS(text_align, LV_STYLE_TEXT_ALIGN, int32_t, num)
LV_STYLE_ACCESSORS(layout, LV_STYLE_LAYOUT, int32_t, num)
LV_STYLE_ACCESSORS(flex_flow, LV_STYLE_FLEX_FLOW, int32_t, num)
LV_STYLE_ACCESSORS(flex_main_place, LV_STYLE_FLEX_MAIN_PLACE, int32_t, num)
LV_STYLE_ACCESSORS(flex_cross_place, LV_STYLE_FLEX_CROSS_PLACE, int32_t, num)
LV_STYLE_ACCESSORS(flex_track_place, LV_STYLE_FLEX_TRACK_PLACE, int32_t, num)
LV_STYLE_ACCESSORS(flex_grow, LV_STYLE_FLEX_GROW, int32_t, num)
LV_STYLE_ACCESSORS(anim_duration, LV_STYLE_ANIM_DURATION, int32_t, num)

static inline void lv_style_set_pad_all(lv_style_t* s, int32_t v) {
    lv_style_set_pad_top(s, v); lv_style_set_pad_bottom(s, v); lv_style_set_pad_left(s, v); lv_style_set_pad_right(s, v);
}
static inline void lv_style_set_pad_hor(lv_style_t* s, int32_t v) { lv_style_set_pad_left(s, v); lv_style_set_pad_right(s, v); }
static inline void lv_style_set_pad_ver(lv_style_t* s, int32_t v) { lv_style_set_pad_top(s, v); lv_style_set_pad_bottom(s, v); }
static inline void lv_style_set_margin_hor(lv_style_t* s, int32_t v) { lv_style_set_margin_left(s, v); lv_style_set_margin_right(s, v); }
static inline void lv_style_set_margin_ver(lv_style_t* s, int32_t v) { lv_style_set_margin_top(s, v); lv_style_set_margin_bottom(s, v); }

// Position and size.
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y);
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_height(lv_obj_t* obj, int32_t h);
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow);  // also switches the flex layout on
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow);
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place, lv_flex_align_t track_place);
// Positions and sizes of the object's screen, brought up to date now (the refresh does it too).
void lv_obj_update_layout(const lv_obj_t* obj);
int32_t lv_obj_get_width(const lv_obj_t* obj);
int32_t lv_obj_get_height(const lv_obj_t* obj);
int32_t lv_obj_get_content_width(const lv_obj_t* obj);
int32_t lv_obj_get_content_height(const lv_obj_t* obj);

// Scrolling: vertical offsets within [0, content beyond the bottom].
void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode);
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj);
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align);
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim);
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim);
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj);

// Marks the object's area for redrawing on its display's next refresh.
void lv_obj_invalidate(const lv_obj_t* obj);

// ---- themes ---------------------------------------------------------------------------------

typedef void (*lv_theme_apply_cb_t)(lv_theme_t* theme, lv_obj_t* obj);

struct _lv_theme_t {
    lv_theme_apply_cb_t apply_cb;
    lv_theme_t* parent;
    void* user_data;
    lv_display_t* disp;
    lv_color_t color_primary;
    lv_color_t color_secondary;
    const lv_font_t* font_small;
    const lv_font_t* font_normal;
    const lv_font_t* font_large;
    uint32_t flags;
};

// The theme of the object's display (null when none).
lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj);
// Runs the theme's apply callbacks for the object (for theme-inheritable classes the base
// class's styles first).
void lv_theme_apply(lv_obj_t* obj);

// ---- displays -------------------------------------------------------------------------------

typedef enum {
    LV_DISPLAY_RENDER_MODE_PARTIAL = 0,
    LV_DISPLAY_RENDER_MODE_DIRECT,
    LV_DISPLAY_RENDER_MODE_FULL,
} lv_display_render_mode_t;

typedef void (*lv_display_flush_cb_t)(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);

#define LV_DEF_REFR_PERIOD 16  // ms between refreshes of a display
#define LV_INV_BUF_SIZE 8      // invalid areas kept before they are merged into one

// A display with a bottom layer, an active screen, a top layer and a system layer (drawn in
// that order), refreshed by its own timer every LV_DEF_REFR_PERIOD ms.
lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res);
lv_display_t* lv_display_get_default(void);
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb);
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t cf);
// In direct mode the buffer is the whole frame (hor_res x ver_res pixels of the colour format).
void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size, lv_display_render_mode_t render_mode);
void lv_display_set_user_data(lv_display_t* disp, void* user_data);
void* lv_display_get_user_data(lv_display_t* disp);
void lv_display_set_theme(lv_display_t* disp, lv_theme_t* theme);
lv_theme_t* lv_display_get_theme(lv_display_t* disp);
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp);
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp);
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp);
void lv_display_flush_ready(lv_display_t* disp);
// Marks an area of the display (null: all of it) for the next refresh.
void lv_display_invalidate_area(lv_display_t* disp, const lv_area_t* area);
// Renders the invalid areas now and flushes (what the display's refresh timer does).
void lv_display_refr_now(lv_display_t* disp);
// The display being rendered (canvas drawing sets it while it draws).
void lv_refr_set_disp_refreshing(lv_display_t* disp);

// ---- drawing --------------------------------------------------------------------------------

typedef struct {
    uint32_t magic;
    lv_color_format_t cf;
    uint32_t w, h;
    uint32_t stride;  // bytes a row
    uint32_t data_size;
    uint8_t* data;
} lv_draw_buf_t;

#define LV_STRIDE_AUTO 0
lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride);
void lv_draw_buf_destroy(lv_draw_buf_t* buf);
// Zeroes the pixels of `area` (null: the whole buffer).
void lv_draw_buf_clear(lv_draw_buf_t* buf, const lv_area_t* area);

typedef struct _lv_draw_task_t lv_draw_task_t;

// Where drawing goes: a buffer, the area of the screen it covers, the current clip.
typedef struct {
    lv_draw_buf_t* draw_buf;
    lv_area_t buf_area;
    lv_area_t _clip_area;
    lv_color_format_t color_format;
    lv_draw_task_t* draw_task_head;
} lv_layer_t;

typedef struct {
    int32_t radius;
    lv_color_t bg_color;
    lv_opa_t bg_opa;
    lv_color_t border_color;
    int32_t border_width;
    lv_opa_t border_opa;
    lv_border_side_t border_side;
} lv_draw_rect_dsc_t;

typedef struct {
    const char* text;
    uint32_t text_length;
    const lv_font_t* font;
    lv_color_t color;
    lv_opa_t opa;
    int32_t ofs_x;
    int32_t ofs_y;
    int32_t letter_space;
    int32_t line_space;
    lv_text_align_t align;
    uint8_t flag;  // LV_TEXT_FLAG_*
} lv_draw_label_dsc_t;

enum {
    LV_TEXT_FLAG_NONE = 0x00,
    LV_TEXT_FLAG_EXPAND = 0x01,  // one line per line feed: no wrapping at the area's width
};

typedef struct {
    const lv_draw_buf_t* src;  // decoded pixels
    lv_opa_t opa;
    lv_color_t recolor;
    lv_opa_t recolor_opa;
} lv_draw_image_dsc_t;

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc);
void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc);
void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc);
// Each queues a task on the layer (clipped by its current clip area); the renderer thread
// carries them out when the layer is dispatched.
void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords);
void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords);
void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords);
// Has the software renderer carry out the layer's tasks and waits until they are done.
void lv_draw_dispatch_wait_for_finish(lv_layer_t* layer);

// ---- widgets of the library -----------------------------------------------------------------

extern const lv_obj_class_t lv_label_class;
extern const lv_obj_class_t lv_canvas_class;
extern const lv_obj_class_t lv_image_class;
extern const lv_obj_class_t lv_bar_class;

typedef enum {
    LV_LABEL_LONG_WRAP = 0,
    LV_LABEL_LONG_CLIP,
} lv_label_long_mode_t;

lv_obj_t* lv_label_create(lv_obj_t* parent);
void lv_label_set_text(lv_obj_t* label, const char* text);  // copies
void lv_label_set_text_static(lv_obj_t* label, const char* text);  // the caller keeps it alive
const char* lv_label_get_text(const lv_obj_t* label);
void lv_label_set_long_mode(lv_obj_t* label, lv_label_long_mode_t mode);

lv_obj_t* lv_canvas_create(lv_obj_t* parent);
void lv_canvas_set_draw_buf(lv_obj_t* canvas, lv_draw_buf_t* buf);
void lv_canvas_init_layer(lv_obj_t* canvas, lv_layer_t* layer);
// Renders the layer's tasks into the canvas's buffer and invalidates the canvas.
void lv_canvas_finish_layer(lv_obj_t* canvas, lv_layer_t* layer);

// An image shows a decoded picture: an lv_image_dsc_t in memory, or a file ("C:/path.png")
// read through the file-system layer and decoded by the PNG decoder.
typedef struct {
    lv_color_format_t cf;
    uint32_t w, h;
    uint32_t stride;
    uint32_t data_size;
    const uint8_t* data;
} lv_image_dsc_t;

lv_obj_t* lv_image_create(lv_obj_t* parent);
void lv_image_set_src(lv_obj_t* image, const void* src);  // lv_image_dsc_t* or a path text

lv_obj_t* lv_bar_create(lv_obj_t* parent);
void lv_bar_set_range(lv_obj_t* bar, int32_t min, int32_t max);
void lv_bar_set_value(lv_obj_t* bar, int32_t value, lv_anim_enable_t anim);
int32_t lv_bar_get_value(const lv_obj_t* bar);

// ---- focus groups ---------------------------------------------------------------------------

lv_group_t* lv_group_create(void);
void lv_group_delete(lv_group_t* group);
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj);
void lv_group_remove_obj(lv_obj_t* obj);
void lv_group_set_wrap(lv_group_t* group, bool wrap);
void lv_group_focus_obj(lv_obj_t* obj);
void lv_group_focus_next(lv_group_t* group);
void lv_group_focus_prev(lv_group_t* group);
lv_obj_t* lv_group_get_focused(const lv_group_t* group);
uint32_t lv_group_get_obj_count(const lv_group_t* group);
void lv_group_set_editing(lv_group_t* group, bool edit);

// ---- timers, tick, the library as a whole ---------------------------------------------------

typedef struct _lv_timer_t lv_timer_t;
typedef void (*lv_timer_cb_t)(lv_timer_t* timer);
typedef uint32_t (*lv_tick_get_cb_t)(void);
typedef void (*lv_delay_cb_t)(uint32_t ms);

lv_timer_t* lv_timer_create(lv_timer_cb_t cb, uint32_t period, void* user_data);
void lv_timer_delete(lv_timer_t* timer);
void* lv_timer_get_user_data(lv_timer_t* timer);
// Runs every due timer; returns the ms until the next one is due.
uint32_t lv_timer_handler(void);
// lv_timer_handler when a timer is due (cheap to call often).
void lv_timer_periodic_handler(void);

void lv_tick_set_cb(lv_tick_get_cb_t cb);
uint32_t lv_tick_get(void);
uint32_t lv_tick_elaps(uint32_t prev_tick);
void lv_delay_set_cb(lv_delay_cb_t cb);
void lv_delay_ms(uint32_t ms);

// Starts the library (and its renderer thread "swdraw"); once per boot.
void lv_init(void);
bool lv_is_initialized(void);
// The library's global lock: every thread but the library's own takes it around its calls.
void lv_lock(void);
void lv_unlock(void);

typedef int8_t lv_log_level_t;
enum {
    LV_LOG_LEVEL_TRACE = 0,
    LV_LOG_LEVEL_INFO = 1,
    LV_LOG_LEVEL_WARN = 2,
    LV_LOG_LEVEL_ERROR = 3,
    LV_LOG_LEVEL_USER = 4,
    LV_LOG_LEVEL_NONE = 5,
};
typedef void (*lv_log_print_g_cb_t)(lv_log_level_t level, const char* buf);
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb);
// "[Warn]\t(<ms>) <func>: <text>\n" to the registered callback.
void lv_log_add(lv_log_level_t level, const char* func, const char* format, ...) __attribute__((format(printf, 3, 4)));
#define LV_LOG_INFO(...) lv_log_add(LV_LOG_LEVEL_INFO, __func__, __VA_ARGS__)
#define LV_LOG_WARN(...) lv_log_add(LV_LOG_LEVEL_WARN, __func__, __VA_ARGS__)
#define LV_LOG_ERROR(...) lv_log_add(LV_LOG_LEVEL_ERROR, __func__, __VA_ARGS__)

// ---- file system ----------------------------------------------------------------------------

typedef enum {
    LV_FS_RES_OK = 0,
    LV_FS_RES_HW_ERR,
    LV_FS_RES_FS_ERR,
    LV_FS_RES_NOT_EX,
    LV_FS_RES_FULL,
    LV_FS_RES_LOCKED,
    LV_FS_RES_DENIED,
    LV_FS_RES_BUSY,
    LV_FS_RES_TOUT,
    LV_FS_RES_NOT_IMP,
    LV_FS_RES_OUT_OF_MEM,
    LV_FS_RES_INV_PARAM,
    LV_FS_RES_UNKNOWN,
} lv_fs_res_t;

typedef enum {
    LV_FS_MODE_WR = 0x01,
    LV_FS_MODE_RD = 0x02,
} lv_fs_mode_t;

typedef enum {
    LV_FS_SEEK_SET = 0x00,
    LV_FS_SEEK_CUR = 0x01,
    LV_FS_SEEK_END = 0x02,
} lv_fs_whence_t;

typedef struct _lv_fs_drv_t lv_fs_drv_t;
struct _lv_fs_drv_t {
    char letter;
    uint32_t cache_size;
    bool (*ready_cb)(lv_fs_drv_t* drv);
    void* (*open_cb)(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode);
    lv_fs_res_t (*close_cb)(lv_fs_drv_t* drv, void* file_p);
    lv_fs_res_t (*read_cb)(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br);
    lv_fs_res_t (*write_cb)(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw, uint32_t* bw);
    lv_fs_res_t (*seek_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence);
    lv_fs_res_t (*tell_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p);
    void* (*dir_open_cb)(lv_fs_drv_t* drv, const char* path);
    lv_fs_res_t (*dir_read_cb)(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len);
    lv_fs_res_t (*dir_close_cb)(lv_fs_drv_t* drv, void* rddir_p);
    void* user_data;
};

typedef struct {
    void* file_d;
    lv_fs_drv_t* drv;
} lv_fs_file_t;

typedef struct {
    void* dir_d;
    lv_fs_drv_t* drv;
} lv_fs_dir_t;

void lv_fs_drv_init(lv_fs_drv_t* drv);
void lv_fs_drv_register(lv_fs_drv_t* drv);  // the driver must outlive the library
lv_fs_drv_t* lv_fs_get_drv(char letter);
// Paths are "<letter>:<path>"; the driver gets <path>.
lv_fs_res_t lv_fs_open(lv_fs_file_t* file, const char* path, lv_fs_mode_t mode);
lv_fs_res_t lv_fs_close(lv_fs_file_t* file);
lv_fs_res_t lv_fs_read(lv_fs_file_t* file, void* buf, uint32_t btr, uint32_t* br);
lv_fs_res_t lv_fs_write(lv_fs_file_t* file, const void* buf, uint32_t btw, uint32_t* bw);
lv_fs_res_t lv_fs_seek(lv_fs_file_t* file, uint32_t pos, lv_fs_whence_t whence);
lv_fs_res_t lv_fs_tell(lv_fs_file_t* file, uint32_t* pos);
lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* dir, const char* path);
lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* dir, char* fn, uint32_t fn_len);
lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* dir);

// ---- the PNG decoder ------------------------------------------------------------------------

typedef enum {
    LV_PNG_OK = 0,
    LV_PNG_NOT_PNG,       // no PNG signature
    LV_PNG_BAD_CHUNK,     // a chunk's length or CRC is wrong, or a critical chunk is missing
    LV_PNG_UNSUPPORTED,   // interlaced, or a bit depth / colour type combination PNG does not allow
    LV_PNG_BAD_DATA,      // the compressed pixels are damaged or too short
    LV_PNG_TOO_LARGE,     // more than 65536 pixels or a side over 4096
    LV_PNG_NO_MEMORY,
} lv_png_result_t;

// Decodes a whole PNG file in memory into a new ARGB8888 buffer (bytes blue, green, red,
// alpha). Every colour type and bit depth of non-interlaced PNG; palettes with tRNS
// transparency. The input is checked throughout: bad input ends in an error, never a read
// outside it.
lv_png_result_t lv_png_decode(const uint8_t* data, size_t size, lv_draw_buf_t** out);

// ---- operating-system hooks: provided by the system -----------------------------------------

typedef enum {
    LV_THREAD_PRIO_LOWEST = 0,
    LV_THREAD_PRIO_LOW,
    LV_THREAD_PRIO_MID,
    LV_THREAD_PRIO_HIGH,
    LV_THREAD_PRIO_HIGHEST,
} lv_thread_prio_t;

typedef struct {
    void* thread;
    void (*callback)(void* user_data);
    void* user_data;
} lv_thread_t;

typedef struct {
    void* mutex;
} lv_mutex_t;

typedef struct {
    void* waiter;
    bool pending;
} lv_thread_sync_t;

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                           size_t stack_size, void* user_data);
lv_result_t lv_thread_delete(lv_thread_t* thread);
lv_result_t lv_mutex_init(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock(lv_mutex_t* mutex);
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex);
lv_result_t lv_mutex_delete(lv_mutex_t* mutex);
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync);

#ifdef __cplusplus
}
#endif
