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
constexpr uint32_t kSlotCount = 2;

uint32_t dma_channel;
Ns4168* amplifier;

void dma_complete(void*) {
    DMA_Channel_TypeDef& channel = GPDMA1->CH[dma_channel];
    channel.FCR = DMA_CFCR_TCF;
}

}  // namespace

bool kora_hal_sai_disable(void) {
    SAI1->CH[0].CR1 = SAI1->CH[0].CR1 & ~SAI_xCR1_SAIEN;
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(10000);
    while ((SAI1->CH[0].CR1 & SAI_xCR1_SAIEN) != 0) {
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

    const struct {
        const GpioPin* pin;
        GpioAltFn function;
    } kPins[] = {{&gpio_i2s_sck, GPIO_AF_PA8_SAI1_SCK_A}, {&gpio_i2s_fs, GPIO_AF_PA9_SAI1_FS_A}, {&gpio_i2s_sd, GPIO_AF_PA10_SAI1_SD_A}};
    for (const auto& p : kPins) {
        kora_hal_gpio_init_ex(p.pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, p.function);
    }
    // Master transmitter, 16-bit stereo in a 32-bit frame, I2S framing.
    using namespace stm32u5;
    SAI1->CH[0].CR1 = SAI_xCR1_MODE(sai::MODE::MasterTx) | SAI_xCR1_DS(sai::DS::Bit16) | SAI_xCR1_MCKDIV(sai::MCKDIV(mckdiv)) |
                      SAI_xCR1_MCKEN | SAI_xCR1_DMAEN;
    // I2S as the amplifier reads it: a 32-bit frame, the frame sync active for half of it and
    // marking the channel, low for the first (left) slot, one bit before its first data bit.
    SAI1->CH[0].FRCR = SAI_xFRCR_FRL(31) | SAI_xFRCR_FSALL(15) | SAI_xFRCR_FSDEF | SAI_xFRCR_FSPOL(sai::FSPOL::FallingEdge) |
                       SAI_xFRCR_FSOFF(sai::FSOFF::BeforeFirst);
    uint32_t slots = SAI_xSLOTR_NBSLOT(kSlotCount - 1);
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) slots |= uint32_t(sai::SLOTEN::Active) << (SAI_xSLOTR_SLOTEN_Pos + slot);
    SAI1->CH[0].SLOTR = slots;

    kora_check(kora_hal_dma_allocate_gpdma_channel(&dma_channel));
    DMA_Channel_TypeDef& channel = GPDMA1->CH[dma_channel];
    channel.TR2 = DMA_CTR2_REQSEL(GPDMA1_REQUEST_SAI1_A) | DMA_CTR2_DREQ(gpdma::DREQ::DestinationPeripheral);
    channel.DAR = SAI1_BASE + offsetof(SAI_TypeDef, CH) + offsetof(SAI_Block_TypeDef, DR);  // block A's data
    channel.CR = DMA_CCR_TCIE;
    kora_hal_interrupt_set_isr(kora_hal_dma_get_gpdma_interrupt_id(dma_channel), dma_complete, nullptr);

    amplifier = ns4168_alloc(&gpio_audio_en);
    ns4168_init(amplifier);
}
