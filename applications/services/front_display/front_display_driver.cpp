#include "front_display_driver.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "front_display_scan.h"
#include "kora/core/check.h"
#include "kora/core/kernel.h"
#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_dma.h"
#include "kora_hal/kora_hal_gpio.h"
#include "kora_hal/kora_hal_interrupt.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "stm32u5/stm32u5xx.h"

namespace {
// A nibble spread onto the even bit positions (SDI), high bit first.
constexpr uint8_t kSpread[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                 0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};
constexpr float kGamma = 0.35f;
}  // namespace

const LedDriverRegWrite front_display_init_sequence[front_display_init_count] = {
    {LedDriverCmdWriteCfg1, {0x1730, 0x1730, 0x1730}},
    {LedDriverCmdWriteCfg2, {0x7FFF, 0x73FF, 0x5FFF}},
    {LedDriverCmdWriteCfg3, {0x41F7, 0x41F7, 0x41F7}},
    {LedDriverCmdWriteCfg4, {0x4001, 0x4001, 0x4001}},
    {LedDriverCmdEnOp, {0, 0, 0}},
};

void led_driver_encode_cmd_16(uint8_t* out, uint16_t word) {
    out[0] = kSpread[(word >> 12) & 0xF];
    out[1] = kSpread[(word >> 8) & 0xF];
    out[2] = kSpread[(word >> 4) & 0xF];
    out[3] = kSpread[word & 0xF];
}

void led_driver_set_command(uint8_t* word_end, LedDriverCommand command) {
    // Clock k from the end is odd bit 2k + 1 of the byte k / 4 from the end.
    for (unsigned k = 0; k < command; ++k) word_end[-1 - int(k / 4)] |= uint8_t(1u << (2 * (k % 4) + 1));
}

void led_driver_encode_pixel(uint8_t* out, const uint8_t* pixel, const uint16_t* gamma_lut) {
    if (pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0) {
        memset(out, 0, 12);
        return;
    }
    for (int i = 0; i < 3; ++i) led_driver_encode_cmd_16(out + 4 * i, gamma_lut[pixel[i]]);
}

void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame, const uint16_t* gamma_lut, const uint16_t* index_lut) {
    for (size_t group = 0; group < led_driver_group_count; ++group) {
        uint8_t* at = out + group * led_driver_group_bytes;
        for (size_t k = 0; k < 3; ++k) led_driver_encode_pixel(at + 12 * k, frame + size_t(index_lut[group * 3 + k]) * 3, gamma_lut);
        led_driver_set_command(at + led_driver_group_bytes, LedDriverCmdDataLatch);
    }
}

void led_driver_encode_empty_buffer(uint8_t* out) {
    memset(out, 0, led_driver_stream_size);
    for (size_t group = 0; group < led_driver_group_count; ++group) {
        led_driver_set_command(out + (group + 1) * led_driver_group_bytes, LedDriverCmdDataLatch);
    }
}

void led_driver_build_reg_write(uint8_t* out, LedDriverCommand command, const uint16_t values[3]) {
    memset(out, 0, led_driver_reg_write_size);
    led_driver_encode_cmd_16(out, 0x0000);
    led_driver_set_command(out + 4, LedDriverCmdPreactive);
    for (int word = 0; word < 9; ++word) led_driver_encode_cmd_16(out + 4 + 4 * word, values[2 - word % 3]);
    led_driver_set_command(out + led_driver_reg_write_size, command);
}

void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness) {
    const uint32_t scale = uint32_t(brightness > 100 ? 100 : brightness) * 65535u / 100u;
    for (int i = 0; i < 256; ++i) {
        lut[i] = uint16_t(float(scale) * powf(float(i) / 255.0f, 1.0f / kGamma));
    }
}

void front_display_index_lut_generate(uint16_t* lut) {
    for (size_t t = 0; t < led_driver_slot_count; ++t) {
        const size_t group = t / 3;
        const size_t column = t / 48;
        const size_t m = group % 16;
        const size_t row = m < 8 ? 15 - m : m - 8;
        const size_t x = column + 48 - 24 * (t % 3);
        lut[t] = uint16_t(row * front_display_width + x);
    }
}

uint8_t front_display_get_brightness(int override_value, uint32_t sensor_level) {
    // A setting beyond a percent is full brightness (not its low byte: 256 would be dark).
    if (override_value != 255) return uint8_t(override_value < 0 ? 0 : override_value > 100 ? 100 : override_value);
    const uint32_t level = sensor_level > 10 ? 10 : sensor_level;
    const uint32_t value = 25 + ((level * level * 0xC00000u) >> 24);
    return uint8_t(value > 100 ? 100 : value);
}

