// GPIO pins: mode, pull and speed, alternate functions, external-interrupt routing, levels.
#pragma once

#include <stdint.h>

#include "stm32u5/stm32u5xx.h"

typedef struct {
    GPIO_TypeDef* port;
    uint16_t pin;  // exactly one bit set
} GpioPin;

typedef enum : uint8_t {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAltFunctionPushPull = 3,
    GpioModeAltFunctionOpenDrain = 4,
    GpioModeAnalog = 5,
    GpioModeInterruptRise = 6,
    GpioModeInterruptFall = 7,
    GpioModeInterruptRiseFall = 8,
    GpioModeEventRise = 9,
    GpioModeEventFall = 10,
    GpioModeEventRiseFall = 11,
} GpioMode;

typedef enum : uint8_t { GpioPullNo = 0, GpioPullUp = 1, GpioPullDown = 2 } GpioPull;
typedef enum : uint8_t { GpioSpeedLow = 0, GpioSpeedMedium = 1, GpioSpeedHigh = 2, GpioSpeedVeryHigh = 3 } GpioSpeed;
typedef uint8_t GpioAltFn;
inline constexpr GpioAltFn GpioAltFnUnused = 16;

// A port or pin outside the board's set crashes.
void kora_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);
// Alternate modes crash here (they need a function).
void kora_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
// No pull, low speed.
void kora_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);
void kora_hal_gpio_write(const GpioPin* gpio, bool state);
bool kora_hal_gpio_read(const GpioPin* gpio);

// Pin-line interrupts: all ports share the 16 lines (one per pin number). The callback runs in
// interrupt context, once per edge the pin was configured for.
typedef void (*GpioExtiCallback)(void* context);
// The line's slot must be free (a second callback on the same pin number crashes, whatever the
// port); unmasks the line.
void kora_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback callback, void* context);
void kora_hal_gpio_enable_int_callback(const GpioPin* gpio);
void kora_hal_gpio_disable_int_callback(const GpioPin* gpio);
// Masks the line and empties its slot.
void kora_hal_gpio_remove_int_callback(const GpioPin* gpio);
// Enables the 16 line interrupts at level 10 (early bring-up).
void kora_hal_gpio_init_lines(void);
// The entry point of the 16 line interrupts (the vector table points there).
extern "C" void kora_hal_gpio_line_entry(void);
