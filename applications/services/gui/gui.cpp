#include "gui.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/check.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "kora/core/record.h"
#include "lvgl_addons/lv_storage_driver.h"
#include "lvgl_addons/lv_themes.h"
#include "services/back_display/back_display.h"
#include "services/front_display/front_display.h"

namespace {

constexpr const char* kTag = "Gui";
constexpr uint32_t kTickMs = 8;
constexpr uint32_t kInputQueueLength = 16;
constexpr int32_t kFrontWidth = 72, kFrontHeight = 16;
// The back display's main layer leaves the rightmost columns to the layers above it.
constexpr int32_t kBackMainMargin = 12;

void gui_log(lv_log_level_t level, const char* line) {
    KoraLogLevel kora_level;
    switch (level) {
    case LV_LOG_LEVEL_INFO: kora_level = KoraLogLevelInfo; break;
    case LV_LOG_LEVEL_WARN: kora_level = KoraLogLevelWarn; break;
    case LV_LOG_LEVEL_ERROR: kora_level = KoraLogLevelError; break;
    default: kora_level = KoraLogLevelDebug; break;
    }
    const size_t length = strlen(line);
    kora_log_print_format(kora_level, kTag, "%.*s", int(length > 0 ? length - 1 : 0), line);  // without its line end
}

void flush_front(lv_display_t* display, const lv_area_t*, uint8_t* pixels) {
    auto* gui_display = static_cast<GuiDisplay*>(lv_display_get_user_data(display));
    kora_check(pixels == gui_display->draw_buffer);
    front_display_draw(static_cast<FrontDisplaySrv*>(gui_display->driver), gui_display->draw_buffer);
    lv_display_flush_ready(display);
}

void flush_back(lv_display_t* display, const lv_area_t*, uint8_t* pixels) {
    auto* gui_display = static_cast<GuiDisplay*>(lv_display_get_user_data(display));
    kora_check(pixels == gui_display->draw_buffer);
    back_display_draw(static_cast<BackDisplaySrv*>(gui_display->driver), gui_display->draw_buffer);
    lv_display_flush_ready(display);
}

void gui_tick(void*) {
    lv_lock();
    lv_timer_periodic_handler();
    lv_unlock();
}

bool layer_input(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for (lv_obj_t* root : layer->root_objs) {
        for (uint32_t i = 0; i < lv_obj_get_child_count(root); ++i) {
            lv_obj_t* child = lv_obj_get_child(root, int32_t(i));
            if (lv_obj_has_class(child, &widget_lvgl_class)) consumed |= widget_input(reinterpret_cast<Widget*>(child), event);
        }
    }
    if (consumed) return true;
    for (GuiInputItem* item = layer->input_list; item != nullptr; item = item->next) {
        consumed |= item->callback(event, item->context);
    }
    return consumed;
}

void gui_input(void*, void* context) {
    auto* gui = static_cast<Gui*>(context);
    lv_lock();
    InputEvent event;
    while (kora_message_queue_get(gui->input_queue, &event, 0) == KoraStatusOk) {
        for (GuiLayer& layer : gui->layers) {
            if (layer_input(&layer, &event)) break;
        }
    }
    lv_unlock();
}

void display_init(GuiDisplay* d, int32_t width, int32_t height, lv_color_format_t format, const char* record,
                  lv_display_flush_cb_t flush, lv_theme_t* (*theme)(lv_display_t*)) {
    const uint32_t size = uint32_t(width * height) * lv_color_format_get_size(format);
    d->draw_buffer = static_cast<uint8_t*>(calloc(1, size));
    d->lv_display = lv_display_create(width, height);
    d->driver = kora_record_open(record);
    lv_display_set_user_data(d->lv_display, d);
    lv_display_set_flush_cb(d->lv_display, flush);
    lv_display_set_color_format(d->lv_display, format);
    lv_display_set_buffers(d->lv_display, d->draw_buffer, nullptr, size, LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_theme(d->lv_display, theme(d->lv_display));
}

Gui* gui_alloc() {
    auto* gui = static_cast<Gui*>(calloc(1, sizeof(Gui)));
    gui->power = static_cast<Power*>(kora_record_open("power"));
    gui->event_loop = kora_event_loop_alloc();
    gui->input_queue = kora_message_queue_alloc(kInputQueueLength, sizeof(InputEvent));
    kora_event_loop_subscribe_message_queue(gui->event_loop, gui->input_queue, KoraEventLoopEventIn, gui_input, gui);
    kora_event_loop_tick_set(gui->event_loop, kora_ms_to_ticks(kTickMs), gui_tick, gui);

    lv_init();
    lv_storage_driver_init();
    lv_tick_set_cb(kora_get_tick);
    lv_delay_set_cb(kora_delay_ms);
    lv_log_register_print_cb(gui_log);

    display_init(&gui->displays[GuiDisplayIdFront], kFrontWidth, kFrontHeight, LV_COLOR_FORMAT_RGB888, "front_display",
                 flush_front, lv_theme_front_alloc);
    display_init(&gui->displays[GuiDisplayIdBack], int32_t(back_display_get_width()), int32_t(back_display_get_height()),
                 LV_COLOR_FORMAT_L8, "back_display", flush_back, lv_theme_back_alloc);

    for (uint32_t l = 0; l < GuiLayerIdMax; ++l) {
        for (uint32_t d = 0; d < GuiDisplayIdMax; ++d) {
            GuiLayer& layer = gui->layers[l];
            kora_check(layer.root_objs[d] == nullptr);
            lv_display_t* display = gui->displays[d].lv_display;
            lv_obj_t* root = nullptr;
            switch (l) {
            case GuiLayerIdSystem: root = lv_display_get_layer_sys(display); break;
            case GuiLayerIdTop: root = lv_display_get_layer_top(display); break;
            case GuiLayerIdMain:
                root = lv_display_get_screen_active(display);
                if (d == GuiDisplayIdBack) {
                    lv_obj_t* screen = root;
                    root = lv_obj_create(screen);
                    lv_obj_set_size(root, lv_display_get_horizontal_resolution(display) - kBackMainMargin,
                                    lv_display_get_vertical_resolution(display));
                }
                break;
            default: root = lv_display_get_layer_bottom(display); break;
            }
            lv_obj_remove_flag(root, LV_OBJ_FLAG_SCROLLABLE);
            layer.root_objs[d] = root;
            layer.input_list = nullptr;
        }
    }
    kora_record_create("gui", gui);
    return gui;
}

}  // namespace

int32_t gui_srv(void*) {
    Gui* gui = gui_alloc();
    kora_event_loop_run(gui->event_loop);
    return 0;
}

void gui_lock(Gui* gui) {
    kora_check(gui != nullptr);
    lv_lock();
}

void gui_unlock(Gui* gui) {
    kora_check(gui != nullptr);
    lv_unlock();
}

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer) {
    kora_check(gui != nullptr);
    kora_check(layer < GuiLayerIdMax);
    return &gui->layers[layer];
}

Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display) {
    kora_check(layer != nullptr);
    kora_check(display < GuiDisplayIdMax);
    return reinterpret_cast<Widget*>(layer->root_objs[display]);
}

void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    kora_check(layer != nullptr);
    kora_check(callback != nullptr);
    auto* item = static_cast<GuiInputItem*>(calloc(1, sizeof(GuiInputItem)));
    item->callback = callback;
    item->context = context;
    GuiInputItem** tail = &layer->input_list;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = item;
}

bool gui_send_input(Gui* gui, const InputEvent* event, uint32_t timeout) {
    kora_check(gui != nullptr);
    kora_check(event != nullptr);
    return kora_message_queue_put(gui->input_queue, event, timeout) == KoraStatusOk;
}