// ---- the chain feed --------------------------------------------------------------------------

namespace {

struct FrontDisplayDriver {
    alignas(4) uint8_t spi_buf[led_driver_stream_size];
    uint16_t gamma_lut[256];
    uint16_t index_lut[led_driver_slot_count];
    uint32_t dma_channel;
    volatile uint32_t refresh_count;
    volatile uint32_t vsync_count;
    // A stream is armed or on its way and its completion has not come yet: loading the channel
    // again would reset it mid-transfer, and that transfer would never complete.
    volatile bool stream_in_flight;
    FrontDisplayCallback load_done_callback;
    void* callback_context;
};
FrontDisplayDriver driver;

constexpr uint32_t kOctospiData = OCTOSPI1_BASE + OCTOSPI_DR_OFFSET;
// One burst fills the OCTOSPI's 32-byte FIFO: the request (burst-level) comes when it is empty.
constexpr uint32_t kBurst = 32;
constexpr uint32_t kStartupFrames = 10;

DMA_Channel_TypeDef& chain() { return GPDMA1->CH[driver.dma_channel]; }

// Source, destination and length loaded; not started.
void load_chain(const uint8_t* data, uint32_t size) {
    DMA_Channel_TypeDef& ch = chain();
    using namespace stm32u5;
    ch.CR = DMA_CCR_RESET;
    ch.TR1 = DMA_CTR1_SDW(gpdma::DW::Byte) | DMA_CTR1_SINC | DMA_CTR1_SBL_1(kBurst - 1) | DMA_CTR1_DDW(gpdma::DW::Byte) |
             DMA_CTR1_DBL_1(kBurst - 1);
    ch.TR2 = DMA_CTR2_REQSEL(GPDMA1_REQUEST_OCTOSPI1) | DMA_CTR2_DREQ(gpdma::DREQ::DestinationPeripheral) |
             DMA_CTR2_BREQ(gpdma::BREQ::Burst);
    ch.SAR = uint32_t(uintptr_t(data));
    ch.DAR = kOctospiData;
    ch.BR1 = size;
}

void chain_dma_isr(void*) {
    DMA_Channel_TypeDef& ch = chain();
    if (!(ch.SR & DMA_CSR_TCF)) return;
    ch.FCR = DMA_CFCR_TCF;
    ch.CR = ch.CR & ~DMA_CCR_TCIE;
    driver.stream_in_flight = false;
    if (driver.refresh_count < kStartupFrames) {
        driver.refresh_count = driver.refresh_count + 1;
    } else if (driver.refresh_count == kStartupFrames) {
        front_display_scan_output_enable(true);
        driver.refresh_count = kStartupFrames + 1;
    } else if (driver.load_done_callback != nullptr) {
        driver.load_done_callback(driver.callback_context);
    }
}

// The stream in spi_buf goes out at the scan's next frame sync.
void send_stream() {
    DMA_Channel_TypeDef& ch = chain();
    driver.stream_in_flight = true;
    load_chain(driver.spi_buf, led_driver_stream_size);
    ch.FCR = DMA_CFCR_TCF;
    ch.CR = DMA_CCR_PRIO(stm32u5::gpdma::PRIO::High) | DMA_CCR_TCIE;
    front_display_scan_data_sync_enable();
}

}  // namespace

void front_display_driver_on_scan_sync(void) {
    if (driver.vsync_count < kStartupFrames) {
        *reinterpret_cast<stm32u5::Reg8*>(&OCTOSPI1->DR) = front_display_vsync_byte;
        driver.vsync_count = driver.vsync_count + 1;
    }
    chain().CR = chain().CR | DMA_CCR_EN;
}

void led_driver_write_reg(LedDriverCommand command, const uint16_t values[3]) {
    led_driver_build_reg_write(driver.spi_buf, command, values);
    DMA_Channel_TypeDef& ch = chain();
    load_chain(driver.spi_buf, led_driver_reg_write_size);
    ch.CR = DMA_CCR_PRIO(stm32u5::gpdma::PRIO::High) | DMA_CCR_EN;
    while (!(ch.SR & DMA_CSR_IDLEF)) {
    }
    ch.FCR = DMA_CFCR_TCF;
}

