#include "update_app.h"

#include <stdlib.h>

#include "kora/core/check.h"
#include "kora/core/event_loop.h"
#include "kora/core/log.h"
#include "kora/core/record.h"
#include "kora/core/string.h"
#include "lvgl_addons/canvas.h"
#include "lvgl_addons/flex_layout.h"
#include "lvgl_addons/label.h"
#include "services/gui/gui.h"
#include "toolbox/color.h"
#include "worker/update_task.h"

namespace {

const Color ColorGreen = {20, 140, 0};
const Color ColorRed = {10, 0, 140};
const Color ColorWhite = {255, 255, 255};

constexpr int32_t kCanvasWidth = 72, kCanvasHeight = 16;
constexpr int32_t kBarWidth = 70;

}  // namespace

struct Updater {
    Gui* gui;
    Storage* storage;
    KoraEventLoop* event_loop;
    FlexLayout* flex;
    Label* stage_label;
    Label* progress_label;
    Canvas* canvas;
    UpdateTask* update_task;
    KoraString* startup_arg;
    KoraString* shown_status;  // what the log last showed
    int shown_percent;
};

namespace {

void draw_progress(Updater* updater, const char* status, uint8_t percent, bool failed) {
    KoraString* percent_text = kora_string_alloc_printf("%d%%", int(percent));
    gui_lock(updater->gui);
    if (!failed) {
        label_set_text_fmt(updater->stage_label, "%s", status != nullptr ? status : "Unknown stage");
        label_set_text_fmt(updater->progress_label, "Update progress: %d%%", int(percent));
    } else {
        label_set_text_fmt(updater->stage_label, "Error: %s", status != nullptr ? status : "Unknown error");
        label_set_text_fmt(updater->progress_label, "Failed at %d%%", int(percent));
    }
    Canvas* canvas = updater->canvas;
    canvas_draw_begin(canvas);
    canvas_clear(canvas);
    canvas_set_fill_color(canvas, failed ? ColorRed : ColorGreen);
    canvas_set_line_color(canvas, failed ? ColorRed : ColorGreen);
    canvas_set_line_width(canvas, 1);
    const int32_t w = int32_t(percent) * kBarWidth / 100;
    if (w == 1 || w == 2) {
        canvas_draw_rect(canvas, 1, 7, w, 8, true);
    } else if (w >= 3) {
        // Two rectangles: a bar with its four corner pixels cut.
        canvas_draw_rect(canvas, 2, 7, w - 2, 8, true);
        canvas_draw_rect(canvas, 1, 8, w, 6, true);
    }
    canvas_set_fill_color(canvas, ColorWhite);
    canvas_draw_text(canvas, 16, 0, kora_string_get_cstr(percent_text));
    canvas_draw_end(canvas);
    gui_unlock(updater->gui);
    kora_string_free(percent_text);
}

}  // namespace

// The screen shows every report; the log keeps the ones that change what it shows, so an
// engineer at the debug port follows the update as the person at the device does.
void updater_task_on_progress(const char* status, uint8_t percent, bool failed, void* context) {
    kora_check(context != nullptr);
    auto* updater = static_cast<Updater*>(context);
    draw_progress(updater, status, percent, failed);
    const char* text = status != nullptr ? status : "";
    if (!failed && percent == updater->shown_percent && kora_string_equal_str(updater->shown_status, text)) return;
    updater->shown_percent = percent;
    kora_string_set_str(updater->shown_status, text);
    // One report, one log line: the screen shows a failure's code on a line of its own, the log
    // puts it after a space (a line feed would start a line without tick and tag).
    KoraString* line = kora_string_alloc_set_str(status != nullptr ? status : failed ? "Unknown error" : "Unknown stage");
    kora_string_replace_all_str(line, "\n", " ");
    if (failed) {
        KORA_LOG_I("Updater", "Error: %s, failed at %d%%", kora_string_get_cstr(line), int(percent));
    } else {
        KORA_LOG_I("Updater", "%s, update progress: %d%%", kora_string_get_cstr(line), int(percent));
    }
    kora_string_free(line);
}

Updater* updater_alloc(const char* argument) {
    auto* updater = static_cast<Updater*>(malloc(sizeof(Updater)));
    updater->storage = static_cast<Storage*>(kora_record_open("storage"));
    updater->startup_arg = kora_string_alloc_set_str(argument != nullptr ? argument : "");
    updater->shown_status = kora_string_alloc();
    updater->shown_percent = -1;
    updater->update_task = update_task_alloc();
    updater->gui = static_cast<Gui*>(kora_record_open("gui"));
    updater->event_loop = kora_event_loop_alloc();

    gui_lock(updater->gui);
    GuiLayer* layer = gui_get_layer(updater->gui, GuiLayerIdMain);
    updater->flex = flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
    updater->stage_label = label_alloc(flex_layout_get_base(updater->flex));
    label_set_text(updater->stage_label, "Updater is starting...");
    updater->progress_label = label_alloc(flex_layout_get_base(updater->flex));
    label_set_text(updater->progress_label, "Waiting for update...");
    updater->canvas = canvas_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront), kCanvasWidth, kCanvasHeight);
    gui_unlock(updater->gui);

    update_task_set_progress_cb(updater->update_task, updater_task_on_progress, updater);
    update_task_start(updater->update_task);
    return updater;
}

void updater_free(Updater* updater) {
    kora_check(updater != nullptr);
    if (updater->update_task != nullptr) {
        update_task_set_progress_cb(updater->update_task, nullptr, nullptr);
        update_task_free(updater->update_task);
    }
    gui_lock(updater->gui);
    // The labels before their layout: freeing the layout would take them along.
    label_free(updater->stage_label);
    label_free(updater->progress_label);
    flex_layout_free(updater->flex);
    canvas_free(updater->canvas);
    gui_unlock(updater->gui);
    kora_event_loop_free(updater->event_loop);
    kora_string_free(updater->startup_arg);
    kora_string_free(updater->shown_status);
    kora_record_close("gui");
    kora_record_close("storage");
    free(updater);
}

int32_t updater_srv(void* argument) {
    Updater* updater = updater_alloc(static_cast<const char*>(argument));
    kora_event_loop_run(updater->event_loop);
    updater_free(updater);
    return 0;
}
