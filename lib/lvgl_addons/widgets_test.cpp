// The widgets on the running gui: drawing on a canvas, labels and flex layouts sizing their
// children, input routed through the layers and the list widgets, the misuse that crashes,
// the file-system driver and the log callback.
#include <gtest/gtest.h>

#include <string>

#include "kora/core/kernel.h"
#include "lvgl_addons/canvas.h"
#include "lvgl_addons/flex_layout.h"
#include "lvgl_addons/label.h"
#include "lvgl_addons/lv_fonts.h"
#include "lvgl_addons/menu.h"
#include "services/gui/gui.h"
#include "testing/card.h"
#include "testing/gui_stack.h"
#include "testing/runtime.h"

using sim::testing::Runtime;
using sim::testing::TempCard;

namespace {

// Runs `body` with the gui up, on an empty card.
void with_gui(const std::function<void(Gui*)>& body, TempCard* card = nullptr) {
    static const std::function<void(Gui*)>* current;
    current = &body;
    TempCard local;
    Runtime rt;
    rt.run_with_card((card != nullptr ? card : &local)->folder(), [] { (*current)(sim::testing::start_gui_stack()); });
}

Widget* root(Gui* gui, GuiDisplayId display) { return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display); }

uint32_t pixel(const Canvas* canvas, int x, int y) {
    const uint8_t* p = canvas->draw_buf->data + y * canvas->draw_buf->stride + x * 3;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

TEST(Canvas, RectangleBorderAndFillTextPlacementAndNesting) {
    uint32_t border = 0, inside = 0, outside = 1, before_outer_end = 1, after_outer_end = 0;
    int first_text_column = -1;
    with_gui([&](Gui* gui) {
        gui_lock(gui);
        Canvas* canvas = canvas_alloc(root(gui, GuiDisplayIdFront), 72, 16);
        canvas_draw_begin(canvas);
        canvas_clear(canvas);
        canvas_set_line_color(canvas, color_hex_to_rgb(0xFF0000));
        canvas_set_fill_color(canvas, color_hex_to_rgb(0x00FF00));
        canvas_set_line_width(canvas, 1);
        canvas_draw_rect(canvas, 1, 8, 70, 6, true);
        canvas_draw_end(canvas);
        border = pixel(canvas, 1, 8) | pixel(canvas, 70, 13) << 1;  // both corners red
        inside = pixel(canvas, 2, 9);
        outside = pixel(canvas, 0, 8) | pixel(canvas, 71, 13) | pixel(canvas, 1, 7) | pixel(canvas, 1, 14);

        // Nested: only the outermost end renders.
        canvas_draw_begin(canvas);
        canvas_draw_begin(canvas);
        canvas_clear(canvas);
        canvas_set_fill_color(canvas, color_hex_to_rgb(0xFFFFFF));
        canvas_draw_text(canvas, 16, 0, "8");
        canvas_draw_end(canvas);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 72; ++x) before_outer_end |= pixel(canvas, x, y) << 1;
        }
        before_outer_end &= ~1u;
        canvas_draw_end(canvas);
        for (int x = 71; x >= 0; --x) {
            for (int y = 0; y < 16; ++y) {
                if (pixel(canvas, x, y) != 0) first_text_column = x;
            }
        }
        after_outer_end = canvas->draw_nested;
        canvas_free(canvas);
        gui_unlock(gui);
    });
    EXPECT_EQ(border, 0xFF0000u | 0xFF0000u << 1);
    EXPECT_EQ(inside, 0x00FF00u);
    EXPECT_EQ(outside, 0u);
    EXPECT_EQ(before_outer_end, 0u);
    lv_font_glyph_dsc_t g;
    ASSERT_TRUE(lv_font_get_glyph_dsc(&lv_font_tiny5_8, &g, '8', 0));
    EXPECT_EQ(first_text_column, 32 + g.glyph->ofs_x);  // (16, 0) lands at column 32
    EXPECT_EQ(after_outer_end, 0u);
}

