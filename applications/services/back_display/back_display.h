// The back display service ("BackDisplaySrv", record "back_display"): takes finished 160 x 80
// luminance frames, converts them to the panel's 4-bit format into a double buffer and sends the
// newest one to the SSD1320 at the panel's next frame signal (PC5), so the panel RAM is never
// written while the panel reads it. Contrast comes from the brightness setting in
// "/data/config.json" (255: automatic from the light level).
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct BackDisplaySrv BackDisplaySrv;

// Custom event bits of the service's loop.
enum : uint32_t {
    BackDisplayEventDraw = 0x01,        // a new frame is in the draw buffer
    BackDisplayEventFrameSignal = 0x02, // the panel is ready for a new frame
    BackDisplayEventContrast = 0x04,    // apply the contrast
    BackDisplayEventStore = 0x08,       // store the setting in the configuration file
    BackDisplayEventSleep = 0x10,       // apply sleep mode from the sleep holders
};

int32_t back_display_srv(void* argument);

// Converts the 12800-byte luminance frame into the draw buffer and signals the service; returns
// once the conversion is done. Any thread.
void back_display_draw(BackDisplaySrv* display, const uint8_t* frame);
size_t back_display_get_width(void);
size_t back_display_get_height(void);

// 6400 bytes from 12800: the left (even) pixel's upper four bits in the low nibble, the right
// (odd) pixel's in the high nibble.
void buffer_l8_to_l4(uint8_t* dst, const uint8_t* src);
// 0..100 % (more acts as 100) to contrast 1..118.
uint8_t back_display_brightness_to_contrast(uint8_t brightness);
// Ambient-light level 0..10 (more acts as 10) to contrast 7..118.
uint8_t back_display_sensor_level_to_contrast(uint8_t level);
