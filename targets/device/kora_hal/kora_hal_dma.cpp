#include "kora_hal/kora_hal_dma.h"

#include "kora/core/check.h"
#include "kora/core/critical.h"
#include "kora_hal/kora_hal_bus.h"
#include "stm32u5/stm32u5xx.h"

namespace {

struct Controller {
    void (*reset)(uint32_t channel);
    uint32_t handed_out;        // channels allocate from handed_out - 1 down to 0
    uint32_t channel_count;     // valid channel numbers
    KoraHalInterruptId first_id;
    uint16_t taken;             // bit per channel
};

Controller gpdma{[](uint32_t channel) { GPDMA1->CH[channel].CR = DMA_CCR_RESET; }, kora_hal_dma_gpdma_channels, 16,
                 KoraHalInterruptIdGPDMA1Channel0, 0};
Controller lpdma{[](uint32_t channel) { LPDMA1->CH[channel].CR = LPDMA_CCR_RESET; }, kora_hal_dma_lpdma_channels, 4,
                 KoraHalInterruptIdLPDMA1Channel0, 0};

void reset_channel(Controller& c, uint32_t channel) { c.reset(channel); }

KoraHalInterruptId interrupt_id(const Controller& c, uint32_t channel) {
    return KoraHalInterruptId(c.first_id + channel);
}

bool allocate(Controller& c, uint32_t* channel) {
    kora_check(channel != nullptr);
    KoraCriticalSection critical;
    for (uint32_t n = c.handed_out; n-- > 0;) {
        if (c.taken & (1u << n)) continue;
        c.taken = uint16_t(c.taken | (1u << n));
        kora_hal_interrupt_set_isr(interrupt_id(c, n), nullptr, nullptr);
        reset_channel(c, n);
        *channel = n;
        return true;
    }
    return false;
}

void release(Controller& c, uint32_t channel) {
    kora_check(channel < c.channel_count && (c.taken & (1u << channel)) != 0);
    KoraCriticalSection critical;
    c.taken = uint16_t(c.taken & ~(1u << channel));
    reset_channel(c, channel);
    kora_hal_interrupt_set_isr(interrupt_id(c, channel), nullptr, nullptr);
}

KoraHalInterruptId taken_interrupt_id(const Controller& c, uint32_t channel) {
    kora_check(channel < c.channel_count && (c.taken & (1u << channel)) != 0);
    return interrupt_id(c, channel);
}

}  // namespace

void kora_hal_dma_init_early(void) {
    gpdma.taken = 0;
    lpdma.taken = 0;
    kora_hal_bus_enable(KoraHalBusGPDMA1);
    kora_hal_bus_enable(KoraHalBusLPDMA1);
}

bool kora_hal_dma_allocate_gpdma_channel(uint32_t* channel) { return allocate(gpdma, channel); }
void kora_hal_dma_free_gpdma_channel(uint32_t channel) { release(gpdma, channel); }
KoraHalInterruptId kora_hal_dma_get_gpdma_interrupt_id(uint32_t channel) { return taken_interrupt_id(gpdma, channel); }

bool kora_hal_dma_allocate_lpdma_channel(uint32_t* channel) { return allocate(lpdma, channel); }
void kora_hal_dma_free_lpdma_channel(uint32_t channel) { release(lpdma, channel); }
KoraHalInterruptId kora_hal_dma_get_lpdma_interrupt_id(uint32_t channel) { return taken_interrupt_id(lpdma, channel); }