TEST(Label, KeepsItsOwnCopyAndFlexLayoutsStretchTheirChildren) {
    std::string copied, shown;
    int32_t column_child_w = 0, row_child_h = 0, back_root_w = 0, label_h = 0;
    with_gui([&](Gui* gui) {
        gui_lock(gui);
        Widget* back = root(gui, GuiDisplayIdBack);
        FlexLayout* column = flex_layout_alloc(back, FlexLayoutTypeColumn);
        Label* label = label_alloc(flex_layout_get_base(column));
        char buffer[16] = "first";
        label_set_text(label, buffer);
        buffer[0] = 'X';  // the caller's text changes after the call: the label shows its copy
        lv_obj_update_layout(&back->base);
        copied = lv_label_get_text(label->label);
        label_set_text_fmt(label, "%s and %d", "formatted", 2);
        FlexLayout* row = flex_layout_alloc(back, FlexLayoutTypeRow);
        lv_obj_set_height(&row->base, 30);
        Label* in_row = label_alloc(flex_layout_get_base(row));
        lv_obj_update_layout(&back->base);
        shown = lv_label_get_text(label->label);
        column_child_w = lv_obj_get_width(&label->base.base);
        label_h = lv_obj_get_height(&label->base.base);
        row_child_h = lv_obj_get_height(&in_row->base.base);
        back_root_w = lv_obj_get_width(&back->base);
        label_free(label);
        label_free(in_row);
        flex_layout_free(column);
        flex_layout_free(row);
        gui_unlock(gui);
    });
    EXPECT_EQ(copied, "first");
    EXPECT_EQ(shown, "formatted and 2");
    EXPECT_EQ(back_root_w, 148);
    EXPECT_EQ(column_child_w, 148);
    EXPECT_EQ(label_h, 13);
    EXPECT_EQ(row_child_h, 30);
}

struct Chosen {
    std::vector<uint32_t> menu;
    std::vector<std::string> system;
    std::vector<std::string> main;
};

bool record_system(const InputEvent* e, void* context) {
    static_cast<Chosen*>(context)->system.push_back(std::to_string(e->key));
    return e->key == InputKeyBack;  // the system layer takes Back only
}
bool record_main(const InputEvent* e, void* context) {
    static_cast<Chosen*>(context)->main.push_back(std::to_string(e->key));
    return true;
}
void chose(uint32_t index, void* context) { static_cast<Chosen*>(context)->menu.push_back(index); }

TEST(Input, LayersInOrderThenWidgetsThenCallbacksAndTheMenuMovesItsFocus) {
    Chosen chosen;
    int32_t spin = 0;
    bool hidden_consumed = true;
    with_gui([&](Gui* gui) {
        gui_lock(gui);
        Menu* menu = menu_alloc(root(gui, GuiDisplayIdFront));
        for (int i = 0; i < 3; ++i) menu_add_item(menu, nullptr, ("Item " + std::to_string(i)).c_str(), nullptr, chose, &chosen);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdSystem), record_system, &chosen);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), record_main, &chosen);
        gui_unlock(gui);
        const InputKey keys[] = {InputKeyDown, InputKeyDown, InputKeyDown, InputKeyOk, InputKeyBack, InputKeyUp, InputKeyOk};
        for (InputKey key : keys) {
            const InputEvent e{key, InputTypeShort, 0, 0};
            gui_send_input(gui, &e, KoraWaitForever);
        }
        kora_delay_ms(20);
        gui_lock(gui);
        lv_obj_add_flag(&menu->base.base, LV_OBJ_FLAG_HIDDEN);
        const InputEvent down{InputKeyDown, InputTypeShort, 0, 0};
        hidden_consumed = widget_input(&menu->base, &down);
        VarItemList* list = var_item_list_alloc(root(gui, GuiDisplayIdBack));
        VarItem* item = var_item_list_add_spinbox(list, "Volume", 0, 10, 3, 5, "%", nullptr, nullptr);
        const InputEvent right{InputKeyRight, InputTypeShort, 0, 0};
        widget_input(&list->base, &right);
        widget_input(&list->base, &right);  // 11 is past the top: 10
        spin = var_item_get_value(item);
        var_item_list_free(list);
        menu_free(menu);
        gui_unlock(gui);
    });
    // Down three times stops at the last item (no wrap-around); Up goes back one.
    EXPECT_EQ(chosen.menu, (std::vector<uint32_t>{2, 1}));
    // The system layer sees every event first; nothing the menu took reaches the main layer's list.
    EXPECT_EQ(chosen.system, (std::vector<std::string>{"1", "1", "1", "4", "5", "0", "4"}));
    EXPECT_TRUE(chosen.main.empty());
    EXPECT_FALSE(hidden_consumed);
    EXPECT_EQ(spin, 10);
}

