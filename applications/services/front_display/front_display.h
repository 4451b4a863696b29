// The front display service ("FrontDisplaySrv", record "front_display"): keeps the LED matrix
// showing the newest frame handed to it. One transfer runs at a time; a frame that arrives
// meanwhile goes out right after. The matrix starts only with a ready battery (power service)
// or when its power line comes on; brightness comes from "/data/config.json" (255: automatic).
#pragma once

#include <stdint.h>

#include "kora/core/event_flag.h"

typedef struct FrontDisplaySrv FrontDisplaySrv;

typedef enum : uint8_t {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeDrawEnd = 1,
    FrontDisplayMessageTypeBrightness = 2,
    FrontDisplayMessageTypeLightSensor = 3,
    FrontDisplayMessageTypeOn = 4,
    FrontDisplayMessageTypeOff = 5,
} FrontDisplayMessageType;

typedef struct {
    KoraApiLock api_lock;  // null when nobody waits
    FrontDisplayMessageType type;
    union {
        const uint8_t* frame_buffer;
        uint8_t brightness;
    };
} FrontDisplayMessage;

int32_t front_display_srv(void* argument);

// A 3456-byte frame (72 x 16, bytes blue, green, red); returns once the service has a copy.
void front_display_draw(FrontDisplaySrv* display, const uint8_t* frame);
// A new brightness setting (255: automatic from the light level, else percent, above 100 acting
// as 100), kept in the settings file; a thread posts it and goes on.
void front_display_set_brightness(FrontDisplaySrv* display, uint8_t brightness);
// A new ambient-light level (0..10 used); a thread posts it and goes on.
void front_display_set_light_level(FrontDisplaySrv* display, uint8_t level);
