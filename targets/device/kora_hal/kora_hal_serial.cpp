#include "kora_hal/kora_hal_serial.h"

#include <stdlib.h>

#include "kora/core/base.h"
#include "kora/core/check.h"
#include "kora/core/critical.h"
#include "kora/core/thread.h"
#include "kora_hal/kora_hal_bus.h"
#include "kora_hal/kora_hal_cortex.h"
#include "kora_hal/kora_hal_dma.h"
#include "kora_hal/kora_hal_interrupt.h"
#include "kora_hal/kora_hal_resources_pins.h"
#include "stm32u5/stm32u5xx.h"

namespace {

using namespace stm32u5;

struct SerialResources {
    USART_TypeDef* (*periph)();
    uint32_t periph_address;
    const GpioPin* gpio[4];  // TX, RX, RTS, CTS
    GpioAltFn alt_fn[4];     // the pins' alternate functions
    KoraHalInterruptId irq;
    uint8_t tx_dma_request;
    uint8_t rx_dma_request;
    KoraHalBus bus;
    void (*select_system_clock)();  // the port's kernel clock: the system clock
};

enum { Tx = 0, Rx = 1, Rts = 2, Cts = 3 };

const SerialResources kora_hal_serial_resources[KoraHalSerialIdMax] = {
    {[] { return USART1; }, USART1_BASE, {&gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts, &gpio_usart1_cts},
     {GPIO_AF_PB6_USART1_TX, GPIO_AF_PB7_USART1_RX, GPIO_AF_PB3_USART1_RTS, GPIO_AF_PB4_USART1_CTS},
     KoraHalInterruptIdUsart1, GPDMA1_REQUEST_USART1_TX, GPDMA1_REQUEST_USART1_RX, KoraHalBusUSART1,
     [] { RCC->CCIPR1 = RCC_CCIPR1_USART1SEL.with(RCC->CCIPR1, rcc::USART1SEL::SYS); }},
    {[] { return USART2; }, USART2_BASE, {&gpio_usart2_tx, &gpio_usart2_rx, nullptr, nullptr},
     {GPIO_AF_PA2_USART2_TX, GPIO_AF_PA3_USART2_RX}, KoraHalInterruptIdUsart2, GPDMA1_REQUEST_USART2_TX,
     GPDMA1_REQUEST_USART2_RX, KoraHalBusUSART2, [] { RCC->CCIPR1 = RCC_CCIPR1_USART2SEL.with(RCC->CCIPR1, rcc::USARTSEL::SYS); }},
    {[] { return USART3; }, USART3_BASE, {nullptr, nullptr, nullptr, nullptr}, {}, KoraHalInterruptIdUsart3,
     GPDMA1_REQUEST_USART3_TX, GPDMA1_REQUEST_USART3_RX, KoraHalBusUSART3,
     [] { RCC->CCIPR1 = RCC_CCIPR1_USART3SEL.with(RCC->CCIPR1, rcc::USARTSEL::SYS); }},
    {[] { return UART4; }, UART4_BASE, {nullptr, nullptr, nullptr, nullptr}, {}, KoraHalInterruptIdUart4,
     GPDMA1_REQUEST_UART4_TX, GPDMA1_REQUEST_UART4_RX, KoraHalBusUART4,
     [] { RCC->CCIPR1 = RCC_CCIPR1_UART4SEL.with(RCC->CCIPR1, rcc::USARTSEL::SYS); }},
    {[] { return UART5; }, UART5_BASE, {nullptr, nullptr, nullptr, nullptr}, {}, KoraHalInterruptIdUart5,
     GPDMA1_REQUEST_UART5_TX, GPDMA1_REQUEST_UART5_RX, KoraHalBusUART5,
     [] { RCC->CCIPR1 = RCC_CCIPR1_UART5SEL.with(RCC->CCIPR1, rcc::USARTSEL::SYS); }},
    {[] { return USART6; }, USART6_BASE, {&gpio_log_usart_tx, &gpio_log_usart_rx, nullptr, nullptr},
     {GPIO_AF_PC3_USART6_TX, GPIO_AF_PC2_USART6_RX}, KoraHalInterruptIdUsart6, GPDMA1_REQUEST_USART6_TX,
     GPDMA1_REQUEST_USART6_RX, KoraHalBusUSART6, [] { RCC->CCIPR2 = RCC_CCIPR2_USART6SEL.with(RCC->CCIPR2, rcc::USARTSEL::SYS); }},
};

// The peripheral's clock dividers, by PRESC index.
constexpr uint32_t kPrescalers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
constexpr usart::PRESC kPrescalerFields[12] = {usart::PRESC::Div1,  usart::PRESC::Div2,  usart::PRESC::Div4,   usart::PRESC::Div6,
                                              usart::PRESC::Div8,  usart::PRESC::Div10, usart::PRESC::Div12,  usart::PRESC::Div16,
                                              usart::PRESC::Div32, usart::PRESC::Div64, usart::PRESC::Div128, usart::PRESC::Div256};
constexpr uint32_t kOver8Above = 10000000;
// How long the peripheral may take to acknowledge an enable or a flush.
constexpr uint32_t kAcknowledgeUs = 10000;
// The frames a port can hold (FIFO and shift register), and the longest wait for them to
// leave before the port is switched off (within what the cycle counter can time).
constexpr uint32_t kFifoFrames = 9;
constexpr uint32_t kMaxDrainUs = 20000000;

struct KoraHalSerial {
    KoraHalSerialHandle* handle;
    USART_TypeDef* periph_ptr;
    KoraHalSerialRxCallback rx_callback;
    KoraHalSerialTxCallback tx_callback;
    void* callback_context;
    uint32_t dma_rx_channel;
    uint32_t dma_tx_channel;
    bool receiving;
};

KoraHalSerial* kora_hal_serial[KoraHalSerialIdMax];

const SerialResources& resources_of(KoraHalSerialId id) {
    if (id > KoraHalSerialIdUsart6) kora_crash("Invalid serial id");
    return kora_hal_serial_resources[id];
}

KoraHalSerial* serial_of(KoraHalSerialHandle* handle) {
    kora_check(handle != nullptr);
    kora_check(handle->id < KoraHalSerialIdMax);
    KoraHalSerial* serial = kora_hal_serial[handle->id];
    kora_check(serial != nullptr);
    return serial;
}

template <typename Done>
void wait_until(Done done) {
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(kAcknowledgeUs);
    while (!done()) {
        kora_check(!kora_hal_cortex_timer_is_expired(timer));
        kora_hal_cortex_timer_spin(timer);
    }
}

// The enable acknowledgements the peripheral gives with its directions as configured.
uint32_t expected_acks(const USART_TypeDef* usart) {
    const uint32_t cr1 = usart->CR1;
    return ((cr1 & USART_CR1_TE) ? USART_ISR_TEACK : 0u) | ((cr1 & USART_CR1_RE) ? USART_ISR_REACK : 0u);
}

bool enabled(const USART_TypeDef* usart) { return (usart->CR1 & USART_CR1_UE) != 0; }

void configure_pin(const GpioPin* pin, bool alternate, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    if (pin == nullptr) return;
    if (alternate) {
        kora_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, pull, speed, alt_fn);
    } else {
        kora_hal_gpio_init_simple(pin, GpioModeAnalog);
    }
}

