// The widget: an object class of the graphics library that every widget of this system derives
// from, with an input hook. Widgets are created, changed and freed under the gui lock.
#pragma once

#include <stdbool.h>

#include "lvgl.h"
#include "lvgl_addons/input.h"

typedef struct Widget Widget;
// Returns whether the widget consumed the event.
typedef bool (*WidgetInputFeedCallback)(Widget* widget, const InputEvent* event);

struct Widget {
    lv_obj_t base;
    WidgetInputFeedCallback input_feed_callback;  // may be null
};

extern const lv_obj_class_t widget_lvgl_class;

// Creates and initialises an object of `class_p` (a widget class) under `parent`.
lv_obj_t* widget_create(const lv_obj_class_t* class_p, lv_obj_t* parent);

// Feeds one input event to a widget tree: a hidden widget takes nothing; its own feed callback
// first; then every child widget (all of them); then, for a widget with a scrollbar, a short
// Up or Down scrolls it by an eighth of the display's height. Whether anyone consumed it.
bool widget_input(Widget* widget, const InputEvent* event);
