#include <initializer_list>

#include "kora_hal/kora_hal_sai.h"

#include "drivers/ns4168.h"
#include "kora/core/check.h"
#include "kora/core/log.h"
#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_clock.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_dma.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "stm32u5/stm32u5xx.h"

namespace {

constexpr const char* kTag = "KoraHalSAI";
constexpr uint32_t kMclkPerSample = 256;
constexpr GpioAltFn kSai1AltFn = 13;
constexpr uint32_t kSlotCount = 2;
constexpr uint32_t kDataSize16 = 4;

uint32_t dma_channel;
Ns4168* amplifier;

void dma_complete(void*) {
    DMA_Channel_TypeDef& channel = GPDMA1->CH[dma_channel].R;
    channel.CFCR = DMA_CFCR_TCF;
}

}  // namespace

bool kora_hal_sai_disable(void) {
    SAI1->A.CR1 = SAI1->A.CR1 & ~SAI_xCR1_SAIEN;
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(10000);
    while ((SAI1->A.CR1 & SAI_xCR1_SAIEN) != 0) {
        if (kora_hal_cortex_timer_is_expired(timer)) {
            KORA_LOG_E(kTag, "kora_hal_sai_disable failed");
            return false;
        }
        kora_hal_cortex_timer_spin(timer);
    }
    return true;
}

void kora_hal_sai_init(void) {
    kora_hal_bus_enable(KoraHalBusSAI1);
    (void)kora_hal_sai_disable();

    // The master clock is 256 x fs; the divider nearest to it from the kernel clock.
    const uint32_t kernel = kora_hal_clock_get_freq(KoraHalClockHwSAI1);
    const uint32_t per_divider = kora_hal_sai_sample_rate * kMclkPerSample;
    unsigned long mckdiv = (kernel + per_divider / 2) / per_divider;
    if (mckdiv == 0) mckdiv = 1;
    kora_check(mckdiv <= 63);
    const unsigned long real_freq = kernel / (mckdiv * kMclkPerSample);
    KORA_LOG_I(kTag, "mckdiv: %lu, real_freq: %lu", mckdiv, real_freq);
    const double error = (double(real_freq) - kora_hal_sai_sample_rate) * 100.0 / kora_hal_sai_sample_rate;
    KORA_LOG_I(kTag, "error: %.2f%%", error);

    for (const GpioPin* pin : {&gpio_i2s_sck, &gpio_i2s_fs, &gpio_i2s_sd}) {
        kora_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, kSai1AltFn);
    }
    // Master transmitter, 16-bit stereo in a 32-bit frame, I2S framing.
    SAI1->A.CR1 = (0u << SAI_xCR1_MODE_Pos) | (kDataSize16 << SAI_xCR1_DS_Pos) | (uint32_t(mckdiv) << SAI_xCR1_MCKDIV_Pos) |
                  SAI_xCR1_MCKEN | SAI_xCR1_DMAEN;
    // I2S as the amplifier reads it: the frame sync low for the first (left) slot, changing one
    // bit before it (FSPOL = 0 active low, FSOFF), marking the channel (FSDEF).
    SAI1->A.FRCR = (31u << 0) | (15u << 8) | (1u << 16) | (1u << 18);  // FRL, FSALL, FSDEF, FSOFF
    SAI1->A.SLOTR = ((kSlotCount - 1) << 8) | (0x3u << 16);                          // NBSLOT, SLOTEN

    kora_check(kora_hal_dma_allocate_gpdma_channel(&dma_channel));
    DMA_Channel_TypeDef& channel = GPDMA1->CH[dma_channel].R;
    channel.CTR2 = GPDMA1_REQUEST_SAI1_A | DMA_CTR2_DREQ;
    channel.CDAR = SAI1_BASE + 0x20;  // block A data register
    channel.CCR = DMA_CCR_TCIE;
    kora_hal_interrupt_set_isr(kora_hal_dma_get_gpdma_interrupt_id(dma_channel), dma_complete, nullptr);

    amplifier = ns4168_alloc(&gpio_audio_en);
    ns4168_init(amplifier);
}