void dma_handler(void* context) {
    auto* serial = static_cast<KoraHalSerial*>(context);
    const uint32_t channels[2] = {serial->dma_rx_channel, serial->dma_tx_channel};
    for (int i = 0; i < 2; ++i) {
        DMA_Channel_TypeDef& channel = GPDMA1->CH[channels[i]];
        if ((channel.SR & DMA_CSR_TCF) == 0) continue;
        channel.FCR = DMA_CFCR_TCF;
        channel.CR = channel.CR | DMA_CCR_SUSP;
        channel.CR = DMA_CCR_RESET;
        if (i == 0 && serial->rx_callback != nullptr) {
            serial->rx_callback(serial->handle, KoraHalSerialRxEventData, serial->callback_context);
        } else if (i == 1 && serial->tx_callback != nullptr) {
            serial->tx_callback(serial->handle, KoraHalSerialTxEventComplete, serial->callback_context);
        }
    }
}

// A channel held for the port: peripheral to memory (receive) or memory to peripheral
// (transmit) on the port's request line, its completion reported through dma_handler.
uint32_t hold_dma_channel(KoraHalSerial* serial, uint8_t request, uint32_t data_register, bool to_peripheral) {
    uint32_t channel = 0;
    kora_check(kora_hal_dma_allocate_gpdma_channel(&channel));
    DMA_Channel_TypeDef& regs = GPDMA1->CH[channel];
    regs.TR1 = DMA_CTR1_SDW(gpdma::DW::Byte) | DMA_CTR1_DDW(gpdma::DW::Byte);  // fixed peripheral address
    regs.TR2 = DMA_CTR2_REQSEL(request) |
               DMA_CTR2_DREQ(to_peripheral ? gpdma::DREQ::DestinationPeripheral : gpdma::DREQ::SourcePeripheral);
    if (to_peripheral) {
        regs.DAR = data_register;
    } else {
        regs.SAR = data_register;
    }
    regs.CR = DMA_CCR_TCIE;
    kora_hal_interrupt_set_isr(kora_hal_dma_get_gpdma_interrupt_id(channel), dma_handler, serial);
    return channel;
}

