#include "back_display.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "drivers/ssd1320.h"
#include "kora/core/check.h"
#include "kora/core/event_loop.h"
#include "kora/core/log.h"
#include "kora/core/mutex.h"
#include "kora/core/record.h"
#include "kora/core/thread.h"
#include "kora_hal/kora_hal_gpio.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "toolbox/json_helper.h"

namespace {
constexpr size_t kFrameSize = ssd1320_frame_size;
constexpr int kAutomatic = 255;
char kConfigPath[] = "/data/config.json";
char kBrightnessKey[] = "brightness";
}  // namespace

struct BackDisplaySrv {
    KoraEventLoop* event_loop;
    uint8_t data[2 * kFrameSize];
    KoraMutex* buffers_mutex;
    uint8_t* send_buffer;
    uint8_t* draw_buffer;
    bool dirty;
    void* light_sensor_events;
    KoraMutex* property_mutex;
    uint8_t sensor_contrast;
    int brightness_override;
    size_t sleep_holders;
};

void buffer_l8_to_l4(uint8_t* dst, const uint8_t* src) {
    for (size_t i = 0; i < kFrameSize; ++i) dst[i] = uint8_t((src[2 * i + 1] & 0xF0) | (src[2 * i] >> 4));
}

uint8_t back_display_brightness_to_contrast(uint8_t brightness) {
    const uint32_t b = brightness > 100 ? 100 : brightness;
    return uint8_t(b * 117 / 100 + 1);
}

uint8_t back_display_sensor_level_to_contrast(uint8_t level) {
    const uint8_t l = level > 10 ? 10 : level;
    const uint8_t contrast = uint8_t(uint32_t(7.1433773f * powf(1.3242648f, float(l))) % 256);
    if (contrast == 0) return 1;
    return contrast > 118 ? 118 : contrast;
}

size_t back_display_get_width(void) { return ssd1320_width; }
size_t back_display_get_height(void) { return ssd1320_height; }

namespace {

void back_display_update_brightness(BackDisplaySrv* display) {
    if (display->brightness_override == kAutomatic) {
        ssd1320_set_contrast(display->sensor_contrast);
    } else {
        // A setting beyond a percent is full contrast, whatever its low byte says.
        const int percent = display->brightness_override > 100 ? 100 : display->brightness_override;
        ssd1320_set_contrast(back_display_brightness_to_contrast(uint8_t(percent)));
    }
}

void back_display_frame_signal(void* context) {
    kora_event_loop_set_custom_event(static_cast<BackDisplaySrv*>(context)->event_loop, BackDisplayEventFrameSignal);
}

void back_display_event_callback(uint32_t events, void* context) {
    auto* display = static_cast<BackDisplaySrv*>(context);
    if (events & BackDisplayEventDraw) {
        kora_mutex_acquire(display->buffers_mutex, KoraWaitForever);
        uint8_t* swap = display->send_buffer;
        display->send_buffer = display->draw_buffer;
        display->draw_buffer = swap;
        display->dirty = true;
        kora_mutex_release(display->buffers_mutex);
    }
    if ((events & BackDisplayEventFrameSignal) && display->dirty) {
        ssd1320_draw(display->send_buffer);
        display->dirty = false;
    }
    kora_check(kora_mutex_acquire(display->property_mutex, KoraWaitForever) == KoraStatusOk);
    if (events & BackDisplayEventContrast) back_display_update_brightness(display);
    if (events & BackDisplayEventSleep) ssd1320_sleep_mode(display->sleep_holders != 0);
    if (events & BackDisplayEventStore) {
        json_config_write_single_int(kConfigPath, kBrightnessKey, display->brightness_override);
    }
    kora_check(kora_mutex_release(display->property_mutex) == KoraStatusOk);
}

BackDisplaySrv* back_display_alloc() {
    auto* display = static_cast<BackDisplaySrv*>(malloc(sizeof(BackDisplaySrv)));
    kora_check(display != nullptr);
    memset(display, 0, sizeof(BackDisplaySrv));
    display->event_loop = kora_event_loop_alloc();
    display->buffers_mutex = kora_mutex_alloc(KoraMutexTypeNormal);
    display->send_buffer = display->data;
    display->draw_buffer = display->data + kFrameSize;
    display->dirty = false;
    display->property_mutex = kora_mutex_alloc(KoraMutexTypeNormal);

    int brightness = kAutomatic;
    int fallback = kAutomatic;
    // A negative brightness means nothing: the file is mended like one without a setting.
    json_config_read_single_int_in_range(kConfigPath, kBrightnessKey, &brightness, &fallback, 0, INT_MAX);
    display->brightness_override = brightness;
    display->sensor_contrast = back_display_sensor_level_to_contrast(0);
    kora_event_loop_set_custom_event_callback(display->event_loop, back_display_event_callback, display);

    ssd1320_init();
    back_display_update_brightness(display);

    kora_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    kora_hal_gpio_add_int_callback(&gpio_back_display_fr, back_display_frame_signal, display);
    kora_thread_set_current_priority(KoraThreadPriorityHigh);
    kora_record_create("back_display", display);
    return display;
}

}  // namespace

void back_display_draw(BackDisplaySrv* display, const uint8_t* frame) {
    kora_check(display != nullptr && frame != nullptr);
    kora_mutex_acquire(display->buffers_mutex, KoraWaitForever);
    buffer_l8_to_l4(display->draw_buffer, frame);
    kora_mutex_release(display->buffers_mutex);
    kora_event_loop_set_custom_event(display->event_loop, BackDisplayEventDraw);
}

int32_t back_display_srv(void* argument) {
    (void)argument;
    BackDisplaySrv* display = back_display_alloc();
    kora_event_loop_run(display->event_loop);
    return 0;
}
