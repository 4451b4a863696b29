// NS4168 class-D audio amplifier: one enable pin (high: on; low: shut down).
#pragma once

#include "kora_hal/kora_hal_gpio.h"

typedef struct Ns4168 Ns4168;

// Keeps the pin; the amplifier's state is not touched yet.
Ns4168* ns4168_alloc(const GpioPin* enable);
void ns4168_free(Ns4168* amplifier);
// Drives the enable pin low, then makes it a push-pull output: the amplifier stays shut down.
void ns4168_init(Ns4168* amplifier);
void ns4168_set_enabled(Ns4168* amplifier, bool enabled);