void release_dma_channel(uint32_t channel) {
    kora_hal_interrupt_set_isr(kora_hal_dma_get_gpdma_interrupt_id(channel), nullptr, nullptr);
    kora_hal_dma_free_gpdma_channel(channel);
}

void select_kernel_clock(const SerialResources& r) { r.select_system_clock(); }

void serial_interrupt(void* context) {
    auto* handle = static_cast<KoraHalSerialHandle*>(context);
    KoraHalSerial* serial = kora_hal_serial[handle->id];
    USART_TypeDef* usart = serial->periph_ptr;
    const uint32_t isr = usart->ISR;
    uint32_t event = 0;
    uint32_t clear = 0;
    if (isr & USART_ISR_RXNE) event |= KoraHalSerialRxEventData;
    if (isr & USART_ISR_FE) event |= KoraHalSerialRxEventFrameError, clear |= USART_ICR_FE;
    if (isr & USART_ISR_NE) event |= KoraHalSerialRxEventNoiseError, clear |= USART_ICR_NE;
    if (isr & USART_ISR_PE) event |= KoraHalSerialRxEventParityError, clear |= USART_ICR_PE;
    if (isr & USART_ISR_ORE) event |= KoraHalSerialRxEventOverrunError, clear |= USART_ICR_ORE;
    if (clear != 0) usart->ICR = clear;
    if (serial->rx_callback != nullptr) {
        serial->rx_callback(handle, KoraHalSerialRxEvent(event), serial->callback_context);
    }
}

}  // namespace

void kora_hal_serial_init(KoraHalSerialHandle* handle, uint32_t baud_rate) {
    kora_check(handle != nullptr);
    const SerialResources& r = resources_of(handle->id);
    kora_check(kora_hal_serial[handle->id] == nullptr);
    auto* serial = static_cast<KoraHalSerial*>(malloc(sizeof(KoraHalSerial)));
    serial->handle = handle;
    serial->periph_ptr = r.periph();
    kora_hal_serial[handle->id] = serial;
    serial->dma_tx_channel = hold_dma_channel(serial, r.tx_dma_request, r.periph_address + USART_TDR_OFFSET, true);
    serial->dma_rx_channel = hold_dma_channel(serial, r.rx_dma_request, r.periph_address + USART_RDR_OFFSET, false);

    select_kernel_clock(r);
    kora_hal_bus_enable(r.bus);

    kora_hal_serial_set_transfer_direction(handle, KoraHalSerialDirectionTxRx);
    kora_hal_serial_set_config(handle, KoraHalSerialConfigDataBits8, KoraHalSerialConfigParityNone,
                               KoraHalSerialConfigStopBits_1);
    kora_hal_serial_set_baud_rate(handle, baud_rate);
    kora_hal_serial_set_hw_flow_control(handle, KoraHalSerialHwFlowControlNone);

    USART_TypeDef* usart = serial->periph_ptr;
    usart->CR3 = USART_CR3_RXFTCFG.with(USART_CR3_TXFTCFG.with(usart->CR3, 0), 0);  // 0: one eighth of the FIFO
    usart->CR1 = usart->CR1 | USART_CR1_FIFOEN;
    kora_hal_serial_resume(handle);
    kora_hal_serial_clear(handle, KoraHalSerialDirectionTxRx);
}

