#include "front_display.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "front_display_driver.h"
#include "front_display_scan.h"
#include "kora/core/check.h"
#include "kora/core/event_loop.h"
#include "kora/core/kernel.h"
#include "kora/core/log.h"
#include "kora/core/message_queue.h"
#include "kora/core/pubsub.h"
#include "kora/core/record.h"
#include "kora_hal/kora_hal_display.h"
#include "services/power/power.h"
#include "toolbox/json_helper.h"

#define TAG "FrontDisplaySrv"

namespace {
constexpr int kAutomatic = 255;
char kConfigPath[] = "/data/config.json";
char kBrightnessKey[] = "brightness";
}  // namespace

struct FrontDisplaySrv {
    uint32_t sensor_level;
    int brightness_override;
    Power* power;
    KoraEventLoop* event_loop;
    KoraMessageQueue* message_queue;
    KoraPubSub* light_sensor_pubsub;
    bool enabled;
    bool send_in_progress;
    bool need_update;
    uint8_t last_frame[front_display_frame_size];
};

namespace {

uint8_t current_brightness(const FrontDisplaySrv* display) {
    return front_display_get_brightness(display->brightness_override, display->sensor_level);
}

// A message without an api lock. Interrupts post without waiting (a full queue is a check
// failure), threads wait for room.
void post(FrontDisplaySrv* display, FrontDisplayMessageType type, uint8_t value, uint32_t timeout) {
    FrontDisplayMessage message;
    memset(&message, 0, sizeof message);
    message.type = type;
    message.brightness = value;
    kora_check(kora_message_queue_put(display->message_queue, &message, timeout) == KoraStatusOk);
}

void post_from_isr(FrontDisplaySrv* display, FrontDisplayMessageType type) { post(display, type, 0, 0); }

void power_line_callback(void* context) {
    auto* display = static_cast<FrontDisplaySrv*>(context);
    post_from_isr(display, kora_hal_display_power_pin_read() ? FrontDisplayMessageTypeOn : FrontDisplayMessageTypeOff);
}

void load_done_callback(void* context) { post_from_isr(static_cast<FrontDisplaySrv*>(context), FrontDisplayMessageTypeDrawEnd); }

void front_display_start(FrontDisplaySrv* display) {
    front_display_scan_init();
    front_display_driver_init(current_brightness(display));
    front_display_driver_set_update_callback(load_done_callback, display);
    front_display_scan_start();
    front_display_driver_start();
}

void front_display_stop() {
    front_display_scan_deinit();
    front_display_driver_deinit();
}

void front_display_power_reset() {
    kora_hal_display_power_pin_interrupt_disable();
    kora_hal_display_power_disable();
    kora_delay_ms(50);
    kora_hal_display_power_enable();
    kora_delay_ms(50);
    kora_hal_display_power_pin_interrupt_enable();
}

void send_last_frame(FrontDisplaySrv* display) {
    display->need_update = false;
    display->send_in_progress = true;
    front_display_driver_send_frame(display->last_frame);
}

void message_callback(void* object, void* context) {
    auto* display = static_cast<FrontDisplaySrv*>(context);
    kora_assert(display != nullptr && object == display->message_queue);
    FrontDisplayMessage message;
    kora_check(kora_message_queue_get(display->message_queue, &message, 0) == KoraStatusOk,
               "FrontDisplaySrv: Failed to get message from queue");
    switch (message.type) {
        case FrontDisplayMessageTypeDraw:
            kora_check(message.frame_buffer != nullptr);
            memcpy(display->last_frame, message.frame_buffer, sizeof display->last_frame);
            if (display->enabled && !display->send_in_progress) {
                send_last_frame(display);
            } else {
                display->need_update = true;
            }
            break;
        case FrontDisplayMessageTypeDrawEnd: display->send_in_progress = false; break;
        case FrontDisplayMessageTypeBrightness:
            display->brightness_override = message.brightness;
            json_config_write_single_int(kConfigPath, kBrightnessKey, display->brightness_override);
            front_display_driver_set_brightness(current_brightness(display));
            display->need_update = true;
            break;
        case FrontDisplayMessageTypeLightSensor:
            display->sensor_level = message.brightness;
            front_display_driver_set_brightness(current_brightness(display));
            display->need_update = true;
            break;
        case FrontDisplayMessageTypeOn:
            if (!display->enabled) {
                front_display_power_reset();
                front_display_start(display);
                display->enabled = true;
            }
            display->need_update = true;
            break;
        case FrontDisplayMessageTypeOff:
            // Only a running matrix has its channels, timers and pins to give back: without a
            // battery it never started, and a glitch on the line can report Off twice.
            if (display->enabled) front_display_stop();
            display->enabled = false;
            display->send_in_progress = false;
            break;
        default: break;
    }
    if (message.api_lock != nullptr) kora_api_lock_release(message.api_lock);
    if (display->enabled && !display->send_in_progress && display->need_update) send_last_frame(display);
}

FrontDisplaySrv* front_display_alloc() {
    auto* display = static_cast<FrontDisplaySrv*>(malloc(sizeof(FrontDisplaySrv)));
    kora_check(display != nullptr);
    memset(display, 0, sizeof(FrontDisplaySrv));
    int brightness = kAutomatic;
    int fallback = kAutomatic;
    // A negative brightness means nothing: the file is mended like one without a setting.
    json_config_read_single_int_in_range(kConfigPath, kBrightnessKey, &brightness, &fallback, 0, INT_MAX);
    display->brightness_override = brightness;
    display->sensor_level = 0;
    display->event_loop = kora_event_loop_alloc();
    display->message_queue = kora_message_queue_alloc(8, sizeof(FrontDisplayMessage));
    kora_event_loop_subscribe_message_queue(display->event_loop, display->message_queue, KoraEventLoopEventIn,
                                            message_callback, display);
    display->power = static_cast<Power*>(kora_record_open("power"));
    kora_hal_display_power_pin_init();
    kora_hal_display_power_enable();
    kora_hal_display_power_pin_attach_callback(power_line_callback, display);
    kora_delay_ms(50);
    if (power_is_battery_ready(display->power)) {
        front_display_start(display);
        display->enabled = true;
    }
    kora_record_create("front_display", display);
    return display;
}

}  // namespace

int32_t front_display_srv(void* argument) {
    (void)argument;
    FrontDisplaySrv* display = front_display_alloc();
    KORA_LOG_I(TAG, "Front Display Service started");
    kora_event_loop_run(display->event_loop);
    return 0;
}

void front_display_set_brightness(FrontDisplaySrv* display, uint8_t brightness) {
    kora_check(display != nullptr);
    post(display, FrontDisplayMessageTypeBrightness, brightness, KoraWaitForever);
}

void front_display_set_light_level(FrontDisplaySrv* display, uint8_t level) {
    kora_check(display != nullptr);
    post(display, FrontDisplayMessageTypeLightSensor, level, KoraWaitForever);
}

void front_display_draw(FrontDisplaySrv* display, const uint8_t* frame) {
    kora_check(display != nullptr && frame != nullptr);
    FrontDisplayMessage message;
    memset(&message, 0, sizeof message);
    message.api_lock = kora_api_lock_alloc();
    message.type = FrontDisplayMessageTypeDraw;
    message.frame_buffer = frame;
    kora_check(kora_message_queue_put(display->message_queue, &message, KoraWaitForever) == KoraStatusOk);
    kora_api_lock_wait_and_free(message.api_lock);
}
