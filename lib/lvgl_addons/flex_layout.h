// The flex layout widget: lays its children out in a row or a column, each stretched across
// the layout (full height in a row, full width in a column).
#pragma once

#include <stdint.h>

#include "lvgl_addons/widget.h"

typedef enum : uint8_t {
    FlexLayoutTypeRow = 0,     // = LV_FLEX_FLOW_ROW
    FlexLayoutTypeColumn = 1,  // = LV_FLEX_FLOW_COLUMN
    FlexLayoutTypeMax = 2,
} FlexLayoutType;

typedef Widget FlexLayout;

extern const lv_obj_class_t flex_layout_lvgl_class;

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type);
void flex_layout_free(FlexLayout* layout);
Widget* flex_layout_get_base(FlexLayout* layout);