void kora_hal_serial_deinit(KoraHalSerialHandle* handle) {
    kora_check(handle != nullptr && handle->id < KoraHalSerialIdMax);
    KoraHalSerial* serial = kora_hal_serial[handle->id];
    if (serial == nullptr) return;
    const SerialResources& r = resources_of(handle->id);
    // A port left receiving would keep its interrupt claimed past its own lifetime.
    if (serial->receiving) kora_hal_serial_async_rx_stop(handle);
    // What is still in the transmit FIFO leaves the wire first: switching off mid-line would cut
    // the last bytes written (the tail of a log line when the log port is handed over).
    if (enabled(serial->periph_ptr)) kora_hal_serial_suspend(handle);
    release_dma_channel(serial->dma_tx_channel);
    release_dma_channel(serial->dma_rx_channel);
    kora_hal_serial_set_transfer_direction(handle, KoraHalSerialDirectionNone);
    kora_hal_bus_disable(r.bus);
    kora_hal_serial[handle->id] = nullptr;
    free(serial);
}

// Clearing UE stops the port at once and discards the frame on the wire and what waits in the
// FIFO (RM0456, USART_CR1 UE), so the transmitter is first given the time its FIFO and shift
// register need at the current rate to empty (TC). A line held up by flow control would keep
// TC low for ever: after that time the port is switched off all the same.
void kora_hal_serial_suspend(KoraHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    if ((usart->CR1 & (USART_CR1_UE | USART_CR1_TE)) == (USART_CR1_UE | USART_CR1_TE)) {
        const uint32_t rate = kora_hal_serial_get_baud_rate(handle);
        const uint64_t drain_us = rate == 0 ? 0 : uint64_t(kFifoFrames) * 12u * 1000000u / rate + 1000u;
        const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(drain_us < kMaxDrainUs ? uint32_t(drain_us) : kMaxDrainUs);
        while ((usart->ISR & USART_ISR_TC) == 0 && !kora_hal_cortex_timer_is_expired(timer)) {
            kora_hal_cortex_timer_spin(timer);
        }
    }
    const uint32_t acks = expected_acks(usart);
    usart->CR1 = usart->CR1 & ~USART_CR1_UE;
    wait_until([&] { return acks == 0 || (usart->ISR & acks) != acks; });
}

void kora_hal_serial_resume(KoraHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    usart->CR1 = usart->CR1 | USART_CR1_UE;
    // Only the enabled directions acknowledge: waiting for both would never end on a port set
    // to one direction.
    const uint32_t acks = expected_acks(usart);
    wait_until([&] { return (usart->ISR & acks) == acks; });
}

bool kora_hal_serial_is_baud_rate_supported(KoraHalSerialHandle* handle, uint32_t baud_rate) {
    kora_check(handle != nullptr);
    return baud_rate >= kora_hal_serial_baud_rate_min && baud_rate <= kora_hal_serial_baud_rate_max;
}

