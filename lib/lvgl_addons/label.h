// The label widget: a line or more of text that the label keeps a copy of.
#pragma once

#include "kora/core/string.h"
#include "lvgl_addons/widget.h"

typedef struct {
    Widget base;
    lv_obj_t* label;   // the library's label inside, showing `text` without a copy of its own
    KoraString* text;
} Label;

extern const lv_obj_class_t label_lvgl_class;

Label* label_alloc(Widget* parent);
void label_free(Label* label);
void label_set_text(Label* label, const char* text);
void label_set_text_fmt(Label* label, const char* format, ...) __attribute__((format(printf, 2, 3)));