void front_display_driver_init(uint8_t brightness) {
    memset(&driver, 0, sizeof driver);
    front_display_index_lut_generate(driver.index_lut);
    front_display_gamma_lut_generate(driver.gamma_lut, brightness);
    kora_hal_gpio_init_ex(&gpio_front_display_dclk_ospi_clk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh,
                          GPIO_AF_PB10_OCTOSPIM_P1_CLK);
    kora_hal_gpio_init_ex(&gpio_front_display_sdi_ospi_d0, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh,
                          GPIO_AF_PB1_OCTOSPIM_P1_IO0);
    kora_hal_gpio_init_ex(&gpio_front_display_le_ospi_d1, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh,
                          GPIO_AF_PB0_OCTOSPIM_P1_IO1);
    kora_hal_bus_enable(KoraHalBusOCTOSPIM);
    kora_hal_bus_enable(KoraHalBusOCTOSPI1);
    OCTOSPIM->P1CR = OCTOSPIM_P1CR_CLKEN | OCTOSPIM_P1CR_NCSEN | OCTOSPIM_P1CR_IOLEN;
    // Indirect write, data only on two lines, endless length, kernel clock / 8.
    using stm32u5::octospi::PhaseMode;
    OCTOSPI1->DCR1 = OCTOSPI_DCR1_DEVSIZE(31) | OCTOSPI_DCR1_MTYP(stm32u5::octospi::MemType::Micron);
    OCTOSPI1->DCR2 = OCTOSPI_DCR2_PRESCALER(8 - 1);
    OCTOSPI1->CCR = OCTOSPI_CCR_IMODE(PhaseMode::None) | OCTOSPI_CCR_ADMODE(PhaseMode::None) |
                    OCTOSPI_CCR_ABMODE(PhaseMode::None) | OCTOSPI_CCR_DMODE(PhaseMode::TwoLines);
    OCTOSPI1->DLR = 0xFFFFFFFFu;
    // The request asks for one burst whenever the FIFO has room for it.
    OCTOSPI1->CR = OCTOSPI_CR_FMODE(stm32u5::octospi::FunctionalMode::IndirectWrite) |
                   OCTOSPI_CR_FTHRES(stm32u5::octospi::Threshold::NeedThirtyTwoBytes) | OCTOSPI_CR_DMAEN | OCTOSPI_CR_EN;
    kora_check(kora_hal_dma_allocate_gpdma_channel(&driver.dma_channel));
    kora_hal_interrupt_set_isr_ex(KoraHalInterruptId(KoraHalInterruptIdGPDMA1Channel0 + driver.dma_channel),
                                  KoraHalInterruptPriorityHighest, chain_dma_isr, nullptr);
    for (const LedDriverRegWrite& w : front_display_init_sequence) led_driver_write_reg(w.command, w.values);
}

void front_display_driver_deinit(void) {
    kora_hal_interrupt_set_isr(KoraHalInterruptId(KoraHalInterruptIdGPDMA1Channel0 + driver.dma_channel), nullptr, nullptr);
    chain().CR = DMA_CCR_RESET;
    kora_hal_dma_free_gpdma_channel(driver.dma_channel);
    OCTOSPI1->CR = 0;
    kora_hal_bus_disable(KoraHalBusOCTOSPI1);
    kora_hal_bus_disable(KoraHalBusOCTOSPIM);
    for (const GpioPin* pin : {&gpio_front_display_dclk_ospi_clk, &gpio_front_display_sdi_ospi_d0, &gpio_front_display_le_ospi_d1}) {
        kora_hal_gpio_init_simple(pin, GpioModeInput);
    }
}

void front_display_driver_start(void) {
    led_driver_encode_empty_buffer(driver.spi_buf);
    while (driver.refresh_count < kStartupFrames) {
        kora_delay_ms(5);
        // A frame still waiting for its sync or on the wire goes on: only a completed one is
        // followed by the next. At the chain's clock a frame takes 2.8 ms and its sync can come
        // up to a scan frame later, so sending every 5 ms regardless could cut each one off.
        if (!driver.stream_in_flight) send_stream();
    }
    kora_delay_ms(5);
}

void front_display_driver_send_frame(const uint8_t* frame) {
    kora_check(frame != nullptr);
    led_driver_encode_buffer(driver.spi_buf, frame, driver.gamma_lut, driver.index_lut);
    send_stream();
}

void front_display_driver_set_brightness(uint8_t brightness) {
    front_display_gamma_lut_generate(driver.gamma_lut, brightness);
}

void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context) {
    driver.load_done_callback = callback;
    driver.callback_context = context;
}