void kora_hal_serial_set_baud_rate(KoraHalSerialHandle* handle, uint32_t baud_rate) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    kora_check(kora_hal_serial_is_baud_rate_supported(handle, baud_rate));
    const uint32_t clock = SystemCoreClock;
    const uint32_t ratio = clock / baud_rate;
    const bool over8 = baud_rate > kOver8Above;
    const uint32_t scaled = over8 ? ratio >> 15 : ratio >> 16;
    uint32_t index;
    if (scaled == 0) index = 0;
    else if (scaled <= 1) index = 1;
    else if (scaled <= 3) index = 2;
    else if (scaled <= 5) index = 3;
    else if (scaled <= 7) index = 4;
    else if (scaled <= 9) index = 5;
    else if (scaled <= 11) index = 6;
    else if (scaled <= 15) index = 7;
    else if (scaled <= 31) index = 8;
    else if (scaled <= 63) index = 9;
    else if (scaled <= 127) index = 10;
    else index = 11;
    const uint32_t divided = clock / kPrescalers[index];
    // OVER8, PRESC and BRR only take a write while the port is off (RM0456): a running port is
    // suspended around them, its last bytes leaving at the old rate first.
    const bool was_enabled = enabled(usart);
    if (was_enabled) kora_hal_serial_suspend(handle);
    usart->CR1 = USART_CR1_OVER8.with(usart->CR1, over8 ? usart::OVER8::Oversampling8 : usart::OVER8::Oversampling16);
    usart->PRESC = USART_PRESC_PRESCALER(kPrescalerFields[index]);
    if (over8) {
        const uint32_t usartdiv = (2 * divided + baud_rate / 2) / baud_rate;
        usart->BRR = (usartdiv & ~0xFu) | ((usartdiv & 0xFu) >> 1);
    } else {
        usart->BRR = (divided + baud_rate / 2) / baud_rate;
    }
    if (was_enabled) kora_hal_serial_resume(handle);
}

uint32_t kora_hal_serial_get_baud_rate(KoraHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    const uint32_t index = uint32_t(USART_PRESC_PRESCALER.of(usart->PRESC));
    const uint32_t divided = SystemCoreClock / kPrescalers[index < 12 ? index : 11];
    const uint32_t brr = usart->BRR & 0xFFFFu;
    if (brr == 0) return 0;
    if (USART_CR1_OVER8.of(usart->CR1) == usart::OVER8::Oversampling16) return divided / brr;
    const uint32_t usartdiv = (brr & ~0xFu) | ((brr << 1) & 0xEu);
    return usartdiv == 0 ? 0 : 2 * divided / usartdiv;
}

void kora_hal_serial_start_auto_baud_rate(KoraHalSerialHandle* handle, KoraHalSerialAutoBaudRateMode mode) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    kora_check(mode <= KoraHalSerialAutoBaudRateMode0x55Frame);
    // The mode cannot change while a detection is enabled on a running port: it is set with the
    // port suspended (what is on the wire leaves first).
    const bool was_enabled = enabled(usart);
    if (was_enabled) kora_hal_serial_suspend(handle);
    constexpr usart::ABRMOD kModes[] = {usart::ABRMOD::Start, usart::ABRMOD::Edge, usart::ABRMOD::Frame7F, usart::ABRMOD::Frame55};
    usart->CR2 = USART_CR2_ABRMOD.with(usart->CR2, kModes[mode]) | USART_CR2_ABREN;
    if (was_enabled) kora_hal_serial_resume(handle);
    usart->RQR = USART_RQR_ABRRQ;  // a fresh measurement, not a finished one from before
}

bool kora_hal_serial_wait_auto_baud_rate(KoraHalSerialHandle* handle, uint32_t timeout) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(timeout * 1000u);
    while ((usart->ISR & USART_ISR_ABRF) == 0) {
        if (kora_hal_cortex_timer_is_expired(timer)) {
            // Nothing was measured: the detection is switched off so that the next frame is
            // received at the rate the port has, instead of being taken as the measurement.
            usart->CR2 = usart->CR2 & ~USART_CR2_ABREN;
            return false;
        }
        kora_thread_yield();
        kora_hal_cortex_timer_spin(timer);
    }
    return (usart->ISR & USART_ISR_ABRE) == 0;
}

