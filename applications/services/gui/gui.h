// The gui service (thread "Gui", record "gui"): owns the graphics library and both displays.
// Each display has four layers (system, top, main, bottom) whose root objects clients fill with
// widgets under the gui lock; every 8 ms the service runs the library's timers, which render
// changed areas and hand finished frames to the display services. Input events from the
// service's queue go to the layers in id order until one consumes them.
#pragma once

#include <stdint.h>

#include "kora/core/event_loop.h"
#include "kora/core/message_queue.h"
#include "lvgl.h"
#include "lvgl_addons/input.h"
#include "lvgl_addons/widget.h"

typedef struct Power Power;

typedef enum : uint8_t {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} GuiDisplayId;

typedef enum : uint8_t {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

// Returns whether it consumed the event.
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

typedef struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    struct GuiInputItem* next;
} GuiInputItem;

typedef struct {
    GuiInputItem* input_list;               // in the order they were added
    lv_obj_t* root_objs[GuiDisplayIdMax];  // where clients put widgets, per display
} GuiLayer;

typedef struct {
    lv_display_t* lv_display;
    uint8_t* draw_buffer;  // the whole frame, owned
    void* driver;          // FrontDisplaySrv* or BackDisplaySrv*
} GuiDisplay;

typedef struct Gui {
    Power* power;
    KoraEventLoop* event_loop;
    KoraMessageQueue* input_queue;  // 16 InputEvents
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
} Gui;

int32_t gui_srv(void* argument);

void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);
GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer);
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display);
// Adds a callback that gets the layer's input events its widgets did not consume. Gui lock.
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
// Queues an input event for the gui thread (any thread; false when the queue stays full
// for `timeout` ticks).
bool gui_send_input(Gui* gui, const InputEvent* event, uint32_t timeout);