TEST(Gui, MisuseIsAFatalCheck) {
    struct Case {
        const char* name;
        void (*misuse)(Gui*);
    } cases[] = {
        {"zero canvas width", [](Gui* gui) { canvas_alloc(root(gui, GuiDisplayIdFront), 0, 16); }},
        {"drawing outside begin/end", [](Gui* gui) { canvas_draw_rect(canvas_alloc(root(gui, GuiDisplayIdFront), 8, 8), 0, 0, 2, 2, true); }},
        {"end without begin", [](Gui* gui) { canvas_draw_end(canvas_alloc(root(gui, GuiDisplayIdFront), 8, 8)); }},
        {"unknown layer", [](Gui* gui) { gui_get_layer(gui, GuiLayerId(4)); }},
        {"unknown display", [](Gui* gui) { gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayId(2)); }},
        {"null label text", [](Gui* gui) { label_set_text(label_alloc(root(gui, GuiDisplayIdBack)), nullptr); }},
        {"flex layout type", [](Gui* gui) { flex_layout_alloc(root(gui, GuiDisplayIdBack), FlexLayoutTypeMax); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        static void (*misuse)(Gui*);
        misuse = c.misuse;
        TempCard card;
        Runtime rt;
        rt.expect_crash = true;
        const sim::RunResult result = rt.run_with_card(card.folder(), [] { misuse(sim::testing::start_gui_stack()); });
        EXPECT_EQ(result.outcome, sim::Outcome::Crash);
        EXPECT_NE(rt.crash_report().find("kora_check failed"), std::string::npos) << rt.crash_report();
    }
}

TEST(GuiDrivers, FileSeeksFromTheEndAndTheLogLineLosesItsLineEnd) {
    TempCard card;
    card.write(card.ext("data.bin"), std::string(100, 'a') + "0123456789");
    uint32_t from_end = 1, past_start = 1, read = 0;
    lv_fs_res_t missing = LV_FS_RES_OK;
    std::string bytes(4, '\0');
    Runtime rt;
    static std::function<void()> body;
    body = [&] {
        sim::testing::start_gui_stack();
        lv_fs_file_t file;
        ASSERT_EQ(lv_fs_open(&file, "C:/ext/data.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
        lv_fs_seek(&file, 30, LV_FS_SEEK_END);
        lv_fs_tell(&file, &from_end);
        lv_fs_seek(&file, 500, LV_FS_SEEK_END);  // more than the file: to its start
        lv_fs_tell(&file, &past_start);
        lv_fs_seek(&file, 102, LV_FS_SEEK_SET);
        lv_fs_read(&file, bytes.data(), 4, &read);
        lv_fs_close(&file);
        missing = lv_fs_open(&file, "C:/ext/none.bin", LV_FS_MODE_RD);
        lv_log_add(LV_LOG_LEVEL_WARN, "probe", "abc");
    };
    rt.run_with_card(card.folder(), [] { body(); });
    EXPECT_EQ(from_end, 80u);
    EXPECT_EQ(past_start, 0u);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(bytes, "2345");
    EXPECT_NE(missing, LV_FS_RES_OK);
    EXPECT_NE(rt.log().find("[W][Gui] \033[0m[Warn]\t"), std::string::npos) << rt.log();
    EXPECT_NE(rt.log().find("probe: abc\r\n"), std::string::npos) << rt.log();
}

}  // namespace