bool kora_hal_serial_set_auto_baud_rate(KoraHalSerialHandle* handle, KoraHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout) {
    kora_hal_serial_start_auto_baud_rate(handle, mode);
    return kora_hal_serial_wait_auto_baud_rate(handle, timeout);
}

void kora_hal_serial_set_hw_flow_control(KoraHalSerialHandle* handle, KoraHalSerialHwFlowControl flow_control) {
    KoraHalSerial* serial = serial_of(handle);
    kora_check(flow_control <= KoraHalSerialHwFlowControlRtsCts);
    const SerialResources& r = resources_of(handle->id);
    if (r.gpio[Rts] == nullptr && r.gpio[Cts] == nullptr) return;
    const bool rts = flow_control == KoraHalSerialHwFlowControlRts || flow_control == KoraHalSerialHwFlowControlRtsCts;
    const bool cts = flow_control == KoraHalSerialHwFlowControlCts || flow_control == KoraHalSerialHwFlowControlRtsCts;
    configure_pin(r.gpio[Rts], rts, GpioPullNo, GpioSpeedLow, r.alt_fn[Rts]);
    configure_pin(r.gpio[Cts], cts, GpioPullUp, GpioSpeedLow, r.alt_fn[Cts]);
    USART_TypeDef* usart = serial->periph_ptr;
    const bool was_enabled = enabled(usart);
    if (was_enabled) kora_hal_serial_suspend(handle);
    uint32_t cr3 = usart->CR3 & ~(USART_CR3_RTSE | USART_CR3_CTSE);
    if (rts) cr3 |= USART_CR3_RTSE;
    if (cts) cr3 |= USART_CR3_CTSE;
    usart->CR3 = cr3;
    if (was_enabled) kora_hal_serial_resume(handle);
}

void kora_hal_serial_set_callback(KoraHalSerialHandle* handle, KoraHalSerialTxCallback tx_callback,
                                  KoraHalSerialRxCallback rx_callback, void* context) {
    KoraHalSerial* serial = serial_of(handle);
    KoraCriticalSection critical;
    serial->tx_callback = tx_callback;
    serial->rx_callback = rx_callback;
    serial->callback_context = context;
}

size_t kora_hal_serial_tx(KoraHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size, uint32_t timeout) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    kora_check(buffer != nullptr);
    kora_check(buffer_size != 0);
    const bool limited = timeout != KoraWaitForever;
    const KoraHalCortexTimer timer = kora_hal_cortex_timer_get(limited ? timeout * 1000u : 0u);
    for (size_t i = 0; i < buffer_size; ++i) {
        while ((usart->ISR & USART_ISR_TXE) == 0) {
            if (!limited) {
                __SPIN_HINT(UINT32_MAX);
                continue;
            }
            if (kora_hal_cortex_timer_is_expired(timer)) return i;
            kora_hal_cortex_timer_spin(timer);
        }
        if (limited && kora_hal_cortex_timer_is_expired(timer)) return i;
        usart->TDR = buffer[i];
    }
    return buffer_size;
}

void kora_hal_serial_async_rx_start(KoraHalSerialHandle* handle, bool report_errors) {
    KoraHalSerial* serial = serial_of(handle);
    USART_TypeDef* usart = serial->periph_ptr;
    KoraCriticalSection critical;
    kora_hal_interrupt_set_isr(resources_of(handle->id).irq, serial_interrupt, handle);
    usart->CR1 = usart->CR1 | USART_CR1_RXNEIE;
    if (report_errors) usart->CR3 = usart->CR3 | USART_CR3_EIE;
    serial->receiving = true;
}

void kora_hal_serial_async_rx_stop(KoraHalSerialHandle* handle) {
    KoraHalSerial* serial = serial_of(handle);
    USART_TypeDef* usart = serial->periph_ptr;
    KoraCriticalSection critical;
    usart->CR1 = usart->CR1 & ~USART_CR1_RXNEIE;
    usart->CR3 = usart->CR3 & ~USART_CR3_EIE;
    kora_hal_interrupt_set_isr(resources_of(handle->id).irq, nullptr, nullptr);
    serial->receiving = false;
}

