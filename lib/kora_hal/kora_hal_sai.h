// The audio serial interface (SAI1 block A) for 44.1 kHz stereo to the NS4168 amplifier. The
// updater plays no sound: the block is set up and the amplifier kept shut down.
#pragma once

#include <stdint.h>

inline constexpr uint32_t kora_hal_sai_sample_rate = 44100;

// The block, its DMA channel and interrupt, and the amplifier (shut down); logs the divider
// chosen and the rate's error.
void kora_hal_sai_init(void);
// Stops the block; false (with the Error line "kora_hal_sai_disable failed") when it does not stop.
bool kora_hal_sai_disable(void);
