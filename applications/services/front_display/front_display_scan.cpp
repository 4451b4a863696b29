#include "front_display_scan.h"

#include <string.h>

#include <initializer_list>

#include "kora/core/check.h"
#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_dma.h"
#include "kora_hal/kora_hal_gpio.h"
#include "kora_hal/kora_hal_interrupt.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "stm32u5/stm32u5xx.h"

namespace {

using namespace stm32u5;

constexpr uint8_t kNoLine = 0x20;
constexpr uint8_t kLineCodes[24] = {0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
                                    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01};
constexpr uint32_t kSpi2TxData = SPI2_BASE + offsetof(SPI_TypeDef, TXDR8);

// The linked-list node the scan channel reloads from at the end of every 24 bytes: the same
// transfer again, pointing back to itself.
struct alignas(32) LinkNode {
    uint32_t ctr1, ctr2, cbr1, csar, cdar, cllr;
    uint32_t unused[2];
};
static_assert(sizeof(LinkNode) == 32);

struct FrontDisplayScan {
    LinkNode dma_link_node;
    uint32_t dma_channel;
    uint8_t scan_order_table[24];
};
FrontDisplayScan scan;

DMA_Channel_TypeDef& channel() { return GPDMA1->CH[scan.dma_channel]; }

// TIM5's status flags (RM0456, TIMx_SR of the 32-bit timers: UIF, CC1IF-CC4IF, TIF, CC1OF-CC4OF,
// IDXIF, DIRIF, IERRIF, TERRIF). They clear when written 0 and keep their state when written 1;
// the register's reserved bits must be written as 0, so a flag is cleared by writing the others.
constexpr uint32_t kTim5Flags = 0x00F01E5Fu;
void clear_cc1_flag() { TIM5->SR = kTim5Flags & ~TIM_SR_CCIF[0].mask(); }

// The scan channel's frame end: arm TIM5's channel 1 for the next line.
void scan_dma_isr(void*) {
    DMA_Channel_TypeDef& ch = channel();
    if (!(ch.SR & DMA_CSR_TCF)) return;
    ch.FCR = DMA_CFCR_TCF;
    if (!(ch.CR & DMA_CCR_TCIE)) return;
    ch.CR = ch.CR & ~DMA_CCR_TCIE;
    clear_cc1_flag();
    TIM5->DIER = TIM5->DIER | TIM_DIER_CCIE[0].mask();
}

void tim5_isr(void*) {
    if (!(TIM5->SR & TIM_SR_CCIF[0].mask())) return;
    clear_cc1_flag();
    front_display_driver_on_scan_sync();
    TIM5->DIER = TIM5->DIER & ~TIM_DIER_CCIE[0].mask();
}

}  // namespace