bool kora_hal_serial_rx_available(KoraHalSerialHandle* handle) {
    return (serial_of(handle)->periph_ptr->ISR & USART_ISR_RXNE) != 0;
}

uint8_t kora_hal_serial_rx(KoraHalSerialHandle* handle) { return uint8_t(serial_of(handle)->periph_ptr->RDR); }

void kora_hal_serial_clear(KoraHalSerialHandle* handle, KoraHalSerialDirection dir) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    kora_check(dir <= KoraHalSerialDirectionTxRx);
    if (dir & KoraHalSerialDirectionTx) {
        usart->RQR = USART_RQR_TXFRQ;
        wait_until([&] { return (usart->ISR & USART_ISR_TXFE) != 0; });
    }
    if (dir & KoraHalSerialDirectionRx) {
        usart->RQR = USART_RQR_RXFRQ;
        wait_until([&] { return (usart->ISR & USART_ISR_RXNE) == 0; });
    }
}

void kora_hal_serial_set_config(KoraHalSerialHandle* handle, KoraHalSerialConfigDataBits data_bits,
                                KoraHalSerialConfigParity parity, KoraHalSerialConfigStopBits stop_bits) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    if (data_bits > KoraHalSerialConfigDataBits9) kora_crash("Serial: Invalid data bits");
    if (parity > KoraHalSerialConfigParityOdd) kora_crash("Serial: Invalid parity");
    if (stop_bits > KoraHalSerialConfigStopBits_2) kora_crash("Serial: Invalid stop bits");
    // 7 bits: M1 = 1; 8 bits: both 0; 9 bits: M0 = 1.
    constexpr uint32_t word_length[] = {USART_CR1_M1(usart::M1::Bit7) | USART_CR1_M0(usart::M0::Bit8),
                                        USART_CR1_M1(usart::M1::M0) | USART_CR1_M0(usart::M0::Bit8),
                                        USART_CR1_M1(usart::M1::M0) | USART_CR1_M0(usart::M0::Bit9)};
    constexpr usart::STOP stop_field[] = {usart::STOP::Stop0p5, usart::STOP::Stop1, usart::STOP::Stop1p5, usart::STOP::Stop2};
    const bool was_enabled = enabled(usart);
    if (was_enabled) kora_hal_serial_suspend(handle);
    uint32_t cr1 = usart->CR1 & ~(USART_CR1_M0_Msk | USART_CR1_M1_Msk | USART_CR1_PCE | USART_CR1_PS_Msk | USART_CR1_PEIE);
    cr1 |= word_length[data_bits];
    if (parity != KoraHalSerialConfigParityNone) cr1 |= USART_CR1_PCE | USART_CR1_PEIE;
    cr1 |= USART_CR1_PS(parity == KoraHalSerialConfigParityOdd ? usart::PS::Odd : usart::PS::Even);
    usart->CR1 = cr1;
    usart->CR2 = USART_CR2_STOP.with(usart->CR2, stop_field[stop_bits]);
    if (was_enabled) kora_hal_serial_resume(handle);
}

void kora_hal_serial_set_transfer_direction(KoraHalSerialHandle* handle, KoraHalSerialDirection dir) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    if (dir > KoraHalSerialDirectionTxRx) kora_crash("Serial: Invalid transfer direction");
    const SerialResources& r = resources_of(handle->id);
    const bool tx = (dir & KoraHalSerialDirectionTx) != 0;
    const bool rx = (dir & KoraHalSerialDirectionRx) != 0;
    configure_pin(r.gpio[Tx], tx, GpioPullNo, GpioSpeedHigh, r.alt_fn[Tx]);
    configure_pin(r.gpio[Rx], rx, GpioPullUp, GpioSpeedHigh, r.alt_fn[Rx]);
    uint32_t cr1 = usart->CR1 & ~(USART_CR1_TE | USART_CR1_RE);
    if (tx) cr1 |= USART_CR1_TE;
    if (rx) cr1 |= USART_CR1_RE;
    usart->CR1 = cr1;
}
