// DMA channel allocator: channels are handed out whole, each with its interrupt slot emptied,
// and claimed back through kora_hal_interrupt by their new owner.
#pragma once

#include <stdint.h>

#include "kora_hal/kora_hal_interrupt.h"

// Channels handed out by the general-purpose controller: 11 down to 0 (12-15 are kept back).
inline constexpr uint32_t kora_hal_dma_gpdma_channels = 12;
inline constexpr uint32_t kora_hal_dma_lpdma_channels = 4;

// Every channel free; the controllers' clocks on.
void kora_hal_dma_init_early(void);

// The highest free channel, taken and reset; false when all are taken.
bool kora_hal_dma_allocate_gpdma_channel(uint32_t* channel);
// A free channel or one above 15 crashes.
void kora_hal_dma_free_gpdma_channel(uint32_t channel);
KoraHalInterruptId kora_hal_dma_get_gpdma_interrupt_id(uint32_t channel);

bool kora_hal_dma_allocate_lpdma_channel(uint32_t* channel);
void kora_hal_dma_free_lpdma_channel(uint32_t channel);
KoraHalInterruptId kora_hal_dma_get_lpdma_interrupt_id(uint32_t channel);