void front_display_scan_init(void) {
    memset(&scan, 0, sizeof scan);
    memset(scan.scan_order_table, kNoLine, sizeof scan.scan_order_table);
    kora_hal_gpio_init_ex(&gpio_front_display_scan_latch, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                          GPIO_AF_PA1_TIM5_CH2);
    kora_hal_gpio_init_ex(&gpio_front_display_gclk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh,
                          GPIO_AF_PB2_TIM8_CH4N);
    kora_hal_gpio_init_ex(&gpio_front_display_scan_clk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                          GPIO_AF_PB13_SPI2_SCK);
    kora_hal_gpio_init_ex(&gpio_front_display_scan_sdi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                          GPIO_AF_PC1_SPI2_MOSI);
    kora_hal_bus_enable(KoraHalBusTIM5);
    kora_hal_bus_enable(KoraHalBusTIM8);
    kora_hal_bus_enable(KoraHalBusSPI2);

    // TIM5: 180 counts of 17 kernel clocks per line; update as trigger output; channel 1 toggles
    // at 170 (its interrupt is the frame sync), channel 2 (PWM 1 at 176, active low) latches.
    TIM5->PSC = 16;
    TIM5->ARR = 179;
    TIM5->CR2 = TIM_CR2_MMS(timer::MMS::Update);
    TIM5->CCMR_Output[0] = TIM_CCMR_Output_OCM[0](timer::OCM::Toggle) | TIM_CCMR_Output_OCM[1](timer::OCM::PwmMode1);
    TIM5->CCR[0] = 170;
    TIM5->CCR[1] = 176;
    TIM5->CCER = TIM_CCER_CCE[0].mask() | TIM_CCER_CCP[0].mask() | TIM_CCER_CCE[1].mask() | TIM_CCER_CCP[1].mask();
    TIM5->EGR = TIM_EGR_UG;
    TIM5->SR = 0;
    kora_hal_interrupt_set_isr_ex(KoraHalInterruptIdTIM5, KoraHalInterruptPriorityKamiSama, tim5_isr, nullptr);

    // TIM8: one burst of 138 GCLK pulses (2 counts of 11 kernel clocks) per trigger from TIM5.
    TIM8->PSC = 10;
    TIM8->ARR = 1;
    TIM8->RCR = 137;
    TIM8->CR1 = TIM_ADV_CR1_OPM;
    // TIM8's internal trigger 4 is TIM5's trigger output (RM0456, TIM1/TIM8 internal trigger
    // connection).
    TIM8->SMCR = TIM_ADV_SMCR_SMS(timer::SMS::Trigger_Mode) | TIM_ADV_SMCR_TS(timer::TS::ITR4);
    TIM8->CCMR_Output[1] = TIM_ADV_CCMR_Output_OCM[1](timer::OCM::PwmMode1);  // channel 4
    TIM8->CCR[3] = 1;
    TIM8->CCER = TIM_ADV_CCER_CCNE[3].mask() | TIM_ADV_CCER_CCNP[3].mask();
    TIM8->BDTR = TIM_ADV_BDTR_MOE;
    TIM8->EGR = TIM_ADV_EGR_UG;

    // SPI2: master, transmit only, 8 bits MSB first, mode 0, kernel clock / 8, by DMA.
    SPI2->CFG1 = SPI_CFG1_DSIZE(8 - 1) | SPI_CFG1_MBR(spi::MBR::Div8) | SPI_CFG1_TXDMAEN;
    SPI2->CFG2 = SPI_CFG2_MASTER(spi::MASTER::Master) | SPI_CFG2_COMM(spi::COMM::Transmitter) | SPI_CFG2_SSM;
    SPI2->CR1 = SPI_CR1_SSI | SPI_CR1_SPE;
    SPI2->CR1 = SPI_CR1_SSI | SPI_CR1_SPE | SPI_CR1_CSTART;
    SPI2->TXDR8 = kNoLine;

    // The endless scan list: one byte per TIM5 trigger into SPI2, 24 bytes, then itself again.
    kora_check(kora_hal_dma_allocate_gpdma_channel(&scan.dma_channel));
    LinkNode& node = scan.dma_link_node;
    node.ctr1 = DMA_CTR1_SDW(gpdma::DW::Byte) | DMA_CTR1_SINC | DMA_CTR1_DDW(gpdma::DW::Byte);
    // Burst: each TIM5 trigger releases one programmed burst (one byte), so a code holds its line
    // for a whole TIM5 period; a trigger per linked-list item would let the 24 go at SPI speed.
    node.ctr2 = DMA_CTR2_REQSEL(GPDMA1_REQUEST_SPI2_TX) | DMA_CTR2_DREQ(gpdma::DREQ::DestinationPeripheral) |
                DMA_CTR2_TRIGM(gpdma::TRIGM::Burst) | DMA_CTR2_TRIGSEL(GPDMA1_TRIGGER_TIM5_TRGO) |
                DMA_CTR2_TRIGPOL(gpdma::TRIGPOL::RisingEdge);
    node.cbr1 = sizeof scan.scan_order_table;
    node.csar = uint32_t(uintptr_t(scan.scan_order_table));
    node.cdar = kSpi2TxData;
    const uint32_t node_address = uint32_t(uintptr_t(&node));
    node.cllr = (node_address & DMA_CLLR_LA_Msk) | DMA_CLLR_UT1 | DMA_CLLR_UT2 | DMA_CLLR_UB1 | DMA_CLLR_USA |
                DMA_CLLR_UDA | DMA_CLLR_ULL;
    DMA_Channel_TypeDef& ch = channel();
    ch.CR = DMA_CCR_RESET;
    ch.LBAR = node_address & 0xFFFF0000u;
    ch.TR1 = node.ctr1;
    ch.TR2 = node.ctr2;
    ch.BR1 = node.cbr1;
    ch.SAR = node.csar;
    ch.DAR = node.cdar;
    ch.LLR = node.cllr;
    kora_hal_interrupt_set_isr_ex(KoraHalInterruptId(KoraHalInterruptIdGPDMA1Channel0 + scan.dma_channel),
                                  KoraHalInterruptPriorityKamiSama, scan_dma_isr, nullptr);
    ch.CR = DMA_CCR_EN;
}

void front_display_scan_deinit(void) {
    kora_hal_interrupt_set_isr(KoraHalInterruptId(KoraHalInterruptIdGPDMA1Channel0 + scan.dma_channel), nullptr, nullptr);
    channel().CR = DMA_CCR_RESET;
    kora_hal_dma_free_gpdma_channel(scan.dma_channel);
    kora_hal_interrupt_set_isr(KoraHalInterruptIdTIM5, nullptr, nullptr);
    SPI2->CR1 = 0;
    TIM8->CR1 = 0;
    TIM5->CR1 = 0;
    kora_hal_bus_disable(KoraHalBusSPI2);
    kora_hal_bus_disable(KoraHalBusTIM8);
    kora_hal_bus_disable(KoraHalBusTIM5);
    for (const GpioPin* pin : {&gpio_front_display_scan_latch, &gpio_front_display_gclk, &gpio_front_display_scan_clk,
                               &gpio_front_display_scan_sdi}) {
        kora_hal_gpio_init_simple(pin, GpioModeInput);
    }
}

void front_display_scan_start(void) { TIM5->CR1 = TIM5->CR1 | TIM_CR1_CEN; }

void front_display_scan_output_enable(bool enabled) {
    if (enabled) {
        memcpy(scan.scan_order_table, kLineCodes, sizeof kLineCodes);
    } else {
        memset(scan.scan_order_table, kNoLine, sizeof scan.scan_order_table);
    }
}

void front_display_scan_data_sync_enable(void) {
    DMA_Channel_TypeDef& ch = channel();
    ch.FCR = DMA_CFCR_TCF;
    ch.CR = ch.CR | DMA_CCR_TCIE;
}
